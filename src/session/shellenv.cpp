/*
 * Captures the environment of the user's login shell by running it with `env` and reading the
 * output on a worker thread, while a clock timer bounds the wait. The worker and the timer share
 * one state object, and the caller waits until either one marks it. On a time-out the shell's
 * whole group is killed so the worker's read ends and the thread can be joined. Any failure falls
 * back to our own environment minus secrets. The file also kills an agent's process group.
 */
#include "session/shellenv.h"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/thread.h"
#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"

namespace session {
namespace {

// The log message on time-out says "3s", so change that text together with this value.
constexpr auto kCaptureLimit = std::chrono::seconds(3);

// Our own environment without the variables that hold our secrets: the
// login shell runs with it, and it is the fallback.
std::vector<std::string> OwnEnv() { return base::EnvironWithout(base::SecretEnvNames()); }

// Matches the full name plus "=", so a variable whose name only begins with a secret's name is
// kept.
bool IsSecret(const std::string& entry) {
  for (const auto& name : base::SecretEnvNames()) {
    if (base::HasPrefix(entry, name + "=")) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> LoadUserShellEnv(base::Clock& clock) {
  const char* from_env = std::getenv("SHELL");
  const std::string shell = from_env && *from_env ? from_env : "/bin/bash";
  const std::string name = base::BaseName(shell);
  base::SpawnOptions opts;
  // Only the other shells get `-i`.
  if (name == "fish" || name == "sh" || name == "ksh" || name == "dash" || name == "mksh") {
    opts.argv = {shell, "-l", "-c", "env"};
  } else {
    opts.argv = {shell, "-l", "-i", "-c", "env"};
  }
  opts.env = OwnEnv();
  opts.new_process_group = true;
  opts.stdin_mode = base::StdioMode::kNull;
  opts.stdout_mode = base::StdioMode::kPipe;
  opts.stderr_mode = base::StdioMode::kNull;
  auto child = base::Spawn(opts);
  if (!child) return OwnEnv();

  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> out;  // set when the shell succeeded
    bool finished = false;
    bool timed_out = false;
  };
  // Held through a shared_ptr because the timer callback may still run after this function has
  // returned.
  auto st = std::make_shared<State>();
  const pid_t pid = child->pid;
  const int fd = child->stdout_fd;
  base::Thread worker("shell-env", [st, pid, fd] {
    std::string out;
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // A return of 0 (end of output) or any other read error ends the capture.
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    const int code = base::WaitExit(pid);
    std::lock_guard<std::mutex> lock(st->mu);
    // A nonzero exit leaves `out` empty, which makes the caller fall back.
    if (code == 0) st->out = std::move(out);
    st->finished = true;
    st->cv.notify_all();
  });
  auto timer = clock.AfterFunc(kCaptureLimit, [st] {
    std::lock_guard<std::mutex> lock(st->mu);
    st->timed_out = true;
    st->cv.notify_all();
  });
  bool timed_out = false;
  std::optional<std::string> out;
  {
    std::unique_lock<std::mutex> lock(st->mu);
    st->cv.wait(lock, [&] { return st->finished || st->timed_out; });
    // When the worker finished and the timer also fired, the worker's result is still used.
    timed_out = !st->finished;
    out = st->out;
  }
  timer->Stop();
  if (timed_out) {
    QV_LOG("session: {} -l env capture timed out after 3s \u2014 falling back to host env", shell);
    // The whole group: a login shell may have started children of its own
    // that hold the output pipe.
    base::KillGroup(pid, SIGKILL);
  }
  // Joined only after the kill, because the read blocks until every holder of the pipe is gone.
  worker.Join();
  if (timed_out || !out) return OwnEnv();
  std::vector<std::string> env;
  for (auto& line : base::Split(*out, "\n")) {
    if (line.find('=') != std::string::npos && !IsSecret(line)) env.push_back(std::move(line));
  }
  if (env.empty()) return OwnEnv();
  return env;
}

void KillChatProcessGroup(pid_t pid) {
  if (pid <= 0) return;
  // Falls back to the single process when signalling the group fails, for example when the pid
  // does not lead a group.
  if (::kill(-pid, SIGKILL) != 0) (void)::kill(pid, SIGKILL);
}

}  // namespace session
