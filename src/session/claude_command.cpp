// The command line, executable and environment of a Claude Code chat agent.
#include <unistd.h>

#include <climits>
#include <mutex>

#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "session/chat.h"
#include "session/instructions.h"
#include "session/session.h"

namespace session {
namespace {

// Appended to the system prompt only when an approval socket address exists, directing the agent
// to the socket-backed MCP question tool instead of its built-in one.
constexpr char kAskHint[] =
    "When you need a decision or input from the user, call the MCP tool `mcp__bellwick__askQuorvane` (NOT "
    "AskUserQuestion). Populate `context` with concise markdown summarizing the reasoning that leads to your "
    "question \u2014 the user reads this in chat right before the questionnaire. `questions` follows the same shape "
    "as AskUserQuestion (question, optional header, options[{label, description?}], multiSelect). The tool returns "
    "the user's answers as JSON; treat them the same way you would AskUserQuestion's result.";

// Builds the --mcp-config JSON naming one server, bellwick, that runs this same executable in
// approval-mcp mode against addr; the address is passed both as an argument and in
// BELLWICK_APPROVAL_SOCKET.
std::string McpConfig(const std::string& addr) {
  base::Json bellwick;
  bellwick["args"] = base::Json::array({"approval-mcp", "--socket", addr});
  bellwick["command"] = SelfExecutable();
  bellwick["env"] = base::Json{{"BELLWICK_APPROVAL_SOCKET", addr}};
  base::Json servers;
  servers["bellwick"] = std::move(bellwick);
  base::Json root;
  root["mcpServers"] = std::move(servers);
  return base::MarshalRaw(root);
}

}  // namespace

namespace {
std::mutex self_mu;
std::string self_override;
}  // namespace

// Takes self_mu so a concurrent SelfExecutable sees either the old or the new override; an empty
// path restores the /proc lookup.
void SetSelfExecutableForTest(std::string path) {
  std::lock_guard<std::mutex> lock(self_mu);
  self_override = std::move(path);
}

std::string SelfExecutable() {
  {
    std::lock_guard<std::mutex> lock(self_mu);
    if (!self_override.empty()) return self_override;
  }
  // readlink does not terminate the buffer, so only the returned length is used, with one byte
  // kept spare; a failed or empty read falls back to a fixed program name.
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "quorvane-host";
  return std::string(buf, static_cast<size_t>(n));
}

// Copies the needed session fields under mu_ and builds the command after releasing it, so the
// file read and PATH lookups run without the lock.
Session::AgentCommand Session::BuildClaudeCommand() {
  std::string model, sess_id, mode, effort, addr, key, name;
  bool resumed = false, bridge = false, speak = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    model = chat_.model;
    sess_id = chat_.sess_id;
    mode = meta_.PermissionMode;
    effort = meta_.Effort;
    resumed = meta_.Resumed;
    if (chat_.approval) addr = chat_.approval->Addr();
    bridge = meta_.UseBridge;
    speak = meta_.Speak;
    key = meta_.ClaudeUUID;
    name = meta_.Name;
  }

  AgentCommand cmd;
  auto& a = cmd.args;
  a = {"-p",        "--input-format",           "stream-json",
       "--output-format", "stream-json",        "--verbose",
       "--replay-user-messages", "--include-partial-messages", "--allow-dangerously-skip-permissions"};
  if (!model.empty()) a.insert(a.end(), {"--model", model});
  if (!effort.empty()) a.insert(a.end(), {"--effort", effort});
  // Full-auto maps to the bypassPermissions mode when the bridge is used and to the
  // skip-permissions flag otherwise. The quorvane mode asks only for Bash through inline settings,
  // auto-edit becomes acceptEdits, and any other non-empty mode is passed through unchanged.
  if (mode == "full-auto" || mode == "bypassPermissions") {
    if (bridge) {
      a.insert(a.end(), {"--permission-mode", "bypassPermissions"});
    } else {
      a.push_back("--dangerously-skip-permissions");
    }
  } else if (mode == "quorvane") {
    a.insert(a.end(), {"--settings", R"({"permissions":{"ask":["Bash"]}})"});
  } else if (mode == "auto-edit") {
    a.insert(a.end(), {"--permission-mode", "acceptEdits"});  // Claude's own name of the mode
  } else if (!mode.empty()) {
    a.insert(a.end(), {"--permission-mode", mode});
  }
  // resumed chooses between continuing the stored conversation and starting a new one under that
  // fixed id.
  if (!sess_id.empty()) a.insert(a.end(), {resumed ? "--resume" : "--session-id", sess_id});
  if (!addr.empty()) {
    // With an approval socket, permission prompts go to the MCP approve tool, and both that tool
    // and AskUserQuestion are listed as disallowed for direct use.
    a.insert(a.end(), {"--mcp-config", McpConfig(addr), "--permission-prompt-tool", "mcp__bellwick__approve",
                       "--disallowed-tools", "AskUserQuestion,mcp__bellwick__approve"});
  }
  std::vector<std::string> parts;
  // An empty file name skips the instructions; a failed read is logged and the command is built
  // without them, so the ask hint alone may form the appended prompt.
  const std::string file = ChatInstructionsFile(speak);
  if (!file.empty()) {
    auto text = base::ReadFile(file);
    if (text) {
      parts.push_back(*text);
    } else {
      QV_LOG("session {}: read chat-instructions file {} failed: {} \u2014 continuing without", ID,
             base::Quote(file), text.error().message());
    }
  }
  if (!addr.empty()) parts.push_back(kAskHint);
  if (!parts.empty()) a.insert(a.end(), {"--append-system-prompt", base::Join(parts, "\n\n")});

  cmd.program = "claude";
  bool wrapper_missing = false;
  // With UseBridge the wrapper is looked up on PATH; when it is absent, or without the bridge,
  // FindBin resolves claude, and the bare name stays if that also fails.
  if (bridge) {
    std::string wrapper = base::LookPath("claude-tavrin");
    if (!wrapper.empty()) {
      cmd.program = wrapper;
    } else {
      QV_LOG("session {}: UseBridge=true but claude-tavrin not in PATH; falling back to claude", key);
      wrapper_missing = true;
    }
  }
  if (!bridge || wrapper_missing) {
    auto [path, found] = FindBin("claude");
    if (found) cmd.program = path;
  }

  // The session's ClaudeUUID is exported as QUORVANE_SESSION_ID after the shared chat environment,
  // and the name only when it is non-empty.
  cmd.env = BuildChatEnv();
  cmd.env.push_back("QUORVANE_SESSION_ID=" + key);
  if (!name.empty()) cmd.env.push_back("QUORVANE_SESSION_NAME=" + name);
  return cmd;
}

}  // namespace session
