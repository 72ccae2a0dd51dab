// A diagnostic dump of every thread of this process: for each thread its id,
// name, scheduler state and kernel wait channel (from /proc/self/task), and
// the call stack it is running, taken by a short signal sent to that thread.
// Frames show the module, offset and, where the symbol is exported, the
// demangled function name.
#pragma once

#include <string>

namespace localui {

std::string DumpAllThreads();

}  // namespace localui
