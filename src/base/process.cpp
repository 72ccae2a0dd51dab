/*
 * Starts child processes with fork and execve, waits for them, and runs whole commands under a
 * deadline while capturing their output. Spawn chooses whether the fork may run on the calling
 * thread or must go through the single long-lived Forker thread. SpawnHere does the work and
 * reports an exec failure through a close-on-exec pipe. Run builds on Spawn: it forces pipes and a
 * process group, then polls the output pipes, the stdin pipe, a wake pipe fed by the stop token
 * and a pidfd until the child has exited and both pipes are closed. It kills the group on
 * time-out, cancellation or a poll error.
 */
#include "base/process.h"
#include "base/thread.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <cerrno>
#include <cstring>
#include <stop_token>
#include <string_view>

#include "base/sigreset.h"
#include "base/strings.h"

extern char** environ;

namespace base {
namespace {

// Folds a wait status into one number, as a shell does: exit 3 gives 3, death by SIGKILL (9) gives
// 137, and any other status gives -1.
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
  // An empty PATH entry means the current folder, as in "/bin::/usr/bin"; with PATH unset, a fixed
  // default list is searched.
  for (const std::string& dir : Split(path ? path : "/usr/local/bin:/usr/bin:/bin", ":")) {
    std::string full = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st {};
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0) return full;
  }
  return "";
}

namespace {

Result<Child> SpawnHere(const SpawnOptions& opts);

// One thread for the life of the process that forks children with a
// parent-death signal: the kernel sends that signal when the thread that
// forked ends, so it must not be a short-lived worker.
class Forker {
 public:
  static Forker& Get() {
    static Forker f;
    return f;
  }
  // Job holds only a pointer to opts. The pointer stays valid because the caller blocks on cv_
  // until the forker thread marks the job done. The thread starts on the first job.
  Result<Child> Run(const SpawnOptions& opts) {
    auto job = std::make_shared<Job>();
    job->opts = &opts;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!th_.Joinable()) th_ = Thread("spawn-forker", [this] { Loop(); });
      jobs_.push_back(job);
    }
    cv_.notify_all();
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return job->done; });
    return std::move(*job->result);
  }
  ~Forker() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    th_.Join();
  }

 private:
  struct Job {
    const SpawnOptions* opts = nullptr;
    std::optional<Result<Child>> result;
    bool done = false;
  };
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      // Wakes for a new job or for stop; after stop it still drains queued jobs and returns only
      // once the queue is empty.
      cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      Result<Child> r = SpawnHere(*job->opts);
      lock.lock();
      job->result.emplace(std::move(r));
      job->done = true;
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> jobs_;
  Thread th_;
  bool stop_ = false;
};

}  // namespace

Result<Child> Spawn(const SpawnOptions& opts) {
  // Without a parent-death signal the forking thread's lifetime does not matter, so the fork runs
  // on the caller's thread.
  if (opts.parent_death_signal != 0) return Forker::Get().Run(opts);
  return SpawnHere(opts);
}

namespace {

Result<Child> SpawnHere(const SpawnOptions& opts) {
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

  const pid_t parent = ::getpid();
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
    if (opts.parent_death_signal != 0) {
      if (::prctl(PR_SET_PDEATHSIG, opts.parent_death_signal) != 0) fail(errno);
      // If the parent already died, the child has been reparented and getppid differs, so the
      // death signal can no longer arrive; the child exits without exec.
      if (::getppid() != parent) _exit(127);  // the parent ended before the call
    }
    if (opts.new_session && ::setsid() < 0) fail(errno);
    if (!opts.new_session && opts.new_process_group && ::setpgid(0, 0) < 0) fail(errno);
    auto setup = [&](StdioMode mode, int pipe_end, int target, int flags) {
      if (mode == StdioMode::kPipe) {
        if (::dup2(pipe_end, target) < 0) fail(errno);
      } else if (mode == StdioMode::kNull) {
        int fd = ::open("/dev/null", flags);
        if (fd < 0 || ::dup2(fd, target) < 0) fail(errno);
        // If open returned the target number itself, dup2 does nothing and the descriptor must
        // stay open.
        if (fd != target) ::close(fd);
      }
    };
    setup(opts.stdin_mode, in[0], 0, O_RDONLY);
    setup(opts.stdout_mode, out[1], 1, O_WRONLY);
    setup(opts.stderr_mode, err[1], 2, O_WRONLY);
    // Close every other descriptor except the exec report pipe (close-on-exec).
    int keep = report[1];
    // Closes every descriptor from 3 up except report[1]: with report[1] at 5, the ranges 3..4 and
    // 6..max are closed.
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

  // Closing our copy of the write end lets the read below see EOF once a successful exec closes
  // the child's copy.
  CloseFd(report[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  CloseFd(report[0]);
  // A full int means exec failed with that errno, and EOF means exec succeeded. The failed child
  // exits with 127 and is reaped here.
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

}  // namespace

int WaitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return DecodeStatus(status);
}

ExitStatus WaitStatus(pid_t pid) {
  int status = 0;
  ExitStatus out;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return out;
  }
  if (WIFEXITED(status)) out.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  return out;
}

std::optional<int> TryWait(pid_t pid) {
  int status = 0;
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == pid) return DecodeStatus(status);
  // ECHILD means the pid is already reaped or is not our child; that counts as ended with -1,
  // while nullopt means it is still running.
  if (r < 0 && errno == ECHILD) return -1;
  return std::nullopt;
}

void KillGroup(pid_t pid, int sig) {
  if (pid <= 0) return;
  // -pid addresses the group led by pid; if that fails, e.g. because the child has no group of its
  // own, the signal goes to pid alone.
  if (::kill(-pid, sig) != 0) ::kill(pid, sig);
}

// write() with SIGPIPE held back for this thread only, so a child that
// stopped reading gives EPIPE here whatever the process does with SIGPIPE.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t len) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  // A SIGPIPE pending before the write did not come from it, so it is not consumed and is
  // delivered normally once the old mask returns.
  bool was_pending = sigismember(&pending, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t n = ::write(fd, data, len);
  int e = errno;
  if (n < 0 && e == EPIPE && !was_pending) {
    struct timespec zero {};
    // A zero timeout dequeues the SIGPIPE raised by the failed write, so restoring the mask does
    // not deliver it.
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return n;
}

namespace {

// Waits for the child and records how it ended.
void Reap(pid_t pid, RunResult& res) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return;
  }
  res.exit_code = DecodeStatus(status);
  if (WIFSIGNALED(status)) res.term_signal = WTERMSIG(status);
}

bool ReapIfExited(pid_t pid, RunResult& res) {
  int status = 0;
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == 0) return false;
  if (r == pid) {
    res.exit_code = DecodeStatus(status);
    if (WIFSIGNALED(status)) res.term_signal = WTERMSIG(status);
  }
  return true;  // ended (or not ours to wait for any more)
}


}  // namespace

Result<RunResult> Run(const SpawnOptions& opts_in, std::chrono::milliseconds timeout) {
  return Run(opts_in, Context::WithTimeout(timeout));
}

Result<RunResult> Run(const SpawnOptions& opts_in, const Context& ctx, std::optional<std::string_view> input) {
  RunResult res;
  if (ctx.Cancelled()) {
    res.cancelled = true;
    return res;
  }
  if (ctx.Expired()) {
    res.timed_out = true;
    return res;
  }
  SpawnOptions opts = opts_in;
  // Output is always piped because Run collects it; the process group lets KillGroup reach
  // grandchildren as well.
  opts.stdout_mode = StdioMode::kPipe;
  opts.stderr_mode = StdioMode::kPipe;
  if (input) opts.stdin_mode = StdioMode::kPipe;
  if (!opts.new_session) opts.new_process_group = true;

  // A stop request wakes the poll below through this pipe.
  int wake[2] = {-1, -1};
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return Errorf("pipe: {}", strerror(errno));
  auto child = Spawn(opts);
  if (!child) {
    CloseFd(wake[0]);
    CloseFd(wake[1]);
    return child.error();
  }
  const pid_t pid = child->pid;
  auto notify = [fd = wake[1]] { (void)!::write(fd, "x", 1); };
  std::optional<std::stop_callback<decltype(notify)>> on_stop;
  on_stop.emplace(ctx.stop, notify);
  // The child's exit shows as a readable pidfd; without one (old kernels) the
  // loop looks every few milliseconds once the pipes are closed.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));

  int in_fd = child->stdin_fd;
  std::string_view pending = input.value_or(std::string_view());
  if (in_fd >= 0) {
    ::fcntl(in_fd, F_SETFL, ::fcntl(in_fd, F_GETFL) | O_NONBLOCK);
    // Empty input closes stdin at once, so the child reads EOF instead of waiting for more.
    if (pending.empty()) CloseFd(in_fd);
  }
  int fds[2] = {child->stdout_fd, child->stderr_fd};
  std::string* bufs[2] = {&res.out, &res.err};
  bool exited = false;
  Error failure;

  // Ends when both output pipes are closed and the child has exited, or earlier on deadline,
  // cancellation or failure.
  while (!failure && (fds[0] >= 0 || fds[1] >= 0 || !exited)) {
    if (ctx.Cancelled()) {
      res.cancelled = true;
      break;
    }
    int wait_ms = -1;
    if (ctx.deadline) {
      // Rounding up makes a remainder of 0.4 ms wait 1 ms instead of spinning at 0; the cap keeps
      // the value within int.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*ctx.deadline - Context::Clock::now());
      if (left.count() <= 0) {
        res.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
    }
    // Without a pidfd, and with both pipes closed, nothing wakes poll when the child exits, so the
    // child is checked with WNOHANG at least every 10 ms.
    if (!exited && pidfd < 0 && fds[0] < 0 && fds[1] < 0) {
      if (ReapIfExited(pid, res)) {
        exited = true;
        continue;
      }
      wait_ms = wait_ms < 0 ? 10 : std::min(wait_ms, 10);
    }

    enum Slot { kOut, kErr, kIn, kWake, kPid };
    struct pollfd p[5];
    Slot slot[5];
    int n = 0;
    auto add = [&](int fd, short events, Slot s) {
      if (fd < 0) return;
      p[n] = {fd, events, 0};
      slot[n++] = s;
    };
    add(fds[0], POLLIN, kOut);
    add(fds[1], POLLIN, kErr);
    add(in_fd, POLLOUT, kIn);
    add(wake[0], POLLIN, kWake);
    // Once the child is reaped its pidfd is left out, since it would keep reporting readable.
    if (!exited) add(pidfd, POLLIN, kPid);
    int r = ::poll(p, static_cast<nfds_t>(n), wait_ms);
    if (r < 0) {
      if (errno != EINTR) failure = Errorf("poll: {}", strerror(errno));
      continue;
    }
    for (int k = 0; k < n && r > 0; ++k) {
      if (p[k].revents == 0) continue;
      switch (slot[k]) {
        case kOut:
        case kErr: {
          int i = slot[k] == kOut ? 0 : 1;
          char buf[16384];
          // got == 0 is EOF. A hard error also closes the pipe, while EINTR and EAGAIN wait for
          // the next turn.
          ssize_t got = ::read(fds[i], buf, sizeof buf);
          if (got > 0) {
            bufs[i]->append(buf, static_cast<size_t>(got));
          } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            CloseFd(fds[i]);
          }
          break;
        }
        case kIn: {
          if (p[k].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            CloseFd(in_fd);  // the child closed its end: nothing more to write
            break;
          }
          // Writes at most 64 KiB per turn; the non-blocking pipe may accept less, and pending
          // advances by what it took.
          ssize_t put = WriteNoSigpipe(in_fd, pending.data(), std::min<size_t>(pending.size(), 65536));
          if (put > 0) {
            pending.remove_prefix(static_cast<size_t>(put));
            if (pending.empty()) CloseFd(in_fd);
          } else if (put < 0 && errno != EINTR && errno != EAGAIN) {
            CloseFd(in_fd);
          }
          break;
        }
        case kWake:
          break;  // the stop request is looked at on the next turn
        case kPid:
          exited = ReapIfExited(pid, res);
          break;
      }
    }
  }

  // The kill comes before the blocking Reap, so the reap does not wait on a child still running
  // past the deadline or a stop.
  if (res.timed_out || res.cancelled || failure) KillGroup(pid, SIGKILL);
  CloseFd(fds[0]);
  CloseFd(fds[1]);
  CloseFd(in_fd);
  if (!exited) Reap(pid, res);
  if (pidfd >= 0) ::close(pidfd);
  // Deregistering waits for a callback running on the stopping thread, so the
  // wake pipe outlives every write to it.
  on_stop.reset();
  CloseFd(wake[0]);
  CloseFd(wake[1]);
  if (failure) return failure;
  return res;
}

std::optional<std::string> RunFailure(const RunResult& r) {
  // Time-out and cancellation are checked first because the group was killed then, and any signal
  // status follows from that kill.
  if (r.timed_out) return "deadline exceeded";
  if (r.cancelled) return "cancelled";
  if (r.term_signal != 0) {
    const char* name = ::strsignal(r.term_signal);
    // On glibc, strsignal(SIGKILL) gives "Killed", which is lowercased to "killed"; without a
    // name, the number is used.
    return "signal: " + (name ? ToLower(name) : std::to_string(r.term_signal));
  }
  if (r.exit_code != 0) return "exit status " + std::to_string(r.exit_code);
  return std::nullopt;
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
  // readlink does not NUL-terminate, so the string is built from the returned length;
  // "/opt/app/bin/d" gives "/opt/app/bin".
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

void IgnoreSigpipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace base
