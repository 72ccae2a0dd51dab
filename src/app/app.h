#pragma once

namespace app {

// Chooses the role from the invoked name and the first argument and runs it.
int Main(int argc, char** argv);

}  // namespace app
