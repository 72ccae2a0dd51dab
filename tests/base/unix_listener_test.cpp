/*
 * Checks ListenPrivateUnix and AcceptPrivateUnix on sockets in a short temporary folder. The
 * fixture runs the accept loop on a base::Thread, with a pipe as its wake descriptor. The callback
 * appends each descriptor to accepted_ under mu_ and signals cv_, so WaitAccepted can block until
 * a count is reached. StopLoop writes to the pipe, joins the thread, and only then closes the pipe
 * and the accepted descriptors. StartLoop must therefore come first, and WaitAccepted is only
 * meaningful between the two calls.
 */
#include "base/unix_listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "base/thread.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class UnixListener : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_{"/tmp", "qvu"};  // short: a socket path has room for 107 bytes

  // Returns a connected descriptor, or -1 if the socket or the connect fails; the whole
  // sockaddr_un is passed as the address length.
  static int Connect(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Runs the accept loop on its own thread; every accepted descriptor is
  // kept in `accepted_`.
  void StartLoop(int listen_fd) {
    // The pipe exists before the thread starts, so the loop has its wake descriptor from the
    // start; a byte written to wake_[1] ends it.
    ASSERT_EQ(::pipe2(wake_, O_CLOEXEC), 0);
    loop_ = base::Thread("test-accept", [this, listen_fd] {
      base::AcceptPrivateUnix(listen_fd, wake_[0], "test", [this](int fd) {
        std::lock_guard<std::mutex> lock(mu_);
        accepted_.push_back(fd);
        cv_.notify_all();
      });
    });
  }
  void StopLoop() {
    char b = 1;
    (void)!::write(wake_[1], &b, 1);
    loop_.Join();
    ::close(wake_[0]);
    ::close(wake_[1]);
    // After Join no callback can run any more, so accepted_ is read without mu_.
    for (int fd : accepted_) ::close(fd);
  }
  bool WaitAccepted(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    // Gives false after 20 seconds with fewer than n accepted, so a stalled loop fails the check
    // instead of hanging.
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return accepted_.size() >= n; });
  }

  fs::path dir_ = tmp_.fs();
  int wake_[2] = {-1, -1};
  base::Thread loop_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> accepted_;
};

// Sockets bound at once from several threads: each file is 0600 from the
// start and the process keeps its own umask.
TEST_F(UnixListener, PrivateFilesAndTheProcessUmaskKept) {
  // With umask 022, a socket that got only the umask-based mode would show 0755 rather than 0600.
  // The umask read back at 462 shows that ListenPrivateUnix left the process umask as it found it.
  const mode_t before = ::umask(022);
  std::vector<std::thread> threads;
  std::vector<int> fds(8, -1);
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&, i] {
      auto r = base::ListenPrivateUnix((dir_ / ("s" + std::to_string(i))).string());
      // A failed listen leaves -1 here, which the check at 465 reports along with its index.
      if (r) fds[i] = *r;
    });
  }
  for (auto& t : threads) t.join();
  const mode_t now = ::umask(before);
  EXPECT_EQ(now, 022);
  for (int i = 0; i < 8; i++) {
    ASSERT_GE(fds[i], 0) << i;
    struct stat st{};
    ASSERT_EQ(::stat((dir_ / ("s" + std::to_string(i))).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u) << i;
    ::close(fds[i]);
  }
}

TEST_F(UnixListener, ListenErrors) {
  const std::string missing = (dir_ / "no" / "s").string();
  // 5 + 120 = 125 bytes, more than sun_path holds.
  const std::string long_path = "/tmp/" + std::string(120, 'x');
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"", "listen unix : bind: invalid argument"},
      {long_path, "listen unix " + long_path + ": bind: invalid argument"},
      {missing, "listen unix " + missing + ": bind: no such file or directory"},
  };
  // Errors take the form "listen unix <path>: bind: <lower-case reason>"; an empty path still
  // keeps the space after "unix".
  for (const auto& c : cases) {
    auto r = base::ListenPrivateUnix(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // An old socket file in the way is replaced.
  const std::string path = (dir_ / "s").string();
  auto first = base::ListenPrivateUnix(path);
  ASSERT_TRUE(first.ok());
  ::close(*first);
  auto second = base::ListenPrivateUnix(path);
  ASSERT_TRUE(second.ok()) << second.error().message();
  const int c = Connect(path);
  EXPECT_GE(c, 0);
  ::close(c);
  ::close(*second);
  // Anything else at the path is left alone.
  const std::string file = (dir_ / "f").string();
  // A regular file at the path is refused as "address already in use", and its content stays
  // unchanged.
  std::ofstream(file) << "kept";
  auto refused = base::ListenPrivateUnix(file);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "listen unix " + file + ": bind: address already in use");
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");
}

// Out of descriptors, the loop pauses instead of ending: the connection that
// waited is taken as soon as a descriptor is free again.
TEST_F(UnixListener, RunningOutOfDescriptorsOnlyPauses) {
  testsupport::LogCapture log;
  const std::string path = (dir_ / "s").string();
  auto listened = base::ListenPrivateUnix(path);
  ASSERT_TRUE(listened.ok());
  StartLoop(*listened);
  const int first = Connect(path);
  ASSERT_GE(first, 0);
  ASSERT_TRUE(WaitAccepted(1));

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int open_now = 0;
  // Counts the entries in /proc/self/fd. For example, 20 open descriptors give a soft limit of 36
  // at 528.
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) (void)e, open_now++;
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(open_now + 16);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  // dup fills every free slot; closing one frees exactly one, and Connect takes it for its client
  // socket, so the loop's accept finds none left.
  for (int fd; (fd = ::dup(2)) >= 0;) filler.push_back(fd);
  ::close(filler.back());
  filler.pop_back();
  const int waiting = Connect(path);  // takes the last free descriptor
  // The log line is awaited while the table is still full, because the loop should pause only in
  // that state.
  const bool paused = waiting >= 0 && log.WaitFor("test: accept: too many open files; pausing new connections");
  // Freeing the filler and restoring the limit lets the paused loop take the waiting connection.
  // The third connection then shows that the loop keeps accepting.
  for (int fd : filler) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_GE(waiting, 0);
  EXPECT_TRUE(paused);
  EXPECT_TRUE(WaitAccepted(2));
  const int third = Connect(path);
  EXPECT_TRUE(WaitAccepted(3));
  for (int fd : {first, waiting, third}) ::close(fd);
  StopLoop();
  ::close(*listened);
}

// A connection of another user is closed and logged; this user's are taken.
TEST_F(UnixListener, OtherUsersAreRefused) {
  // Only root can switch the child to uid 65534.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  testsupport::LogCapture log;
  const std::string path = (dir_ / "s").string();
  auto listened = base::ListenPrivateUnix(path);
  ASSERT_TRUE(listened.ok());
  // Mode 0666 on the socket and 0755 on the folder let uid 65534 reach the socket.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);  // let the other user reach it
  ::chmod(dir_.c_str(), 0755);
  StartLoop(*listened);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group is set before the user, since dropping the user first would take away the right to
    // call setgid. Exit code 2 means the switch failed, 3 means connect failed, and 0 means it
    // connected.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = Connect(path);
    char b;
    // read returns only once the listener's side closes, so exit code 0 shows that the refused
    // connection was closed rather than left open.
    if (fd >= 0) (void)!::read(fd, &b, 1);  // until the host closes it
    ::_exit(fd >= 0 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(log.WaitFor("test: refused connection from uid 65534"));
  const int mine = Connect(path);
  EXPECT_TRUE(WaitAccepted(1));
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Exactly one accepted descriptor means the other user's connection never reached the
    // callback.
    EXPECT_EQ(accepted_.size(), 1u);
  }
  ::close(mine);
  StopLoop();
  ::close(*listened);
}

}  // namespace
