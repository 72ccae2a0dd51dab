// Settings of a running chat (model, effort, permission mode, compact value)
// and its voice switch, applied without recreating the session.
#include "base/log.h"
#include "base/strings.h"
#include "session/chat.h"
#include "session/session.h"

namespace session {

std::string MapClaudePermissionMode(const std::string& mode) {
  if (mode == "full-auto" || mode == "bypassPermissions") return "bypassPermissions";
  if (mode == "auto-edit") return "acceptEdits";
  if (mode == "quorvane" || mode.empty()) return "default";
  return mode;
}

void Session::StoreSettingsLocked(const std::string& model, const std::string& effort, const std::string& perm,
                                  const std::string& compact) {
  if (!model.empty()) {
    chat_.model = model;
    meta_.Model = model;
  }
  if (!effort.empty()) meta_.Effort = effort;
  meta_.PermissionMode = perm;
  if (!compact.empty()) meta_.Compact = compact;
}

base::Error Session::ApplySettings(const std::string& model, const std::string& effort,
                                   const std::optional<std::string>& permissionMode, const std::string& compact) {
  std::string tool, cur_model, cur_effort, cur_perm;
  bool has_input = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    tool = chat_.tool;
    has_input = chat_.input != nullptr;
    cur_model = chat_.model;
    cur_effort = meta_.Effort;
    cur_perm = meta_.PermissionMode;
  }
  // A request without a permission mode keeps the current one.
  const std::string perm = permissionMode.value_or(cur_perm);
  auto meta_changed = [this] {
    std::function<void()> cb;
    {
      std::lock_guard<std::mutex> lock(mu_);
      cb = chat_.on_meta_changed;
    }
    if (cb) cb();
  };
  // Modes a running agent cannot switch to: the agent starts again with the
  // new settings and resumes its conversation.
  const bool restart = (cur_perm == "quorvane") != (perm == "quorvane") ||
                       (tool == "copilot" && perm != cur_perm);
  if (restart) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      StoreSettingsLocked(model, effort, perm, compact);
    }
    if (auto err = RestartChatProc()) {
      QV_LOG("session {}: restart for {} switch failed: {}", ID, tool == "copilot" ? "permission-mode" : "quorvane mode",
             err.message());
      return err;
    }
    meta_changed();
    QV_LOG("session {}: restarted for permission-mode switch {}\u2192{}", ID, base::Quote(cur_perm), base::Quote(perm));
    return {};
  }
  if (tool == "claude") {
    if (!has_input) return base::Error("process not running");
    if (!model.empty() && model != cur_model) SendClaudeControl("set_model", base::Json{{"model", model}});
    if (perm != cur_perm) {
      SendClaudeControl("set_permission_mode", base::Json{{"mode", MapClaudePermissionMode(perm)}});
    }
    if (!effort.empty() && effort != cur_effort) {
      SendClaudeControl("apply_flag_settings", base::Json{{"settings", base::Json{{"effort", effort}}}});
    }
  } else if (tool == "copilot" || tool == "gemini") {
    if (!model.empty() && model != cur_model) SetAgentModel(model);
    if (!perm.empty() && perm != cur_perm) SetAgentMode(perm);
  }
  // Codex takes the stored values with its next turn.
  {
    std::lock_guard<std::mutex> lock(mu_);
    StoreSettingsLocked(model, effort, perm, compact);
  }
  meta_changed();
  QV_LOG("session {}: applied settings model={} effort={} perm={} compact={}", ID, base::SafeText(model),
         base::SafeText(effort), base::SafeText(permissionMode.value_or("")), base::SafeText(compact));
  RefreshContextIfClaude();
  return {};
}

void Session::SetSpeak(bool v) {
  bool prev = false, started = false;
  std::string tool;
  std::function<void()> cb;
  {
    std::lock_guard<std::mutex> lock(mu_);
    prev = meta_.Speak;
    meta_.Speak = v;
    speak_buf_.clear();
    tool = chat_.tool;
    started = chat_.started;
    cb = chat_.on_meta_changed;
  }
  if (cb) cb();
  if (prev == v || !started || tool != "claude") return;
  // The agent's instructions depend on the voice setting: a new process
  // picks up the other file and resumes the conversation.
  if (auto err = RestartChatProc()) QV_LOG("session {}: restart for speak={} failed: {}", ID, v, err.message());
}

void Session::SetAgentMode(const std::string& mode) {
  // Gemini CLI calls the catalogue's "auto_edit" mode "autoEdit" over the
  // Agent Client Protocol and refuses the other spelling.
  std::string tool;
  {
    std::lock_guard<std::mutex> lock(mu_);
    tool = chat_.tool;
  }
  SendACPSetMode(tool == "gemini" && mode == "auto_edit" ? "autoEdit" : mode);
}

}  // namespace session
