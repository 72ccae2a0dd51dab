// qsh between two real daemons ("alpha" and "beta", each with its own HOME)
// linked through one stand-in portal, as a user runs it.
#include "hosts_fixture.h"

namespace {

using namespace daemontest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The parameter is true when SeedKeys runs before the daemons start (the "Sealed" run) and false
// when no keys exist (the "Plain" run).
class QshDaemons : public HostsRun, public ::testing::WithParamInterface<bool> {};

TEST_P(QshDaemons, RemoteCommands) {
  if (GetParam()) SeedKeys();
  StartBoth();
  if (GetParam()) {
    // In the sealed run alpha must load beta's key from the `relay_peer_keys` file that SeedKeys
    // wrote.
    EXPECT_TRUE(WaitLog(a_.log, "relay: loaded 1 peer keys from disk"));
  }
  // A link named qsh in `root_/bin`, which is on Sh's PATH, lets the second case start the
  // executable by that name alone.
  fs::create_symlink(kBin + "/quorvane-host", root_ / "bin" / "qsh");
  struct Case {
    std::string line;
    int code;
    std::string out;
  };
  // The remote exit status comes back as qsh's own (3), a remote command killed by SIGTERM gives
  // 255, and standard input is carried through. The 5 MiB case (5242880 bytes) compares SHA-256
  // sums of the local and remote reads.
  const std::vector<Case> cases = {
      {"$Q qsh beta echo hi", 0, "hi\n"},
      {"qsh beta echo hi", 0, "hi\n"},
      {"$Q qsh beta sh -c 'exit 3'", 3, ""},
      {"echo x | $Q qsh beta cat", 0, "x\n"},
      {"$Q qsh beta sh -c 'kill -TERM $$'", 255, ""},
      {"printf 'x\\n' | $Q qsh -t beta cat", 0, ""},
      {"head -c 5242880 /dev/urandom > f; a=$(sha256sum < f); b=$($Q qsh beta sha256sum < f); "
       "[ \"$a\" = \"$b\" ] && echo same",
       0, "same\n"},
  };
  for (const auto& c : cases) {
    // Each line runs in `short_`, so the file `f` written by the large case lands there.
    auto r = Sh(a_, "cd " + short_.string() + " && " + c.line);
    EXPECT_EQ(r.code, c.code) << c.line << "\n" << r.err << "\n" << Log(a_.log);
    // An empty `out` means the output is not compared, as for the `-t` case.
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out) << c.line;
    }
  }
  // gamma is never started, so the lookup fails with exit code 1 and exactly this message.
  auto unknown = Sh(a_, "$Q qsh gamma echo hi");
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err, "qsh: host not found: gamma\n");
}

}  // namespace

// Names the two instantiations "Sealed" and "Plain" after the parameter.
INSTANTIATE_TEST_SUITE_P(SealedAndPlain, QshDaemons, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Sealed" : "Plain"; });

namespace {

class QshLife : public QshDaemons {};

// Starts a command and returns (pid, stderr pipe).
std::pair<pid_t, int> StartQsh(const fs::path& home, std::vector<std::string> args) {
  base::SpawnOptions opts;
  opts.argv = {kBin + "/quorvane-host", "qsh"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.env = std::vector<std::string>{"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
  opts.stdin_mode = base::StdioMode::kNull;
  opts.stdout_mode = base::StdioMode::kNull;
  opts.stderr_mode = base::StdioMode::kPipe;
  auto child = base::Spawn(opts);
  EXPECT_TRUE(child.ok());
  return {child->pid, child->stderr_fd};
}

std::string Drain(int fd) {
  std::string out;
  char buf[4096];
  // Reads until EOF or a read error, so it returns only after the child has closed its standard
  // error.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

TEST_F(QshLife, HostsGoingAway) {
  StartBoth();
  // Beta's daemon dies under a running command.
  auto [pid, err_fd] = StartQsh(a_.home, {"beta", "sleep", "100"});
  // Beta is killed only after it has logged the incoming stream, so the command is surely running
  // when its daemon dies.
  ASSERT_TRUE(WaitLog(b_.log, "from alpha: plaintext (no ephPub)")) << Log(b_.log);
  StopNode(b_);
  int code = base::WaitExit(pid);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(Drain(err_fd), "\r\nqsh: host beta went offline\r\n");
  // Beta runs again: qsh works without restarting alpha.
  fs::remove(b_.log);
  StartNode(b_);
  ASSERT_TRUE(WaitLog(b_.log, "p2p: data channel open to alpha", 60s)) << Log(b_.log);
  auto again = Sh(a_, "$Q qsh beta echo hi");
  EXPECT_EQ(again.out, "hi\n") << again.err << Log(a_.log);
  EXPECT_EQ(again.code, 0);
  // Alpha's own daemon dies: the connection is lost.
  auto [pid2, err2] = StartQsh(a_.home, {"beta", "sleep", "100"});
  // Waits for beta to log the second command's stream before killing alpha.
  ASSERT_TRUE(WaitLog(b_.log, "stream 5 from alpha")) << Log(b_.log);
  StopNode(a_);
  EXPECT_EQ(base::WaitExit(pid2), 1);
  EXPECT_EQ(Drain(err2), "\r\nqsh: connection to quorvane host lost\r\n");
}

}  // namespace

namespace {

TEST_F(QshLife, FileCopiesBetweenDaemons) {
  StartBoth();
  const std::string dir = short_.string();
  auto push = Sh(a_, "cd " + dir + " && head -c 5242880 /dev/urandom > f && $Q qcp f beta:in/f.bin");
  EXPECT_EQ(push.code, 0) << push.err << Log(a_.log);
  // The progress line starts with "\r", names the source and target around a UTF-8 arrow, and
  // shows 5242880 bytes as "5.0 MB".
  EXPECT_EQ(push.err, "\rf \xE2\x86\x92 beta:in/f.bin  5.0 MB\n");
  auto same = Sh(a_, "cmp " + dir + "/f " + (b_.home / "in/f.bin").string() + " && echo same");
  EXPECT_EQ(same.out, "same\n") << same.err;
  auto pull = Sh(a_, "cd " + dir + " && $Q qcp beta:in/f.bin back && cmp f back && echo same");
  EXPECT_EQ(pull.out, "same\n") << pull.err;
  EXPECT_EQ(pull.err, "\rbeta:in/f.bin \xE2\x86\x92 back  5.0 MB\n");
}

// Folders and several sources between two real daemons, sealed.
TEST_F(QshLife, FolderCopiesBetweenDaemons) {
  SeedKeys();
  StartBoth();
  const std::string dir = short_.string();
  // The tree holds a nested file, an empty folder, a relative symlink, a file with a 200-character
  // name and a folder with mode 0700, so `diff -r --no-dereference` checks each kind after the
  // round trip.
  auto tree = Sh(a_, "cd " + dir + " && mkdir -p tree/sub tree/empty && head -c 1000000 /dev/urandom > tree/sub/f && "
                     "ln -s sub/f tree/l && printf a > tree/$(printf 'n%.0s' $(seq 200)) && chmod 0700 tree/sub");
  ASSERT_EQ(tree.code, 0) << tree.err;
  auto push = Sh(a_, "cd " + dir + " && $Q qcp tree beta:in");
  EXPECT_EQ(push.code, 0) << push.err << Log(a_.log) << Log(b_.log);
  auto pull = Sh(a_, "cd " + dir + " && $Q qcp beta:in back && diff -r --no-dereference tree back && echo same");
  EXPECT_EQ(pull.out, "same\n") << pull.err << Log(b_.log);
  // Beta logs how many files it extracted into `in` for the push from alpha; the test expects 2.
  EXPECT_TRUE(WaitLog(b_.log, "qcp push dir: extracted 2 files to " + (b_.home / "in").string() + " from alpha"));
  auto multi = Sh(a_, "cd " + dir + " && $Q qcp tree/sub/f tree/l beta:multi");
  EXPECT_EQ(multi.code, 0) << multi.err;
  // With several sources, a symlink arrives at the target as a symlink.
  EXPECT_TRUE(fs::is_symlink(b_.home / "multi/l"));
}

// The target daemon dies in the middle of a push: qcp says so and fails.
TEST_F(QshLife, TargetKilledDuringAPush) {
  StartBoth();
  const fs::path big = short_ / "big";
  // 128 MiB of zeros, so the push is still running when beta is killed.
  ASSERT_EQ(Sh(a_, "head -c 134217728 /dev/zero > " + big.string()).code, 0);
  base::SpawnOptions opts;
  opts.argv = {kBin + "/quorvane-host", "qcp", big.string(), "beta:big"};
  opts.env = std::vector<std::string>{"HOME=" + a_.home.string(), "PATH=/usr/bin:/bin"};
  opts.stdin_mode = base::StdioMode::kNull;
  opts.stdout_mode = base::StdioMode::kNull;
  opts.stderr_mode = base::StdioMode::kPipe;
  auto child = base::Spawn(opts);
  ASSERT_TRUE(child.ok());
  // Killed once some of the file has arrived, after the link between the
  // hosts is made (several seconds in a sanitizer build).
  ASSERT_TRUE(WaitLog(b_.log, "p2p: data channel open to alpha", 60s)) << Log(b_.log);
  const fs::path partial = b_.home / "big.qcp-tmp";
  // Polls every 10 ms for up to 60 s until beta's temporary file holds more than 1000000 bytes.
  for (int i = 0; i < 6000; i++) {
    std::error_code ec;
    if (fs::exists(partial) && fs::file_size(partial, ec) > 1000000) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(fs::exists(partial)) << Log(b_.log);
  StopNode(b_);
  EXPECT_EQ(base::WaitExit(child->pid), 1);
  EXPECT_EQ(Drain(child->stderr_fd), "\rqcp: host beta went offline\n");
  // After the push is cut off, the final name `big` must not exist on beta.
  EXPECT_FALSE(fs::exists(b_.home / "big"));
}

}  // namespace
