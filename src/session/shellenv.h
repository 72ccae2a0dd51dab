// Process helpers of the chat engine: the user's login-shell environment, in
// which chat agents run, and the kill of an agent's process group.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/clock.h"

namespace session {

// The environment of the user's login shell ($SHELL, else /bin/bash) as
// name=value entries. The shell runs in its own process group with our own
// environment less our secrets (which never come back either); after 3 s on
// `clock` the group is killed and that environment is returned, as it is
// when the shell fails or prints nothing usable. Evaluated anew every call.
std::vector<std::string> LoadUserShellEnv(base::Clock& clock = base::Clock::Real());

// SIGKILL to the agent's process group, or to the process alone when that
// fails; nothing for pid <= 0.
void KillChatProcessGroup(pid_t pid);

}  // namespace session
