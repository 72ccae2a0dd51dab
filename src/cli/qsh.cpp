/*
 * Runs the qsh command: it opens a remote shell or command through the relay, sending the window
 * size, and checks the daemon's reply. For an interactive session on a terminal it switches to raw
 * mode and starts a thread that turns SIGWINCH into resize controls and ends the process on
 * SIGTERM or SIGHUP. An input thread sends standard input as data frames and then "eof", while the
 * calling thread writes incoming data frames to standard output until an exit or error control
 * arrives. The shared Terminal restores the saved mode once, and a WakePipe makes both helper
 * threads return when the session ends.
 */
#include "cli/qsh.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/json.h"
#include "base/thread.h"
#include "relay/frame.h"
#include "relay/ipc_server.h"

namespace cli {
namespace {

void Err(const std::string& text) { (void)!::write(2, text.data(), text.size()); }

// Loops over short writes and retries on EINTR; the reader ignores a false result and keeps
// reading frames.
bool WriteOut(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(1, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The terminal state saved before raw mode, restored at most once.
struct Terminal {
  termios saved{};
  std::atomic<bool> raw{false};
  std::mutex mu;
  void Restore() {
    std::lock_guard<std::mutex> lock(mu);
    // exchange lets only the first caller restore, when both the signal thread and the main thread
    // try.
    if (!raw.exchange(false)) return;
    ::tcsetattr(0, TCSAFLUSH, &saved);
  }
};

bool WindowSize(int* cols, int* rows) {
  winsize ws{};
  if (::ioctl(0, TIOCGWINSZ, &ws) != 0) return false;
  *cols = ws.ws_col;
  *rows = ws.ws_row;
  return true;
}

// Waits until fd is readable; false when the wake pipe was written first.
bool WaitReadable(int fd, int wake) {
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // If the wake pipe and fd are readable at once, the wake wins.
    if (r < 0 || p[1].revents) return false;
    if (p[0].revents) return true;
  }
}

// A pipe whose write end tells the helper threads to return; closed once
// they are joined.
struct WakePipe {
  int fds[2] = {-1, -1};
  WakePipe() { (void)!::pipe2(fds, O_CLOEXEC); }
  ~WakePipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void Wake() {
    char b = 1;
    (void)!::write(fds[1], &b, 1);
  }
};

base::Json ResizeControl(int cols, int rows) {
  base::Json j = base::Json::object();
  j["ctrl"] = "resize";
  j["cols"] = cols;
  j["rows"] = rows;
  return j;
}

}  // namespace

int RunQSH(const std::vector<std::string>& in_args) {
  std::vector<std::string> args = in_args;
  bool force = false;
  // "-t" is recognised only as the very first argument.
  if (!args.empty() && args[0] == "-t") {
    force = true;
    args.erase(args.begin());
  }
  if (args.empty()) {
    Err("Usage: qsh [-t] <hostname> [command [args...]]\n");
    return 1;
  }
  std::string host = args[0];
  std::vector<std::string> remote(args.begin() + 1, args.end());
  // With no command, or with -t, forceTTY is sent.
  bool interactive = remote.empty() || force;

  bool tty = ::isatty(0) == 1;
  int cols = 80, rows = 24;
  // Falls back to 80x24 when stdin is not a terminal or the size query fails.
  if (!tty || !WindowSize(&cols, &rows)) {
    cols = 80;
    rows = 24;
  }

  auto fd = relay::DialRelay();
  if (!fd.ok()) {
    Err("qsh: cannot connect to quorvane host: " + fd.error().message() + "\n");
    Err("Is quorvane-host running?\n");
    return 1;
  }
  auto conn = std::make_shared<relay::FrameConn>(*fd);

  base::Json req = base::Json::object();
  req["cmd"] = "qsh-open";
  req["host"] = host;
  req["cols"] = cols;
  req["rows"] = rows;
  if (!remote.empty()) req["remoteCmd"] = remote;
  if (interactive) req["forceTTY"] = true;
  if (auto err = conn->WriteJSON(req)) {
    Err("qsh: send open: " + err.message() + "\n");
    return 1;
  }
  auto first = relay::ReadFrame(conn->fd());
  if (!first.ok()) {
    Err("qsh: read response: " + first.error().message() + "\n");
    return 1;
  }
  auto resp = base::ParseJSON(*first);
  if (!resp.ok()) {
    Err("qsh: invalid response: " + resp.error().message() + "\n");
    return 1;
  }
  if (!base::GetBool(*resp, "ok")) {
    Err("qsh: " + base::GetString(*resp, "error") + "\n");
    return 1;
  }

  auto term = std::make_shared<Terminal>();
  // Declared before the threads: they are joined (on return) before the
  // pipe closes.
  WakePipe wake;
  const int wake_fd = wake.fds[0];
  base::Thread signals;
  if (tty && interactive) {
    if (::tcgetattr(0, &term->saved) != 0) {
      Err(std::string("qsh: raw mode: ") + std::strerror(errno) + "\n");
      return 1;
    }
    termios raw = term->saved;
    ::cfmakeraw(&raw);
    // Signals are taken by one thread: SIGWINCH becomes a resize; SIGTERM
    // and SIGHUP restore the terminal and end the process by that signal.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGWINCH);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    // Blocked before the helper threads start, so they inherit the mask, and these signals arrive
    // only through signalfd.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int sig_fd = ::signalfd(-1, &set, SFD_CLOEXEC);
    if (sig_fd < 0) {
      Err(std::string("qsh: signals: ") + std::strerror(errno) + "\n");
      return 1;
    }
    if (::tcsetattr(0, TCSAFLUSH, &raw) != 0) {
      ::close(sig_fd);
      Err(std::string("qsh: raw mode: ") + std::strerror(errno) + "\n");
      return 1;
    }
    term->raw.store(true);
    signals = base::Thread("qsh-signals", [conn, term, sig_fd, wake_fd] {
      while (WaitReadable(sig_fd, wake_fd)) {
        signalfd_siginfo info{};
        ssize_t n = ::read(sig_fd, &info, sizeof info);
        // A short read of the signal record is skipped.
        if (n != static_cast<ssize_t>(sizeof info)) continue;
        int sig = static_cast<int>(info.ssi_signo);
        if (sig == SIGWINCH) {
          int c, r;
          if (WindowSize(&c, &r)) (void)conn->WriteJSON(ResizeControl(c, r));
          continue;
        }
        term->Restore();
        ::signal(sig, SIG_DFL);
        // With the default action restored, the raised signal stays pending while it is blocked
        // and ends the process as soon as it is unblocked; _exit(128 + sig) runs only if it does
        // not.
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        ::raise(sig);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        ::_exit(128 + sig);
      }
      ::close(sig_fd);
    });
  }

  // Input pump: standard input read by read, then "eof". It returns without
  // "eof" when the session ended first.
  base::Thread input("qsh-input", [conn, wake_fd] {
    // Up to 32768 bytes are sent per frame; end of input or a read error sends "eof", while a wake
    // returns without it.
    std::string buf(32768, '\0');
    for (;;) {
      if (!WaitReadable(0, wake_fd)) return;
      ssize_t n = ::read(0, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      (void)conn->WriteData(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
    (void)conn->WriteJSON(base::Json{{"ctrl", "eof"}});
  });
  // However the session ends, the helper threads return before we do.
  struct Waker {
    // Declared after the threads, so it is destroyed before them and wakes them on every return
    // from here.
    WakePipe& w;
    ~Waker() { w.Wake(); }
  } waker{wake};

  // Reader.
  int code = 0;
  for (;;) {
    auto f = relay::ReadFrame(conn->fd());
    if (!f.ok()) {
      term->Restore();
      Err("\r\nqsh: connection to quorvane host lost\r\n");
      code = 1;
      break;
    }
    if (auto ctl = relay::ParseControl(*f)) {
      if (ctl->ctrl == "exit") {
        // The remote exit code from the "exit" control becomes ours.
        code = static_cast<int>(ctl->exitCode);
        break;
      }
      if (ctl->ctrl == "error" || ctl->ctrl == "open-err") {
        term->Restore();
        Err("\r\nqsh: " + ctl->error + "\r\n");
        code = 1;
        break;
      }
      continue;
    }
    (void)WriteOut(*f);
  }
  term->Restore();
  // Masked to 0 to 255, like a process status: 256 gives 0, and -1 gives 255.
  return code & 0xFF;
}

}  // namespace cli
