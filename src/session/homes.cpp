#include "session/homes.h"

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "session/hooks.h"
#include "session/instructions.h"

namespace session {
namespace {

std::string QuorvanePath(const std::string& rel) {
  // Without a home folder the paths are relative to our working folder.
  const std::string home = base::HomeDir();
  return home.empty() ? base::JoinPath(".quorvane", rel) : base::JoinPath(home, ".quorvane/" + rel);
}

// What follows the last "/" once trailing "/" are gone ("." for "", "/" for
// the root).
std::string LastElement(std::string path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The hook configuration of the documented form and the form the Copilot
// CLI reads, both calling the hook script when it exists.
void CopilotHookDocs(base::Json* documented, base::Json* cli) {
  *documented = {{"hooks", base::Json::object()}};
  *cli = {{"version", 1}, {"hooks", base::Json::object()}};
  const std::string script = HookScriptPath();
  if (script.empty() || !base::FileExists(script)) return;
  (*documented)["hooks"]["PreToolUse"] = base::Json::array(
      {{{"hooks", base::Json::array({{{"bash", script}}})}, {"matcher", ""}}});
  (*cli)["hooks"]["preToolUse"] = base::Json::array({{{"type", "command"}, {"bash", script}}});
}

}  // namespace

std::string CopilotHomeDir(const std::string& key) {
  if (key.empty()) return "";
  return QuorvanePath("copilot-sessions/" + key);
}

std::string EnsureCopilotHome(const std::string& key) {
  const std::string home = CopilotHomeDir(key);
  if (home.empty()) return "";
  if (base::MakeDirs(base::JoinPath(home, "hooks"), 0755)) return "";
  base::Json documented, cli;
  CopilotHookDocs(&documented, &cli);
  if (base::WriteFileAtomic(base::JoinPath(home, "hooks.json"), base::MarshalIndent(documented), 0644)) return "";
  if (base::WriteFileAtomic(base::JoinPath(home, "hooks/hooks.json"), base::MarshalIndent(cli), 0644)) return "";
  return home;
}

std::string EnsureCopilotInstructionsDir() {
  const std::string dir = QuorvanePath("copilot-instructions");
  if (base::MakeDirs(dir, 0755)) return "";
  const std::string text = AIToolInstructions();
  if (base::WriteFileAtomic(base::JoinPath(dir, "AGENTS.md"), text, 0644)) return "";
  // Copilot CLI 1.0.102 reads only "*.instructions.md" files from the
  // folders of COPILOT_CUSTOM_INSTRUCTIONS_DIRS.
  if (base::WriteFileAtomic(base::JoinPath(dir, "quorvane.instructions.md"), text, 0644)) return "";
  return dir;
}

std::string EnsureGeminiSettings(const std::string& key) {
  if (key.empty()) return "";
  const std::string dir = QuorvanePath("gemini-sessions/" + key);
  if (base::MakeDirs(dir, 0755)) return "";
  const std::string path = base::JoinPath(dir, "settings.json");
  if (base::WriteFileAtomic(path, "{}", 0644)) return "";
  return path;
}

std::string GeminiProjectSlug(const std::string& cwd) {
  const std::string fallback = LastElement(cwd);
  const std::string home = base::HomeDir();
  if (home.empty()) return fallback;
  auto text = base::ReadFile(base::JoinPath(home, ".gemini/projects.json"));
  if (!text) return fallback;
  auto doc = base::ParseJSON(*text);
  if (!doc || !doc->is_object()) return fallback;
  // The documented form maps folders to slugs; Gemini CLI 0.61 nests that
  // table under "projects".
  const base::Json* table = &*doc;
  if (doc->size() == 1 && doc->contains("projects") && (*doc)["projects"].is_object()) table = &(*doc)["projects"];
  for (const auto& [folder, slug] : table->items()) {
    if (!slug.is_string()) return fallback;
  }
  auto it = table->find(cwd);
  if (it == table->end()) return fallback;
  std::string slug = it->get<std::string>();
  return slug.empty() ? fallback : slug;
}

bool TrustGeminiFolder(const std::string& cwd) {
  const std::string home = base::HomeDir();
  if (home.empty() || cwd.empty()) return false;
  const std::string path = base::JoinPath(home, ".gemini/trustedFolders.json");
  base::Json doc = base::Json::object();
  if (auto text = base::ReadFile(path)) {
    auto parsed = base::ParseJSON(*text);
    // A file we cannot read as a table is the user's: left alone.
    if (!parsed || !parsed->is_object()) return false;
    doc = std::move(*parsed);
  }
  auto it = doc.find(cwd);
  if (it != doc.end() && it->is_string() && it->get<std::string>() == "TRUST_FOLDER") return true;
  doc[cwd] = "TRUST_FOLDER";
  if (base::MakeDirs(base::JoinPath(home, ".gemini"), 0700)) return false;
  return !base::WriteFileAtomic(path, base::MarshalIndent(doc), 0600);
}

}  // namespace session
