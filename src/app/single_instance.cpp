/*
 * Keeps one daemon per user with a non-blocking exclusive flock on a lock file that also holds the
 * winner's process id. The winner keeps its descriptor open for the life of the process; a loser
 * reads the id, waiting briefly for it to appear.
 */
#include "app/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "base/files.h"
#include "config/config.h"

namespace app {
namespace {

constexpr char kLockName[] = "quorvane-host.lock";

int ReadPID(int fd) {
  char buf[32] = {};
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  int pid = 0;
  // Parses leading decimal digits only. An empty file, a non-digit start or a value above 2^24
  // gives 0, meaning no id yet.
  for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) {
    pid = pid * 10 + (buf[i] - '0');
    if (pid > 1 << 24) return 0;
  }
  return pid;
}

}  // namespace

int FindOtherHostPIDIn(const std::string& dir) {
  static int held_fd = -1;  // kept open (close-on-exec) for the life of the process
  // Once this process holds the lock, later calls report no other daemon without touching the
  // file.
  if (held_fd >= 0) return 0;
  (void)base::MakeDirs(dir, 0700);
  std::string path = base::JoinPath(dir, kLockName);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
    held_fd = fd;
    return 0;
  }
  if (errno != EWOULDBLOCK) {
    ::close(fd);
    return 0;
  }
  // The holder writes its id right after taking the lock.
  int other = 0;
  // Up to 100 reads 10 ms apart, about one second, before giving up with -1.
  for (int i = 0; i < 100 && other == 0; ++i) {
    other = ReadPID(fd);
    if (other == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(fd);
  return other != 0 ? other : -1;
}

int FindOtherHostPID() { return FindOtherHostPIDIn(config::HomeDataDir()); }

}  // namespace app
