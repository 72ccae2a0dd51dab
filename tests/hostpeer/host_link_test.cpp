// Two hosts (each with its own data folder, portal client and link manager)
// against one stand-in portal, over the real engine.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "base/clock.h"
#include "base/strings.h"
#include "peers/harness.h"
#include "peers/host_peer_manager.h"
#include "rtc/engine/engine.h"
#include "support/temp_dir.h"

namespace {

using namespace peertest;

class HostLinkEnv : public ::testing::Environment {
 public:
  // SIGPIPE would otherwise end the whole test process when a socket is written after its peer has
  // closed.
  void SetUp() override { base::IgnoreSigpipe(); }
};
// Registered during static initialisation, so the signal is ignored before the first test runs;
// gtest takes ownership of the environment.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new HostLinkEnv);

// One daemon's share: data folder, portal client, link manager, fake clock.
struct Host {
  testsupport::TempDir tmp{"qv-hostpeer"};
  std::string name;
  std::filesystem::path dataDir;
  base::FakeClock clock;
  std::unique_ptr<signaling::Client> sig;
  std::unique_ptr<peers::HostPeerManager> mgr;
  // Guards received and connected, which the manager's callbacks fill from other threads.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> received;
  std::vector<std::string> connected;
  // Counts host-list envelopes handled, so a test can wait until the portal has sent at least one.
  std::atomic<int> hostLists{0};
  // Returns true to drop an envelope before the manager sees it.
  std::function<bool(const signaling::Envelope&)> drop;

  Host(devportal::Server& portal, std::string n) : name(std::move(n)) {
    dataDir = tmp.path();
    sig = HostClient(portal, name);
    peers::HostPeerOptions o;
    o.clock = &clock;
    o.stunURL = "stun:127.0.0.1:19302";
    // The manager keeps the raw client pointer, so sig has to outlive mgr; the destructor below
    // keeps that order.
    mgr = std::make_unique<peers::HostPeerManager>(sig.get(), name, o);
    mgr->OnMessage = [this](const std::string& from, rtc::Bytes data) {
      std::lock_guard<std::mutex> lock(mu);
      received.emplace_back(from, std::string(data.begin(), data.end()));
    };
    mgr->OnConnected = [this](const std::string& host) {
      std::lock_guard<std::mutex> lock(mu);
      connected.push_back(host);
    };
  }
  void Start() {
    ConnectHost(*sig, [this](const signaling::Envelope& env) { Dispatch(env); });
  }
  void Dispatch(const signaling::Envelope& env) {
    if (drop && drop(env)) return;
    // The portal names hosts as "host:<name>"; the prefix is stripped so the manager sees bare
    // names.
    const std::string from = env.from.rfind("host:", 0) == 0 ? env.from.substr(5) : env.from;
    if (env.type == "host-list") {
      auto j = base::ParseJSON(env.payload);
      std::vector<std::string> online;
      if (j.ok() && j->contains("hosts")) {
        for (auto& h : (*j)["hosts"]) {
          // Keeps only online hosts other than this one. An unparsable payload or one without
          // "hosts" passes an empty list, which the manager treats as every peer gone.
          if (h.value("online", false) && h.value("name", "") != name) online.push_back(h.value("name", ""));
        }
      }
      mgr->UpdatePeers(online);
      hostLists++;
    } else if (env.type == "host-offer") {
      mgr->HandleHostOffer(from, env.payload);
    } else if (env.type == "host-answer") {
      mgr->HandleHostAnswer(from, env.payload);
    } else if (env.type == "host-ice-candidate") {
      mgr->HandleHostICECandidate(from, env.payload);
    }
  }
  // Returns a copy taken under the lock, so callers can inspect it while callbacks keep arriving.
  std::vector<std::pair<std::string, std::string>> Received() {
    std::lock_guard<std::mutex> lock(mu);
    return received;
  }
  ~Host() {
    // The client is closed first, then the manager is destroyed while the client it points to
    // still exists, and the client is freed last.
    sig->Close();
    mgr.reset();
    sig.reset();
  }
};

class HostLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    portal_ = StartPortal();
    ASSERT_TRUE(portal_);
  }
  void TearDown() override {
    // The captured log is printed only when the test failed.
    if (HasFailure()) {
      for (auto& l : log_.Lines()) std::fprintf(stderr, "%s\n", l.c_str());
    }
    // Hosts are destroyed before the portal they are connected to.
    beta_.reset();
    alpha_.reset();
    portal_.reset();
  }
  LogCapture log_;
  std::unique_ptr<devportal::Server> portal_;
  std::unique_ptr<Host> alpha_, beta_;
};

// The engine holds exactly these many peer connections and channels.
bool EngineHolds(int connections, int channels) {
  // Counts across the whole engine, so it includes objects held by both hosts in the same process.
  auto live = rtcengine::WebRtc()->Live();
  return live.peer_connections == connections && live.data_channels == channels;
}

TEST_F(HostLinkTest, FirstNameDialsRelayCarriesBytesAndLeaverIsClosed) {
  alpha_ = std::make_unique<Host>(*portal_, "alpha");
  beta_ = std::make_unique<Host>(*portal_, "beta");
  alpha_->Start();
  beta_->Start();
  // Only alpha, whose name sorts first, dials; beta answers and is the side that receives alpha's
  // "relay" channel.
  ASSERT_TRUE(log_.WaitFor("p2p: connected to beta"));
  ASSERT_TRUE(log_.WaitFor("p2p: connected to alpha"));
  EXPECT_TRUE(log_.Has("p2p: initiating connection to beta"));
  EXPECT_FALSE(log_.Has("p2p: initiating connection to alpha"));
  EXPECT_TRUE(log_.WaitFor("p2p: received data channel \"relay\" from alpha"));

  // Both ways, once the channel is open at each end.
  ASSERT_TRUE(Eventually([&] { return alpha_->mgr->Send("beta", "from alpha"); }));
  // An 11-byte string with an embedded NUL checks that messages are carried as raw bytes, not C
  // strings.
  ASSERT_TRUE(Eventually([&] { return beta_->mgr->Send("alpha", std::string("from beta\0!", 11)); }));
  std::string big = base::RandomBytes(300000);
  ASSERT_TRUE(alpha_->mgr->Send("beta", big));
  ASSERT_TRUE(Eventually([&] { return beta_->Received().size() == 2; }));
  EXPECT_EQ(beta_->Received()[0], std::make_pair(std::string("alpha"), std::string("from alpha")));
  EXPECT_TRUE(beta_->Received()[1].second == big);
  ASSERT_TRUE(Eventually([&] { return alpha_->Received().size() == 1; }));
  EXPECT_EQ(alpha_->Received()[0], std::make_pair(std::string("beta"), std::string("from beta\0!", 11)));
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(alpha_->mu);
    return alpha_->connected == std::vector<std::string>{"beta"};
  }));
  // Sending to a host with no link fails straight away.
  EXPECT_FALSE(alpha_->mgr->Send("gamma", "x"));

  // beta leaves the portal: alpha closes its link and dials nothing.
  beta_.reset();
  ASSERT_TRUE(log_.WaitFor("p2p: peer beta went offline, closing"));
  EXPECT_FALSE(alpha_->mgr->Send("beta", "x"));
  // Thirty seconds of fake time pass with no re-dial, because the host list no longer names beta.
  alpha_->clock.Advance(std::chrono::seconds(30));
  EXPECT_EQ(log_.Count("p2p: initiating connection to beta"), 1);
  // Both ends released their connections and channels.
  EXPECT_TRUE(Eventually([] { return EngineHolds(0, 0); }))
      << rtcengine::WebRtc()->Live().peer_connections << " " << rtcengine::WebRtc()->Live().data_channels;
}

TEST_F(HostLinkTest, DroppedAnswerTimesOutAndIsDialledAgain) {
  alpha_ = std::make_unique<Host>(*portal_, "alpha");
  beta_ = std::make_unique<Host>(*portal_, "beta");
  std::atomic<int> dropped{0};
  // Drops only the first answer that reaches alpha; any later answers get through.
  alpha_->drop = [&](const signaling::Envelope& env) {
    return env.type == "host-answer" && dropped++ == 0;
  };
  alpha_->Start();
  beta_->Start();
  ASSERT_TRUE(Eventually([&] { return dropped.load() == 1; }));
  ASSERT_TRUE(alpha_->clock.WaitForTimers(1));  // the dial's watchdog
  // The watchdog fires after 15 s with no answer; the next dial follows 5 s after that.
  alpha_->clock.Advance(std::chrono::seconds(15));
  ASSERT_TRUE(log_.WaitFor("p2p: connection to beta timed out"));
  ASSERT_TRUE(alpha_->clock.WaitForTimers(1));  // the re-dial
  alpha_->clock.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(log_.WaitCount("p2p: initiating connection to beta", 2));
  ASSERT_TRUE(log_.WaitFor("p2p: connected to beta"));
  // beta still holds the link from the first offer, so the second offer replaces it.
  EXPECT_TRUE(log_.WaitFor("p2p: replacing existing connection to alpha"));
  ASSERT_TRUE(Eventually([&] { return alpha_->mgr->Send("beta", "again"); }));
  ASSERT_TRUE(Eventually([&] { return !beta_->Received().empty(); }));
  EXPECT_EQ(beta_->Received().back().second, "again");
}

// Both counts come from /proc, so these helpers work only on Linux.
size_t Threads() { return CountEntries("/proc/self/task"); }
size_t Descriptors() { return CountEntries("/proc/self/fd"); }

TEST_F(HostLinkTest, FailedDialsLeaveThreadsAndDescriptorsFlat) {
  alpha_ = std::make_unique<Host>(*portal_, "alpha");
  alpha_->Start();
  ASSERT_TRUE(Eventually([&] { return alpha_->hostLists.load() >= 1; }));
  // "zulu" never answers: every dial ends with the watchdog.
  alpha_->mgr->UpdatePeers({"zulu"});
  size_t threads = 0, fds = 0;
  // Each cycle waits for a dial, fires its 15-second watchdog, and advances 5 seconds to start the
  // next dial; 21 cycles give 22 dials in total.
  for (int i = 1; i <= 21; i++) {
    ASSERT_TRUE(log_.WaitCount("p2p: initiating connection to zulu", i));
    ASSERT_TRUE(alpha_->clock.WaitForTimers(1));
    alpha_->clock.Advance(std::chrono::seconds(15));
    ASSERT_TRUE(log_.WaitCount("p2p: connection to zulu timed out", i));
    ASSERT_TRUE(alpha_->clock.WaitForTimers(1));
    if (i == 1) {
      // After the first dial the engine's own threads are running.
      threads = Threads();
      fds = Descriptors();
    }
    alpha_->clock.Advance(std::chrono::seconds(5));
  }
  ASSERT_TRUE(log_.WaitCount("p2p: initiating connection to zulu", 22));
  // Let the last closes finish, then compare (a little slack for threads
  // that are ending right now).
  EXPECT_TRUE(Eventually([&] { return Threads() <= threads + 3; }, 10s)) << Threads() << " vs " << threads;
  EXPECT_TRUE(Eventually([&] { return Descriptors() <= fds + 4; }, 10s)) << Descriptors() << " vs " << fds;
  // Only the dial under way is held in the engine.
  EXPECT_TRUE(Eventually([] { return EngineHolds(1, 1); }))
      << rtcengine::WebRtc()->Live().peer_connections << " " << rtcengine::WebRtc()->Live().data_channels;
}

}  // namespace
