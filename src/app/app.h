#pragma once

#include <vector>

#include "stream/pipeline.h"

namespace app {

// Chooses the role from the invoked name and the first argument and runs it.
// The daemon's stream tries the product's back-ends.
int Main(int argc, char** argv);
// The same with other stream back-ends (a test build of the executable).
int Main(int argc, char** argv, std::vector<stream::Starter> stream_backends);

}  // namespace app
