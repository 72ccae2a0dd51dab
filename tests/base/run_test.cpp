// base::Run with standard input, a stop token and a deadline that bounds the
// whole call.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/process.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

base::SpawnOptions Sh(const std::string& script) {
  base::SpawnOptions o;
  o.argv = {"sh", "-c", script};
  return o;
}

// True once the process is gone or a zombie (its SIGKILL may still be on the way).
bool Gone(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::stringstream ss;
    ss << f.rdbuf();
    std::string stat = ss.str();
    size_t paren = stat.rfind(')');
    if (stat.empty() || (paren != std::string::npos && stat.substr(paren + 2, 1) == "Z")) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(RunInput, LargeInputAndOutputDoNotStall) {
  // 4 MiB each way: far more than a pipe holds, in both directions at once.
  std::string input;
  for (int i = 0; input.size() < (4u << 20); ++i) input += "line " + std::to_string(i) + "\n";
  auto r = base::Run(Sh("cat; cat >&2 </dev/null"), base::Context::WithTimeout(60s), input);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out.size(), input.size());
  EXPECT_TRUE(r->out == input);
  EXPECT_EQ(base::RunFailure(*r), std::nullopt);
}

TEST(RunInput, ChildThatStopsReadingIsJudgedByItsStatus) {
  std::string input(8u << 20, 'x');
  const struct {
    const char* script;
    int code;
  } cases[] = {{"head -c 10 >/dev/null; echo done", 0}, {"exec 0<&-; exit 4", 4}, {"true", 0}};
  for (const auto& c : cases) {
    auto r = base::Run(Sh(c.script), base::Context::WithTimeout(60s), input);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->exit_code, c.code) << c.script;
    EXPECT_FALSE(r->timed_out);
  }
}

TEST(RunInput, EmptyInputIsEndOfFile) {
  auto r = base::Run(Sh("wc -c"), base::Context::WithTimeout(60s), std::string_view());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "0\n");
}

// Every process of the run works in `dir`: when none is left there, none
// outlived the deadline, however far the shell got before it (on a loaded
// machine it may not have started anything yet).
TEST(RunDeadline, CoversAChildThatClosedItsPipes) {
  testsupport::TempDir dir("qv-run-deadline");
  base::SpawnOptions o = Sh("exec >&- 2>&-; exec sleep 60");
  o.dir = dir.path();
  auto r = base::Run(o, base::Context::WithTimeout(200ms));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(base::RunFailure(*r), "deadline exceeded");
  EXPECT_TRUE(testsupport::NoProcessesIn(dir.path()));
}

TEST(RunDeadline, OldFormStillBoundsTheWait) {
  // Existing callers pass a time-out; the group dies with it too.
  testsupport::TempDir dir("qv-run-deadline");
  base::SpawnOptions o = Sh("sleep 60 & exec >&- 2>&-; wait");
  o.dir = dir.path();
  auto r = base::Run(o, 200ms);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
  EXPECT_TRUE(testsupport::NoProcessesIn(dir.path()));
}

TEST(RunStop, StopTokenKillsTheGroup) {
  char tmpl[] = "/tmp/qv-run-XXXXXX";
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const std::string started = tmpl;
  std::stop_source stop;
  std::thread t([&] {
    // Stop once the child runs (the 60 s deadline only guards the test).
    for (int i = 0; i < 6000; ++i) {
      std::ifstream f(started);
      std::string line;
      if (std::getline(f, line) && !line.empty()) break;
      std::this_thread::sleep_for(5ms);
    }
    stop.request_stop();
  });
  auto r = base::Run(Sh("sleep 60 & echo $!; echo $! > " + started + "; wait"),
                     base::Context::WithTimeout(60s, stop.get_token()));
  t.join();
  ::unlink(started.c_str());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->cancelled);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(base::RunFailure(*r), "cancelled");
  EXPECT_TRUE(Gone(std::stoi(r->out)));
}

TEST(RunStop, DoneContextStartsNothing) {
  std::stop_source stop;
  stop.request_stop();
  auto r = base::Run(Sh("echo started"), base::Context{std::nullopt, stop.get_token()});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->cancelled);
  EXPECT_EQ(r->out, "");
  auto late = base::Run(Sh("echo started"), base::Context::WithDeadline(std::chrono::steady_clock::now() - 1s));
  ASSERT_TRUE(late.ok());
  EXPECT_TRUE(late->timed_out);
  EXPECT_EQ(late->out, "");
}

TEST(RunFailure, NamesHowTheChildEnded) {
  const struct {
    const char* script;
    const char* want;  // nullptr: success
  } cases[] = {
      {"exit 0", nullptr},
      {"exit 3", "exit status 3"},
      {"kill -TERM $$", "signal: terminated"},
      {"kill -KILL $$", "signal: killed"},
  };
  for (const auto& c : cases) {
    auto r = base::Run(Sh(c.script), base::Context::WithTimeout(60s));
    ASSERT_TRUE(r.ok());
    auto why = base::RunFailure(*r);
    if (c.want) {
      EXPECT_EQ(why, c.want) << c.script;
    } else {
      EXPECT_EQ(why, std::nullopt) << c.script;
    }
  }
}

}  // namespace
