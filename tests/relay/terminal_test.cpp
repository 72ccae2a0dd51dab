// Interactive qsh on a pseudo-terminal that the test drives: raw mode and
// its restoration, window changes, Ctrl-C, byte 0xFF and the exit status.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>

#include "harness.h"

namespace {

using namespace relaytest;

class Pty {
 public:
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ::grantpt(master_);
    ::unlockpt(master_);
    // The slave by descriptor: this machine's /dev/pts may not show it.
    slave_ = ::ioctl(master_, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
    Resize(80, 24);
  }
  ~Pty() {
    ::close(master_);
    ::close(slave_);
  }
  // The terminal's mode, as `stty -g` shows it.
  std::string Mode() {
    termios t{};
    ::tcgetattr(slave_, &t);
    std::string s = std::to_string(t.c_iflag) + ":" + std::to_string(t.c_oflag) + ":" + std::to_string(t.c_cflag) +
                    ":" + std::to_string(t.c_lflag);
    for (unsigned char c : t.c_cc) s += ":" + std::to_string(c);
    return s;
  }
  // Starts the command with the terminal as its controlling terminal and
  // its standard input, output and error.
  pid_t Start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    std::vector<char*> a, e;
    for (auto& x : argv) a.push_back(const_cast<char*>(x.c_str()));
    for (auto& x : env) e.push_back(const_cast<char*>(x.c_str()));
    a.push_back(nullptr);
    e.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setsid();
      ::ioctl(slave_, TIOCSCTTY, 0);
      ::dup2(slave_, 0);
      ::dup2(slave_, 1);
      ::dup2(slave_, 2);
      ::execve(a[0], a.data(), e.data());
      ::_exit(127);
    }
    return pid;
  }
  void Resize(int cols, int rows) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    ::ioctl(master_, TIOCSWINSZ, &ws);
  }
  void Type(std::string_view s) { (void)!::write(master_, s.data(), s.size()); }
  // Waits until `text` appears in the output after `from`; returns its end.
  size_t Expect(const std::string& text, size_t from, std::chrono::milliseconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      size_t at = out_.find(text, from);
      if (at != std::string::npos) return at + text.size();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::string::npos;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return std::string::npos;
      out_.append(buf, static_cast<size_t>(n));
    }
  }
  void DrainFor(std::chrono::milliseconds d) { (void)Expect("\x01\x02never", out_.size(), d); }
  const std::string& out() const { return out_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string out_;
};

class QshTerminal : public RelayPair {};

TEST_F(QshTerminal, InteractiveShell) {
  SetEnv("SHELL", "/bin/sh");
  SetEnv("PS1", "qvr> ");
  StartPair(true);
  Pty pty;
  std::string before = pty.Mode();
  pid_t pid = pty.Start({kBin + "/quorvane-host", "qsh", "beta"}, {"HOME=" + a_.home.string(), "PATH=/usr/bin:/bin"});
  size_t at = pty.Expect("qvr> ", 0);
  ASSERT_NE(at, std::string::npos) << pty.out();
  pty.Type("stty size\r");
  at = pty.Expect("24 80", at);
  ASSERT_NE(at, std::string::npos) << pty.out();
  // A window change follows.
  pty.Resize(300, 100);
  pty.DrainFor(300ms);
  at = pty.out().size();
  pty.Type("stty size\r");
  at = pty.Expect("100 300", at);
  EXPECT_NE(at, std::string::npos) << pty.out();
  // Ctrl-C stops a command and the prompt returns.
  at = pty.out().size();
  pty.Type("sleep 100\r");
  pty.DrainFor(300ms);
  pty.Type("\x03");
  at = pty.Expect("qvr> ", at);
  EXPECT_NE(at, std::string::npos) << pty.out();
  // Byte 0xFF arrives as one 0xFF.
  at = pty.out().size();
  pty.Type("od -An -tx1\r");
  pty.DrainFor(300ms);
  pty.Type("\xff\r\x04");
  at = pty.Expect("ff 0a", at);
  EXPECT_NE(at, std::string::npos) << pty.out();
  pty.Type("exit 3\r");
  int status = 0;
  for (int i = 0; i < 1000 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
    pty.DrainFor(10ms);
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(pty.Mode(), before);
}

TEST_F(QshTerminal, TerminatedQshRestoresTheTerminal) {
  SetEnv("SHELL", "/bin/sh");
  SetEnv("PS1", "qvr> ");
  StartPair(true);
  Pty pty;
  std::string before = pty.Mode();
  pid_t pid = pty.Start({kBin + "/quorvane-host", "qsh", "beta"}, {"HOME=" + a_.home.string(), "PATH=/usr/bin:/bin"});
  ASSERT_NE(pty.Expect("qvr> ", 0), std::string::npos) << pty.out();
  EXPECT_NE(pty.Mode(), before);  // raw now
  ::kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 1000 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) pty.DrainFor(10ms);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(pty.Mode(), before);
}

}  // namespace
