// A real WebRTC client (Debian's aiortc) using a shell session over its
// control and terminal channels, answered by the engine and routed through
// the channel router to the session manager.
#include <condition_variable>

#include "harness.h"
#include "rtc/bridge.h"
#include "rtc/engine/engine.h"
#include "rtc/peer.h"
#include "support/aiortc_peer.h"

namespace sessionchan {
namespace {

using testsupport::AiortcPeer;

// One engine peer connection answering the client's offer; every channel the
// client opens goes to the router under `client`.
class Host {
 public:
  Host(datachannel::Handler& router, std::string client) : router_(router), client_(std::move(client)) {}
  ~Host() {
    if (pc_ >= 0) rtc::closePeerConnection(pc_);
  }

  void Connect(AiortcPeer& peer, const std::vector<std::string>& labels) {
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
    hooks->onDataChannel.Set([this](int handle) { router_.HandleDataChannel(client_, rtc::setupDCCallbacks(handle)); });
    pc_ = rtc::CreatePeerConnection(rtc::PeerConfig{}, hooks);
    ASSERT_GE(pc_, 0);
    peer.Offer(labels, /*trickle=*/true);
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
    for (const auto& l : labels) {
      ASSERT_TRUE(peer.Wait("open", [&](const base::Json& e) { return e["label"] == l; })) << l;
    }
  }

 private:
  datachannel::Handler& router_;
  std::string client_;
  int pc_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string local_sdp_;
  bool answered_ = false;
  std::vector<std::pair<std::string, std::string>> early_;
};

struct Msg {
  uint8_t type = 0;
  uint16_t sid = 0;
  std::string payload;
};

std::optional<Msg> Next(AiortcPeer& peer, const std::string& label, const std::function<bool(const Msg&)>& pred) {
  while (auto e = peer.Wait("message", [&](const base::Json& ev) { return ev["label"] == label; })) {
    const std::string raw = AiortcPeer::Data(*e);
    auto f = datachannel::Decode(raw);
    if (!f) continue;
    Msg m{f->type, f->session_id, std::string(f->payload)};
    if (pred(m)) return m;
  }
  return std::nullopt;
}

TEST(RealClientTest, ShellSessionOverAiortc) {
  auto started = AiortcPeer::Start();
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto& peer = **started;
  Daemon d;
  Host host(*d.router, "phone-1");
  host.Connect(peer, {"control", "terminal"});
  auto send = [&](const std::string& label, uint8_t type, uint16_t sid, std::string_view payload) {
    peer.SendMessage(label, datachannel::Encode(type, sid, 0, payload));
  };

  send("control", 0x24, 0, "");
  auto list = Next(peer, "control", [](const Msg& m) { return m.type == 0x10; });
  ASSERT_TRUE(list);
  EXPECT_EQ(list->payload, "null");

  send("control", 0x11, 0, R"({"type":"shell"})");
  auto created = Next(peer, "control", [](const Msg& m) { return m.type == 0x12; });
  ASSERT_TRUE(created);
  auto j = base::ParseJSON(created->payload);
  ASSERT_TRUE(j.ok());
  const uint16_t sid = created->sid;
  EXPECT_EQ((*j)["id"], sid);
  EXPECT_EQ((*j)["type"], "shell");
  EXPECT_FALSE((*j)["name"].get<std::string>().empty());
  EXPECT_EQ((*j)["cwd"], d.root + "/home");
  EXPECT_EQ((*j)["claudeUuid"].get<std::string>().size(), 36u);
  EXPECT_GT((*j)["activity"].get<int64_t>(), 0);

  send("control", 0x15, sid, "");
  auto snap = Next(peer, "terminal", [](const Msg& m) { return m.type == 0x05; });
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->sid, sid);
  ASSERT_TRUE(terminal::DecodeFrame(snap->payload).ok());
  auto ack = Next(peer, "control", [](const Msg& m) { return m.type == 0x15 || m.type == 0xFF; });
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->type, 0x15);

  send("terminal", 0x02, sid, "echo hi\r");
  auto shown = Next(peer, "terminal", [](const Msg& m) {
    if (m.type != 0x05) return false;
    auto f = terminal::DecodeFrame(m.payload);
    return f.ok() && HasRow(*f, "hi");
  });
  EXPECT_TRUE(shown);

  send("control", 0x15, 4242, "");
  auto err = Next(peer, "control", [](const Msg& m) { return m.type == 0xFF; });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->sid, 4242);
  EXPECT_EQ(err->payload, R"({"code":1,"message":"session not found"})");
  peer.Close();
}

}  // namespace
}  // namespace sessionchan
