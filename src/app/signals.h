#pragma once

namespace app {

// Registers for SIGINT and SIGTERM (from now on they no longer end the process)
// and blocks until the first one arrives. Later signals are absorbed.
void WaitForShutdownSignal();

}  // namespace app
