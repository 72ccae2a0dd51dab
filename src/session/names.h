// Random display names for new sessions.
#pragma once

#include <set>
#include <string>

namespace session {

// A name from a fixed table of 252 surnames that is not in `used` (up to ten
// draws); after that a drawn name with "-<0..99>" appended.
std::string RandomName(const std::set<std::string>& used);
// True when name is one of the table's names.
bool IsTableName(const std::string& name);

}  // namespace session
