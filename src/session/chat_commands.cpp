// Slash commands the host runs itself: /compact, /clear, /context, /fast,
// /rename and the skill commands, each in the form its agent understands.
#include <fcntl.h>
#include <unistd.h>

#include <array>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "session/chat.h"
#include "session/codex_state.h"
#include "session/session.h"
#include "session/shellenv.h"

namespace session {
namespace {

// Only these names count as host commands; any other "/word" is left for the agent as ordinary
// text.
constexpr std::array<std::string_view, 10> kChatCommands = {
    "compact", "clear", "context", "fast", "rename", "review", "security-review", "debug", "simplify", "init"};

// The five skill commands, a subset of kChatCommands, which go through HandleSkillCommand.
bool IsSkill(std::string_view c) {
  return c == "review" || c == "security-review" || c == "debug" || c == "simplify" || c == "init";
}

bool Blank(std::string_view s) { return base::TrimUnicodeSpace(s).empty(); }

}  // namespace

std::optional<SlashCommand> ParseSlashCommand(std::string_view text) {
  // Example: "  /compact   keep the api  " gives Name "compact" and Args "keep the api". A lone
  // "/" is too short and gives nullopt.
  const std::string_view t = base::TrimUnicodeSpace(text);
  if (t.size() < 2 || t[0] != '/') return std::nullopt;
  const std::string_view rest = t.substr(1);
  // The name ends only at an ASCII space or tab, even though the outer trimming is Unicode-aware.
  const size_t cut = rest.find_first_of(" \t");
  SlashCommand c;
  if (cut == std::string_view::npos) {
    c.Name = std::string(rest);
  } else {
    c.Name = std::string(rest.substr(0, cut));
    c.Args = std::string(base::TrimUnicodeSpace(rest.substr(cut + 1)));
  }
  for (auto name : kChatCommands) {
    if (name == c.Name) return c;
  }
  return std::nullopt;
}

// init and an argument-less debug give "", which callers report as not supported.
std::string SkillToPrompt(const std::string& command, const std::string& args) {
  const std::string focus(base::TrimUnicodeSpace(args));
  if (command == "review") {
    return focus.empty() ? "Review the recent code changes for issues, bugs, and improvements."
                         : "Review the code, focusing on: " + focus;
  }
  if (command == "security-review") {
    return focus.empty() ? "Perform a security review of the recent code changes. Look for vulnerabilities, "
                           "injection risks, auth issues, and other security concerns."
                         : "Perform a security review, focusing on: " + focus;
  }
  if (command == "simplify") {
    return focus.empty() ? "Simplify the recent code changes. Reduce complexity where possible."
                         : "Simplify the following: " + focus;
  }
  if (command == "debug") return focus.empty() ? "" : "Debug the following issue: " + focus;
  return "";
}

std::string PickFastModel(const std::string& tool, const std::vector<std::string>& models,
                          const std::string& current) {
  (void)current;  // the choice never depends on the model in use
  // The order of each list is the preference order. Example: if the agent offers
  // {"gemini-2.5-flash", "gemini-2.5-flash-lite"}, the result is "gemini-2.5-flash-lite".
  static const std::vector<std::string> kGemini = {"gemini-2.5-flash-lite", "gemini-2.5-flash",
                                                   "gemini-3-flash-preview", "gemini-3.1-flash-lite-preview"};
  static const std::vector<std::string> kCopilot = {"gpt-4o-mini", "gpt-4.1-mini", "claude-haiku-3.5", "o4-mini"};
  if (models.empty()) return "";
  // Tools other than gemini and copilot never get a fast model.
  const std::vector<std::string>* cands = tool == "gemini" ? &kGemini : tool == "copilot" ? &kCopilot : nullptr;
  if (!cands) return "";
  for (const auto& c : *cands) {
    for (const auto& m : models) {
      if (m == c) return c;
    }
  }
  return "";
}

void Session::HandleChatCommand(std::string_view payload, const SendFn& broadcast, const SendFn& unicast) {
  (void)unicast;
  auto j = base::ParseJSON(payload);
  if (!j || !j->is_object()) return;
  for (const char* key : {"command", "args"}) {
    auto it = j->find(key);
    // A command or args that is present, not null and not a string rejects the whole payload
    // silently.
    if (it != j->end() && !it->is_null() && !it->is_string()) return;
  }
  DispatchChatCommand(base::GetString(*j, "command"), base::GetString(*j, "args"), broadcast);
}

void Session::DispatchChatCommand(const std::string& command, const std::string& args, const SendFn& broadcast) {
  QV_LOG("session {}: host command /{}", ID, base::SafeText(command));
  if (command == "compact") {
    HandleCompactCommand(args, broadcast);
  } else if (command == "clear") {
    HandleClearCommand(broadcast);
  } else if (command == "context") {
    HandleContextCommand(broadcast);
  } else if (command == "fast") {
    HandleFastCommand(broadcast);
  } else if (command == "rename") {
    HandleRenameCommand(args, broadcast);
  } else if (IsSkill(command)) {
    HandleSkillCommand(command, args, broadcast);
  } else {
    // No handler matched, so the error is recorded in the history.
    std::lock_guard<std::mutex> lock(mu_);
    AppendHistoryLocked(ErrorEvent("unknown command: /" + command), broadcast);
  }
  std::lock_guard<std::mutex> lock(mu_);
  // After every command, including one that failed, "ready" is appended when no turn is running.
  if (!chat_.running) AppendHistoryLocked(TypeOnly("ready"), broadcast);
}

void Session::HandleCompactCommand(const std::string& hint, const SendFn& broadcast) {
  std::unique_lock<std::mutex> lock(mu_);
  const std::string tool = chat_.tool;
  if (chat_.running) {
    AppendHistoryLocked(ErrorEvent("/compact: wait for the current turn to finish"), broadcast);
    return;
  }
  if (tool == "claude") {
    // Claude runs /compact natively, so it is submitted as a prompt, with the hint appended when
    // it is not blank.
    SubmitPromptLocked(lock, Blank(hint) ? "/compact" : "/compact " + hint, true, broadcast);
    return;
  }
  if (tool == "codex") {
    // The lock is released first because CodexCompact takes mu_ itself, and std::mutex cannot be
    // locked twice by one thread.
    lock.unlock();
    CodexCompact(broadcast);
    return;
  }
  if (tool == "copilot" || tool == "gemini") {
    AppendHistoryLocked(ErrorEvent("/compact: not supported for " + tool), broadcast);
    return;
  }
  AppendHistoryLocked(ErrorEvent("/compact: unsupported tool"), broadcast);
}

void Session::CodexCompact(const SendFn& broadcast) {
  // Until the agent runs and has its thread there is nothing to compact.
  std::shared_ptr<AgentInput> in;
  std::string line;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A running process, an input stream and a thread id are all needed; otherwise the command is
    // reported as not ready.
    if (!chat_.input || chat_.proc <= 0 || chat_.codex.thread.empty()) {
      AppendHistoryLocked(ErrorEvent("/compact: codex session not ready"), broadcast);
      return;
    }
    // The request id is taken under the lock so concurrent requests never share an id.
    const int64_t id = ++chat_.codex.req_id;
    base::Json req;
    req["id"] = id;
    req["jsonrpc"] = "2.0";
    req["method"] = "thread/compact/start";
    req["params"] = base::Json{{"threadId", chat_.codex.thread}};
    line = AgentLine(req);
    in = chat_.input;
  }
  // The write happens outside the lock; only a write error is recorded.
  if (auto err = in->Write(line)) {
    std::lock_guard<std::mutex> lock(mu_);
    AppendHistoryLocked(ErrorEvent("/compact write: " + err.message()), broadcast);
  }
}

void Session::HandleSkillCommand(const std::string& command, const std::string& args, const SendFn& broadcast) {
  std::unique_lock<std::mutex> lock(mu_);
  const std::string tool = chat_.tool;
  if (chat_.running) {
    AppendHistoryLocked(ErrorEvent("/" + command + ": wait for the current turn to finish"), broadcast);
    return;
  }
  if (tool == "claude") {
    // Claude receives the skill command itself; other agents get the plain-language prompt from
    // SkillToPrompt.
    SubmitPromptLocked(lock, Blank(args) ? "/" + command : "/" + command + " " + args, true, broadcast);
    return;
  }
  const std::string prompt = SkillToPrompt(command, args);
  if (prompt.empty()) {
    AppendHistoryLocked(ErrorEvent("/" + command + ": not supported for " + tool), broadcast);
    return;
  }
  SubmitPromptLocked(lock, prompt, true, broadcast);
}

void Session::HandleRenameCommand(const std::string& args, const SendFn& broadcast) {
  const std::string name(base::TrimUnicodeSpace(args));
  if (name.empty()) {
    std::lock_guard<std::mutex> lock(mu_);
    AppendHistoryLocked(ErrorEvent("/rename: provide a name"), broadcast);
    return;
  }
  std::function<void(const std::string&)> renamed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The new name is stored under the lock, and the rename callback runs outside it.
    meta_.Name = name;
    renamed = chat_.on_renamed;
  }
  if (renamed) renamed(name);
  std::lock_guard<std::mutex> lock(mu_);
  AppendHistoryLocked(InfoEvent("renamed to: " + name), broadcast);
}

void Session::HandleFastCommand(const SendFn& broadcast) {
  std::unique_lock<std::mutex> lock(mu_);
  const std::string tool = chat_.tool;
  if (chat_.running) {
    AppendHistoryLocked(ErrorEvent("/fast: wait for the current turn to finish"), broadcast);
    return;
  }
  if (tool == "claude") {
    SubmitPromptLocked(lock, "/fast", true, broadcast);
    return;
  }
  if (tool == "codex") {
    AppendHistoryLocked(ErrorEvent("/fast: not supported for codex"), broadcast);
    return;
  }
  if (tool != "copilot" && tool != "gemini") {
    AppendHistoryLocked(ErrorEvent("/fast: unsupported tool"), broadcast);
    return;
  }
  // The current model does not affect which model is picked; it is used only to report "already
  // on".
  const std::string current = chat_.model;
  const std::string pick = PickFastModel(tool, AgentModelsLocked(), current);
  if (pick.empty()) {
    AppendHistoryLocked(ErrorEvent("/fast: no fast model available"), broadcast);
    return;
  }
  if (pick == current) {
    AppendHistoryLocked(InfoEvent("already on " + pick), broadcast);
    return;
  }
  // SetAgentModel is called without the session lock held. The lock is taken again to store the
  // pick in both the chat state and the metadata.
  lock.unlock();
  SetAgentModel(pick);
  lock.lock();
  chat_.model = pick;
  meta_.Model = pick;
  auto changed = chat_.on_meta_changed;
  AppendHistoryLocked(InfoEvent("switched to " + pick), broadcast);
  lock.unlock();
  // The record is written without the session lock (it reads the session).
  if (changed) changed();
}

// Returns a copy, so the caller may use it after the lock is released.
std::vector<std::string> Session::AgentModelsLocked() const {
  // The models an agent announced for its session (Agent Client Protocol).
  return chat_.acp.models;
}

void Session::SetAgentModel(const std::string& model) { SendACPSetModel(model); }

void Session::ResetConversationLocked(const std::string& new_id) {
  // The new id replaces the conversation id, and NativeID is cleared so the next start does not
  // resume the old conversation.
  chat_.sess_id = new_id;
  chat_.conversation_seen = false;
  meta_.Resumed = false;
  meta_.NativeID.clear();
  // The history and its sequence counter start again from zero.
  chat_.history.clear();
  chat_.seq = 0;
  chat_.prompts.clear();
  // Recall indexes into the prompts: it starts over with them.
  chat_.hist_idx = 0;
  chat_.hist_draft.reset();
  // Queued prompts and their steering and uuid bookkeeping are dropped with the conversation.
  chat_.queued.clear();
  chat_.queued_steered.clear();
  chat_.queued_uuids.clear();
  // No turn, tool call or control request survives the reset.
  chat_.running = false;
  chat_.running_tools.clear();
  chat_.pending_control.clear();
  chat_.silent_control.clear();
  // The next start begins a new Codex thread.
  chat_.codex.thread.clear();
  chat_.codex.turn_id.clear();
  // An ACP agent starts a new session (session/new) instead of loading one.
  chat_.acp.session_id.clear();
  chat_.acp.prompt_req_id = 0;
  chat_.acp.models.clear();
}

void Session::HandleClearCommand(const SendFn& broadcast) {
  pid_t pid = 0;
  std::shared_ptr<ExitLatch> exit;
  {
    std::lock_guard<std::mutex> lock(mu_);
    pid = chat_.proc;
    exit = chat_.exit;
  }
  if (pid > 0) {
    // The old agent is stopped, and waited for up to clear_wait_, before its state is reset. A
    // time-out is logged but does not stop the clear.
    KillChatProcessGroup(pid);
    if (exit && !exit->WaitFor(clear_wait_, *clock_)) {
      QV_LOG("session {}: /clear: timed out waiting for process exit", ID);
    }
  }
  const std::string fresh = GenerateUUID();
  std::string hist;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // CheckedHistoryFileLocked checks the file while ResetConversationLocked has just given the
    // conversation a new id.
    ResetConversationLocked(fresh);
    hist = CheckedHistoryFileLocked();
  }
  if (!hist.empty()) {
    // Emptied in place: a writer that has it open keeps appending to it.
    int fd = ::open(hist.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    // The file is opened only to truncate it. O_NOFOLLOW refuses a symbolic link, and a failed
    // open leaves the file as it was, with no message.
    if (fd >= 0) ::close(fd);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A chat_clear marker is appended to the new, empty history.
    AppendHistoryLocked(TypeOnly("chat_clear"), broadcast);
  }
  // A failed restart is recorded as an error; the cleared state stays in place.
  if (auto err = StartPersistentProcess()) {
    std::lock_guard<std::mutex> lock(mu_);
    AppendHistoryLocked(ErrorEvent("/clear: restart failed: " + err.message()), broadcast);
    return;
  }
  QV_LOG("session {}: /clear: restarted with new session {}", ID, fresh);
}

std::string Session::CheckedHistoryFileLocked() const {
  // Only the history file of this session's own key is ever emptied.
  if (hist_file_.empty() || ValidateSessionKey(meta_.ClaudeUUID)) return "";
  // Example: ClaudeUUID "abc" accepts only a file whose base name is "history-abc".
  if (base::BaseName(hist_file_) != "history-" + meta_.ClaudeUUID) return "";
  return hist_file_;
}

}  // namespace session
