// Only one daemon per user. The daemon holds an flock on
// ~/.quorvane/quorvane-host.lock, which records its process id, for as long as
// it runs; other roles (companion commands, the approval server, maintenance
// commands) never take it, and other users have their own.
#pragma once

#include <string>

namespace app {

// The process id of another running daemon of this user, or 0 when there is
// none, in which case this process now holds the lock until it ends. -1 means
// another daemon holds the lock but has not recorded its id. Never fails: a
// lock file that cannot be opened counts as no other daemon.
int FindOtherHostPID();

// Same, with the lock file in `dir` (tests).
int FindOtherHostPIDIn(const std::string& dir);

}  // namespace app
