// qsh end to end over two managers in one process: the real command, the
// real relay socket, the real remote shell target and ptyhelper.
#include <sys/stat.h>

#include <fstream>

#include "harness.h"

namespace {

using namespace relaytest;

// Each test in this suite runs twice: GetParam() is true for the sealed pair and false for the
// plain one, as the name generator at the instantiation below shows.
class QshPair : public RelayPair, public ::testing::WithParamInterface<bool> {};

TEST_P(QshPair, CommandsRunOnTheOtherHost) {
  // StartPair must run before any Sh call, since Sh runs each command line on host a_ and $Q there
  // reaches beta through the managers started here.
  StartPair(GetParam());
  struct Case {
    std::string line;
    int code;
    std::string out;
  };
  // Each case gives a command line run on alpha, the exit code qsh must return, and the exact
  // standard output expected. An empty out means the output is not compared. The stderr case and
  // the -t case are checked apart below, because their output order or terminal echo is not fixed.
  // The case where the remote shell kills itself with TERM must make qsh exit with 255.
  const std::vector<Case> cases = {
      {"$Q qsh beta echo hi", 0, "hi\n"},
      {"$Q qsh beta sh -c 'exit 3'", 3, ""},
      {"echo x | $Q qsh beta cat", 0, "x\n"},
      {"$Q qsh beta sh -c 'echo out; echo err >&2'", 0, ""},
      {"$Q qsh beta sh -c 'kill -TERM $$'", 255, ""},
      {"printf 'x\\n' | $Q qsh -t beta cat", 0, ""},
      {"$Q qsh beta pwd", 0, b_.home.string() + "\n"},
  };
  for (const auto& c : cases) {
    auto r = Sh(a_, c.line);
    EXPECT_EQ(r.code, c.code) << c.line << "\n" << r.err;
    // Only a non-empty expected output is compared, so the cases with empty out accept any output.
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out) << c.line;
    }
  }
  // Both outputs arrive, in whatever order the two readers sent them.
  auto both = Sh(a_, "$Q qsh beta sh -c 'echo out; echo err >&2'");
  // Both words are looked for anywhere in out, which shows that the remote standard error also
  // arrives in qsh's standard output here.
  EXPECT_NE(both.out.find("out"), std::string::npos);
  EXPECT_NE(both.out.find("err"), std::string::npos);
  // A terminal's end of input: the program sees it after the typed line.
  auto tty = Sh(a_, "printf 'x\\n' | $Q qsh -t beta cat");
  // Only the presence of "x" is checked, since under -t the output may also carry the terminal's
  // echo of the typed line.
  EXPECT_NE(tty.out.find("x"), std::string::npos) << tty.out;
}

TEST_P(QshPair, LargeInputAndOutputArriveWhole) {
  StartPair(GetParam());
  // The 5 MiB random file is hashed once locally and once by sha256sum on beta, reading it through
  // qsh's input. "same" is printed only when the two hashes match.
  auto r = Sh(a_,
              "head -c 5242880 /dev/urandom > big; "
              "a=$(sha256sum < big); b=$($Q qsh beta sha256sum < big); [ \"$a\" = \"$b\" ] && echo same");
  EXPECT_EQ(r.out, "same\n") << r.err;
  // 5 MiB of output, read slowly by the receiver, arrives whole and in order.
  auto out = Sh(a_, "$Q qsh beta sh -c 'seq 1 700000' | (sleep 1; sha256sum)");
  auto want = Sh(a_, "seq 1 700000 | sha256sum");
  EXPECT_EQ(out.out, want.out);
}

TEST_P(QshPair, RefusalsAndUsage) {
  StartPair(GetParam());
  struct Case {
    std::string line;
    int code;
    std::string err;
  };
  // err is an expected prefix of standard error, not the whole text. The last case names only the
  // start of the message, because what follows "start: " comes from the failed start on beta.
  const std::vector<Case> cases = {
      {"$Q qsh", 1, "Usage: qsh [-t] <hostname> [command [args...]]\n"},
      {"$Q qsh -t", 1, "Usage: qsh [-t] <hostname> [command [args...]]\n"},
      {"$Q qsh gamma echo hi", 1, "qsh: host not found: gamma\n"},
      {"$Q qsh beta /nonexistent/prog", 1, "\r\nqsh: start: "},
  };
  for (const auto& c : cases) {
    auto r = Sh(a_, c.line);
    EXPECT_EQ(r.code, c.code) << c.line;
    // substr(0, c.err.size()) cuts the real stderr to the expected prefix's length, so extra text
    // after the prefix is allowed.
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << c.line << ": " << r.err;
  }
  // With HOME pointing at a missing folder, the socket path qsh builds under it cannot be dialled,
  // so qsh fails before any host is asked.
  auto none = Sh(a_, "HOME=/nonexistent $Q qsh beta echo hi");
  EXPECT_EQ(none.code, 1);
  EXPECT_NE(none.err.find("qsh: cannot connect to quorvane host: dial unix /nonexistent/.quorvane/relay.sock"),
            std::string::npos)
      << none.err;
  EXPECT_NE(none.err.find("Is quorvane-host running?\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(SealedAndPlain, QshPair, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Sealed" : "Plain"; });

class QshTarget : public RelayPair {};

TEST_F(QshTarget, SecretsStayHome) {
  // Both variables are set before StartPair, so they are in the environment the pair starts with.
  // The checks require that neither the token's value nor the second variable's name reaches the
  // remote program's env, while PATH still does.
  SetEnv("QUORVANE_TOKEN", "secret-token");
  SetEnv("CLAUDECODE", "1");
  StartPair(true);
  auto r = Sh(a_, "$Q qsh beta env");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.find("secret-token"), std::string::npos);
  EXPECT_EQ(r.out.find("CLAUDECODE="), std::string::npos);
  EXPECT_NE(r.out.find("PATH="), std::string::npos);
}

TEST_F(QshTarget, TerminalModeRunsTheShellInTheHomeFolder) {
  SetEnv("SHELL", "/bin/sh");
  StartPair(true);
  // With no command, qsh runs the shell named by SHELL in terminal mode. The printf text is typed
  // into it, and the shell's exit 4 must come back as qsh's own exit code. The size 24 80 and the
  // TERM value must be what the shell sees.
  auto r = Sh(a_, "printf 'stty size; pwd; echo $TERM; exit 4\\n' | $Q qsh beta");
  EXPECT_EQ(r.code, 4) << r.err;
  EXPECT_NE(r.out.find("24 80"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(b_.home.string()), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("xterm-256color"), std::string::npos) << r.out;
}

TEST_F(QshTarget, MegabyteTypedIntoCatArrivesWhole) {
  StartPair(true);
  // 1 MiB is sent through qsh's input into a file on beta. cmp then reads that file straight from
  // b_.home, since both hosts live on this machine's filesystem.
  auto r = Sh(a_,
              "head -c 1048576 /dev/urandom > in; $Q qsh beta sh -c 'cat > f' < in; "
              "cmp in " + (b_.home / "f").string() + " && echo same");
  EXPECT_EQ(r.out, "same\n") << r.err;
}

TEST_F(QshTarget, HelperMissingRefusesTheOpen) {
  // The helper path is set before StartPair, so beta's target is built with the missing path. Only
  // the -t open then needs it.
  b_.helper = "/nonexistent/ptyhelper";
  StartPair(true);
  auto r = Sh(a_, "$Q qsh -t beta true");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("qsh: start ptyhelper: "), std::string::npos) << r.err;
}

TEST_F(QshTarget, PeerCloseEndsTheProgramGroup) {
  StartPair(true);
  // The pid in the marker keeps the pattern unique to this test process.
  const std::string marker = "qvr-marker-" + std::to_string(::getpid());
  // qsh killed while the remote program runs: its connection's end closes
  // the stream, which ends the whole group (also after "eof").
  base::SpawnOptions opts;
  // qsh is spawned directly rather than through Sh, so its pid is known and can be killed. The
  // trailing ": marker" does nothing, but its text lets pgrep -f find the remote sh.
  opts.argv = {kBin + "/quorvane-host", "qsh", "beta", "sh", "-c", "sleep 100; : " + marker};
  opts.env = std::vector<std::string>{"HOME=" + a_.home.string(), "PATH=/usr/bin:/bin"};
  opts.stdin_mode = base::StdioMode::kNull;
  opts.stdout_mode = base::StdioMode::kNull;
  opts.stderr_mode = base::StdioMode::kNull;
  auto child = base::Spawn(opts);
  ASSERT_TRUE(child.ok());
  auto running = [&] {
    // "[q]" keeps the pattern from matching the shell that runs pgrep.
    auto r = Sh(a_, "pgrep -f '[q]" + marker.substr(1) + "' | wc -l");
    return std::stoi(r.out.empty() ? "0" : r.out);
  };
  // This polls for up to 500 × 10 ms = 5 s until the remote program is seen running.
  for (int i = 0; i < 500 && running() < 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(running(), 1);
  ::kill(child->pid, SIGKILL);
  base::WaitExit(child->pid);
  // After qsh is killed and reaped, this polls for another 5 s until no process with the marker is
  // left.
  for (int i = 0; i < 500 && running() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(running(), 0);
}

TEST_F(QshTarget, HostGoingOfflineEndsTheSession) {
  StartPair(true);
  base::SpawnOptions opts;
  opts.argv = {kBin + "/quorvane-host", "qsh", "beta", "sleep", "100"};
  opts.env = std::vector<std::string>{"HOME=" + a_.home.string(), "PATH=/usr/bin:/bin"};
  opts.stdin_mode = base::StdioMode::kNull;
  opts.stdout_mode = base::StdioMode::kNull;
  opts.stderr_mode = base::StdioMode::kPipe;
  auto child = base::Spawn(opts);
  ASSERT_TRUE(child.ok());
  // This polls for up to 3000 × 10 ms = 30 s until beta serves exactly one stream, so the session
  // is open before alpha drops beta.
  for (int i = 0; i < 3000 && b_.mgr->ServedCount() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(b_.mgr->ServedCount(), 1u);
  // An empty online set on alpha makes beta offline from qsh's side while its program still runs.
  a_.mgr->SetOnlineHosts({});
  int code = base::WaitExit(child->pid);
  std::string err;
  char buf[4096];
  // Standard error is read to end of file after the child has exited, then the pipe's read end is
  // closed.
  for (ssize_t n; (n = ::read(child->stderr_fd, buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(n));
  ::close(child->stderr_fd);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err, "\r\nqsh: host beta went offline\r\n");
  // Beta loses its link too: its program ends.
  b_.mgr->LinkLost("alpha");
  EXPECT_EQ(b_.mgr->ServedCount(), 0u);
}

}  // namespace
