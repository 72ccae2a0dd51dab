/*
 * Builds what a terminal session runs and the environment it runs in. BuildCommand looks up the
 * agent binary for the session's type, turns the session's Meta into that agent's flags through
 * AgentArgs, quotes each word with ShellQuote and wraps the line so that bash stays on after the
 * agent exits. BuildPTYEnv filters and extends an inherited environment and puts the folder
 * returned by EnsureToolSymlinks first in PATH, so EnsureToolSymlinks has to run before it when
 * that folder is wanted. The helper path is an override guarded by a mutex, with a file beside our
 * executable as the fallback.
 */
#include "session/command.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "session/homes.h"
#include "session/instructions.h"

namespace session {

namespace fs = std::filesystem;

// Every byte is copied as is except the single quote, which closes the quoted run, adds an escaped
// quote and reopens it: it's becomes 'it'\''s', and an empty word becomes '' so that it still
// counts as one argument.
std::string ShellQuote(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

namespace {

// The agent's own argument list (its binary first).
std::vector<std::string> AgentArgs(const Meta& meta, const std::string& bin) {
  // The binary is the first word, so BuildCommand can quote and join the whole list the same way.
  std::vector<std::string> a = {bin};
  const std::string& m = meta.Model;
  const std::string& e = meta.Effort;
  const std::string& p = meta.PermissionMode;
  const std::string& key = meta.ClaudeUUID;
  auto add = [&](std::initializer_list<std::string> more) { a.insert(a.end(), more); };
  // Each agent type spells the same Meta fields with its own flags; a type with no branch here
  // gets only its binary.
  if (meta.Type == kTypeClaude) {
    if (!m.empty()) add({"--model", m});
    if (!e.empty()) add({"--effort", e});
    // Claude Code refuses the catalogue's own "full-auto" and "auto-edit":
    // they travel as the modes they stand for.
    if (p == "bypassPermissions" || p == "full-auto") {
      add({"--dangerously-skip-permissions"});
    } else if (p == "quorvane") {
      // This mode passes an inline settings JSON that puts Bash on the ask list, instead of a
      // permission-mode value.
      add({"--settings", R"({"permissions":{"ask":["Bash"]}})"});
    } else if (p == "auto-edit") {
      add({"--permission-mode", "acceptEdits"});
    } else if (!p.empty()) {
      // Any other non-empty mode is passed through unchanged as the agent's own permission-mode
      // value.
      add({"--permission-mode", p});
    }
    // With a key, a resumed session reopens it with --resume, while a new one claims that id with
    // --session-id.
    if (!key.empty()) add({meta.Resumed ? "--resume" : "--session-id", key});
    // The flag is added only when EnsureAIInstructionsFile returns a non-empty path, so an empty
    // result just drops it.
    if (auto f = EnsureAIInstructionsFile(); !f.empty()) add({"--append-system-prompt-file", f});
  } else if (meta.Type == kTypeCodex) {
    // Resuming without a native id falls back to --last, and resume goes in as the first word
    // after the binary, ahead of every flag.
    if (meta.Resumed) add({"resume", meta.NativeID.empty() ? std::string("--last") : meta.NativeID});
    add({"--no-alt-screen"});
    if (!m.empty()) add({"--model", m});
    // Codex no longer has --full-auto; these are what it stood for.
    if (p == "full-auto") add({"--sandbox", "workspace-write", "--ask-for-approval", "on-request"});
    // -c carries a key=value config override as one word.
    if (auto f = EnsureAIInstructionsFile(); !f.empty()) add({"-c", "model_instructions_file=" + f});
  } else if (meta.Type == kTypeGemini) {
    if (!m.empty()) add({"--model", m});
    if (p == "yolo") {
      add({"--yolo"});
    } else if (p == "auto_edit" || p == "plan") {
      add({"--approval-mode", p});
    }
    // Resume is passed only when Resumed is set and a native id is known; otherwise nothing is
    // added and a fresh session starts.
    if (meta.Resumed && !meta.NativeID.empty()) add({"--resume", meta.NativeID});
  } else if (meta.Type == kTypeCopilot) {
    if (!m.empty()) add({"--model", m});
    if (!e.empty()) add({"--effort", e});
    // Models whose name starts with gpt- also get reasoning summaries turned on.
    if (base::HasPrefix(m, "gpt-")) add({"--enable-reasoning-summaries"});
    if (p == "yolo") {
      add({"--yolo"});
    } else if (p == "allow-all-tools") {
      add({"--allow-all-tools", "--allow-all-paths", "--allow-all-urls", "--no-ask-user"});
    }
    // Opens the session of that id, or creates it for a new key.
    if (!key.empty()) add({"--session-id=" + key});
  }
  return a;
}

}  // namespace

Command BuildCommand(const Meta& meta, const AIBinTable& aiBins, const std::string& defaultShell) {
  auto it = aiBins.find(meta.Type);
  // An unknown type or an empty binary path falls back to the default shell with no arguments.
  if (it == aiBins.end() || it->second.empty()) return Command{defaultShell, {}};
  std::string line;
  // Words are joined by single spaces after quoting, so spaces or quotes inside a model name or
  // path stay in one argument: bin, --model and x give 'bin' '--model' 'x'.
  for (const auto& word : AgentArgs(meta, it->second)) {
    if (!line.empty()) line.push_back(' ');
    line += ShellQuote(word);
  }
  // The ; runs exec whatever the agent's exit status, and exec replaces the wrapping bash with an
  // interactive one.
  line += "; exec bash";
  return Command{"/bin/bash", {"-c", line}};
}

std::string EnsureToolSymlinks() {
  std::error_code ec;
  // The link target is our own executable, found through /proc/self/exe; when that cannot be read,
  // "" is returned and no links are made.
  const std::string exe = fs::read_symlink("/proc/self/exe", ec).string();
  if (ec || exe.empty()) return "";
  // The canonical path is what existing links are compared against below; when it cannot be made,
  // the unresolved path is used.
  std::string target = fs::canonical(exe, ec).string();
  if (ec || target.empty()) target = exe;
  const std::string home = base::HomeDir();
  if (home.empty()) return "";
  const std::string dir = base::JoinPath(home, ".quorvane/bin");
  (void)base::MakeDirs(dir, 0755);
  for (const char* name : {"qsh", "qcp", "stash"}) {
    const std::string link = base::JoinPath(dir, name);
    std::error_code lec;
    // An existing link is kept only when it is a symlink that points at exactly this target;
    // anything else with that name is unlinked and recreated.
    if (fs::is_symlink(fs::symlink_status(link, lec)) && fs::read_symlink(link, lec).string() == target && !lec) {
      continue;
    }
    ::unlink(link.c_str());
    if (::symlink(target.c_str(), link.c_str()) != 0) {
      QV_LOG("session: failed to create {} symlink: {}", name, std::strerror(errno));
    }
  }
  // The folder is returned even when some links could not be made.
  return dir;
}

std::vector<std::string> BuildPTYEnv(const std::vector<std::string>& base, const Meta& meta,
                                     const std::string& toolDir) {
  // Entries are matched by the NAME= prefix, so a variable whose name only begins the same way,
  // such as TERMINFO, is kept.
  static const char* const kDropped[] = {"CLAUDECODE=", "CLAUDE_CODE_ENTRYPOINT=", "CLAUDE_AUTOCOMPACT_PCT_OVERRIDE=",
                                         "TERM=", "COLORTERM="};
  std::vector<std::string> env;
  env.reserve(base.size() + 8);
  for (const auto& e : base) {
    bool drop = false;
    for (const char* p : kDropped) drop = drop || base::HasPrefix(e, p);
    if (!drop) env.push_back(e);
  }
  // TERM and COLORTERM were dropped above and are appended again here, so the helper always sees
  // these fixed values and not the inherited ones.
  env.push_back("TERM=xterm-256color");
  env.push_back("COLORTERM=truecolor");
  if (!toolDir.empty()) {
    // Only the first PATH entry is prefixed, e.g. PATH=/usr/bin becomes PATH=<dir>:/usr/bin; when
    // base has no PATH, none is added.
    for (auto& e : env) {
      if (base::HasPrefix(e, "PATH=")) {
        e = "PATH=" + toolDir + ":" + e.substr(5);
        break;
      }
    }
  }
  // add skips empty values, so an empty Meta field leaves no variable rather than an empty one.
  auto add = [&](const std::string& name, const std::string& value) {
    if (!value.empty()) env.push_back(name + "=" + value);
  };
  // The compaction override comes only from Meta and only for this type, since any inherited value
  // was dropped above.
  if (meta.Type == kTypeClaude) add("CLAUDE_AUTOCOMPACT_PCT_OVERRIDE", meta.Compact);
  add("QUORVANE_SESSION_ID", meta.ClaudeUUID);
  add("QUORVANE_SESSION_NAME", meta.Name);
  if (meta.Type == kTypeCodex) env.push_back("ZELLIJ=1");
  if (meta.Type == kTypeGemini) {
    // These calls run each time an environment is built for this type; an empty path they return
    // is skipped by add.
    add("GEMINI_SYSTEM_MD", EnsureAIInstructionsFile());
    add("GEMINI_CLI_SYSTEM_SETTINGS_PATH", EnsureGeminiSettings(meta.ClaudeUUID));
  }
  if (meta.Type == kTypeCopilot) {
    add("COPILOT_HOME", EnsureCopilotHome(meta.ClaudeUUID));
    add("COPILOT_CUSTOM_INSTRUCTIONS_DIRS", EnsureCopilotInstructionsDir());
  }
  // With a history file, history -a in PROMPT_COMMAND appends the new history lines at each prompt
  // rather than only when the shell exits.
  if (!meta.HistFile.empty()) {
    env.push_back("HISTFILE=" + meta.HistFile);
    env.push_back("PROMPT_COMMAND=history -a");
  }
  return env;
}

namespace {
// Guards g_helper_override, which SetPtyHelperPath may change while PtyHelperPath reads it from
// another thread.
std::mutex g_helper_mu;
std::string g_helper_override;
}  // namespace

void SetPtyHelperPath(std::string path) {
  std::lock_guard<std::mutex> lock(g_helper_mu);
  g_helper_override = std::move(path);
}

std::string PtyHelperPath() {
  {
    std::lock_guard<std::mutex> lock(g_helper_mu);
    // A non-empty override wins; the lock is released before the executable's folder is looked up.
    if (!g_helper_override.empty()) return g_helper_override;
  }
  std::string dir = base::ExecutableDir();
  if (dir.empty()) return "ptyhelper";
  // The slash is added only when it is missing, so a folder of / gives /ptyhelper.
  if (dir.back() != '/') dir.push_back('/');
  return dir + "ptyhelper";
}

}  // namespace session
