// Several real daemons ("alpha", "beta", "gamma"), each with its own short
// HOME, linked through one stand-in portal, and shell lines run as a user of
// one of them.
#pragma once

#include <fcntl.h>

#include <fstream>

#include "base/files.h"
#include "base/strings.h"
#include "daemon_fixture.h"
#include "e2e/keys.h"

namespace daemontest {

// `code` stays -1 when Sh could not run the shell at all.
struct ShResult {
  int code = -1;
  std::string out, err;
};

class HostsRun : public DaemonRun {
 protected:
  // One daemon: its name (also passed as `-name`), its HOME, its standard-error log and its pid
  // (-1 until started).
  struct Node {
    std::string name;
    fs::path home, log;
    pid_t pid = -1;
  };

  void SetUp() override {
    DaemonRun::SetUp();
    // Short HOMEs: a socket path holds at most 107 bytes.
    short_ = short_tmp_.path();
    a_ = {"alpha", short_ / "a", short_ / "a.log"};
    b_ = {"beta", short_ / "b", short_ / "b.log"};
    c_ = {"gamma", short_ / "c", short_ / "c.log"};
    // Every node gets `HOME/.quorvane` up front, because SeedKeys writes key files into it before
    // any daemon starts.
    for (Node* n : {&a_, &b_, &c_}) fs::create_directories(n->home / ".quorvane");
  }
  void StartNode(Node& n) {
    // The log is opened for appending, so a restarted node adds to its old log unless the test
    // removes it first.
    n.pid = hosts_.Start({"run", "-token", "t", "-name", n.name},
                         {"HOME=" + n.home.string(), "PATH=/usr/bin:/bin", "QUORVANE_PORTAL=" + portal_->ws(),
                          "SHELL=/bin/sh"},
                         n.log.string(), /*append=*/true);
    ASSERT_GT(n.pid, 0);
    // StartNode returns only after the daemon logs its IPC listener; callers treat that line as
    // the sign that qsh and qcp can be run.
    ASSERT_TRUE(WaitLog(n.log, "relay: IPC listening on")) << Log(n.log);
  }
  // SIGKILL gives the daemon no chance to shut down, so its peers see it vanish.
  void StopNode(Node& n) { testsupport::HostProcesses::Stop(n.pid, SIGKILL); }
  // Gives both daemons key pairs and each the other's public key, as a
  // client's key ring would have.
  void SeedKeys() {
    auto ka = *e2e::PrivateKey::Generate();
    auto kb = *e2e::PrivateKey::Generate();
    auto write = [](const Node& n, const e2e::PrivateKey& own, const std::string& other, const e2e::PrivateKey& ok) {
      std::string raw(reinterpret_cast<const char*>(own.bytes().data()), own.bytes().size());
      // The private key is written as raw bytes with mode 0600. ASSERT_FALSE passes when
      // WriteFileAtomic returns no error.
      ASSERT_FALSE(base::WriteFileAtomic((n.home / ".quorvane/e2e_key").string(), raw, 0600));
      // Each line of `relay_peer_keys` is "<peer name> <base64 public key>".
      std::ofstream(n.home / ".quorvane/relay_peer_keys") << other << " " << e2e::PublicKeyBase64(ok) << "\n";
    };
    // Only alpha and beta get keys; gamma has none.
    write(a_, ka, "beta", kb);
    write(b_, kb, "alpha", ka);
  }
  void StartPortal() {
    // Starts the portal only once, so StartBoth can be called after a test has already started it.
    if (!portal_) portal_ = std::make_unique<DevPortal>(std::vector<std::string>{});
  }
  void StartBoth() {
    StartPortal();
    StartNode(a_);
    StartNode(b_);
    // Waits up to 60 s for each side to log its data channel to the other.
    WaitLinked();
  }
  void WaitLinked() {
    ASSERT_TRUE(WaitLog(a_.log, "p2p: data channel open to beta", 60s)) << Log(a_.log);
    ASSERT_TRUE(WaitLog(b_.log, "p2p: data channel open to alpha", 60s)) << Log(b_.log);
  }
  ShResult Sh(const Node& n, const std::string& line, std::chrono::seconds limit = 120s) {
    base::SpawnOptions opts;
    opts.argv = {"/bin/sh", "-c", line};
    // The shell sees only HOME, PATH and Q. Q names the built executable, so test lines can write
    // `$Q qsh ...`.
    opts.env = std::vector<std::string>{"HOME=" + n.home.string(), "PATH=" + (root_ / "bin").string() + ":/usr/bin:/bin",
                                        "Q=" + kBin + "/quorvane-host"};
    opts.stdin_mode = base::StdioMode::kNull;
    opts.stdout_mode = base::StdioMode::kPipe;
    opts.stderr_mode = base::StdioMode::kPipe;
    auto r = base::Run(opts, limit);
    EXPECT_TRUE(r.ok());
    // If the shell could not be run, the default ShResult (code -1) comes back after the failed
    // expectation.
    if (!r.ok()) return {};
    EXPECT_FALSE(r->timed_out) << line;
    return ShResult{r->exit_code, r->out, r->err};
  }

  testsupport::TempDir short_tmp_{"/tmp", "qvq"};
  fs::path short_;
  Node a_, b_, c_;
  std::unique_ptr<DevPortal> portal_;
};

}  // namespace daemontest
