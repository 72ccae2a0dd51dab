// The remote shell target: serves a stream of kind "qsh" by running the
// user's shell or a command. Terminal mode (no command, or a terminal asked
// for) runs it through ptyhelper in a pseudo-terminal; pipe mode runs the
// command with plain pipes. Output travels back as stream data, input and
// window changes arrive on the stream, and the program's exit status (-1 when
// a signal ended it) becomes the close code.
#pragma once

#include <functional>
#include <string>

#include "relay/stream.h"

namespace relay {

struct ShellOptions {
  // Where ptyhelper is (the sessions' own lookup in the daemon).
  std::function<std::string()> helper_path;
};

void HandleQSHOpen(const StreamPtr& s, const OpenPayload& p, const ShellOptions& opts);

// HOME, or "/tmp" when it is empty.
std::string HomeDir();
// Our environment for a remote program: without secrets and without the
// agent's nesting markers ("CLAUDECODE=", "CLAUDE_CODE_ENTRYPOINT=").
std::vector<std::string> RemoteEnv();

}  // namespace relay
