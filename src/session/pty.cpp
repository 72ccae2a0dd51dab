// A terminal session's side of the ptyhelper exchange: start, input, resize,
// termination and the two reader threads.
#include <signal.h>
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

namespace session {
namespace {

constexpr size_t kReadBlock = 32768;
constexpr size_t kMaxErrLine = 64 * 1024;

// Loops because write may take only part of the buffer; an interrupted call is retried and any
// other failure returns the error.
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

}  // namespace

base::Error Session::StartPTY(const AIBinTable& aiBins, const std::string& defaultShell, uint16_t cols,
                              uint16_t rows, OutputFn onData, std::function<void()> onExit) {
  Meta meta = GetMeta();
  Command cmd = BuildCommand(meta, aiBins, defaultShell);
  // The helper's arguments are columns, rows and working directory, then the program and its own
  // arguments; argv[0] is the helper's path.
  std::vector<std::string> args = {std::to_string(cols), std::to_string(rows), meta.CWD, cmd.program};
  args.insert(args.end(), cmd.args.begin(), cmd.args.end());
  std::string path = PtyHelperPath();
  // Starts from this process's environment minus the secret names, then passes through BuildPTYEnv
  // with the session metadata and the tool-symlink result.
  std::vector<std::string> env =
      BuildPTYEnv(base::EnvironWithout(base::SecretEnvNames()), meta, EnsureToolSymlinks());

  // The helper leads its own session, gets the three pipes and nothing else,
  // and starts with every signal at its default.
  base::SpawnOptions opts;
  opts.argv = {path};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.env = std::move(env);
  opts.new_session = true;
  opts.stdin_mode = opts.stdout_mode = opts.stderr_mode = base::StdioMode::kPipe;
  auto child = base::Spawn(opts);
  if (!child) return child.error().Wrap("start ptyhelper");

  auto handle = std::make_unique<PtyHandle>();
  handle->helper_pid = child->pid;
  handle->stdin_fd = child->stdin_fd;
  // The handle is installed before either reader starts, because both readers use pty_.
  pty_ = std::move(handle);

  // Each reader thread holds a shared reference, so the session outlives both loops; this needs
  // the session to be owned by a shared_ptr.
  auto self = shared_from_this();
  int err_fd = child->stderr_fd, out_fd = child->stdout_fd;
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
    // Stderr is split into lines, and a trailing carriage return is dropped. A "PID=" line with 1
    // to 9 digits, which always fits an int, records the helper's child pid and is not logged.
    // Every other line is logged.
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
    // A partial line of more than 64 KiB with no line feed ends the reading for good.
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
  // WNOWAIT waits for the helper to exit but leaves it unreaped, so its pid cannot pass to a new
  // process. Reaping and setting reaped under reap_mu lets KillPTY, which checks reaped under the
  // same lock, skip signalling afterwards.
  while (::waitid(P_PID, static_cast<id_t>(pty_->helper_pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard<std::mutex> lock(pty_->reap_mu);
    int status = 0;
    while (::waitpid(pty_->helper_pid, &status, 0) < 0 && errno == EINTR) {
    }
    pty_->reaped = true;
  }
  // alive_ is cleared before onExit runs, so the callback already sees the session as not alive.
  alive_.store(false);
  if (onExit) onExit();
}

base::Error Session::WritePTY(std::string_view data) {
  if (!pty_ || pty_->stdin_fd <= 0) return base::Error("pty not started");
  std::string wire = terminal::EscapePtyInput(data);
  // write_mu stops an input write and a resize record from interleaving on the helper's stdin.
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

// Zero until the helper reports a "PID=" line, or when no pty was started.
int Session::ChildPID() const { return pty_ ? pty_->pid.load() : 0; }

}  // namespace session
