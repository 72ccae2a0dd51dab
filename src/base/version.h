// The version string, fixed when the program is built.
#pragma once

namespace base {

inline constexpr char kVersion[] = "v0.9.12";
// The program's own name, never taken from the command line.
inline constexpr char kProgramName[] = "quorvane-host";

}  // namespace base
