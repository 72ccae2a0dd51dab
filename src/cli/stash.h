// stash put|get|ls|rm: the user's replicated store from a shell, through the
// local daemon's relay socket. Results go to standard output, every error to
// standard error; 0 on success, 1 on any failure.
#pragma once

#include <string>
#include <vector>

namespace cli {

int RunStash(const std::vector<std::string>& args);

}  // namespace cli
