// speak [--voice <id>] <text>: a short spoken message on every paired device,
// sent to the local daemon over its status socket. The text is prefixed with
// the session's name (QUORVANE_SESSION_NAME) when there is one.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace cli {

// The command: 0 done, 1 failed, 2 usage.
int RunSpeak(const std::vector<std::string>& args);
// The same with its streams given (tests).
int RunSpeak(const std::vector<std::string>& args, std::istream& in, std::ostream& err);

}  // namespace cli
