// A terminal session's side of the ptyhelper exchange: start, input, resize,
// termination and the two reader threads.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "session/command.h"
#include "session/session.h"
#include "terminal/pty_wire.h"

extern char** environ;

namespace session {
namespace {

constexpr size_t kReadBlock = 32768;
constexpr size_t kMaxErrLine = 64 * 1024;

base::Error Pipe2Cloexec(int p[2]) {
  if (::pipe2(p, O_CLOEXEC) != 0) return base::Error(std::strerror(errno));
  return {};
}

void ClosePair(int p[2]) {
  for (int i = 0; i < 2; ++i) {
    if (p[i] >= 0) ::close(p[i]);
    p[i] = -1;
  }
}

base::Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("write: {}", std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// fork/exec of the helper with its three pipes; the child gets no other
// descriptor and default signal handling. Returns the helper's pid.
base::Result<pid_t> SpawnHelper(const std::string& path, const std::vector<std::string>& args,
                                const std::vector<std::string>& env, int in_r, int out_w, int err_w) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return base::Error(std::strerror(errno));
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return base::Error(std::strerror(e));
  }
  if (pid == 0) {
    ::setsid();
    if (::dup2(in_r, 0) < 0 || ::dup2(out_w, 1) < 0 || ::dup2(err_w, 2) < 0) {
      int e = errno;
      (void)!::write(report[1], &e, sizeof e);
      _exit(127);
    }
    int keep = report[1];
    if (keep > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
    }
    ::execve(argv[0], argv.data(), envp.data());
    int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    _exit(127);
  }
  ::close(report[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == sizeof child_errno) {
    ::waitpid(pid, nullptr, 0);
    return base::Errorf("fork/exec {}: {}", path, std::strerror(child_errno));
  }
  return pid;
}

}  // namespace

base::Error Session::StartPTY(const AIBinTable& aiBins, const std::string& defaultShell, uint16_t cols,
                              uint16_t rows, OutputFn onData, std::function<void()> onExit) {
  Meta meta = GetMeta();
  Command cmd = BuildCommand(meta, aiBins, defaultShell);
  std::vector<std::string> args = {std::to_string(cols), std::to_string(rows), meta.CWD, cmd.program};
  args.insert(args.end(), cmd.args.begin(), cmd.args.end());
  std::string path = PtyHelperPath();
  std::vector<std::string> env =
      BuildPTYEnv(base::EnvironWithout(base::SecretEnvNames()), meta, EnsureToolSymlinks());

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  if (auto e = Pipe2Cloexec(in)) return e.Wrap("stdin pipe");
  if (auto e = Pipe2Cloexec(out)) {
    ClosePair(in);
    return e.Wrap("stdout pipe");
  }
  if (auto e = Pipe2Cloexec(err)) {
    ClosePair(in);
    ClosePair(out);
    return e.Wrap("stderr pipe");
  }
  auto pid = SpawnHelper(path, args, env, in[0], out[1], err[1]);
  if (!pid) {
    ClosePair(in);
    ClosePair(out);
    ClosePair(err);
    return pid.error().Wrap("start ptyhelper");
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);

  auto handle = std::make_unique<PtyHandle>();
  handle->helper_pid = *pid;
  handle->stdin_fd = in[1];
  pty_ = std::move(handle);

  auto self = shared_from_this();
  int err_fd = err[0], out_fd = out[0];
  err_reader_ = base::Thread("pty-errors", [self, err_fd] { self->ReadErrors(err_fd); });
  out_reader_ = base::Thread("pty-reader", [self, out_fd, onData = std::move(onData), onExit = std::move(onExit)]() mutable {
    self->ReadOutput(out_fd, std::move(onData), std::move(onExit));
  });
  return {};
}

void Session::ReadErrors(int fd) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > kMaxErrLine) break;
      if (base::HasPrefix(line, "PID=")) {
        std::string num = line.substr(4);
        bool digits = !num.empty() && num.size() < 10 &&
                      num.find_first_not_of("0123456789") == std::string::npos;
        if (digits) {
          int pid = std::stoi(num);
          pty_->pid.store(pid);
          QV_LOG("ptyhelper: child PID={} for session {}", pid, ID);
        }
        continue;
      }
      QV_LOG("ptyhelper[{}]: {}", ID, base::SafeText(line));
    }
    if (buf.size() > kMaxErrLine) {
      QV_LOG("ptyhelper[{}]: diagnostic line over 64 KiB, no longer reading", ID);
      break;
    }
  }
  ::close(fd);
}

void Session::ReadOutput(int fd, OutputFn onData, std::function<void()> onExit) {
  std::vector<char> buf(kReadBlock);
  try {
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (onData) onData(std::string(buf.data(), static_cast<size_t>(n)));
    }
  } catch (const std::exception& e) {
    QV_LOG("PANIC in pty read loop for session {}: {}", ID, e.what());
    return;
  } catch (...) {
    QV_LOG("PANIC in pty read loop for session {}: unknown fault", ID);
    return;
  }
  QV_LOG("pty read loop ended for session {}", ID);
  ::close(fd);
  // Wait without reaping first, so KillPTY never signals a reused pid.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pty_->helper_pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard<std::mutex> lock(pty_->reap_mu);
    int status = 0;
    while (::waitpid(pty_->helper_pid, &status, 0) < 0 && errno == EINTR) {
    }
    pty_->reaped = true;
  }
  alive_.store(false);
  if (onExit) onExit();
}

base::Error Session::WritePTY(std::string_view data) {
  if (!pty_ || pty_->stdin_fd <= 0) return base::Error("pty not started");
  std::string wire = terminal::EscapePtyInput(data);
  std::lock_guard<std::mutex> lock(pty_->write_mu);
  if (auto err = WriteAll(pty_->stdin_fd, wire)) {
    QV_LOG("ptyhelper: write error: {}", err.message());
    return err;
  }
  return {};
}

base::Error Session::ResizePTY(uint16_t cols, uint16_t rows) {
  if (!pty_ || pty_->stdin_fd <= 0) return base::Error("pty not started");
  // The helper gets the same size as the emulator: what the wire can carry.
  std::string rec = terminal::PtyResizeRecord(static_cast<uint16_t>(terminal::ClampCols(cols)),
                                              static_cast<uint16_t>(terminal::ClampRows(rows)));
  std::lock_guard<std::mutex> lock(pty_->write_mu);
  return WriteAll(pty_->stdin_fd, rec);
}

void Session::KillPTY() {
  if (!pty_ || pty_->helper_pid <= 0) return;
  std::lock_guard<std::mutex> lock(pty_->reap_mu);
  if (pty_->reaped) return;
  ::kill(-pty_->helper_pid, SIGTERM);
}

int Session::ChildPID() const { return pty_ ? pty_->pid.load() : 0; }

}  // namespace session
