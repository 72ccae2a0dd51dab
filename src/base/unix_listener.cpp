/*
 * Creates a Unix stream socket that only the same user can reach, and runs its accept loop.
 * ListenPrivateUnix returns the listening descriptor, which AcceptPrivateUnix polls together with
 * a wake descriptor. PeerIsThisUser checks each accepted peer and refuses other users before the
 * callback runs. The umask is changed only around bind, under one process-wide mutex.
 */
#include "base/unix_listener.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "base/conn_limit.h"
#include "base/errno_text.h"
#include "base/log.h"

namespace base {
namespace {

// A function-local static, so every ListenPrivateUnix call in the process shares this one mutex.
std::mutex& UmaskMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

Result<int> ListenPrivateUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must keep room for a terminating zero, which the zeroed addr supplies, so a path as
  // long as sun_path itself is refused.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return Errorf("listen unix {}: bind: invalid argument", path);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Only a socket left by an earlier run is removed: anything else at the
  // path stays, and the bind then fails.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("listen unix {}: socket: {}", path, ErrnoText(errno));
  int rc, bind_errno;
  {
    // The socket file is 0600 from the start.
    std::lock_guard<std::mutex> lock(UmaskMutex());
    const mode_t old = ::umask(077);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Saved at once, so restoring the umask cannot replace bind's error code.
    bind_errno = errno;
    ::umask(old);
  }
  if (rc != 0) {
    ::close(fd);
    return Errorf("listen unix {}: bind: {}", path, ErrnoText(bind_errno));
  }
  ::chmod(path.c_str(), 0600);
  if (::listen(fd, SOMAXCONN) != 0) {
    const int e = errno;
    ::close(fd);
    return Errorf("listen unix {}: listen: {}", path, ErrnoText(e));
  }
  return fd;
}

bool PeerIsThisUser(int fd, long* uid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // When the credentials cannot be read, the uid is reported as -1 and the peer is refused.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    if (uid) *uid = -1;
    return false;
  }
  if (uid) *uid = static_cast<long>(cred.uid);
  return cred.uid == ::geteuid();
}

void AcceptPrivateUnix(int listen_fd, int wake_fd, const std::string& what, const std::function<void(int fd)>& on_conn) {
  AcceptBackoff backoff(what);
  for (;;) {
    pollfd p[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the listener, so closing wins even when a connection is waiting.
    if (p[1].revents) return;  // closing
    if (!(p[0].revents & POLLIN)) {
      // Error bits without POLLIN mean the listening socket is unusable, so the loop ends.
      if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
      continue;
    }
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call or a connection that went away before accept is retried at once, with
      // no pause.
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      if (AcceptErrorIsTemporary(errno)) {
        // Out of descriptors or memory for now: wait, unless closing.
        const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(backoff.Next(ErrnoText(errno)));
        pollfd w = {wake_fd, POLLIN, 0};
        // Sleeps by polling wake_fd alone: if it turns readable the loop ends, and a timeout
        // retries accept.
        if (::poll(&w, 1, static_cast<int>(pause.count())) > 0) return;
        continue;
      }
      return;
    }
    backoff.Reset();
    long uid = -1;
    if (!PeerIsThisUser(fd, &uid)) {
      QV_LOG("{}: refused connection from uid {}", what, uid);
      ::close(fd);
      continue;
    }
    // From here on_conn owns fd; the loop does not close a descriptor it has handed on.
    on_conn(fd);
  }
}

}  // namespace base
