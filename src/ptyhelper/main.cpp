// ptyhelper COLUMNS ROWS FOLDER PROGRAM [ARGUMENTS...]
//
// Runs PROGRAM in a new pseudo-terminal of the given size, as the leader of
// its own session with the terminal as its controlling terminal, in FOLDER.
// Standard input carries raw terminal input (a literal 0xFF doubled) and
// 6-byte resize records (FF 01 cols rows, big-endian); standard output
// carries the terminal's output; standard error carries "PID=<n>" with the
// program's process id and diagnostics.
//
// The helper exits with the program's status once the program has ended,
// even when background jobs still hold the terminal; when a signal ended the
// program, the helper ends itself by the same signal. SIGTERM (or the end of
// standard input) hangs the session up, and kills whatever is left of it a
// second later.
#include "base/sigreset.h"
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "terminal/pty_wire.h"

namespace {

int g_signal_pipe[2] = {-1, -1};

void OnSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  (void)!write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

void Diag(const std::string& msg) {
  std::string line = "ptyhelper: " + msg + "\n";
  (void)!write(2, line.data(), line.size());
}

bool ParseSize(const char* s, unsigned& out) {
  if (!*s) return false;
  unsigned long v = 0;
  for (const char* p = s; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<unsigned>(*p - '0');
    if (v > 65535) return false;
  }
  if (v == 0) return false;
  out = static_cast<unsigned>(v);
  return true;
}

int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd pf{fd, POLLOUT, 0};
        poll(&pf, 1, 100);
        continue;
      }
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void SetSize(int master, unsigned cols, unsigned rows) {
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  ioctl(master, TIOCSWINSZ, &ws);
}

// Signals every process whose session id is `sid` (the program's session).
void SignalSession(pid_t sid, int sig) {
  if (sid <= 0) return;
  kill(-sid, sig);  // the program's own process group first
  DIR* d = opendir("/proc");
  if (!d) return;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end) continue;
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) continue;
    buf[n] = 0;
    char* close_paren = strrchr(buf, ')');
    if (!close_paren) continue;
    char state;
    int ppid, pgrp, session;
    if (sscanf(close_paren + 1, " %c %d %d %d", &state, &ppid, &pgrp, &session) != 4) continue;
    if (session == sid) kill(static_cast<pid_t>(pid), sig);
  }
  closedir(d);
}

// The signal that ended the program, when one did.
int g_end_signal = 0;

int ExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    g_end_signal = WTERMSIG(status);
    return 128 + WTERMSIG(status);
  }
  return 1;
}

// Ends the helper by the signal that ended the program, so whoever waits for
// the helper sees the same end (core dumps off).
void EndBySameSignal(int sig) {
  rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
}

[[noreturn]] void RunChild(const char* slave_name, int err_fd, const char* dir, char** argv) {
  auto fail = [&](const char* what, const char* name) {
    char msg[1024];
    int len = snprintf(msg, sizeof msg, "ptyhelper: %s %s: %s\n", what, name, strerror(errno));
    if (len > 0) (void)!write(err_fd, msg, static_cast<size_t>(len) < sizeof msg ? len : sizeof msg - 1);
    _exit(127);
  };
  if (setsid() < 0) fail("setsid", "");
  int slave = open(slave_name, O_RDWR);
  if (slave < 0) fail("open", slave_name);
  ioctl(slave, TIOCSCTTY, 0);
  if (dup2(slave, 0) < 0 || dup2(slave, 1) < 0 || dup2(slave, 2) < 0) fail("dup2", slave_name);
  if (slave > 2) close(slave);
  // Nothing but the terminal passes to the program.
  if (err_fd > 3) syscall(SYS_close_range, 3u, static_cast<unsigned>(err_fd - 1), 0u);
  syscall(SYS_close_range, static_cast<unsigned>(err_fd + 1), ~0u, 0u);
  if (err_fd < 3) syscall(SYS_close_range, 3u, ~0u, 0u);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  base::ResetSignalDispositions();
  if (dir[0] && chdir(dir) != 0) fail("chdir", dir);
  execvp(argv[0], argv);
  fail("exec", argv[0]);
  _exit(127);
}

class Helper {
 public:
  Helper(int master, pid_t child) : master_(master), child_(child) {}

  int Run() {
    for (;;) {
      if (child_done_) return Finish();
      int timeout = -1;
      if (terminating_) {
        int64_t left = kill_at_ - NowMs();
        if (left <= 0) {
          if (!killed_) {
            SignalSession(child_, SIGKILL);
            killed_ = true;
          }
          timeout = 100;
        } else {
          timeout = static_cast<int>(left);
        }
      }
      pollfd fds[3];
      int n = 0;
      fds[n++] = {g_signal_pipe[0], POLLIN, 0};
      int master_idx = -1, stdin_idx = -1;
      if (!master_eof_) {
        master_idx = n;
        fds[n++] = {master_, static_cast<short>(POLLIN | (pending_in_.empty() ? 0 : POLLOUT)), 0};
      }
      if (!stdin_eof_ && pending_in_.size() < (1u << 20)) {
        stdin_idx = n;
        fds[n++] = {0, POLLIN, 0};
      }
      int r = poll(fds, n, timeout);
      if (r < 0 && errno != EINTR) return Fail("poll");
      if (r <= 0) continue;
      if (fds[0].revents & POLLIN) HandleSignals();
      if (master_idx >= 0) {
        if (fds[master_idx].revents & (POLLIN | POLLHUP | POLLERR)) ReadMaster();
        if (!master_eof_ && (fds[master_idx].revents & POLLOUT)) FlushInput();
      }
      if (stdin_idx >= 0 && (fds[stdin_idx].revents & (POLLIN | POLLHUP | POLLERR))) ReadStdin();
    }
  }

 private:
  int Fail(const char* what) {
    Diag(std::string(what) + ": " + strerror(errno));
    Terminate();
    return 1;
  }

  void HandleSignals() {
    unsigned char buf[64];
    ssize_t n;
    while ((n = read(g_signal_pipe[0], buf, sizeof buf)) > 0) {
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == SIGCHLD) {
          Reap(false);
        } else {
          Terminate();
        }
      }
    }
  }

  void Reap(bool block) {
    if (child_done_) return;
    int status = 0;
    pid_t r;
    do {
      r = waitpid(child_, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == child_) {
      child_done_ = true;
      status_ = status;
    }
  }

  // Hang up the program's session; whatever is left is killed a second later.
  void Terminate() {
    if (terminating_) return;
    terminating_ = true;
    kill_at_ = NowMs() + 1000;
    SignalSession(child_, SIGHUP);
    SignalSession(child_, SIGCONT);
  }

  void ReadMaster() {
    char buf[32768];
    for (int i = 0; i < 8; ++i) {
      ssize_t n = read(master_, buf, sizeof buf);
      if (n > 0) {
        if (!WriteAll(1, buf, static_cast<size_t>(n))) {
          // Nobody reads our output any more: end the session.
          stdout_gone_ = true;
          Terminate();
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      master_eof_ = true;  // EIO: every holder of the terminal has closed it
      return;
    }
  }

  void ReadStdin() {
    char buf[32768];
    ssize_t n = read(0, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      stdin_eof_ = true;
      Terminate();
      return;
    }
    decoder_.Feed(
        std::string_view(buf, static_cast<size_t>(n)),
        [&](const std::string& input) {
          pending_in_.append(input);
          FlushInput();
        },
        [&](uint16_t cols, uint16_t rows) {
          if (cols > 0 && rows > 0) SetSize(master_, cols, rows);
        });
  }

  void FlushInput() {
    while (!pending_in_.empty()) {
      ssize_t w = write(master_, pending_in_.data(), pending_in_.size());
      if (w < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) pending_in_.clear();  // terminal gone
        return;
      }
      pending_in_.erase(0, static_cast<size_t>(w));
    }
  }

  int Finish() {
    // The program has ended: pass on what it printed last, without waiting
    // for background jobs that still hold the terminal.
    int64_t deadline = NowMs() + 500;
    while (!master_eof_ && !stdout_gone_) {
      int64_t left = deadline - NowMs();
      if (left <= 0) break;
      pollfd pf{master_, POLLIN, 0};
      int r = poll(&pf, 1, static_cast<int>(left < 50 ? left : 50));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      ReadMaster();
    }
    // Background jobs of a shell without job control share its group.
    kill(-child_, SIGHUP);
    if (terminating_) SignalSession(child_, SIGKILL);
    return ExitCode(status_);
  }

  int master_;
  pid_t child_;
  terminal::PtyInputDecoder decoder_;
  std::string pending_in_;
  bool master_eof_ = false;
  bool stdin_eof_ = false;
  bool stdout_gone_ = false;
  bool child_done_ = false;
  bool terminating_ = false;
  bool killed_ = false;
  int64_t kill_at_ = 0;
  int status_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    Diag("usage: ptyhelper COLUMNS ROWS FOLDER PROGRAM [ARGUMENTS...]");
    return 2;
  }
  unsigned cols = 0, rows = 0;
  if (!ParseSize(argv[1], cols) || !ParseSize(argv[2], rows)) {
    Diag(std::string("invalid size ") + argv[1] + " " + argv[2] + " (want 1-65535 columns and rows)");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  syscall(SYS_close_range, 3u, ~0u, 0u);

  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    Diag(std::string("open pseudo-terminal: ") + strerror(errno));
    return 1;
  }
  char slave_name[256];
  if (ptsname_r(master, slave_name, sizeof slave_name) != 0) {
    Diag(std::string("ptsname: ") + strerror(errno));
    return 1;
  }
  SetSize(master, cols, rows);

  if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    Diag(std::string("pipe: ") + strerror(errno));
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  for (int sig : {SIGCHLD, SIGTERM, SIGHUP, SIGINT}) sigaction(sig, &sa, nullptr);

  int err_fd = fcntl(2, F_DUPFD_CLOEXEC, 3);
  pid_t child = fork();
  if (child < 0) {
    Diag(std::string("fork: ") + strerror(errno));
    return 1;
  }
  if (child == 0) RunChild(slave_name, err_fd, argv[3], argv + 4);
  if (err_fd >= 0) close(err_fd);

  char line[64];
  int len = snprintf(line, sizeof line, "PID=%d\n", static_cast<int>(child));
  (void)!write(2, line, static_cast<size_t>(len));

  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  Helper helper(master, child);
  int code = helper.Run();
  if (g_end_signal != 0) EndBySameSignal(g_end_signal);
  return code;
}
