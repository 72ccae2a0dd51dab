// Real WebRTC clients (Debian's aiortc) using a shell session: their offers
// reach the host's client peer manager through the stand-in portal, and the
// channels they open go through the router to the session manager.
#include "harness.h"
#include "../peers/client_peer.h"
#include "peers/peer_manager.h"
#include "rtc/ice_servers.h"

namespace sessionchan {
namespace {

using peertest::ClientPeer;
using testsupport::AiortcPeer;

struct Msg {
  uint8_t type = 0;
  uint16_t sid = 0;
  std::string payload;
};

// The next message on `label` that satisfies pred (earlier ones are used up).
std::optional<Msg> Next(AiortcPeer& peer, const std::string& label, const std::function<bool(const Msg&)>& pred) {
  // Each pass takes the next "message" event on this label, so skipped messages are gone for later
  // calls; raw data that does not decode is dropped, and the loop returns nullopt once Wait yields
  // no event.
  while (auto e = peer.Wait("message", [&](const base::Json& ev) { return ev["label"] == label; })) {
    const std::string raw = AiortcPeer::Data(*e);
    auto f = datachannel::Decode(raw);
    if (!f) continue;
    Msg m{f->type, f->session_id, std::string(f->payload)};
    if (pred(m)) return m;
  }
  return std::nullopt;
}

// Consumes terminal messages until a screen frame (type 0x05) decodes and has the text as a row,
// on its own or after a "$ " or "# " prompt; frames that fail to decode or lack the text are used
// up.
std::optional<terminal::Frame> NextScreen(AiortcPeer& peer, const std::string& text) {
  std::optional<terminal::Frame> hit;
  Next(peer, "terminal", [&](const Msg& m) {
    if (m.type != 0x05) return false;
    auto f = terminal::DecodeFrame(m.payload);
    if (!f.ok() || !HasRow(*f, text)) return false;
    hit = *f;
    return true;
  });
  return hit;
}

void Send(AiortcPeer& peer, const std::string& label, uint8_t type, uint16_t sid, std::string_view payload) {
  peer.SendMessage(label, datachannel::Encode(type, sid, 0, payload));
}

class RealClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears every proxy variable so none of the connections made here are sent through a proxy
    // from the environment.
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) unsetenv(v);
    portal_ = peertest::StartPortal();
    // A fatal failure here skips the test body, but TearDown still runs, which is why it checks
    // each pointer first.
    ASSERT_TRUE(portal_);
    rtc::ICESettings ice;
    ice.stun_url = "stun:127.0.0.1:19302";
    ice.portal_url = portal_->ws_url();
    ice.timeout = std::chrono::seconds(1);
    rtc::SetICESettings(ice);
    sig_ = peertest::HostClient(*portal_, "h1");
    pm_ = std::make_unique<peers::PeerManager>(sig_.get());
    pm_->DataDir = d_.root + "/data";
    auto* router = d_.router.get();
    // The raw router pointer stays valid while pm_ can call it: d_ is declared first, so it is
    // destroyed after pm_, and TearDown resets pm_ even earlier.
    pm_->OnDataChannel = [router](const std::string& id, std::shared_ptr<rtc::DataChannel> dc) {
      router->HandleDataChannel(id, std::move(dc));
    };
    pm_->OnDisconnect = [router](const std::string& id) { router->HandleDisconnect(id); };
    peertest::ConnectHost(*sig_, [this](const signaling::Envelope& env) {
      // Strips a leading "client:" so the peer id matches the client's own id: "client:phone"
      // becomes "phone"; rfind at position 0 is a prefix test.
      const std::string from = env.from.rfind("client:", 0) == 0 ? env.from.substr(7) : env.from;
      if (env.type == "offer") pm_->HandleOffer(from, env.payload);
      if (env.type == "ice-candidate") pm_->HandleICECandidate(from, env.payload);
    });
  }
  void TearDown() override {
    // Closes the peer manager before the signaling client, and both before the portal they connect
    // through.
    if (pm_) pm_->Close();
    if (sig_) sig_->Close();
    pm_.reset();
    sig_.reset();
    portal_.reset();
  }
  std::unique_ptr<ClientPeer> Connect(const std::string& id) {
    auto c = std::make_unique<ClientPeer>(*portal_, id, "h1");
    c->Offer({.labels = {"control", "terminal"}});
    // EXPECT rather than ASSERT, so the client is still returned if a channel fails to open.
    EXPECT_TRUE(c->WaitOpen("control"));
    EXPECT_TRUE(c->WaitOpen("terminal"));
    return c;
  }

  Daemon d_;
  std::unique_ptr<devportal::Server> portal_;
  std::unique_ptr<signaling::Client> sig_;
  std::unique_ptr<peers::PeerManager> pm_;
};

TEST_F(RealClientTest, ShellSessionThroughThePortal) {
  auto phone = Connect("phone");
  auto& peer = phone->peer();

  // Before any session exists, the list request (0x24) is answered with a 0x10 whose payload is
  // the JSON "null".
  Send(peer, "control", 0x24, 0, "");
  auto list = Next(peer, "control", [](const Msg& m) { return m.type == 0x10; });
  ASSERT_TRUE(list);
  EXPECT_EQ(list->payload, "null");

  Send(peer, "control", 0x11, 0, R"({"type":"shell"})");
  auto created = Next(peer, "control", [](const Msg& m) { return m.type == 0x12; });
  ASSERT_TRUE(created);
  auto j = base::ParseJSON(created->payload);
  ASSERT_TRUE(j.ok());
  // The new id comes from the frame header and must equal the "id" field in the JSON.
  const uint16_t sid = created->sid;
  EXPECT_EQ((*j)["id"], sid);
  EXPECT_EQ((*j)["type"], "shell");
  EXPECT_FALSE((*j)["name"].get<std::string>().empty());
  EXPECT_EQ((*j)["cwd"], d_.root + "/home");
  // 36 characters is the length of a UUID in its hyphenated text form.
  EXPECT_EQ((*j)["claudeUuid"].get<std::string>().size(), 36u);
  EXPECT_GT((*j)["activity"].get<int64_t>(), 0);

  Send(peer, "control", 0x15, sid, "");
  auto snap = Next(peer, "terminal", [](const Msg& m) { return m.type == 0x05; });
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->sid, sid);
  ASSERT_TRUE(terminal::DecodeFrame(snap->payload).ok());
  // Also accepting 0xFF lets an error reply end the wait and fail on the type check instead of
  // waiting out the timeout.
  auto ack = Next(peer, "control", [](const Msg& m) { return m.type == 0x15 || m.type == 0xFF; });
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->type, 0x15);

  Send(peer, "terminal", 0x02, sid, "echo hi\r");
  EXPECT_TRUE(NextScreen(peer, "hi"));

  // A session id that does not exist gets a 0xFF error that carries the same id.
  Send(peer, "control", 0x15, 4242, "");
  auto err = Next(peer, "control", [](const Msg& m) { return m.type == 0xFF; });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->sid, 4242);
  EXPECT_EQ(err->payload, R"({"code":1,"message":"session not found"})");

  // A second device of another size: both get frames of the smaller size.
  auto tablet = Connect("tablet");
  Send(tablet->peer(), "control", 0x15, sid, "");
  ASSERT_TRUE(Next(tablet->peer(), "control", [](const Msg& m) { return m.type == 0x15; }));
  // The phone asks for 120x40 and the tablet for 80x60; the session takes the smaller value in
  // each dimension, giving 80 columns and 40 rows.
  Send(peer, "control", 0x20, sid, R"({"cols":120,"rows":40})");
  Send(tablet->peer(), "control", 0x20, sid, R"({"cols":80,"rows":60})");
  auto s = d_.mgr->Get(sid);
  ASSERT_TRUE(s);
  ASSERT_TRUE(peertest::Eventually([&] { return s->PtyCols() == 80 && s->PtyRows() == 40; }));
  Send(tablet->peer(), "terminal", 0x02, sid, "echo both\r");
  for (AiortcPeer* p : {&peer, &tablet->peer()}) {
    auto f = NextScreen(*p, "both");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Cols, 80);
    EXPECT_EQ(f->Rows, 40);
  }

  // The tablet detaches: the session grows to the phone's size.
  Send(tablet->peer(), "control", 0x16, sid, "");
  // With only the phone attached, the columns grow back to its 120, while the rows stay 40 since
  // the phone asked for 40.
  EXPECT_TRUE(peertest::Eventually([&] { return s->PtyCols() == 120 && s->ClientCount() == 1; }));
}

}  // namespace
}  // namespace sessionchan
