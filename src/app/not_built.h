// What a role whose subsystem is not part of this build answers.
#pragma once

#include <cstdio>

namespace app {

inline int NotBuiltYet(const char* role) {
  std::fprintf(stderr, "%s: not built yet\n", role);
  return 1;
}

}  // namespace app
