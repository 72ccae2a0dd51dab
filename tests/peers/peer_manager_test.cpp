// The client peer manager against real clients (aiortc through the stand-in
// portal) and, for the state rules, against the stand-in engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <map>

#include "client_peer.h"
#include "base/clock.h"
#include "e2e/keys.h"
#include "harness.h"
#include "peers/peer_manager.h"
#include "rtc/engine/engine.h"
#include "rtc/ice_servers.h"
#include "rtc/video.h"
#include "rtc/worker.h"
#include "support/fake_rtc.h"
#include "support/temp_dir.h"

namespace {

using namespace peertest;

class PeersEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    base::IgnoreSigpipe();
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) unsetenv(v);
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PeersEnv);

class PeerManagerTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_;
  void SetUp() override {
    dataDir_ = tmp_.path();
    portal_ = StartPortal();
    ASSERT_TRUE(portal_);
    // No TURN here: the credentials request fails at once (plain listener)
    // and the STUN server is local, so nothing leaves the machine.
    rtc::ICESettings ice;
    ice.stun_url = "stun:127.0.0.1:19302";
    ice.portal_url = portal_->ws_url();
    ice.timeout = std::chrono::seconds(1);
    rtc::SetICESettings(ice);
    sig_ = HostClient(*portal_, "h1");
    pm_ = std::make_unique<peers::PeerManager>(sig_.get());
    pm_->DataDir = dataDir_.string();
    pm_->OnDataChannel = [this](const std::string& id, std::shared_ptr<rtc::DataChannel> dc) {
      std::lock_guard<std::mutex> lock(mu_);
      opened_.push_back(id + "/" + dc->Label());
    };
    pm_->OnDisconnect = [this](const std::string& id) {
      std::lock_guard<std::mutex> lock(mu_);
      disconnects_.push_back(id);
    };
    pm_->OnKeyFrameNeeded = [this] { keyframes_++; };
  }
  void Start() {
    ConnectHost(*sig_, [this](const signaling::Envelope& env) {
      const std::string from = env.from.rfind("client:", 0) == 0 ? env.from.substr(7) : env.from;
      base::Error err;
      if (env.type == "offer") err = pm_->HandleOffer(from, env.payload).Wrap("handle offer");
      if (env.type == "ice-candidate") err = pm_->HandleICECandidate(from, env.payload).Wrap("handle ice");
      if (err) {
        std::lock_guard<std::mutex> lock(mu_);
        errors_.push_back(err.message());
      }
    });
  }
  void TearDown() override {
    if (HasFailure()) {
      for (auto& l : log_.Lines()) std::fprintf(stderr, "%s\n", l.c_str());
    }
    if (pm_) pm_->Close();
    if (sig_) sig_->Close();
    pm_.reset();
    sig_.reset();
    portal_.reset();
  }
  std::vector<std::string> Errors() {
    std::lock_guard<std::mutex> lock(mu_);
    return errors_;
  }
  std::vector<std::string> Opened() {
    std::lock_guard<std::mutex> lock(mu_);
    return opened_;
  }
  std::vector<std::string> Disconnects() {
    std::lock_guard<std::mutex> lock(mu_);
    return disconnects_;
  }

  LogCapture log_;
  base::FakeClock clock_;  // the manager's, where a test sets it
  std::filesystem::path dataDir_;
  std::unique_ptr<devportal::Server> portal_;
  std::unique_ptr<signaling::Client> sig_;
  std::unique_ptr<peers::PeerManager> pm_;
  std::mutex mu_;
  std::vector<std::string> errors_, opened_, disconnects_;
  std::atomic<int> keyframes_{0};
};

// Fragments received on the client's "video" channel, by frame id.
std::map<int, std::map<int, std::string>> VideoFrames(testsupport::AiortcPeer& peer, uint8_t* flags = nullptr) {
  std::map<int, std::map<int, std::string>> frames;
  for (const auto& e : peer.Events()) {
    if (e.value("event", "") != "message" || e.value("label", "") != "video") continue;
    std::string m = testsupport::AiortcPeer::Data(e);
    if (m.size() < 9) continue;
    int id = static_cast<uint8_t>(m[0]) | static_cast<uint8_t>(m[1]) << 8;
    if (flags) *flags = static_cast<uint8_t>(m[4]);
    frames[id][static_cast<uint8_t>(m[2])] = m;
  }
  return frames;
}

TEST_F(PeerManagerTest, PlainOfferIsAnsweredChannelsOpenAndVideoArrivesWhole) {
  Start();
  ClientPeer client(*portal_, "c1", "h1");
  client.Offer({.labels = {"control", "video"}, .maxMessageSize = 1 << 20});
  auto answer = client.ws().Next("answer");
  ASSERT_TRUE(answer) << "no answer; errors: " << ::testing::PrintToString(Errors());
  EXPECT_EQ((*answer)["to"], "client:c1");
  EXPECT_EQ((*answer)["from"], "host:h1");
  const auto& payload = (*answer)["payload"];
  std::vector<std::string> keys;
  for (auto& [k, v] : payload.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"sdp", "type"}));
  EXPECT_EQ(payload["type"], "answer");
  EXPECT_NE(payload["sdp"].get<std::string>().find("v=0"), std::string::npos);

  ASSERT_TRUE(client.WaitOpen("control"));
  ASSERT_TRUE(client.WaitOpen("video"));
  EXPECT_TRUE(log_.WaitFor("rtc: data channel opened: control (client=c1)"));
  EXPECT_TRUE(log_.WaitFor("rtc: data channel opened: video (client=c1)"));
  EXPECT_TRUE(Eventually([&] { return Opened().size() == 2; }));
  auto opened = Opened();
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{"c1/control", "c1/video"}));
  EXPECT_EQ(pm_->Count(), 1);
  auto candidates = client.Candidates();
  ASSERT_FALSE(candidates.empty());
  for (auto& c : candidates) {
    EXPECT_EQ(c["sdpMLineIndex"], 0);
    EXPECT_FALSE(rtc::ShouldFilterCandidate(c["candidate"].get<std::string>()));
  }
  EXPECT_TRUE(Errors().empty()) << ::testing::PrintToString(Errors());

  // A 1 MB random picture, reassembled by the client byte for byte.
  ASSERT_TRUE(Eventually([&] {
    auto c = pm_->Get("c1");
    auto dc = c ? c->GetDataChannel("video") : nullptr;
    return dc && dc->IsOpen();
  }));
  auto picture = base::RandomBytes(1000000);
  std::vector<uint8_t> pic(picture.begin(), picture.end());
  const uint32_t before = pm_->CurrentFrameID();
  pm_->BroadcastVideo(pic, true, 1919, 1079, true);
  const int id = static_cast<int>((before + 1) & 0xffff);
  ASSERT_TRUE(Eventually([&] { return VideoFrames(client.peer())[id].size() == 5; }));
  uint8_t flags = 0;
  auto frame = VideoFrames(client.peer(), &flags)[id];
  std::string joined;
  for (auto& [index, m] : frame) {
    EXPECT_EQ(static_cast<uint8_t>(m[3]), 5);
    EXPECT_EQ(m.substr(5, 4), std::string("\x7f\x07\x37\x04", 4));
    joined += m.substr(9);
  }
  EXPECT_EQ(flags, 3);
  EXPECT_TRUE(joined == std::string(picture.begin(), picture.end())) << "picture differs";
  EXPECT_TRUE(log_.Has("rtc: broadcast frame 1, peers=1, sent=1, frags=5, size=1000000, key=true"));

  // Over the fragment limit: dropped whole, a key frame asked for; the next
  // picture still goes out.
  std::vector<uint8_t> huge(rtc::kVideoMaxPicture + 1, 0x55);
  pm_->BroadcastVideo(huge, false, 0, 0, false);
  EXPECT_EQ(keyframes_.load(), 1);
  EXPECT_TRUE(log_.Has("rtc: BroadcastVideo frame 2: picture of 52224001 bytes is over the 52224000-byte limit"));
  std::vector<uint8_t> small(10, 0x01);
  pm_->BroadcastVideo(small, false, 0, 0, false);
  ASSERT_TRUE(Eventually([&] { return VideoFrames(client.peer()).count(3) == 1; }));
  EXPECT_EQ(VideoFrames(client.peer()).count(2), 0u);
  EXPECT_EQ(pm_->CurrentFrameID(), 3u);
}

TEST_F(PeerManagerTest, SealedOfferGetsSealedAnswerAndConnects) {
  auto key = e2e::LoadOrCreateKeypair(dataDir_.string());
  ASSERT_TRUE(key.ok());
  pm_->E2EKey = *key;
  pm_->RequireE2E = true;
  Start();
  ClientPeer client(*portal_, "c2", "h1");
  client.Offer({.labels = {"control"}, .sealTo = e2e::PublicKeyBase64(*key), .clientKey = "client-key-text"});
  ASSERT_TRUE(client.ws().Next("answer")) << ::testing::PrintToString(Errors());
  EXPECT_EQ(client.Answer().value("e2e", false), true);
  EXPECT_FALSE(client.Answer().contains("sdp"));
  ASSERT_TRUE(client.WaitOpen("control"));
  EXPECT_TRUE(log_.Has("rtc: E2E offer decrypted, client authenticated (client=c2)"));
  EXPECT_TRUE(log_.Has("rtc: E2E answer encrypted (client=c2)"));
  EXPECT_TRUE(log_.WaitFor("rtc: data channel opened: control (client=c2)"));
  EXPECT_EQ(pm_->Count(), 1);
}

TEST_F(PeerManagerTest, RefusedOffersSendNothingButTheRefusal) {
  auto key = e2e::LoadOrCreateKeypair(dataDir_.string());
  ASSERT_TRUE(key.ok());
  pm_->E2EKey = *key;
  pm_->RequireE2E = true;
  Start();
  auto ws = ClientSocket::Dial(*portal_, "c3");
  // Plain offer while sealed offers are required.
  ws->Send("offer", "host:h1", {{"sdp", "v=0\r\n"}, {"type", "offer"}});
  auto refusal = ws->Next("e2e-required");
  ASSERT_TRUE(refusal);
  EXPECT_EQ((*refusal)["to"], "client:c3");
  EXPECT_FALSE(refusal->contains("payload"));
  ASSERT_TRUE(Eventually([&] { return Errors().size() == 1; }));
  EXPECT_EQ(Errors()[0], "handle offer: rejected non-E2E offer from client=c3 (require_e2e=true)");

  // A sealed offer whose ciphertext was altered.
  std::string state = (dataDir_ / "state").string();
  auto sealed = base::ParseJSON(
      SealPeer({"seal-offer", "--host-key", e2e::PublicKeyBase64(*key), "--sdp", "v=0\r\n", "--state", state}));
  ASSERT_TRUE(sealed.ok());
  std::string ct = (*sealed)["encryptedSdp"];
  ct[4] = ct[4] == 'A' ? 'B' : 'A';
  (*sealed)["encryptedSdp"] = ct;
  ws->Send("offer", "host:h1", *sealed);
  ASSERT_TRUE(Eventually([&] { return Errors().size() == 2; }));
  EXPECT_EQ(Errors()[1].rfind("handle offer: e2e decrypt offer: ", 0), 0u) << Errors()[1];
  // Nothing reached the client after the refusal, and no connection was made.
  ws->Send("ping-me", "client:c3", base::Json::object());  // routed back to us: a marker
  ASSERT_TRUE(ws->Next("ping-me"));
  for (auto& e : ws->All()) ADD_FAILURE() << "unexpected " << e.dump();
  EXPECT_EQ(pm_->Count(), 0);
  // A candidate for a client that never offered.
  auto err = pm_->HandleICECandidate("c9", R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host","sdpMid":"0"})");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "no connection for client c9");
}

TEST_F(PeerManagerTest, SecondOfferReplacesTheFirstWithoutDisconnect) {
  Start();
  auto first = std::make_unique<ClientPeer>(*portal_, "c4", "h1");
  first->Offer({.labels = {"control"}});
  ASSERT_TRUE(first->WaitOpen("control"));
  auto old = pm_->Get("c4");
  ASSERT_TRUE(old);
  ClientPeer second(*portal_, "c4", "h1", first->TakeSocket());
  second.Offer({.labels = {"control"}});
  ASSERT_TRUE(second.WaitOpen("control"));
  EXPECT_TRUE(log_.WaitFor("rtc: replacing old peer for client=c4"));
  // The old connection's end arrives after the new one took its place.
  EXPECT_TRUE(log_.WaitFor("rtc: connection state: closed (client=c4)"));
  rtc::DrainCloseWorker();
  EXPECT_EQ(old->PeerId(), -1);
  EXPECT_EQ(pm_->Count(), 1);
  EXPECT_NE(pm_->Get("c4"), old);
  EXPECT_TRUE(Disconnects().empty());
  // aiortc may call its channel open before the host has seen it.
  ASSERT_TRUE(log_.WaitCount("rtc: data channel opened: control (client=c4)", 2));
  auto control = pm_->Get("c4")->GetDataChannel("control");
  ASSERT_TRUE(control);
  EXPECT_TRUE(Eventually([&] { return control->IsOpen(); }));

  pm_->ClosePeer("nobody");
  EXPECT_EQ(pm_->Count(), 1);
  pm_->ClosePeer("c4");
  EXPECT_EQ(pm_->Count(), 0);
  EXPECT_TRUE(Disconnects().empty());
  // Nothing of either connection stays in the engine.
  EXPECT_TRUE(Eventually([] {
    auto live = rtcengine::WebRtc()->Live();
    return live.peer_connections == 0 && live.data_channels == 0;
  })) << rtcengine::WebRtc()->Live().peer_connections << " " << rtcengine::WebRtc()->Live().data_channels;
  first.reset();
}

// An offer made by the engine itself: one "control" channel and no
// candidates, so the host's connection has nobody to check and stays pending.
std::string EngineOffer() {
  rtcengine::Config config;
  config.auto_negotiation = false;
  auto pc = rtcengine::WebRtc()->CreatePeerConnection(config);
  EXPECT_TRUE(pc);
  if (!pc) return "";
  std::promise<std::string> made;
  auto sdp = made.get_future();
  pc->Events().local_description.Set([&made](const std::string& text, const std::string&) { made.set_value(text); });
  EXPECT_TRUE(pc->CreateDataChannel("control"));
  EXPECT_EQ(pc->SetLocalDescription("offer"), rtcengine::kOk);
  std::string text = sdp.wait_for(std::chrono::seconds(15)) == std::future_status::ready ? sdp.get() : "";
  pc->Close();
  return base::Marshal(base::Json{{"sdp", text}, {"type", "offer"}});
}

bool EngineHoldsAtMost(const rtcengine::LiveCounts& limit) {
  auto now = rtcengine::WebRtc()->Live();
  return now.peer_connections <= limit.peer_connections && now.data_channels <= limit.data_channels &&
         now.event_threads <= limit.event_threads;
}

// Offers from clients that never connect, past the pending limit or not: the
// refused ones make no connection, the rest are closed at the pending
// time-out, and nothing of any of them stays behind (no engine object, no
// table entry, no timer) once the memory trims that follow have run.
TEST_F(PeerManagerTest, AbandonedOffersLeaveNothingBehind) {
  struct Case {
    const char* name;
    const char* client;  // the clients' ids start so
    int offers;
  };
  const Case cases[] = {
      {"a flood past the pending limit", "flood", peers::kMaxPendingPeers + 8},
      {"a few abandoned offers", "few", 3},
  };
  std::atomic<int> trims{0};
  pm_->Clock = &clock_;
  pm_->TrimMemory = [&] { trims++; };
  Start();
  const std::string offer = EngineOffer();
  ASSERT_FALSE(offer.empty());
  // What the engine held before (the offering connection on its way out).
  ASSERT_TRUE(Eventually([] { return rtcengine::WebRtc()->Live().peer_connections == 0; }));
  const rtcengine::LiveCounts before = rtcengine::WebRtc()->Live();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    trims = 0;
    const int taken = std::min(c.offers, peers::kMaxPendingPeers);
    for (int i = 0; i < c.offers; ++i) {
      EXPECT_FALSE(pm_->HandleOffer(std::string(c.client) + "-" + std::to_string(i), offer));
    }
    EXPECT_EQ(pm_->Count(), taken);
    EXPECT_EQ(pm_->ConnectedCount(), 0);
    EXPECT_EQ(rtcengine::WebRtc()->Live().peer_connections, before.peer_connections + taken);
    EXPECT_GE(rtcengine::WebRtc()->Live().event_threads, before.event_threads + taken);

    clock_.Advance(peers::kPendingTimeout);
    rtc::DrainCloseWorker();
    EXPECT_EQ(pm_->Count(), 0);
    EXPECT_TRUE(Eventually([&] { return EngineHoldsAtMost(before); }))
        << rtcengine::WebRtc()->Live().peer_connections << " connections, "
        << rtcengine::WebRtc()->Live().data_channels << " channels, " << rtcengine::WebRtc()->Live().event_threads
        << " event threads";

    // The memory is given back soon after, and once more after the engine's
    // own timers of those connections have run out; then nothing is pending.
    EXPECT_EQ(trims.load(), 0);
    clock_.Advance(peers::kFloodTrimDelay);
    rtc::DrainCloseWorker();
    EXPECT_EQ(trims.load(), 1);
    clock_.Advance(peers::kFloodLateTrimDelay - std::chrono::seconds(1));
    rtc::DrainCloseWorker();
    EXPECT_EQ(trims.load(), 1);
    clock_.Advance(std::chrono::seconds(1));
    rtc::DrainCloseWorker();
    EXPECT_EQ(trims.load(), 2);
    clock_.Advance(peers::kRefusalLogPeriod);  // the summary of the refusals, when there were any
    EXPECT_EQ(clock_.Pending(), 0u);
  }
  EXPECT_TRUE(log_.Has("rtc: offer not connected within 30 s, closed (client=few-2)"));
  EXPECT_TRUE(log_.Has("rtc: refused 7 offers in the last 10 s"));
}

// State rules against the stand-in engine, whose events the test fires.
class PeerStateTest : public ::testing::Test {
 public:  // the cases of a table act on the fixture
  void SetUp() override {
    rtc::ICESettings ice;
    ice.stun_url = "stun:127.0.0.1:19302";
    ice.portal_url = "http://127.0.0.1:1";
    ice.timeout = std::chrono::seconds(1);
    rtc::SetICESettings(ice);
    pm_.Clock = &clock_;
    pm_.OnDisconnect = [this](const std::string& id) {
      std::lock_guard<std::mutex> lock(mu_);
      disconnects_.push_back(id);
    };
  }
  std::vector<std::string> Disconnects() {
    std::lock_guard<std::mutex> lock(mu_);
    return disconnects_;
  }
  int Offer(const std::string& id) {
    EXPECT_FALSE(pm_.HandleOffer(id, R"({"sdp":"v=0\r\n","type":"offer"})"));
    auto c = pm_.Get(id);
    return c ? c->PeerId() : -1;
  }
  LogCapture log_;
  base::FakeClock clock_;
  std::shared_ptr<testsupport::FakeRtc> fake_ = testsupport::FakeRtc::Make();
  testsupport::ScopedEngine scoped_{fake_};
  peers::PeerManager pm_{nullptr};
  std::mutex mu_;
  std::vector<std::string> disconnects_;
};

// How a client leaves, and when it has not: each departure of the current
// connection is routed once; a "disconnected" that recovers within the grace
// keeps the client.
TEST_F(PeerStateTest, DeparturesAreRoutedOnceAndARecoveryKeepsTheClient) {
  struct Case {
    const char* name;
    std::function<void(PeerStateTest& t, int pc, int control)> act;
    bool gone;
    const char* why;
  } cases[] = {
      {"disconnected past the grace",
       [](PeerStateTest& t, int pc, int) {
         t.fake_->FireState(pc, 3);
         t.clock_.Advance(std::chrono::milliseconds(4999));
         EXPECT_TRUE(t.Disconnects().empty());
         t.clock_.Advance(std::chrono::milliseconds(1));
       },
       true, "still disconnected after the grace period"},
      {"disconnected and recovered within the grace",
       [](PeerStateTest& t, int pc, int) {
         t.fake_->FireState(pc, 3);
         t.clock_.Advance(std::chrono::seconds(4));
         t.fake_->FireState(pc, 2);
         t.clock_.Advance(std::chrono::seconds(30));
       },
       false, ""},
      {"control channel closed",
       [](PeerStateTest& t, int, int control) { t.fake_->CloseChannel(control); }, true,
       "control channel closed"},
      {"control channel closed while disconnected",
       [](PeerStateTest& t, int pc, int control) {
         t.fake_->FireState(pc, 3);
         t.fake_->CloseChannel(control);
         t.clock_.Advance(std::chrono::seconds(30));
         t.fake_->FireState(pc, 4);
       },
       true, "control channel closed"},
      {"failed", [](PeerStateTest& t, int pc, int) { t.fake_->FireState(pc, 4); }, true, "failed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "d" + std::to_string(++n);
    int pc = Offer(id);
    ASSERT_GE(pc, 0);
    int control = fake_->NewRemoteChannel("control");
    fake_->AnnounceChannel(pc, control);
    c.act(*this, pc, control);
    rtc::DrainCloseWorker();
    if (c.gone) {
      EXPECT_EQ(Disconnects(), std::vector<std::string>{id});
      EXPECT_TRUE(log_.Has("rtc: client " + id + " gone (" + c.why + ")"));
      EXPECT_FALSE(pm_.Get(id));
      EXPECT_EQ(fake_->CloseCount(pc), 1);
    } else {
      EXPECT_TRUE(Disconnects().empty());
      EXPECT_TRUE(pm_.Get(id));
      EXPECT_EQ(fake_->CloseCount(pc), 0);
    }
    pm_.ClosePeer(id);
    std::lock_guard<std::mutex> lock(mu_);
    disconnects_.clear();
  }
  EXPECT_EQ(clock_.Pending(), 0u);
}

// The control channel of a replaced connection closes with it: the client,
// already on its new connection, stays.
TEST_F(PeerStateTest, ReplacedConnectionsControlCloseKeepsTheClient) {
  int h1 = Offer("c1");
  int control = fake_->NewRemoteChannel("control");
  fake_->AnnounceChannel(h1, control);
  fake_->FireState(h1, 3);
  int h2 = Offer("c1");
  ASSERT_NE(h1, h2);
  fake_->CloseChannel(control);
  clock_.Advance(std::chrono::seconds(10));  // past the grace, within the pending limit
  rtc::DrainCloseWorker();
  EXPECT_TRUE(Disconnects().empty());
  ASSERT_TRUE(pm_.Get("c1"));
  EXPECT_EQ(pm_.Get("c1")->PeerId(), h2);
}

TEST_F(PeerStateTest, FailedConnectionLeavesOnceAndIsReleased) {
  int h = Offer("c1");
  ASSERT_GE(h, 0);
  fake_->FireState(h, 3);  // disconnected
  fake_->FireState(h, 2);  // connected again
  EXPECT_EQ(pm_.Count(), 1);
  EXPECT_TRUE(Disconnects().empty());
  fake_->FireState(h, 4);  // failed
  EXPECT_EQ(pm_.Count(), 0);
  EXPECT_EQ(Disconnects(), std::vector<std::string>{"c1"});
  fake_->FireState(h, 5);  // a late "closed" reaches nobody
  EXPECT_EQ(log_.Count("rtc: connection state: closed (client=c1)"), 0);
  EXPECT_EQ(Disconnects().size(), 1u);
  rtc::DrainCloseWorker();
  EXPECT_EQ(fake_->CloseCount(h), 1);  // the engine's connection was released
  EXPECT_FALSE(fake_->StateCallback(h));
}

TEST_F(PeerStateTest, ReplacedConnectionsLateFailureChangesNothing) {
  int h1 = Offer("c1");
  auto oldState = fake_->StateCallback(h1);
  ASSERT_TRUE(oldState);
  int h2 = Offer("c1");
  ASSERT_NE(h1, h2);
  EXPECT_TRUE(log_.Has("rtc: replacing old peer for client=c1"));
  (*oldState)(4);  // as if delivered while the close was on its way
  EXPECT_EQ(pm_.Count(), 1);
  EXPECT_EQ(pm_.Get("c1")->PeerId(), h2);
  EXPECT_TRUE(Disconnects().empty());
  rtc::DrainCloseWorker();
  EXPECT_EQ(fake_->CloseCount(h1), 1);
  EXPECT_EQ(fake_->CloseCount(h2), 0);

  pm_.Close();
  EXPECT_EQ(pm_.Count(), 0);
  EXPECT_EQ(fake_->CloseCount(h2), 1);
  EXPECT_TRUE(Disconnects().empty());
}

// Offers that are not up yet are bounded in number and in time, and never
// count as clients; refusals are logged once, then summarised.
TEST_F(PeerStateTest, PendingOffersAreBoundedAndTimeOut) {
  std::vector<int> handles;
  for (int i = 0; i < peers::kMaxPendingPeers; ++i) {
    int pc = Offer("p" + std::to_string(i));
    ASSERT_GE(pc, 0) << i;
    handles.push_back(pc);
  }
  EXPECT_EQ(pm_.Count(), peers::kMaxPendingPeers);
  EXPECT_EQ(pm_.ConnectedCount(), 0);
  // Further clients are refused before any connection is made.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(Offer("x" + std::to_string(i)), -1);
  EXPECT_EQ(log_.Count("rtc: refused offer: too many pending connections (32) (client=x0)"), 1);
  EXPECT_EQ(log_.Count("rtc: refused offer"), 1);
  clock_.Advance(peers::kRefusalLogPeriod);
  EXPECT_EQ(log_.Count("rtc: refused 49 offers in the last 10 s"), 1);
  // A pending client may offer again (it replaces its own).
  int again = Offer("p0");
  ASSERT_GE(again, 0);
  rtc::DrainCloseWorker();
  EXPECT_EQ(fake_->CloseCount(handles[0]), 1);
  handles[0] = again;
  // One comes up: it counts, and makes room for one more offer.
  fake_->FireState(handles[1], 2);
  EXPECT_EQ(pm_.ConnectedCount(), 1);
  int late = Offer("late");
  ASSERT_GE(late, 0);
  EXPECT_EQ(Offer("later"), -1);
  // The rest never connect: closed after the pending limit, never announced.
  clock_.Advance(peers::kPendingTimeout - peers::kRefusalLogPeriod - std::chrono::seconds(1));
  rtc::DrainCloseWorker();
  EXPECT_EQ(pm_.Count(), peers::kMaxPendingPeers + 1);
  clock_.Advance(peers::kPendingTimeout);
  rtc::DrainCloseWorker();
  EXPECT_EQ(pm_.Count(), 1);
  EXPECT_EQ(pm_.ConnectedCount(), 1);
  ASSERT_TRUE(pm_.Get("p1"));
  EXPECT_TRUE(Disconnects().empty());
  for (size_t i = 0; i < handles.size(); ++i) EXPECT_EQ(fake_->CloseCount(handles[i]), i == 1 ? 0 : 1) << i;
  EXPECT_EQ(fake_->CloseCount(late), 1);
  EXPECT_TRUE(log_.Has("rtc: offer not connected within 30 s, closed (client=p2)"));
  pm_.Close();
  EXPECT_EQ(clock_.Pending(), 0u);
}

// A client that was connected before goes ahead of strangers: its offer takes
// the place of the oldest pending offer of a client never seen connected.
TEST_F(PeerStateTest, AKnownClientGetsInWhilePendingOffersPileUp) {
  int first = Offer("phone");
  ASSERT_GE(first, 0);
  fake_->FireState(first, 2);
  fake_->FireState(first, 4);  // gone again
  rtc::DrainCloseWorker();
  std::vector<int> strangers;
  for (int i = 0; i < peers::kMaxPendingPeers; ++i) strangers.push_back(Offer("s" + std::to_string(i)));
  EXPECT_EQ(Offer("s-late"), -1);
  int again = Offer("phone");
  ASSERT_GE(again, 0);
  rtc::DrainCloseWorker();
  EXPECT_FALSE(pm_.Get("s0"));
  EXPECT_EQ(fake_->CloseCount(strangers[0]), 1);
  EXPECT_TRUE(log_.Has("rtc: pending offer of client=s0 closed for known client=phone"));
  EXPECT_EQ(pm_.Count(), peers::kMaxPendingPeers);
  // Known clients never push each other out.
  EXPECT_GE(Offer("phone"), 0);
  EXPECT_EQ(Offer("s-later"), -1);
  fake_->FireState(pm_.Get("phone")->PeerId(), 2);
  EXPECT_EQ(pm_.ConnectedCount(), 1);
  pm_.Close();
  rtc::DrainCloseWorker();
  EXPECT_EQ(clock_.Pending(), 0u);
}

// Connected clients are bounded: a new client past the limit is refused, a
// connected one may still offer again.
TEST_F(PeerStateTest, ConnectedClientsAreBounded) {
  for (int i = 0; i < peers::kMaxConnectedPeers; ++i) {
    int pc = Offer("c" + std::to_string(i));
    ASSERT_GE(pc, 0) << i;
    fake_->FireState(pc, 2);
  }
  EXPECT_EQ(pm_.ConnectedCount(), peers::kMaxConnectedPeers);
  EXPECT_EQ(Offer("one-more"), -1);
  EXPECT_TRUE(log_.Has("rtc: refused offer: too many connected clients (64) (client=one-more)"));
  EXPECT_GE(Offer("c5"), 0);
  EXPECT_EQ(pm_.Count(), peers::kMaxConnectedPeers);
  pm_.Close();
  rtc::DrainCloseWorker();
}

TEST_F(PeerStateTest, SealedOfferLogLinesFollowTheClientKey) {
  testsupport::TempDir tmp;
  const std::filesystem::path dir = tmp.path();
  auto key = e2e::LoadOrCreateKeypair(dir.string());
  ASSERT_TRUE(key.ok());
  ASSERT_FALSE(e2e::AddAuthorizedClient(dir.string(), "known-key"));
  pm_.E2EKey = *key;
  pm_.DataDir = dir.string();
  struct Case {
    std::string id;
    std::vector<std::string> extra;
    std::string line;
  } cases[] = {
      {"k1", {"--client-key", "known-key"}, "rtc: E2E offer decrypted, client authenticated (client=k1)"},
      {"k2", {"--client-key", "other-key"},
       "rtc: E2E offer decrypted, new client key \u2014 will record via control DC (client=k2)"},
      {"k3", {}, "rtc: E2E offer decrypted, no client key (legacy client=k3)"},
      {"k4", {"--bare"}, "rtc: E2E offer decrypted, no client key (legacy client=k4)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"seal-offer", "--host-key", e2e::PublicKeyBase64(*key), "--sdp", "v=0\r\n",
                                     "--state", (dir / "state").string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    std::string payload = SealPeer(args);
    EXPECT_FALSE(pm_.HandleOffer(c.id, payload)) << c.id;
    EXPECT_TRUE(log_.Has(c.line)) << c.line;
    auto conn = pm_.Get(c.id);
    ASSERT_TRUE(conn);
    EXPECT_TRUE(conn->E2EVerified);
    EXPECT_EQ(conn->E2EClientPubKey().size(), 32u);
  }
  // A sealed offer to a host without a key goes the plain way, with no description.
  pm_.E2EKey.reset();
  std::string payload = SealPeer({"seal-offer", "--host-key", e2e::PublicKeyBase64(*key), "--sdp", "v=0\r\n",
                                  "--state", (dir / "state").string()});
  EXPECT_FALSE(pm_.HandleOffer("k5", payload));
  EXPECT_TRUE(fake_->Calls().back().find("answer") != std::string::npos);
  ASSERT_TRUE(pm_.Get("k5"));
  EXPECT_FALSE(pm_.Get("k5")->E2EVerified);
}

TEST_F(PeerStateTest, BadPayloads) {
  auto err = pm_.HandleOffer("c1", "not json");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("unmarshal offer: ", 0), 0u) << err.message();
  Offer("c1");
  err = pm_.HandleICECandidate("c1", R"({"candidate": 5})");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("unmarshal ice: ", 0), 0u) << err.message();
  EXPECT_FALSE(pm_.HandleICECandidate("c1", R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host","sdpMid":"0"})"));
  // No video channel anywhere: the first three frames say so, then silence.
  std::vector<uint8_t> pic(10);
  for (int i = 0; i < 4; i++) pm_.BroadcastVideo(pic, false, 0, 0, false);
  EXPECT_EQ(log_.Count("no video DCs found"), 3);
  EXPECT_EQ(pm_.CurrentFrameID(), 4u);
}

}  // namespace
