// The exchange with a PowerShell parser helper: frames and their limits,
// restarts, the time bound, concurrent callers and the helper's lifetime,
// against a real child process (pwsh_stub) over real pipes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "cmdparse/pwsh.h"
#include "cmdparse/pwsh_client.h"
#include "pwsh_support.h"

namespace {

using base::Json;
using cmdparse::PwshClient;

// The command text the echo scenario hands back as the only segment.
std::string EchoedText(const base::Result<cmdparse::ParsedCommand>& got) {
  if (!got.ok() || got->Segments.size() != 1 || got->Segments[0].Argv.size() != 1) return "<no echo>";
  return got->Segments[0].Argv[0];
}

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Our open pipe descriptors, by number.
std::set<int> PipeFds() {
  std::set<int> out;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) out.insert(fd);
  }
  ::closedir(d);
  return out;
}

TEST(PwshSlot, WithoutClientNothingIsAvailable) {
  ASSERT_EQ(cmdparse::DefaultPwshClient(), nullptr);
  auto got = cmdparse::ParsePwsh("ls");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "pwsh helper not available");
}

TEST_F(PwshHelperTest, HelperPathMustNameAProgram) {
  base::FakeClock clock;
  PwshClient none("", clock);
  auto got = none.Parse("ls");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "pwsh helper path not set");

  std::string missing = root_ + "/no-such-helper";
  PwshClient absent(missing, clock);
  got = absent.Parse("ls");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(StartsWith(got.error().message(), "spawn " + missing + ": ")) << got.error().message();
  EXPECT_EQ(absent.Pid(), -1);
}

TEST_F(PwshHelperTest, RequestOfOneMebibyteIsSentOneMoreByteIsNot) {
  Scenario({{"echo", true}});
  base::FakeClock clock;
  PwshClient client(helper_, clock);

  std::string biggest(cmdparse::kPwshMaxRequest, 'a');
  auto got = client.Parse(biggest);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(EchoedText(got), biggest);

  got = client.Parse(std::string(cmdparse::kPwshMaxRequest + 1, 'a'));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "command too large for pwsh helper (>1MiB)");

  // Nothing of the refused command reached the helper, and it still serves.
  got = client.Parse("ls");
  EXPECT_EQ(EchoedText(got), "ls");
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"start " + std::to_string(client.Pid()),
                                                  "request 1048576", "request 2"}));
}

TEST_F(PwshHelperTest, ReplyLengthLimits) {
  struct Row {
    Json scenario;
    std::string want_error;  // "" when the reply must be read
    int starts;              // helpers started for the one request
  };
  const std::vector<Row> rows = {
      {{{"raw_len", 0}}, "pwsh reply size out of range: 0", 1},
      {{{"raw_len", 8388609}}, "pwsh reply size out of range: 8388609", 1},
      {{{"raw_len", 4294967295u}}, "pwsh reply size out of range: 4294967295", 1},
      // A body cut short is an unexpected end of input: one restart, then the
      // same again.
      {{{"raw_len", 100}, {"raw_body", 10}}, "pwsh read body: unexpected EOF", 2},
      {{{"echo", true}, {"pad_to", 8388608}}, "", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.scenario.dump());
    std::filesystem::remove(helper_ + ".log");
    Scenario(row.scenario);
    base::FakeClock clock;
    PwshClient client(helper_, clock);
    auto got = client.Parse("ls");
    if (row.want_error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(EchoedText(got), "ls");
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), row.want_error);
      // A helper out of step with the frames is not kept.
      EXPECT_EQ(client.Pid(), -1);
    }
    EXPECT_EQ(Count("start"), row.starts);
  }
}

TEST_F(PwshHelperTest, HelperThatExitsAfterEveryReplyIsRestartedOncePerRequest) {
  Scenario({{"echo", true}, {"exit_after_reply", true}});
  base::FakeClock clock;
  PwshClient client(helper_, clock);
  for (int i = 0; i < 5; ++i) {
    std::string cmd = "cmd-" + std::to_string(i);
    EXPECT_EQ(EchoedText(client.Parse(cmd)), cmd);
    EXPECT_EQ(Count("start"), i + 1);
  }
  EXPECT_EQ(Count("request"), 5);
}

TEST_F(PwshHelperTest, HelperThatExitsAtOnceFailsAfterOneRetry) {
  Scenario({{"exit_at_start", true}});
  base::FakeClock clock;
  PwshClient client(helper_, clock);
  auto got = client.Parse("ls");
  ASSERT_FALSE(got.ok());
  // Depending on whether the helper had gone before the request was written,
  // the pipe is closed at the write or ends at the read.
  const std::string& msg = got.error().message();
  EXPECT_TRUE(msg == "pwsh write len: write: broken pipe" || msg == "pwsh read len: EOF") << msg;
  EXPECT_EQ(Count("start"), 2);
  EXPECT_EQ(client.Pid(), -1);
  for (pid_t pid : StartedPids()) EXPECT_TRUE(Gone(pid)) << pid;
}

TEST_F(PwshHelperTest, HangingHelperIsKilledWhenTheExchangeTimesOut) {
  Scenario({{"hang", true}});
  base::FakeClock clock;
  PwshClient client(helper_, clock, std::chrono::seconds(5));
  auto pending = std::async(std::launch::async, [&] { return client.Parse("ls"); });

  ASSERT_TRUE(clock.WaitForTimers(1));
  // The helper has the request and sits on it.
  for (int i = 0; i < 1000 && Count("request") == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(Count("request"), 1);
  clock.Advance(std::chrono::milliseconds(4999));
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  clock.Advance(std::chrono::milliseconds(1));
  auto got = pending.get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "pwsh helper timed out");
  ASSERT_EQ(StartedPids().size(), 1u);  // no retry after a time-out
  EXPECT_TRUE(Gone(StartedPids()[0]));
  EXPECT_EQ(client.Pid(), -1);

  // The next request starts a fresh helper.
  Scenario({{"echo", true}});
  EXPECT_EQ(EchoedText(client.Parse("pwd")), "pwd");
  EXPECT_EQ(Count("start"), 2);
}

TEST_F(PwshHelperTest, ConcurrentCallersGetTheirOwnAnswers) {
  Scenario({{"echo", true}});
  base::FakeClock clock;
  PwshClient client(helper_, clock);
  std::vector<std::future<int>> threads;
  for (int t = 0; t < 4; ++t) {
    threads.push_back(std::async(std::launch::async, [&client, t] {
      int wrong = 0;
      for (int k = 0; k < 50; ++k) {
        std::string cmd = "thread " + std::to_string(t) + " request " + std::to_string(k);
        wrong += EchoedText(client.Parse(cmd)) != cmd;
      }
      return wrong;
    }));
  }
  for (auto& t : threads) EXPECT_EQ(t.get(), 0);
  EXPECT_EQ(Count("start"), 1);
  EXPECT_EQ(Count("request"), 200);
}

TEST_F(PwshHelperTest, ClosingKillsAndReapsTheHelper) {
  Scenario({{"echo", true}});
  base::FakeClock clock;
  auto before = PipeFds();
  PwshClient client(helper_, clock);
  ASSERT_EQ(EchoedText(client.Parse("ls")), "ls");
  pid_t pid = client.Pid();
  ASSERT_GT(pid, 0);

  // Our ends of the helper's pipes are not inherited by other children.
  auto after = PipeFds();
  int ours = 0;
  for (int fd : after) {
    if (before.count(fd)) continue;
    ++ours;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
  }
  EXPECT_EQ(ours, 2);

  client.Close();
  EXPECT_TRUE(Gone(pid));
  EXPECT_EQ(PipeFds(), before);
  auto got = client.Parse("ls");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "pwsh helper closed");
}

TEST_F(PwshHelperTest, DaemonShutdownClosesTheInstalledClient) {
  Scenario({{"echo", true}});
  base::FakeClock clock;
  cmdparse::SetDefaultPwshClient(std::make_shared<PwshClient>(helper_, clock));
  ASSERT_EQ(EchoedText(cmdparse::ParsePwsh("ls")), "ls");
  pid_t pid = cmdparse::DefaultPwshClient()->Pid();
  cmdparse::CloseDefaultPwshClient();
  EXPECT_EQ(cmdparse::DefaultPwshClient(), nullptr);
  EXPECT_TRUE(Gone(pid));
}

}  // namespace
