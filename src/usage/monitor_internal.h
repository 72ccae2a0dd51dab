// The monitor's inner records: a poll loop's stop flag, the wake-up signal
// shared with timers and readers, and the usage screen's helper process.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string_view>

#include "base/process.h"
#include "base/thread.h"
#include "usage/monitor.h"

namespace usage {

// One poll loop; `stopped` is guarded by the Signal's lock.
struct Monitor::Loop {
  bool stopped = false;
};

// Wakes waiting loops: a timer that fired, or a stop.
struct Monitor::Signal {
  std::mutex mu;
  std::condition_variable cv;
  void Stop(Loop& loop) {
    std::lock_guard<std::mutex> lock(mu);
    loop.stopped = true;
    cv.notify_all();
  }
};

// The ptyhelper process running `claude`. Its output reader reaps it, under
// `mu`, so a kill never reaches a pid that was already handed back.
struct Monitor::Helper {
  pid_t pid = -1;
  std::mutex mu;
  int in_fd = -1;
  bool reaped = false;
  base::Thread out_reader, err_reader;

  ~Helper() { CloseInput(); }
  bool Write(std::string_view data) {
    std::lock_guard<std::mutex> lock(mu);
    if (in_fd < 0) return false;
    while (!data.empty()) {
      ssize_t n = base::WriteNoSigpipe(in_fd, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void CloseInput() {
    std::lock_guard<std::mutex> lock(mu);
    if (in_fd >= 0) ::close(in_fd);
    in_fd = -1;
  }
  void Kill() {
    std::lock_guard<std::mutex> lock(mu);
    if (!reaped && pid > 0) ::kill(pid, SIGKILL);
  }
  // Waits for both readers (the output reader reaps the process).
  void Join() {
    out_reader.Join();
    err_reader.Join();
  }
};

}  // namespace usage
