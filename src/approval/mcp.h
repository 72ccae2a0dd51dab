// The approval server: this executable run by Claude Code as its MCP server
// "bellwick" (`quorvane-host approval-mcp --socket <address>`). It speaks
// JSON-RPC 2.0 over standard input and output, one message per line, offers
// the tools `approve` (the permission prompt) and `askQuorvane` (questions to
// the user), and forwards every call to the chat session's approval socket
// in the daemon. It decides nothing itself: anything that goes wrong denies.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace approval {

// The server's main loop; returns the exit status (0 at the end of input, 1
// when reading fails, 2 without a socket address).
int RunMCP(const std::vector<std::string>& args);

// One `approve` call against the socket at `address`: the permission result
// text ({"behavior":"allow","updatedInput":...} or {"behavior":"deny",
// "message":...}). `cancel_fd`, when >= 0, ends the wait once readable.
std::string DialAndDecide(const std::string& address, std::string_view arguments, int cancel_fd = -1);
// One `askQuorvane` call: {"answers":...} (with "annotations" first when the
// user gave any) or {"error":"askQuorvane: ..."}.
std::string DialAskQuorvane(const std::string& address, std::string_view arguments, int cancel_fd = -1);

// The `tools/list` entry of askQuorvane, built afresh on every call.
std::string AskQuorvaneToolSchema();
// {"behavior":"deny","message":message}
std::string DenyJSON(std::string_view message);
// {"error":"askQuorvane: " + reason}
std::string AskQuorvaneError(std::string_view reason);

}  // namespace approval
