// qsh [-t] <hostname> [command [args...]]: a shell, or one command, on
// another of the user's hosts, through the local daemon's relay socket. The
// process ends with the remote program's exit code.
#pragma once

#include <string>
#include <vector>

namespace cli {

// Never returns normally: the exit code is returned only for the caller to
// pass to exit (the terminal has been restored by then).
int RunQSH(const std::vector<std::string>& args);

}  // namespace cli
