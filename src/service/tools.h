// The companion commands (qsh, qcp, stash, ring, speak) on the user's command
// path, as symbolic links to this executable in ~/.local/bin.
#pragma once

#include <array>
#include <string>

namespace service {

inline constexpr std::array<const char*, 5> kToolNames = {"qsh", "qcp", "stash", "ring", "speak"};

// Links every companion name in <home>/.local/bin to target. Only an old
// symbolic link is replaced; anything else of that name is kept and reported.
// Prints "  <link> → <target>" per link and the PATH hint; never fails as a
// whole (single failures are printed on standard error).
void InstallToolLinks(const std::string& home, const std::string& target);

// Removes the links in <home>/.local/bin whose target's file name contains
// "quorvane"; prints "  removed <link>" for each.
void UninstallToolLinks(const std::string& home);

}  // namespace service
