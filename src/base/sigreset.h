// Puts every signal back to its default disposition before an exec. The raw
// system call is used because the C library refuses to touch the two real-time
// signals it keeps for itself, and an ignored signal survives exec.
// Async-signal-safe: meant for the child between fork and exec.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace base {

inline void ResetSignalDispositions() {
  struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
  };
  KernelSigaction dfl{SIG_DFL, 0, nullptr, 0};
  for (int sig = 1; sig <= 64; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof(unsigned long));
  }
}

}  // namespace base
