// Random display names for new sessions.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace session {

// A name from a fixed table of 252 surnames that is not in `used` (up to ten
// draws); after that a drawn name with "-<0..99>" appended.
std::string RandomName(const std::set<std::string>& used);
// True when name is one of the table's names.
bool IsTableName(const std::string& name);

// Longest session name kept, in bytes.
inline constexpr size_t kMaxSessionNameBytes = 256;
// A client's name as it is stored and sent: control characters (C0, DEL, C1)
// removed, surrounding spaces trimmed, cut to kMaxSessionNameBytes on a
// character boundary.
std::string CleanSessionName(std::string_view name);

}  // namespace session
