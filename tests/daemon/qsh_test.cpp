// qsh between two real daemons ("alpha" and "beta", each with its own HOME)
// linked through one stand-in portal, as a user runs it.
#include <fcntl.h>

#include "base/files.h"
#include "base/strings.h"
#include "e2e/keys.h"
#include "daemon_fixture.h"

namespace {

using namespace daemontest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Result {
  int code = -1;
  std::string out, err;
};

class QshDaemons : public DaemonRun, public ::testing::WithParamInterface<bool> {
 protected:
  struct Node {
    std::string name;
    fs::path home, log;
    pid_t pid = -1;
  };

  void SetUp() override {
    DaemonRun::SetUp();
    // Short HOMEs: a socket path holds at most 107 bytes.
    short_ = fs::path("/tmp") / ("qvq" + std::to_string(::getpid()) + std::to_string(counter_++));
    fs::remove_all(short_);
    a_ = {"alpha", short_ / "a", short_ / "a.log"};
    b_ = {"beta", short_ / "b", short_ / "b.log"};
    for (Node* n : {&a_, &b_}) fs::create_directories(n->home / ".quorvane");
  }
  void TearDown() override {
    DaemonRun::TearDown();
    fs::remove_all(short_);
  }
  void StartNode(Node& n) {
    base::SpawnOptions opts;
    opts.argv = {"/bin/sh", "-c", "exec \"$0\" run -token t -name \"$1\" 2>>\"$QUORVANE_LOG_FILE\"",
                 kBin + "/quorvane-host", n.name};
    opts.env = std::vector<std::string>{"HOME=" + n.home.string(), "PATH=/usr/bin:/bin",
                                        "QUORVANE_PORTAL=" + portal_->ws(), "QUORVANE_LOG_FILE=" + n.log.string(),
                                        "SHELL=/bin/sh"};
    opts.new_process_group = true;
    auto child = base::Spawn(opts);
    ASSERT_TRUE(child.ok());
    n.pid = child->pid;
    pids_.push_back(n.pid);
    ASSERT_TRUE(WaitLog(n.log, "relay: IPC listening on")) << Log(n.log);
  }
  void StopNode(Node& n) {
    base::KillGroup(n.pid, SIGKILL);
    base::WaitExit(n.pid);
  }
  // Gives both daemons key pairs and each the other's public key, as a
  // client's key ring would have.
  void SeedKeys() {
    auto ka = *e2e::PrivateKey::Generate();
    auto kb = *e2e::PrivateKey::Generate();
    auto write = [](const Node& n, const e2e::PrivateKey& own, const std::string& other, const e2e::PrivateKey& ok) {
      std::string raw(reinterpret_cast<const char*>(own.bytes().data()), own.bytes().size());
      ASSERT_FALSE(base::WriteFileAtomic((n.home / ".quorvane/e2e_key").string(), raw, 0600));
      std::ofstream(n.home / ".quorvane/relay_peer_keys") << other << " " << e2e::PublicKeyBase64(ok) << "\n";
    };
    write(a_, ka, "beta", kb);
    write(b_, kb, "alpha", ka);
  }
  void StartBoth() {
    portal_ = std::make_unique<DevPortal>(std::vector<std::string>{});
    StartNode(a_);
    StartNode(b_);
    WaitLinked();
  }
  void WaitLinked() {
    ASSERT_TRUE(WaitLog(a_.log, "p2p: data channel open to beta", 60s)) << Log(a_.log);
    ASSERT_TRUE(WaitLog(b_.log, "p2p: data channel open to alpha", 60s)) << Log(b_.log);
  }
  Result Sh(const Node& n, const std::string& line, std::chrono::seconds limit = 120s) {
    base::SpawnOptions opts;
    opts.argv = {"/bin/sh", "-c", line};
    opts.env = std::vector<std::string>{"HOME=" + n.home.string(), "PATH=" + (root_ / "bin").string() + ":/usr/bin:/bin",
                                        "Q=" + kBin + "/quorvane-host"};
    opts.stdin_mode = base::StdioMode::kNull;
    opts.stdout_mode = base::StdioMode::kPipe;
    opts.stderr_mode = base::StdioMode::kPipe;
    auto r = base::Run(opts, limit);
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return {};
    EXPECT_FALSE(r->timed_out) << line;
    return Result{r->exit_code, r->out, r->err};
  }

  static inline int counter_ = 0;
  fs::path short_;
  Node a_, b_;
  std::unique_ptr<DevPortal> portal_;
};

TEST_P(QshDaemons, RemoteCommands) {
  if (GetParam()) SeedKeys();
  StartBoth();
  if (GetParam()) {
    EXPECT_TRUE(WaitLog(a_.log, "relay: loaded 1 peer keys from disk"));
  }
  fs::create_symlink(kBin + "/quorvane-host", root_ / "bin" / "qsh");
  struct Case {
    std::string line;
    int code;
    std::string out;
  };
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
    auto r = Sh(a_, "cd " + short_.string() + " && " + c.line);
    EXPECT_EQ(r.code, c.code) << c.line << "\n" << r.err << "\n" << Log(a_.log);
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out) << c.line;
    }
  }
  auto unknown = Sh(a_, "$Q qsh gamma echo hi");
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err, "qsh: host not found: gamma\n");
}

}  // namespace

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
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

TEST_F(QshLife, HostsGoingAway) {
  StartBoth();
  // Beta's daemon dies under a running command.
  auto [pid, err_fd] = StartQsh(a_.home, {"beta", "sleep", "100"});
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
  ASSERT_TRUE(WaitLog(b_.log, "stream 5 from alpha")) << Log(b_.log);
  StopNode(a_);
  EXPECT_EQ(base::WaitExit(pid2), 1);
  EXPECT_EQ(Drain(err2), "\r\nqsh: connection to quorvane host lost\r\n");
}

}  // namespace
