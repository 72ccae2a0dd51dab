// A real WebRTC client (Debian's aiortc) opening its control channel to the
// engine, routed through the channel router.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/process.h"
#include "datachannel/router.h"
#include "e2e/keys.h"
#include "rtc/bridge.h"
#include "rtc/engine/engine.h"
#include "rtc/peer.h"
#include "support/aiortc_peer.h"
#include "test_util.h"

namespace datachannel {
namespace {

using testsupport::AiortcPeer;

class IgnoreSigpipeEnv : public ::testing::Environment {
 public:
  void SetUp() override { base::IgnoreSigpipe(); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new IgnoreSigpipeEnv);

class FakeAllowlist : public AllowlistDCHandler {
 public:
  State CurrentText() override { return {"Bash(git status)\n", "al1"}; }
  base::Result<std::string> Replace(const std::string&, const std::string&) override { return std::string("x"); }
};

class FakeShared : public SharedDCHandler {
 public:
  Doc Get(const std::string& name) override { return {"h-" + name, R"({"v":1})"}; }
  std::vector<std::string> Names() override { return {"settings", "allowlist"}; }
  base::Result<std::string> Replace(const std::string&, const std::string&, const std::string&) override {
    return std::string("h");
  }
};

// The host side: one engine peer connection answering the client's offer,
// every channel the client opens handed to the router.
class Host {
 public:
  explicit Host(Handler& router) : router_(router) {}
  ~Host() {
    if (pc_ >= 0) rtc::closePeerConnection(pc_);
  }

  void Connect(AiortcPeer& peer) {
    auto hooks = std::make_shared<rtc::peerCallbacks>();
    hooks->onLocalDescription.Set([this](const std::string& sdp, const std::string&) {
      std::lock_guard<std::mutex> lock(mu_);
      local_sdp_ = sdp;
      cv_.notify_all();
    });
    hooks->onLocalCandidate.Set([this, &peer](const std::string& cand, const std::string& mid) {
      std::lock_guard<std::mutex> lock(mu_);
      if (!answered_) {
        early_.emplace_back(cand, mid);
        return;
      }
      peer.AddCandidate(cand, mid);
    });
    hooks->onDataChannel.Set([this](int handle) {
      auto dc = rtc::setupDCCallbacks(handle);
      router_.HandleDataChannel("phone-1", dc);
    });
    pc_ = rtc::CreatePeerConnection(rtc::PeerConfig{}, hooks);
    ASSERT_GE(pc_, 0);
    peer.Offer({"control"}, /*trickle=*/true);
    auto offer = peer.Wait("description");
    ASSERT_TRUE(offer);
    ASSERT_GE(rtc::bridge_set_remote_description(pc_, (*offer)["sdp"].get<std::string>().c_str(), "offer"), 0);
    while (auto cand = peer.Wait("candidate", {}, std::chrono::milliseconds(300))) {
      rtc::bridge_add_remote_candidate(pc_, (*cand)["candidate"].get<std::string>().c_str(),
                                  (*cand)["mid"].get<std::string>().c_str());
    }
    ASSERT_GE(rtc::bridge_set_local_description(pc_, "answer"), 0);
    std::string answer;
    {
      std::unique_lock<std::mutex> lock(mu_);
      ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(20), [&] { return !local_sdp_.empty(); }));
      answer = local_sdp_;
    }
    peer.Answer(answer);
    {
      std::lock_guard<std::mutex> lock(mu_);
      answered_ = true;
      for (auto& [c, m] : early_) peer.AddCandidate(c, m);
    }
    ASSERT_TRUE(peer.Wait("open", [](const base::Json& e) { return e["label"] == "control"; }));
  }

 private:
  Handler& router_;
  int pc_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string local_sdp_;
  bool answered_ = false;
  std::vector<std::pair<std::string, std::string>> early_;
};

// Sends a ping once the channel is open and returns the types of every
// control message that arrived before its echo, the echo excluded.
std::vector<int> TypesBeforeEcho(AiortcPeer& peer) {
  const std::string ping("\xFE\x01\x02\x03", 4);
  peer.SendMessage("control", ping);
  std::vector<int> types;
  while (true) {
    auto m = peer.Wait("message", [](const base::Json& e) { return e["label"] == "control"; });
    if (!m) {
      ADD_FAILURE() << "no echo";
      return types;
    }
    std::string data = AiortcPeer::Data(*m);
    if (data == ping) return types;
    types.push_back(data.empty() ? -1 : static_cast<uint8_t>(data[0]));
  }
}

TEST(RealPeerTest, ControlChannelOpenTimeMessagesArriveInOrder) {
  auto started = AiortcPeer::Start();
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto& peer = **started;
  auto key = e2e::PrivateKey::Generate();
  ASSERT_TRUE(key.ok());

  Handler router(nullptr);
  router.GetHostKeys = [] { return Handler::HostKeys{"desk", "PUB", {{"lab", "L"}}}; };
  router.KeyMap = []() -> base::Result<std::string> { return std::string(R"({"layout":"us","charMap":{}})"); };
  router.Capturer = []() -> base::Result<base::Json> {
    return base::Json::array({{{"id", 0}, {"name", "DP-1"}, {"width", 1920}, {"height", 1080}}});
  };
  router.E2EKey = std::make_shared<e2e::PrivateKey>(*key);
  router.AllowlistMgr = std::make_shared<FakeAllowlist>();
  router.SharedMgr = std::make_shared<FakeShared>();
  router.SetUsageData(R"({"current":{},"history":[]})");
  router.SetCapabilities(R"({"agents":["claude"]})");

  Host host(router);
  host.Connect(peer);
  EXPECT_EQ(TypesBeforeEcho(peer), (std::vector<int>{0x62, 0x44, 0x45, 0x47, 0x46, 0x61, 0x68, 0x72, 0x72}));
  auto control = router.Control("phone-1");
  ASSERT_NE(control, nullptr);
  peer.Close();
}

TEST(RealPeerTest, ControlChannelWithNothingAvailableSendsNothing) {
  auto started = AiortcPeer::Start();
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto& peer = **started;
  Handler router(nullptr);
  Host host(router);
  host.Connect(peer);
  EXPECT_TRUE(TypesBeforeEcho(peer).empty());
  peer.Close();
}

}  // namespace
}  // namespace datachannel
