#include "session/command.h"

#include <mutex>

#include "base/process.h"
#include "base/strings.h"

namespace session {

Command BuildCommand(const Meta& meta, const AIBinTable& aiBins, const std::string& defaultShell) {
  (void)meta;
  (void)aiBins;
  return Command{defaultShell, {}};
}

std::string EnsureToolSymlinks() { return ""; }

std::vector<std::string> BuildPTYEnv(const std::vector<std::string>& base, const Meta& meta,
                                     const std::string& toolDir) {
  static const char* const kDropped[] = {"CLAUDECODE=", "CLAUDE_CODE_ENTRYPOINT=", "CLAUDE_AUTOCOMPACT_PCT_OVERRIDE=",
                                         "TERM=", "COLORTERM="};
  std::vector<std::string> env;
  env.reserve(base.size() + 8);
  for (const auto& e : base) {
    bool drop = false;
    for (const char* p : kDropped) drop = drop || base::HasPrefix(e, p);
    if (!drop) env.push_back(e);
  }
  env.push_back("TERM=xterm-256color");
  env.push_back("COLORTERM=truecolor");
  if (!toolDir.empty()) {
    for (auto& e : env) {
      if (base::HasPrefix(e, "PATH=")) {
        e = "PATH=" + toolDir + ":" + e.substr(5);
        break;
      }
    }
  }
  auto add = [&](const std::string& name, const std::string& value) {
    if (!value.empty()) env.push_back(name + "=" + value);
  };
  if (meta.Type == kTypeClaude) add("CLAUDE_AUTOCOMPACT_PCT_OVERRIDE", meta.Compact);
  add("QUORVANE_SESSION_ID", meta.ClaudeUUID);
  add("QUORVANE_SESSION_NAME", meta.Name);
  if (meta.Type == kTypeCodex) env.push_back("ZELLIJ=1");
  if (!meta.HistFile.empty()) {
    env.push_back("HISTFILE=" + meta.HistFile);
    env.push_back("PROMPT_COMMAND=history -a");
  }
  return env;
}

namespace {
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
    if (!g_helper_override.empty()) return g_helper_override;
  }
  std::string dir = base::ExecutableDir();
  if (dir.empty()) return "ptyhelper";
  if (dir.back() != '/') dir.push_back('/');
  return dir + "ptyhelper";
}

}  // namespace session
