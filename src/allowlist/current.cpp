/*
 * Keeps the installed rule set in one atomic shared pointer, so readers take a snapshot without a
 * lock while SetCurrent swaps in a whole new set. LoadFromDataDir reads allowlist.txt and installs
 * whatever parsed, treating a missing file as the empty set.
 */
#include "allowlist/current.h"

#include <atomic>

#include "base/files.h"
#include "base/log.h"

namespace allowlist {

namespace {

std::atomic<std::shared_ptr<const RuleSet>>& Slot() {
  // The slot is never deleted, so it stays usable during static destruction; it starts with an
  // empty set, which keeps CurrentShared from returning null.
  static auto* slot = new std::atomic<std::shared_ptr<const RuleSet>>(std::make_shared<const RuleSet>());
  return *slot;
}

}  // namespace

std::shared_ptr<const RuleSet> CurrentShared() { return Slot().load(); }
RuleSet Current() { return *CurrentShared(); }
void SetCurrent(RuleSet set) { Slot().store(std::make_shared<const RuleSet>(std::move(set))); }

std::string FilePath(const std::string& data_dir) { return base::JoinPath(data_dir, "allowlist.txt"); }

base::Error LoadFromDataDir(const std::string& data_dir) {
  const std::string path = FilePath(data_dir);
  auto text = base::ReadFile(path);
  if (!text.ok()) {
    if (text.error().Is("notexist")) {
      SetCurrent(RuleSet{});
      QV_LOG("allowlist: no file at {} — auto-approval disabled", path);
      return {};
    }
    return text.error();  // "open <path>: <cause>"
  }
  // A file with some bad lines still installs its good rules; the parse error is returned only
  // after installing.
  auto [set, err] = ParseRules(std::string_view(*text));
  const size_t n = set.Rules.size();
  SetCurrent(std::move(set));
  QV_LOG("allowlist: loaded {} rules from {}", n, path);
  return err;
}

}  // namespace allowlist
