// Unix sockets that only this user reaches: the listening side of the
// daemon's local sockets (status, relay).
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace base {

// Listens at `path`: an old socket file there is removed first, the socket
// is bound under a private umask (serialised process-wide, umask being
// process-wide) and is 0600. Errors read "listen unix <path>: <step>: <why>".
Result<int> ListenPrivateUnix(const std::string& path);

// True when the peer of the connected Unix socket `fd` runs as this user;
// `uid` receives its user id (-1 when unknown).
bool PeerIsThisUser(int fd, long* uid);

// Accepts on `listen_fd` until `wake_fd` turns readable or the socket fails,
// and hands every connection of this user to `on_conn`, which owns it.
// Connections of other users are closed ("<what>: refused connection from
// uid N"); running out of descriptors or memory pauses new connections
// (AcceptBackoff) instead of ending the loop.
void AcceptPrivateUnix(int listen_fd, int wake_fd, const std::string& what, const std::function<void(int fd)>& on_conn);

}  // namespace base
