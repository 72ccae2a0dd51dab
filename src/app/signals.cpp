#include "app/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace app {
namespace {

int g_signal_pipe[2] = {-1, -1};

void OnSignal(int) {
  int saved = errno;
  char c = 1;
  (void)!::write(g_signal_pipe[1], &c, 1);
  errno = saved;
}

}  // namespace

void WaitForShutdownSignal() {
  if (g_signal_pipe[0] < 0) {
    if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  // The wait is a poll, not a blocking read: a signal handler that a
  // runtime defers until the thread leaves a blocking call (ThreadSanitizer
  // does) still runs while the thread waits in poll.
  char c;
  while (true) {
    struct pollfd p {};
    p.fd = g_signal_pipe[0];
    p.events = POLLIN;
    int r = ::poll(&p, 1, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return;
    ssize_t n = ::read(g_signal_pipe[0], &c, 1);
    if (n == 1) return;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return;
  }
}

}  // namespace app
