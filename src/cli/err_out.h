// The companion commands' own messages go straight to standard error, unbuffered.
#pragma once

#include <unistd.h>

#include <string>

namespace cli {

inline void ErrOut(const std::string& s) { (void)!::write(2, s.data(), s.size()); }

}  // namespace cli
