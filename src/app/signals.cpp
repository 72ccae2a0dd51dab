#include "app/signals.h"

#include <fcntl.h>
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
    // Only the write end must never block; the read below waits.
    ::fcntl(g_signal_pipe[0], F_SETFL, 0);
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  char c;
  while (true) {
    ssize_t n = ::read(g_signal_pipe[0], &c, 1);
    if (n == 1) return;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

}  // namespace app
