/*
 * Decides whether an analysed command line may run without asking: there must be no notes, and
 * each segment must have no unsafe part, no environment assignment, no writing redirection and an
 * argv that some rule matches. Rules are tried in order; the first match wins.
 */
#include "allowlist/rules.h"

namespace allowlist {

bool Rule::MatchArgv(const std::vector<std::string>& argv) const {
  if (argv.size() < Prefix.size()) return false;
  if (!TailGlob && argv.size() != Prefix.size()) return false;
  for (size_t k = 0; k < Prefix.size(); ++k) {
    const Token& t = Prefix[k];
    // A wildcard takes any non-empty argument, a literal must be equal. With Prefix [git, log] and
    // TailGlob, [git, log, -n, 3] matches but [git] does not; without TailGlob only exactly [git,
    // log] does.
    if (t.Wildcard ? argv[k].empty() : argv[k] != t.Literal) return false;
  }
  return true;
}

std::pair<bool, std::string> RuleSet::Match(const cmdparse::ParsedCommand& cmd) const {
  if (cmd.Segments.empty()) return {false, "no segments"};
  if (!cmd.Notes.empty()) return {false, "command has notes: " + cmd.Notes.front()};
  std::string first;
  for (size_t i = 0; i < cmd.Segments.size(); ++i) {
    const auto& seg = cmd.Segments[i];
    std::string at = "segment " + std::to_string(i);
    if (!seg.Unsafe.empty()) return {false, at + " unsafe: " + seg.Unsafe};
    // An assignment in front of a command can change what runs (PATH,
    // LD_PRELOAD, BASH_ENV, GIT_*...), so no rule covers it.
    if (!seg.Assigns.empty()) return {false, at + " env assignment: " + seg.Assigns.front()};
    for (const auto& r : seg.Redirs) {
      if (!r.TargetUnsafe.empty()) return {false, at + " redir target unsafe: " + r.TargetUnsafe};
      if (!r.ReadOnly) return {false, at + " write redir: " + r.Op + r.Target};
    }
    if (seg.Argv.empty()) return {false, at + " has no argv"};
    const Rule* hit = nullptr;
    for (const auto& rule : Rules) {
      if (rule.MatchArgv(seg.Argv)) {
        hit = &rule;
        break;
      }
    }
    if (!hit) return {false, at + " no rule: " + seg.Argv[0]};
    // Only the first segment's rule is reported; later segments merely need some rule.
    if (i == 0) first = hit->Source;
  }
  return {true, first};
}

}  // namespace allowlist
