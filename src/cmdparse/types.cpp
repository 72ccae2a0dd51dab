/*
 * Implements the two checks on an analysis result: whether any note, segment or redirection target
 * carries a reason to ask the user, and whether a redirection only reads.
 */
#include "cmdparse/types.h"

namespace cmdparse {

bool ParsedCommand::HasUnsafe() const {
  if (!Notes.empty()) return true;
  for (const auto& seg : Segments) {
    if (!seg.Unsafe.empty()) return true;
    for (const auto& r : seg.Redirs) {
      if (!r.TargetUnsafe.empty()) return true;
    }
  }
  return false;
}

bool IsReadOnlyRedir(const std::string& op, const std::string& target) {
  return op == "<" || op == "<<" || op == "<<-" || op == "<<<" || target == "/dev/null";
}

}  // namespace cmdparse
