// The `ring` command (also reached as `notify`): a notice or a yes/no
// question for the user's devices, handed to the daemon's status socket.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace app {

// The command; the result is the exit code (0, 1 for a "no", 2 on failure).
// `self` is the executable that stores a -file ("" for our own).
int RunNotifyCLI(const std::vector<std::string>& args, const std::string& self);

// Stores the file with `<self> stash put <path>` and returns the first 12
// characters of its output (the blob's short hash).
base::Result<std::string> StashPutForRing(const std::string& path, const std::string& self);

}  // namespace app
