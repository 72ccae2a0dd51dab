#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/sigreset.h"
#include "base/strings.h"

extern char** environ;

namespace base {
namespace {

int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::string LookPath(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) {
    return ::access(name.c_str(), X_OK) == 0 ? name : "";
  }
  const char* path = std::getenv("PATH");
  for (const std::string& dir : Split(path ? path : "/usr/local/bin:/usr/bin:/bin", ":")) {
    std::string full = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st {};
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0) return full;
  }
  return "";
}

Result<Child> Spawn(const SpawnOptions& opts) {
  if (opts.argv.empty()) return Error("spawn: empty command");
  std::string prog = LookPath(opts.argv[0]);
  if (prog.empty()) return Errorf("exec: {}: executable file not found in $PATH", Quote(opts.argv[0]));

  // Everything the child needs is prepared before fork (only async-signal-safe
  // calls run between fork and exec).
  std::vector<char*> argv;
  for (const auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  if (opts.env) {
    for (const auto& e : *opts.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, err, report}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
  };
  if ((opts.stdin_mode == StdioMode::kPipe && ::pipe2(in, O_CLOEXEC) != 0) ||
      (opts.stdout_mode == StdioMode::kPipe && ::pipe2(out, O_CLOEXEC) != 0) ||
      (opts.stderr_mode == StdioMode::kPipe && ::pipe2(err, O_CLOEXEC) != 0) || ::pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    close_all();
    return Errorf("pipe: {}", strerror(e));
  }

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    close_all();
    return Errorf("fork: {}", strerror(e));
  }
  if (pid == 0) {
    auto fail = [&](int e) {
      (void)!::write(report[1], &e, sizeof e);
      _exit(127);
    };
    if (opts.new_session && ::setsid() < 0) fail(errno);
    if (!opts.new_session && opts.new_process_group && ::setpgid(0, 0) < 0) fail(errno);
    auto setup = [&](StdioMode mode, int pipe_end, int target, int flags) {
      if (mode == StdioMode::kPipe) {
        if (::dup2(pipe_end, target) < 0) fail(errno);
      } else if (mode == StdioMode::kNull) {
        int fd = ::open("/dev/null", flags);
        if (fd < 0 || ::dup2(fd, target) < 0) fail(errno);
        if (fd != target) ::close(fd);
      }
    };
    setup(opts.stdin_mode, in[0], 0, O_RDONLY);
    setup(opts.stdout_mode, out[1], 1, O_WRONLY);
    setup(opts.stderr_mode, err[1], 2, O_WRONLY);
    // Close every other descriptor except the exec report pipe (close-on-exec).
    int keep = report[1];
    if (keep > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u);
    if (keep < 3) ::syscall(SYS_close_range, 3u, ~0u, 0u);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ResetSignalDispositions();
    if (!opts.dir.empty() && ::chdir(opts.dir.c_str()) != 0) fail(errno);
    ::execve(prog.c_str(), argv.data(), env);
    fail(errno);
  }

  CloseFd(report[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  CloseFd(report[0]);
  if (n == sizeof child_errno) {
    ::waitpid(pid, nullptr, 0);
    close_all();
    return Errorf("exec {}: {}", opts.argv[0], strerror(child_errno));
  }

  Child c;
  c.pid = pid;
  CloseFd(in[0]);
  CloseFd(out[1]);
  CloseFd(err[1]);
  c.stdin_fd = in[1];
  c.stdout_fd = out[0];
  c.stderr_fd = err[0];
  return c;
}

int WaitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return DecodeStatus(status);
}

std::optional<int> TryWait(pid_t pid) {
  int status = 0;
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == pid) return DecodeStatus(status);
  if (r < 0 && errno == ECHILD) return -1;
  return std::nullopt;
}

void KillGroup(pid_t pid, int sig) {
  if (pid <= 0) return;
  if (::kill(-pid, sig) != 0) ::kill(pid, sig);
}

Result<RunResult> Run(const SpawnOptions& opts_in, std::chrono::milliseconds timeout) {
  SpawnOptions opts = opts_in;
  opts.stdout_mode = StdioMode::kPipe;
  opts.stderr_mode = StdioMode::kPipe;
  if (!opts.new_session) opts.new_process_group = true;
  auto child = Spawn(opts);
  if (!child) return child.error();
  RunResult res;
  int fds[2] = {child->stdout_fd, child->stderr_fd};
  std::string* bufs[2] = {&res.out, &res.err};
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fds[0] >= 0 || fds[1] >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      res.timed_out = true;
      KillGroup(child->pid, SIGKILL);
      break;
    }
    struct pollfd p[2];
    int n = 0;
    int map[2];
    for (int i = 0; i < 2; ++i) {
      if (fds[i] >= 0) {
        p[n] = {fds[i], POLLIN, 0};
        map[n++] = i;
      }
    }
    int r = ::poll(p, n, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) break;
    for (int k = 0; k < n && r > 0; ++k) {
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[8192];
      ssize_t got = ::read(fds[map[k]], buf, sizeof buf);
      if (got > 0) {
        bufs[map[k]]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        CloseFd(fds[map[k]]);
      }
    }
  }
  CloseFd(fds[0]);
  CloseFd(fds[1]);
  if (child->stdin_fd >= 0) ::close(child->stdin_fd);
  res.exit_code = WaitExit(child->pid);
  return res;
}

const std::vector<std::string>& SecretEnvNames() {
  static const std::vector<std::string> names = {"QUORVANE_TOKEN", "QUORVANE_PAIR_CODE"};
  return names;
}

std::vector<std::string> EnvironWithout(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    std::string_view key = kv.substr(0, kv.find('='));
    bool drop = false;
    for (const auto& n : names) drop = drop || key == n;
    if (!drop) out.emplace_back(kv);
  }
  return out;
}

std::string ExecutableDir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

void IgnoreSigpipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace base
