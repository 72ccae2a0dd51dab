// The Codex app-server state of a chat session (guarded by the session lock)
// and the pure helpers of its protocol adapter.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "session/chat_event.h"

namespace session {

class TurnSignal;

struct CodexState {
  int64_t req_id = 0;        // last request id the host used; never reset
  std::string thread;        // the agent's thread of this conversation
  std::string turn_id;       // the turn the agent runs ("" when none)
  std::shared_ptr<TurnSignal> init;  // set while the handshake waits
  pid_t init_proc = 0;       // the agent whose handshake runs
  bool init_ended = false;   // its output ended before the handshake did
  int64_t resume_req = 0;    // id of a pending "thread/resume" (0: none)
  bool resume_failed = false;
  std::string resume_error;
  std::set<int64_t> turn_starts;  // ids of "turn/start" requests not yet answered
  std::map<std::string, std::string> subagents;  // sub-agent thread -> spawning call id
  std::set<std::string> streamed;  // command items that had an output delta
};

// (approval policy, sandbox name) for a permission mode.
std::pair<std::string, std::string> CodexPermissionConfig(const std::string& mode);
// The sandboxPolicy object of a sandbox name.
base::Json CodexSandboxPolicy(const std::string& sandbox);

// A JSON value with the members of every object in name order.
base::Json SortedJSON(const base::Json& v);
// One line to an agent: compact JSON, members in name order, "\n".
std::string AgentLine(const base::Json& v);

// Pure pieces of the item mapping.
std::string CleanCodexShellCommand(std::string_view command);
// The text before the first line feed, trimmed, cut to `max` code points
// followed by "…" when longer (no cut when max <= 0).
std::string FirstLineOrShort(std::string_view text, int max);
bool IsTerminalCollabStatus(std::string_view status);
// Tool name and input (raw JSON) of a command item.
std::pair<std::string, std::string> CodexCommandExecTool(const base::Json& item);
std::vector<ChatEvent> FileChangeStartEvents(const base::Json& item, const std::string& parent);
std::vector<ChatEvent> FileChangeEndEvents(const base::Json& item, const std::string& parent);

}  // namespace session
