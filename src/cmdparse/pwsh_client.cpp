#include "cmdparse/pwsh_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <shared_mutex>
#include <utility>

#include "base/process.h"
#include "cmdparse/pwsh.h"

namespace cmdparse {
namespace {

// Error kinds of one exchange. A closed pipe is worth one restart; a
// timeout ends the request.
constexpr std::string_view kPipeKind = "pwsh pipe";
constexpr std::string_view kTimeoutKind = "pwsh timeout";
constexpr const char* kTimedOut = "pwsh helper timed out";

// The end of one exchange's time: the clock's timer sets it and wakes the
// poll through an eventfd. Shared with the timer so a late run is harmless.
class Deadline {
 public:
  Deadline() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Deadline() {
    if (fd_ >= 0) ::close(fd_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void Expire() {
    expired_ = true;
    uint64_t one = 1;
    if (fd_ >= 0) (void)!::write(fd_, &one, sizeof one);
  }
  bool Expired() const { return expired_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::atomic<bool> expired_{false};
};

base::Error TimedOut() { return base::Error(kTimedOut, std::string(kTimeoutKind)); }

base::Error SysError(const char* what, int err) {
  std::string msg = std::string(what) + ": " + std::strerror(err);
  return base::Error(msg);
}

// Waits until fd is ready for `events` (or hung up) or the deadline passes.
base::Error WaitReady(int fd, short events, const Deadline& d) {
  for (;;) {
    if (d.Expired()) return TimedOut();
    struct pollfd p[2] = {{fd, events, 0}, {d.fd(), POLLIN, 0}};
    int n = d.fd() >= 0 ? 2 : 1;
    int r = ::poll(p, n, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return SysError("poll", errno);
    }
    if (n == 2 && p[1].revents) return TimedOut();
    if (p[0].revents) return {};
  }
}

base::Error WriteAll(int fd, const char* data, size_t n, const Deadline& d) {
  while (n > 0) {
    if (d.Expired()) return TimedOut();
    ssize_t w = ::write(fd, data, n);
    if (w > 0) {
      data += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      if (auto err = WaitReady(fd, POLLOUT, d)) return err;
      continue;
    }
    if (w < 0 && errno == EPIPE) return base::Error("write: broken pipe", std::string(kPipeKind));
    return SysError("write", w < 0 ? errno : EIO);
  }
  return {};
}

// Reads exactly n bytes: "EOF" when the pipe ends before the first byte,
// "unexpected EOF" when it ends in the middle.
base::Error ReadFull(int fd, char* data, size_t n, const Deadline& d) {
  size_t got = 0;
  while (got < n) {
    if (d.Expired()) return TimedOut();
    ssize_t r = ::read(fd, data + got, n - got);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) return base::Error(got == 0 ? "EOF" : "unexpected EOF", std::string(kPipeKind));
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (auto err = WaitReady(fd, POLLIN, d)) return err;
      continue;
    }
    return SysError("read", errno);
  }
  return {};
}

// The process-wide client slot.
std::shared_mutex slot_mu;
std::shared_ptr<PwshClient> slot;

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

PwshClient::PwshClient(std::string exe_path, base::Clock& clock, base::Duration timeout)
    : exe_path_(std::move(exe_path)), clock_(clock), timeout_(timeout) {}

PwshClient::~PwshClient() { Close(); }

void PwshClient::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  KillLocked();
}

pid_t PwshClient::Pid() {
  std::lock_guard<std::mutex> lock(mu_);
  return pid_;
}

base::Error PwshClient::SpawnLocked() {
  if (exe_path_.empty()) return base::Error("pwsh helper path not set");
  base::SpawnOptions opts;
  opts.argv = {exe_path_};
  opts.env = base::EnvironWithout(base::SecretEnvNames());
  // Its own process group, so a kill also takes whatever it started.
  opts.new_process_group = true;
  opts.stdin_mode = base::StdioMode::kPipe;
  opts.stdout_mode = base::StdioMode::kPipe;
  opts.stderr_mode = base::StdioMode::kInherit;
  // Our pipe ends are opened close-on-exec, so no other child inherits them.
  auto child = base::Spawn(opts);
  if (!child) return base::Errorf("spawn {}: {}", exe_path_, child.error().message());
  pid_ = child->pid;
  stdin_ = child->stdin_fd;
  stdout_ = child->stdout_fd;
  if (!SetNonBlocking(stdin_) || !SetNonBlocking(stdout_)) {
    int err = errno;
    KillLocked();
    return base::Errorf("spawn {}: set non-blocking: {}", exe_path_, std::strerror(err));
  }
  return {};
}

void PwshClient::KillLocked() {
  CloseFd(stdin_);
  CloseFd(stdout_);
  if (pid_ > 0) {
    base::KillGroup(pid_, SIGKILL);
    base::WaitExit(pid_);
  }
  pid_ = -1;
}

base::Result<std::string> PwshClient::ExchangeLocked(std::string_view src) {
  auto deadline = std::make_shared<Deadline>();
  auto timer = clock_.AfterFunc(timeout_, [deadline] { deadline->Expire(); });
  struct StopTimer {
    std::shared_ptr<base::Timer>& t;
    ~StopTimer() { t->Stop(); }
  } stop{timer};
  const Deadline& d = *deadline;

  const auto len = static_cast<uint32_t>(src.size());
  const char hdr[4] = {static_cast<char>(len & 0xff), static_cast<char>((len >> 8) & 0xff),
                       static_cast<char>((len >> 16) & 0xff), static_cast<char>((len >> 24) & 0xff)};
  if (auto err = WriteAll(stdin_, hdr, sizeof hdr, d)) return err.Wrap("pwsh write len");
  if (auto err = WriteAll(stdin_, src.data(), src.size(), d)) return err.Wrap("pwsh write body");

  unsigned char rhdr[4];
  if (auto err = ReadFull(stdout_, reinterpret_cast<char*>(rhdr), sizeof rhdr, d)) return err.Wrap("pwsh read len");
  const uint32_t n = uint32_t{rhdr[0]} | uint32_t{rhdr[1]} << 8 | uint32_t{rhdr[2]} << 16 | uint32_t{rhdr[3]} << 24;
  if (n == 0 || n > kPwshMaxReply) return base::Errorf("pwsh reply size out of range: {}", n);
  std::string body(n, '\0');
  if (auto err = ReadFull(stdout_, body.data(), body.size(), d)) return err.Wrap("pwsh read body");
  return body;
}

base::Result<ParsedCommand> PwshClient::Parse(std::string_view src) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return base::Error("pwsh helper closed");
  if (pid_ < 0) {
    if (auto err = SpawnLocked()) return err;
  }
  if (src.size() > kPwshMaxRequest) return base::Error("command too large for pwsh helper (>1MiB)");

  auto body = ExchangeLocked(src);
  if (!body && body.error().Is(kPipeKind)) {
    // The helper ended (or closed its pipes): start a new one and ask again.
    KillLocked();
    if (auto err = SpawnLocked()) return err;
    body = ExchangeLocked(src);
  }
  if (!body) {
    // Whatever failed, the helper is no longer in step with our frames.
    KillLocked();
    if (body.error().Is(kTimeoutKind)) return base::Error(kTimedOut);
    return body.error();
  }
  return ParsePwshJSON(*body);
}

std::shared_ptr<PwshClient> DefaultPwshClient() {
  std::shared_lock<std::shared_mutex> lock(slot_mu);
  return slot;
}

void SetDefaultPwshClient(std::shared_ptr<PwshClient> client) {
  std::shared_ptr<PwshClient> old;
  {
    std::unique_lock<std::shared_mutex> lock(slot_mu);
    old = std::exchange(slot, std::move(client));
  }
  // `old` is released outside the lock; its last owner closes it.
}

void CloseDefaultPwshClient() {
  std::shared_ptr<PwshClient> old;
  {
    std::unique_lock<std::shared_mutex> lock(slot_mu);
    old = std::exchange(slot, nullptr);
  }
  if (old) old->Close();
}

base::Result<ParsedCommand> ParsePwsh(std::string_view src) {
  auto client = DefaultPwshClient();
  if (!client) return base::Error("pwsh helper not available");
  return client->Parse(src);
}

}  // namespace cmdparse
