/*
 * Produces the analysis for Codex and ACP commands: always ParseBash's result. A PowerShell
 * helper's reading, when one is available, can only add a note. Failures of the helper are logged
 * and otherwise ignored.
 */
#include "cmdparse/dispatch.h"

#include "base/log.h"
#include "base/strings.h"
#include "cmdparse/bash.h"
#include "cmdparse/pwsh.h"

namespace cmdparse {
namespace {

// True when both readings run the same commands with the same words and the
// same redirections.
bool SameReading(const ParsedCommand& a, const ParsedCommand& b) {
  // Compares only Argv and the Op and Target of each redirection, pairwise and in order.
  // Assignments, notes and unsafe reasons are not compared.
  if (a.Segments.size() != b.Segments.size()) return false;
  for (size_t i = 0; i < a.Segments.size(); ++i) {
    const Segment& x = a.Segments[i];
    const Segment& y = b.Segments[i];
    if (x.Argv != y.Argv || x.Redirs.size() != y.Redirs.size()) return false;
    for (size_t k = 0; k < x.Redirs.size(); ++k) {
      if (x.Redirs[k].Op != y.Redirs[k].Op || x.Redirs[k].Target != y.Redirs[k].Target) return false;
    }
  }
  return true;
}

}  // namespace

base::Result<ParsedCommand> ParseCodex(std::string_view src) {
  auto bash = ParseBash(src);
  if (!bash) return bash;
  auto client = DefaultPwshClient();
  // Without a helper, the bash result is returned untouched.
  if (!client) return bash;
  auto pwsh = client->Parse(src);
  if (!pwsh) {
    // The helper's error text goes through base::SafeText before it is logged.
    QV_LOG("cmdparse: pwsh analysis failed, using bash's: {}", base::SafeText(pwsh.error().message()));
    return bash;
  }
  if (pwsh->HasUnsafe() || !SameReading(*pwsh, *bash)) bash->Notes.push_back("pwsh and bash readings differ");
  return bash;
}

}  // namespace cmdparse
