// The C library's text for an errno value, as the folder stream's messages
// carry it ("open a/b: No such file or directory").
#pragma once

#include <cstring>
#include <string>

namespace folderstream {

inline std::string Errno(int e) { return std::strerror(e); }

}  // namespace folderstream
