/*
 * Tests the Handler router, which creates per-client handlers for data channels by label and fans
 * broadcasts out to them. The fixture wires in factories for a fake terminal and a fake tunnel,
 * recording ops factories and a fake clock, and makes any Exit call fail the test. Open creates a
 * fake channel and hands it to the router. For a control label it keeps that client's control
 * handler, and it opens the channel unless told not to. The destructor closes every channel before
 * waiting on any control worker.
 */
#include "datachannel/router.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/json.h"
#include "test_util.h"

namespace datachannel {
namespace {

using chantest::Msg;
using namespace std::chrono_literals;

// Frames data and screen updates directly on its channel; chat events go through SendChunkedRaw.
class FakeTerminal : public TerminalHandler {
 public:
  explicit FakeTerminal(std::shared_ptr<Channel> dc) : dc(std::move(dc)) {}
  void SendData(uint16_t sid, std::string_view data) override { dc->Send(Encode(0x01, sid, 0, data)); }
  void SendScreenUpdate(uint16_t sid, std::string_view frame) override { dc->Send(Encode(0x05, sid, 0, frame)); }
  void SendChatEvent(uint16_t sid, std::string_view json) override { SendChunkedRaw(*dc, 0x08, sid, json); }
  std::shared_ptr<Channel> dc;
};

// Counts Close calls in a counter the fixture owns, so tests can see which tunnels were closed.
class FakeTunnel : public TunnelHandler {
 public:
  explicit FakeTunnel(int* closes) : closes(closes) {}
  void Close() override { ++*closes; }
  int* closes;
};

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() : router(sessions) {
    router.ControlChannel.Clock = &clock;
    router.ControlChannel.Exit = [](int) { FAIL() << "exit"; };
    router.Channels.Terminal = [](const std::string&, std::shared_ptr<Channel> dc) {
      return std::make_shared<FakeTerminal>(std::move(dc));
    };
    router.Channels.Tunnel = [this](const std::string&, std::shared_ptr<Channel>) {
      return std::make_shared<FakeTunnel>(&tunnel_closes);
    };
    router.ControlChannel.Ops = chantest::RecordingFactories(&ops);
  }
  ~RouterTest() override {
    for (auto& dc : channels) rtc->CloseChannel(*dc);
    for (auto& h : controls) h->WaitWorkerDone();
  }
  // Control(client) is read right after HandleDataChannel, before any open, so it is captured even
  // for channels left unopened with open=false.
  std::shared_ptr<rtc::DataChannel> Open(const std::string& client, const std::string& label, bool open = true) {
    auto dc = rtc->NewChannel(label);
    channels.push_back(dc);
    router.HandleDataChannel(client, dc);
    if (label == "control") controls.push_back(router.Control(client));
    if (open) rtc->Open(*dc);
    return dc;
  }

  chantest::LogCapture logs;
  std::shared_ptr<chantest::FakeSessions> sessions = std::make_shared<chantest::FakeSessions>();
  std::shared_ptr<testsupport::FakeRtc> rtc = testsupport::FakeRtc::Make();
  base::FakeClock clock;
  chantest::OpsLog ops;
  Handler router;
  int tunnel_closes = 0;
  std::vector<std::shared_ptr<rtc::DataChannel>> channels;
  std::vector<std::shared_ptr<ControlHandler>> controls;
};

// An unknown label still creates the client entry, but no control handler exists and nothing is
// sent.
TEST_F(RouterTest, VideoChannelGetsAnEntryButNoHandler) {
  auto dc = Open("c1", "video");
  EXPECT_TRUE(router.HasClient("c1"));
  EXPECT_TRUE(logs.Has("datachannel: unknown channel \"video\" from c1"));
  EXPECT_EQ(router.Control("c1"), nullptr);
  EXPECT_TRUE(rtc->Sent(*dc).empty());
}

// The host keys frame comes first, then the open-time messages in a fixed order. Usage and
// capabilities were set before the client existed and are replayed here.
TEST_F(RouterTest, HostKeysGoFirstThenOpenTimeMessages) {
  router.ControlChannel.GetHostKeys = [] { return HostKeys{"desk", "PUB", {{"lab", "L"}}}; };
  router.ControlChannel.KeyMap = []() -> base::Result<std::string> { return std::string(R"({"layout":"us"})"); };
  router.SetUsageData(R"({"current":1})");
  router.SetCapabilities(R"({"caps":1})");
  auto dc = rtc->NewChannel("control");
  channels.push_back(dc);
  router.HandleDataChannel("c1", dc);
  controls.push_back(router.Control("c1"));
  // Sent while the channel is not open yet: it waits for the open event and
  // goes out before the open-time messages.
  EXPECT_TRUE(rtc->Sent(*dc).empty());
  rtc->Open(*dc);
  EXPECT_EQ(chantest::SentTypes(*rtc, *dc), (std::vector<int>{0x62, 0x44, 0x47, 0x46}));
  // The table passed to GetHostKeys gains the host's own key under its host name.
  EXPECT_EQ(chantest::SentPayload(rtc->Sent(*dc)[0]), R"({"host":"desk","keys":{"desk":"PUB","lab":"L"}})");
}

// Linking must work whether the terminal or the control channel arrives first.
TEST_F(RouterTest, TerminalAndControlAreLinkedInEitherOrder) {
  Open("a", "control");
  Open("a", "terminal");
  Open("b", "terminal");
  Open("b", "control");
  for (const char* c : {"a", "b"}) {
    ASSERT_NE(router.Control(c), nullptr);
    EXPECT_EQ(router.Control(c)->Terminal(), router.Terminal(c)) << c;
    EXPECT_NE(router.Terminal(c), nullptr);
  }
  // A second terminal channel replaces the first, in the entry and the link.
  auto old_term = router.Terminal("a");
  auto t2 = Open("a", "terminal");
  EXPECT_NE(router.Terminal("a"), old_term);
  EXPECT_EQ(router.Control("a")->Terminal(), router.Terminal("a"));
  router.BroadcastScreenUpdate(4, "frame-bytes");
  EXPECT_EQ(rtc->Sent(*t2).size(), 1u);
  // channels[1] is a's first terminal channel, the one that was replaced.
  EXPECT_EQ(rtc->Sent(*channels[1]).size(), 0u);  // the replaced channel gets nothing
  // "2 clients" are the current terminals of a and b; 11 is the length of "frame-bytes".
  EXPECT_TRUE(logs.Has("frame: session 4 → 2 clients (11 bytes)"));
}

// With only a control channel there are no terminals to send to, so not even the frame log line
// appears.
TEST_F(RouterTest, ScreenUpdateWithoutTerminalsSendsAndLogsNothing) {
  Open("a", "control");
  router.BroadcastScreenUpdate(1, "x");
  EXPECT_FALSE(logs.Has("frame:"));
}

// The channel is already open, so no open event ever fires. Host keys go out at once, and the
// KeyMap open-time message is never sent.
TEST_F(RouterTest, HostKeysGoOutAtOnceOnAnAlreadyOpenChannel) {
  router.ControlChannel.GetHostKeys = [] { return HostKeys{"desk", "", {}}; };
  router.ControlChannel.KeyMap = []() -> base::Result<std::string> { return std::string("{}"); };
  auto dc = rtc->NewChannel("control");
  channels.push_back(dc);
  rtc->Open(*dc);  // open before the router sees it (no hook yet)
  router.HandleDataChannel("c1", dc);
  controls.push_back(router.Control("c1"));
  EXPECT_EQ(chantest::SentTypes(*rtc, *dc), std::vector<int>{0x62});
}

// At the time of the Set calls, a gets only the usage frame. b, opened later, gets both stored
// values in the open-time order, capabilities then usage.
TEST_F(RouterTest, UsageIsKeptAndBroadcastCapabilitiesOnlyKept) {
  auto a = Open("a", "control");
  router.SetUsageData(R"({"u":2})");
  router.SetCapabilities(R"({"c":2})");
  EXPECT_EQ(chantest::SentTypes(*rtc, *a), std::vector<int>{0x46});
  auto b = Open("b", "control");
  EXPECT_EQ(chantest::SentTypes(*rtc, *b), (std::vector<int>{0x47, 0x46}));
  EXPECT_EQ(chantest::SentPayload(rtc->Sent(*b)[1]), R"({"u":2})");
}

// Eight broadcasts give five frames per channel. The allowlist and shared-state ones send nothing
// without a manager. The session list goes through each client's recorded session group rather
// than as a direct frame.
TEST_F(RouterTest, BroadcastsReachEveryControlChannel) {
  auto a = Open("a", "control");
  auto b = Open("b", "control");
  router.BroadcastPrompt(2, nullptr);
  router.BroadcastSessionDied(2);
  router.BroadcastTitleChange(2, "new name");
  router.BroadcastStreamStats(R"({"fps":60})");
  router.BroadcastCursorUpdate("cur");
  router.BroadcastAllowlistState();  // no slot: nothing
  router.BroadcastSharedState("x");  // no slot: nothing
  router.BroadcastSessionList();
  for (auto& dc : {a, b}) {
    auto sent = rtc->Sent(*dc);
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0].Str(), Msg(0x21, 2, 0, R"({"active":false})"));
    EXPECT_EQ(sent[1].Str(), Msg(0x17, 2, 0, ""));
    EXPECT_EQ(sent[2].Str(), Msg(0x23, 2, 0, R"({"name":"new name"})"));
    EXPECT_EQ(sent[3].Str(), Msg(0x42, 0, 0, R"({"fps":60})"));
    EXPECT_EQ(sent[4].Str(), Msg(0x49, 0, 0, "cur"));
  }
  // Ops may be written from control workers, so it is read under its mutex.
  std::lock_guard<std::mutex> lock(ops.mu);
  EXPECT_EQ(ops.lists, 2);  // each client's session group built its list
}

// Only the current tunnel is closed on disconnect, so the replaced one never counts. Sessions are
// asked to detach even for an unknown client.
TEST_F(RouterTest, DisconnectForgetsClientClosesTunnelAndDetaches) {
  Open("a", "control");
  Open("a", "tunnel");
  Open("a", "tunnel");  // replaces the first without closing it
  EXPECT_EQ(tunnel_closes, 0);
  router.HandleDisconnect("a");
  EXPECT_TRUE(logs.Has("client a disconnected, detaching from sessions"));
  EXPECT_FALSE(router.HasClient("a"));
  EXPECT_EQ(tunnel_closes, 1);
  router.HandleDisconnect("ghost");
  EXPECT_EQ(sessions->Calls(), (std::vector<std::string>{"detach a", "detach ghost"}));
}

// After 6 s of fake time with no traffic from the client, OnClientDark and OnClientDead each fire
// exactly once.
TEST_F(RouterTest, DeadClientReachesOnClientDead) {
  std::vector<std::string> dead, dark;
  router.ControlChannel.OnClientDead = [&](const std::string& c) { dead.push_back(c); };
  router.ControlChannel.OnClientDark = [&](const std::string& c) { dark.push_back(c); };
  clock.Advance(100ms);
  Open("phone", "control");
  clock.Advance(6s);
  EXPECT_EQ(dark, std::vector<std::string>{"phone"});
  EXPECT_EQ(dead, std::vector<std::string>{"phone"});
}

// 0x7b is an unknown type, used only as a barrier; once it is logged, the 0x24 request has already
// reached the recorded session group.
TEST_F(RouterTest, ControlRequestsReachTheClientsGroups) {
  auto dc = Open("a", "control");
  rtc->Deliver(*dc, Msg(0x24));
  rtc->Deliver(*dc, Msg(0x7b));
  ASSERT_TRUE(logs.WaitFor("unknown message type 0x7b from a"));
  EXPECT_EQ(ops.Entries(), std::vector<std::string>{"session:0x24 0 0 "});
}

}  // namespace
}  // namespace datachannel
