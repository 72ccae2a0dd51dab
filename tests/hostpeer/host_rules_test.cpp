// The link rules against the stand-in engine: who dials, what the host list
// changes, replacement, loss and re-dial, sends.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/clock.h"
#include "peers/harness.h"
#include "peers/host_peer_manager.h"
#include "support/fake_rtc.h"

namespace {

using namespace peertest;

TEST(DialsHostTest, NameThatSortsFirstDials) {
  struct Case {
    const char* local;
    const char* remote;
    bool dials;
  } cases[] = {
      {"alpha", "beta", true}, {"beta", "alpha", false}, {"Zeta", "alpha", true},
      {"alpha", "Zeta", false}, {"host", "host2", true}, {"same", "same", false},
  };
  // The comparison is bytewise: "Zeta" sorts before "alpha" because uppercase ASCII comes before
  // lowercase, a prefix such as "host" sorts before "host2", and equal names never dial.
  for (const auto& c : cases) EXPECT_EQ(peers::DialsHost(c.local, c.remote), c.dials) << c.local << " " << c.remote;
}

class HostRulesTest : public ::testing::Test {
 protected:
  HostRulesTest() {
    peers::HostPeerOptions o;
    o.clock = &clock_;
    o.stunURL = "stun:127.0.0.1:19302";
    mgr_ = std::make_unique<peers::HostPeerManager>(nullptr, "hostA", o);
  }
  ~HostRulesTest() override { mgr_.reset(); }

  // Ids of the peer connections created so far, in order.
  std::vector<int> Created() {
    std::vector<int> out;
    for (auto& c : fake_->Calls()) {
      // Calls are logged as "create <id>"; the id starts after the 7-character prefix.
      if (c.rfind("create ", 0) == 0) out.push_back(std::stoi(c.substr(7)));
    }
    return out;
  }
  bool HasCall(const std::string& call) {
    auto calls = fake_->Calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }

  LogCapture log_;
  std::shared_ptr<testsupport::FakeRtc> fake_ = testsupport::FakeRtc::Make();
  testsupport::ScopedEngine scoped_{fake_};
  base::FakeClock clock_;
  std::unique_ptr<peers::HostPeerManager> mgr_;
};

TEST_F(HostRulesTest, HostListDialsOnlyLaterNamesAndClosesLeavers) {
  // hostA dials only hostB, the one name that sorts after it; host0 sorts before it, and its own
  // name is skipped.
  mgr_->UpdatePeers({"hostB", "hostA", "host0"});
  ASSERT_TRUE(log_.WaitFor("p2p: initiating connection to hostB"));
  ASSERT_TRUE(clock_.WaitForTimers(1));  // the dial's watchdog
  EXPECT_FALSE(log_.Has("initiating connection to host0"));
  EXPECT_FALSE(log_.Has("initiating connection to hostA"));
  ASSERT_EQ(Created().size(), 1u);
  const int h = Created()[0];
  EXPECT_TRUE(HasCall("create-dc " + std::to_string(h) + " relay"));
  EXPECT_TRUE(HasCall("local " + std::to_string(h) + " offer"));

  mgr_->UpdatePeers({"hostB", "hostA", "host0"});  // the same list again
  EXPECT_EQ(Created().size(), 1u);
  // Sending fails while the dialled channel has not yet opened.
  EXPECT_FALSE(mgr_->Send("hostB", "x"));  // channel not open

  mgr_->UpdatePeers({"host0"});
  EXPECT_TRUE(log_.Has("p2p: peer hostB went offline, closing"));
  ASSERT_TRUE(Eventually([&] { return fake_->CloseCount(h) == 1; }));
  // The watchdog of that dial finds nothing to do; no re-dial for an offline host.
  clock_.Advance(std::chrono::seconds(20));
  EXPECT_FALSE(log_.Has("timed out"));
  EXPECT_EQ(Created().size(), 1u);
}

TEST_F(HostRulesTest, OffersAreAnsweredAndReplaceTheLink) {
  // A host that no host list named yet is answered all the same.
  mgr_->HandleHostOffer("host0", R"({"sdp":"v=0\r\n","type":"offer"})");
  ASSERT_EQ(Created().size(), 1u);
  const int h1 = Created()[0];
  EXPECT_TRUE(HasCall("remote " + std::to_string(h1) + " offer"));
  EXPECT_TRUE(HasCall("local " + std::to_string(h1) + " answer"));
  EXPECT_TRUE(log_.Has("p2p: received offer from host0"));

  // A second offer from the same host closes the first link exactly once and keeps the new one
  // open.
  mgr_->HandleHostOffer("host0", R"({"sdp":"v=0\r\n","type":"offer"})");
  EXPECT_TRUE(log_.Has("p2p: replacing existing connection to host0"));
  ASSERT_EQ(Created().size(), 2u);
  ASSERT_TRUE(Eventually([&] { return fake_->CloseCount(h1) == 1; }));
  EXPECT_EQ(fake_->CloseCount(Created()[1]), 0);

  // The answering side drops a failed link and does not dial.
  fake_->FireState(Created()[1], 4);
  EXPECT_TRUE(log_.Has("p2p: lost connection to host0 (failed), will reconnect"));
  ASSERT_TRUE(Eventually([&] { return fake_->CloseCount(Created()[1]) == 1; }));  // released
  clock_.Advance(std::chrono::seconds(10));
  EXPECT_EQ(Created().size(), 2u);

  // Malformed payloads and strays.
  mgr_->HandleHostOffer("host0", "[]");
  EXPECT_TRUE(log_.Has("p2p: unmarshal offer from host0: "));
  mgr_->HandleHostAnswer("host9", R"({"sdp":"v=0\r\n","type":"answer"})");
  EXPECT_TRUE(log_.Has("p2p: received answer from host9 but no connection"));
  mgr_->HandleHostICECandidate("host9", R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host","sdpMid":"0"})");
  mgr_->HandleHostICECandidate("host0", "nope");
  EXPECT_EQ(Created().size(), 2u);
}

TEST_F(HostRulesTest, LostDialledLinkIsDialledAgainWhileOnline) {
  mgr_->UpdatePeers({"hostB"});
  ASSERT_TRUE(log_.WaitFor("p2p: initiating connection to hostB"));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  const int h = Created().at(0);
  fake_->FireState(h, 2);
  EXPECT_TRUE(log_.Has("p2p: connected to hostB"));
  EXPECT_EQ(mgr_->Connected(), std::vector<std::string>{"hostB"});
  // Once connected, the link is left alone when its watchdog fires.
  clock_.Advance(std::chrono::seconds(15));  // a connected link survives its watchdog
  EXPECT_FALSE(log_.Has("timed out"));

  fake_->FireState(h, 4);
  EXPECT_TRUE(log_.Has("p2p: lost connection to hostB (failed), will reconnect"));
  // The link has already been unregistered after the failure, so a later state change adds no log
  // line.
  fake_->FireState(h, 5);  // unregistered: no further line
  EXPECT_EQ(log_.Count("p2p: connection to hostB: closed"), 0);
  ASSERT_TRUE(Eventually([&] { return fake_->CloseCount(h) == 1; }));
  ASSERT_TRUE(clock_.WaitForTimers(1));  // the re-dial
  // The re-dial comes 5 s after the loss: nothing is created at 4 s, and the second dial starts at
  // 5 s.
  clock_.Advance(std::chrono::seconds(4));
  EXPECT_EQ(Created().size(), 1u);
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(log_.WaitCount("p2p: initiating connection to hostB", 2));
  EXPECT_TRUE(Eventually([&] { return Created().size() == 2u; }));
}

}  // namespace
