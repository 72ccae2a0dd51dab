/*
 * Decides auto-approval of a shell command line by parsing it with the bash analyser. The line is
 * accepted only when every simple command in it passes the per-command check, which rejects
 * assignments and writing redirections before it looks at the command name.
 */
#include "approval/safe_commands.h"

#include "base/strings.h"
#include "cmdparse/bash.h"

namespace approval {
namespace {

bool IsFileFlag(const std::string& a) {
  // The rfind-at-0 tests catch the attached-value forms too, so "--file=x" counts as a file flag
  // just like a separate "--file".
  return a == "-file" || a == "--file" || a.rfind("-file=", 0) == 0 || a.rfind("--file=", 0) == 0;
}

}  // namespace

bool IsBuiltinSafeSegment(const cmdparse::Segment& seg) {
  if (seg.Argv.empty() || !seg.Assigns.empty()) return false;
  for (const auto& r : seg.Redirs) {
    if (!r.ReadOnly) return false;
  }
  const auto& argv = seg.Argv;
  const std::string& name = argv[0];
  if (name == "sleep") return true;
  if (name == "ring") {
    for (size_t i = 1; i < argv.size(); ++i) {
      if (IsFileFlag(argv[i])) return false;
    }
    for (const auto& r : seg.Redirs) {
      // Any redirection whose operator contains '<' counts as input redirection, so "<" and "<<"
      // both disqualify ring.
      if (r.Op.find('<') != std::string::npos) return false;
    }
    return true;
  }
  if (name == "stash") return argv.size() >= 2 && (argv[1] == "ls" || argv[1] == "put");
  return false;
}

bool IsAutoApprovedChain(std::string_view cmd) {
  std::string_view line = base::TrimSpace(cmd);
  if (line.empty()) return false;
  auto parsed = cmdparse::ParseBash(line);
  if (!parsed.ok()) return false;
  if (parsed->HasUnsafe() || parsed->Segments.empty()) return false;
  for (const auto& seg : parsed->Segments) {
    if (!IsBuiltinSafeSegment(seg)) return false;
  }
  return true;
}

std::string NewUUID() { return base::NewUUID(); }

}  // namespace approval
