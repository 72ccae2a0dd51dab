// The process-wide current allow-list rule set and the loader of the file
// allowlist.txt in the data directory. A set is installed as a whole and
// never changed afterwards, so readers take no lock.
#pragma once

#include <memory>
#include <string>

#include "allowlist/rules.h"
#include "base/error.h"

namespace allowlist {

// The installed set (the empty set before anything was installed).
RuleSet Current();
// The installed set without a copy; never null.
std::shared_ptr<const RuleSet> CurrentShared();
void SetCurrent(RuleSet set);

// <data dir>/allowlist.txt
std::string FilePath(const std::string& data_dir);

// Installs the file's rules (the good ones when some lines are bad, the
// empty set when there is no file). Returns the reading error or "open
// <path>: <cause>" (then the current set is left as it is).
base::Error LoadFromDataDir(const std::string& data_dir);

}  // namespace allowlist
