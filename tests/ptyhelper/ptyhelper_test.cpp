// ptyhelper as the daemon runs it: real helper processes, real shells.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "base/process.h"
#include "base/strings.h"
#include "terminal/pty_wire.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// One running helper with its three pipes drained by threads.
class Helper {
 public:
  // new_session makes the helper lead its own process group, so kill(-pid) reaches it and
  // everything it starts. stdout and stderr are read continuously, so the helper never blocks on a
  // full pipe.
  explicit Helper(std::vector<std::string> args) {
    base::SpawnOptions o;
    o.argv = {std::string(QV_BIN_DIR) + "/ptyhelper"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.new_session = true;
    o.stdin_mode = o.stdout_mode = o.stderr_mode = base::StdioMode::kPipe;
    auto c = base::Spawn(o);
    EXPECT_TRUE(c.ok()) << c.error().message();
    child_ = *c;
    readers_.emplace_back([this] { Drain(child_.stdout_fd, &out_); });
    readers_.emplace_back([this] { Drain(child_.stderr_fd, &err_); });
  }
  ~Helper() {
    // stdin is closed first. If Wait never saw the helper exit, the whole group is killed and
    // reaped. The readers can only be joined after that, once every writer of their pipes is gone.
    CloseInput();
    if (!exited_) {
      ::kill(-child_.pid, SIGKILL);
      Wait(10s);
    }
    for (auto& t : readers_) t.join();
  }

  // A failed ASSERT here returns only from Send. The test goes on, but gtest records the failure.
  void Send(const std::string& raw) { ASSERT_EQ(::write(child_.stdin_fd, raw.data(), raw.size()), ssize_t(raw.size())); }
  // Escaped input reaches the program as plain bytes, even when it looks like a resize record.
  // Send is for raw records such as PtyResizeRecord.
  void Type(const std::string& input) { Send(terminal::EscapePtyInput(input)); }
  void CloseInput() {
    // Setting the descriptor to -1 makes repeat calls, such as the one in the destructor, do
    // nothing.
    if (child_.stdin_fd >= 0) ::close(child_.stdin_fd);
    child_.stdin_fd = -1;
  }

  bool WaitOut(const std::string& needle, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mu_);
    // Drain notifies after every append, so the predicate is checked again as output grows.
    return cv_.wait_for(lock, timeout, [&] { return out_.find(needle) != std::string::npos; });
  }
  std::string Out() {
    std::lock_guard<std::mutex> lock(mu_);
    return out_;
  }
  // Everything the helper wrote on standard error, once that pipe has ended
  // (or what has arrived after 10 s).
  std::string Err() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return err_done_; });
    return err_;
  }
  // The program's pid from the "PID=" line.
  int ProgramPID() {
    std::unique_lock<std::mutex> lock(mu_);
    // The first full line on stderr is awaited before parsing. atoi stops at the first non-digit,
    // and a missing "PID=" gives -1.
    cv_.wait_for(lock, 10s, [&] { return err_.find('\n') != std::string::npos; });
    auto p = err_.find("PID=");
    return p == std::string::npos ? -1 : std::atoi(err_.c_str() + p + 4);
  }
  // Exit code, or -1 when the helper has not ended within `timeout`.
  int Wait(std::chrono::milliseconds timeout) {
    // Polls TryWait every 10 ms. Setting exited_ tells the destructor the child is already reaped.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto code = base::TryWait(child_.pid)) {
        exited_ = true;
        return *code;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  pid_t pid() const { return child_.pid; }

 private:
  void Drain(int fd, std::string* dst) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      // A read interrupted by a signal is retried. End of file or any other error ends the loop.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      {
        std::lock_guard<std::mutex> lock(mu_);
        dst->append(buf, size_t(n));
      }
      cv_.notify_all();
    }
    ::close(fd);
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Only stderr sets err_done_, which lets Err wait for the complete text.
      if (dst == &err_) err_done_ = true;
    }
    cv_.notify_all();
  }

  base::Child child_;
  std::vector<std::thread> readers_;
  // mu_ guards out_, err_ and err_done_. The single cv_ is shared by both reader threads.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool exited_ = false;
  bool err_done_ = false;
};

// Live (not zombie) processes whose session id is sid.
std::vector<int> SessionMembers(int sid) {
  std::vector<int> pids;
  DIR* d = opendir("/proc");
  // Non-numeric entries such as "self" give 0 from atoi and are skipped. A process that ends
  // before fopen is skipped too.
  while (dirent* e = readdir(d)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::string stat;
    FILE* f = fopen(("/proc/" + std::string(e->d_name) + "/stat").c_str(), "r");
    if (!f) continue;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    // Fields are parsed after the last ')', because the command name inside the parentheses may
    // itself contain spaces or ')'. The next four fields are state, ppid, pgrp and session.
    char* p = strrchr(buf, ')');
    char state;
    int ppid, pgrp, session;
    if (p && sscanf(p + 1, " %c %d %d %d", &state, &ppid, &pgrp, &session) == 4 && session == sid && state != 'Z') {
      pids.push_back(pid);
    }
  }
  closedir(d);
  return pids;
}

TEST(PtyHelper, SizeFolderAndPid) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.path();
  // The arguments are 80 and 24, and stty prints "24 80" (rows, then columns). The pty turns each
  // newline into \r\n.
  Helper h({"80", "24", dir, "sh", "-c", "stty size; pwd; echo \"pid $$\""});
  EXPECT_EQ(h.Wait(10s), 0);
  int pid = h.ProgramPID();
  EXPECT_GT(pid, 0);
  EXPECT_TRUE(h.WaitOut("pid " + std::to_string(pid) + "\r\n")) << h.Out() << h.Err();
  std::string out = h.Out();
  EXPECT_NE(out.find("24 80\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find(dir + "\r\n"), std::string::npos) << out;
}

TEST(PtyHelper, ResizeRecordReachesTheTerminal) {
  Helper h({"80", "24", "/", "sh", "-i"});
  // The quotes split the word, so the echoed command line never contains "start"; only the
  // command's output does.
  h.Type("echo st''art\n");
  ASSERT_TRUE(h.WaitOut("start"));
  // Sent raw, not escaped, so the helper applies it. 132 columns by 43 rows makes stty print "43
  // 132".
  h.Send(terminal::PtyResizeRecord(132, 43));
  h.Type("stty size\n");
  EXPECT_TRUE(h.WaitOut("43 132")) << h.Out();
  h.Type("exit 0\n");
  EXPECT_EQ(h.Wait(10s), 0);
}

TEST(PtyHelper, PastedEscapeBytesPassUnchanged) {
  // In raw mode with echo off, the 8 bytes reach head untranslated. The later "24 80" shows that
  // no resize was taken from them.
  Helper h({"80", "24", "/", "sh", "-c", "stty raw -echo; echo ready; head -c 8 | od -An -tx1; stty size"});
  ASSERT_TRUE(h.WaitOut("ready"));
  // Input that looks like a resize record, and a lone 0xFF.
  h.Type(std::string("\xff\x01\x00\x10\x00\x10" "a\xff", 8));
  EXPECT_TRUE(h.WaitOut("ff 01 00 10 00 10 61 ff")) << h.Out();
  EXPECT_TRUE(h.WaitOut("24 80")) << h.Out();
  EXPECT_EQ(h.Wait(10s), 0);
}

TEST(PtyHelper, ExitsWithStatusWhileBackgroundJobsHoldTheTerminal) {
  // The background sleep keeps the terminal open, but the helper still returns the shell's 3 long
  // before the sleep ends.
  Helper h({"80", "24", "/", "sh", "-c", "sleep 100 & exit 3"});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(h.Wait(10s), 3);
  // "about a second": far below the background job's 100 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(PtyHelper, TermHangsUpThenKillsTheWholeSession) {
  // Both the shell and its subshell ignore TERM and HUP. Only a kill can end them.
  Helper h({"80", "24", "/", "sh", "-c", "trap '' TERM HUP; (trap '' TERM HUP; sleep 1000) & echo ready; wait"});
  ASSERT_TRUE(h.WaitOut("ready"));
  int sid = h.ProgramPID();
  ASSERT_GT(sid, 0);
  EXPECT_GE(SessionMembers(sid).size(), 2u);
  ::kill(-h.pid(), SIGTERM);  // as the daemon does: the helper's group
  int code = h.Wait(10s);
  EXPECT_NE(code, -1);
  // 128 + SIGKILL is the code the helper gives after TERM was ignored.
  EXPECT_EQ(code, 128 + SIGKILL);
  // Nothing of the session survives (killed processes may need a moment to go).
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!SessionMembers(sid).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(SessionMembers(sid).empty());
}

TEST(PtyHelper, ClosingInputEndsTheProgram) {
  Helper h({"80", "24", "/", "sh", "-c", "echo ready; sleep 1000"});
  ASSERT_TRUE(h.WaitOut("ready"));
  int sid = h.ProgramPID();
  h.CloseInput();
  EXPECT_NE(h.Wait(10s), -1);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!SessionMembers(sid).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(SessionMembers(sid).empty());
}

TEST(PtyHelper, BadArgumentsAndPrograms) {
  {
    // A bad size or a missing program gives exit code 2. A failed exec or chdir gives 127 with the
    // failing step named on stderr.
    Helper h({"80", "x", "/", "sh"});
    EXPECT_EQ(h.Wait(10s), 2);
    EXPECT_NE(h.Err().find("invalid size"), std::string::npos);
  }
  {
    Helper h({"80", "24", "/"});
    EXPECT_EQ(h.Wait(10s), 2);
  }
  {
    Helper h({"80", "24", "/", "/nonexistent/program"});
    EXPECT_EQ(h.Wait(10s), 127);
    EXPECT_NE(h.Err().find("exec /nonexistent/program"), std::string::npos) << h.Err();
  }
  {
    Helper h({"80", "24", "/nonexistent-folder", "sh", "-c", "true"});
    EXPECT_EQ(h.Wait(10s), 127);
    EXPECT_NE(h.Err().find("chdir /nonexistent-folder"), std::string::npos) << h.Err();
  }
}

TEST(PtyHelper, ProgramGetsCleanSignalsAndDescriptors) {
  // No blocked or ignored signal reaches the program; its terminal is the pty.
  Helper h({"80", "24", "/", "sh", "-c",
            "grep -E 'SigBlk|SigIgn' /proc/self/status; ls /proc/self/fd | tr '\\n' ' '; echo; tty"});
  EXPECT_EQ(h.Wait(10s), 0);
  // Wait only proves the helper exited. Waiting for the output first makes sure the reader thread
  // has appended everything before Out is read.
  EXPECT_TRUE(h.WaitOut("/dev/pts/"));
  std::string out = h.Out();
  EXPECT_NE(out.find("SigBlk:\t0000000000000000"), std::string::npos) << out;
  EXPECT_NE(out.find("SigIgn:\t0000000000000000"), std::string::npos) << out;
  EXPECT_NE(out.find("/dev/pts/"), std::string::npos) << out;
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a helper whose input pipe has closed fails inside Send, instead of ending the test
  // binary.
  base::IgnoreSigpipe();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
