/*
 * Tests the control-channel handler against a fake connection, a fake clock and operation groups
 * that only record their calls. Each fixture test builds the handler with Make, opens the fake
 * channel and feeds it messages through Deliver. A worker takes those messages from a bounded
 * queue. Because of that, tests call Sync before checking logs, sent frames or recorded
 * operations, so that everything delivered so far has been handled. Pings (0xFE) are answered
 * without passing through that queue. A watchdog driven by the fake clock marks a silent client
 * dark and later dead. Only the death test lets the handler end the process for real.
 */
#include "datachannel/control_handler.h"

#include <gtest/gtest.h>

#include <semaphore>
#include <thread>

#include "base/clock.h"
#include "base/json.h"
#include "datachannel/rtc_channel.h"
#include "datachannel/uploads.h"
#include "test_util.h"

namespace datachannel {
namespace {

using chantest::Msg;
using namespace std::chrono_literals;

class ControlTest : public ::testing::Test {
 protected:
  // tweak edits the Options before New. fill runs after the hooks are replaced but before
  // InstallOps, which is where the slot tests give the handler its stash, allow-list and
  // shared-document managers.
  void Make(const std::function<void(ControlHandler::Options&)>& tweak = {},
            const std::function<void(ControlHandler&)>& fill = {}) {
    ControlHandler::Options o;
    o.sessions = sessions;
    o.client_id = "c1";
    o.dc = WrapDataChannel(dc);
    o.clock = &clock;
    if (tweak) tweak(o);
    h = ControlHandler::New(std::move(o));
    // The three hooks are replaced with recorders so a restart request or a dead client is counted
    // instead of acted on. The death test at the end keeps the real Exit.
    h->Exit = [this](int code) { exits.push_back(code); };
    h->OnClientDark = [this](const std::string& c) { darks.push_back(c); };
    h->OnDead = [this] { ++deads; };
    if (fill) fill(*h);
    h->InstallOps(chantest::RecordingFactories(&ops));
  }
  // A handler that was never made has nothing to close.
  void TearDown() override {
    if (!h) return;
    // The gate is opened first so a worker held in a gated operation can return; WaitWorkerDone is
    // only reached after that.
    if (gate_used) gate.Open();
    rtc->CloseChannel(*dc);
    h->WaitWorkerDone();
  }
  // Returns once the worker has handled everything delivered so far.
  void Sync() {
    // Each Sync sends one more 0x7b, so the log holds exactly syncs lines for it. Once that count
    // is reached, the latest 0x7b has been handled, and so has everything queued ahead of it.
    ++syncs;
    rtc->Deliver(*dc, Msg(0x7b));
    ASSERT_TRUE(logs.WaitCount("unknown message type 0x7b from c1", syncs));
  }
  void Deliver(std::string_view m) { rtc->Deliver(*dc, m); }
  std::vector<testsupport::FakeRtc::Message> Sent() { return rtc->Sent(*dc); }

  // Collects log lines so tests can count or wait for them.
  chantest::LogCapture logs;
  std::shared_ptr<testsupport::FakeRtc> rtc = testsupport::FakeRtc::Make();
  std::shared_ptr<rtc::DataChannel> dc = rtc->NewChannel("control");
  std::shared_ptr<chantest::FakeSessions> sessions = std::make_shared<chantest::FakeSessions>();
  base::FakeClock clock;
  // Records every call into the installed operation groups as "group:type sid flags payload".
  chantest::OpsLog ops;
  chantest::Gate gate;
  // Tells TearDown that the gate must be opened before the worker can finish.
  bool gate_used = false;
  std::shared_ptr<ControlHandler> h;
  std::vector<int> exits;
  std::vector<std::string> darks;
  int deads = 0;
  int syncs = 0;
};

// ---- pings ----

TEST_F(ControlTest, PingsAreEchoedWhileWorkerIsBusyAndNeverReachDispatcher) {
  // With hold_list set, the operation run for 0x24 waits at the gate, which keeps the worker busy.
  ops.hold_list = &gate;
  gate_used = true;
  Make();
  rtc->Open(*dc);
  Deliver(Msg(0x24));  // the worker now sits in a slow operation
  gate.WaitEntered();
  // A one-byte ping and a 100-byte ping with a counting tail. Each echo must equal its ping byte
  // for byte, tail included.
  std::string one("\xFE", 1);
  std::string hundred(100, '\0');
  hundred[0] = static_cast<char>(0xFE);
  for (size_t i = 1; i < hundred.size(); ++i) hundred[i] = static_cast<char>(i);
  Deliver(one);
  Deliver(hundred);
  ASSERT_TRUE(rtc->WaitForSent(*dc, 2));
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  // Each echo comes from the echo pool; the two may be reordered.
  std::vector<std::string> got = {sent[0].Str(), sent[1].Str()};
  // The two echoes can only be told apart by length.
  std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.size() < b.size(); });
  EXPECT_EQ(got[0], one);
  EXPECT_EQ(got[1], hundred);
  gate.Open();
  Sync();
  // A ping is never logged as a message and never reaches an operation group. The single recorded
  // entry is the held 0x24.
  EXPECT_EQ(logs.Count("type=0xfe"), 0);
  for (const auto& e : ops.Entries()) EXPECT_EQ(e.find("0xfe"), std::string::npos) << e;
  EXPECT_EQ(ops.Entries().size(), 1u);
}

// Both inputs are shorter than the 4-byte header and fail decoding. Only the 2-byte one has a type
// byte, so only it gets a "msg from" line naming its type.
TEST_F(ControlTest, EmptyMessageGoesToQueueAndIsRejectedAsTooShort) {
  Make();
  Deliver("");
  Deliver(std::string("\x10\x00", 2));
  Sync();
  EXPECT_EQ(logs.Count("control: decode error from c1: message too short"), 2);
  EXPECT_EQ(logs.Count("control: msg from c1: 2 bytes, type=0x10"), 1);
  EXPECT_EQ(logs.Count("control: msg from c1: 0 bytes"), 0);
}

// ---- watchdog ----

TEST_F(ControlTest, WatchdogForegroundDarkOnceThenDeadAfterFiveSeconds) {
  // With one-second ticks, the dark mark appears between 1.1 s and 2.1 s after the handler is
  // made, and the kill-switch between 4.1 s and 5.1 s. The dark hook fires only once.
  Make();
  clock.Advance(100ms);  // the channel opens a little after the handler is made
  rtc->Open(*dc);
  clock.Advance(1s);  // 1.1 s
  EXPECT_TRUE(darks.empty());
  clock.Advance(1s);  // 2.1 s: dark
  ASSERT_EQ(darks.size(), 1u);
  EXPECT_EQ(darks[0], "c1");
  clock.Advance(2s);  // 4.1 s
  EXPECT_EQ(deads, 0);
  clock.Advance(1s);  // 5.1 s: dead
  EXPECT_EQ(deads, 1);
  EXPECT_EQ(darks.size(), 1u);
  EXPECT_TRUE(logs.Has("control: client c1 kill-switch (no ping for 5s, bg=false)"));
  clock.Advance(10s);
  EXPECT_EQ(deads, 1);  // the watchdog has ended
  // After the kill-switch no watchdog timer is left on the clock.
  EXPECT_EQ(clock.Pending(), 0u);
}

// Flag bit 0 of 0x60 switches the client to background. That widens the dead timeout to 30 s and
// reports the change to the sessions as "bg c1 true".
TEST_F(ControlTest, WatchdogBackgroundAllowsThirtySeconds) {
  Make();
  clock.Advance(100ms);
  rtc->Open(*dc);
  Deliver(Msg(0x60, 0, 0x03));  // bit 0: background
  Sync();
  EXPECT_TRUE(logs.Has("control: client c1 → background (dead timeout 30s)"));
  ASSERT_EQ(darks.size(), 1u);  // a background report is dark at once
  EXPECT_EQ(sessions->Calls(), std::vector<std::string>{"bg c1 true"});
  clock.Advance(20s);  // a 20 s pause is survived
  EXPECT_EQ(deads, 0);
  clock.Advance(9s);  // 29.1 s
  EXPECT_EQ(deads, 0);
  clock.Advance(1s);  // 30.1 s: the first tick after 30,000 ms
  EXPECT_EQ(deads, 1);
  EXPECT_TRUE(logs.Has("control: client c1 kill-switch (no ping for 30s, bg=true)"));
  // The background report and the watchdog's own dark mark each called the hook.
  EXPECT_EQ(darks.size(), 2u);
}

// Flags 0x01 set background and 0x02 clears it again. The session table sees both switches in
// order.
TEST_F(ControlTest, WatchdogForegroundAgainAfterBackground) {
  Make();
  rtc->Open(*dc);
  Deliver(Msg(0x60, 0, 0x01));
  Sync();
  clock.Advance(10s);
  Deliver(std::string("\xFE", 1));
  // A ping while in the background logs its gap since the previous ping: 10 s here, 10000 ms.
  EXPECT_TRUE(logs.Has("control: bg ping from c1 (gap 10000ms)"));
  Deliver(Msg(0x60, 0, 0x02));  // bit 0 clear: foreground
  Sync();
  EXPECT_TRUE(logs.Has("control: client c1 → foreground (dead timeout 5s)"));
  EXPECT_EQ(sessions->Calls(), (std::vector<std::string>{"bg c1 true", "bg c1 false"}));
  // The gap is now counted from the ping at 10 s. Five seconds later the client lives; six seconds
  // later it is dead, and the log reports the 6 s gap.
  clock.Advance(5s);
  EXPECT_EQ(deads, 0);
  clock.Advance(1s);
  EXPECT_EQ(deads, 1);
  EXPECT_TRUE(logs.Has("kill-switch (no ping for 6s, bg=false)"));
}

// Each round pauses 3 s, longer than the dark mark of the first watchdog test, then pings. Two
// such pauses still give one dark report, and the pings keep the client from dying.
TEST_F(ControlTest, WatchdogReportsDarkOncePerChannel) {
  Make();
  rtc->Open(*dc);
  for (int round = 0; round < 2; ++round) {
    clock.Advance(3s);  // a 3 s pause
    Deliver(std::string("\xFE", 1));
    clock.Advance(1s);
    Deliver(std::string("\xFE", 1));
  }
  EXPECT_EQ(darks.size(), 1u);
  EXPECT_EQ(deads, 0);
}

// Closing the channel stops the watchdog without marking the client dark or dead, and leaves no
// timer pending.
TEST_F(ControlTest, ClosedChannelEndsWatchdogSilently) {
  Make();
  rtc->Open(*dc);
  clock.Advance(1s);
  rtc->CloseChannel(*dc);
  clock.Advance(60s);
  EXPECT_TRUE(darks.empty());
  EXPECT_EQ(deads, 0);
  EXPECT_FALSE(logs.Has("kill-switch"));
  EXPECT_EQ(clock.Pending(), 0u);
}

// A channel closed without a close event is noticed by the watchdog's next tick. That tick ends
// the worker, so WaitWorkerDone returns, and nothing is reported.
TEST_F(ControlTest, ChannelClosedWithoutItsEventEndsAtTheNextTick) {
  Make();
  rtc->Open(*dc);
  dc->Close();  // marked closed by its connection; no closed event
  clock.Advance(1s);
  h->WaitWorkerDone();
  EXPECT_TRUE(darks.empty());
  EXPECT_EQ(deads, 0);
  EXPECT_FALSE(logs.Has("kill-switch"));
}

// ---- the queue ----

TEST_F(ControlTest, FullQueueHoldsProducerUntilWorkerTakesOne) {
  // The held 0x24 keeps the worker busy, so the next kControlQueueCapacity messages fill the queue
  // exactly.
  ops.hold_list = &gate;
  gate_used = true;
  Make();
  rtc->Open(*dc);
  Deliver(Msg(0x24));  // taken by the worker, which then waits
  gate.WaitEntered();
  for (size_t i = 0; i < kControlQueueCapacity; ++i) Deliver(Msg(0x7b));
  std::atomic<bool> done{false};
  std::thread producer([&] {
    Deliver(Msg(0x7b));  // the 257th queued message
    done = true;
  });
  // A bounded wait only shows that the producer is still blocked. It does not prove that it would
  // block forever.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(done.load()) << "the producer should wait while the queue is full";
  gate.Open();  // the worker takes the next message: room for one
  producer.join();
  EXPECT_TRUE(done.load());
  // Every queued 0x7b plus the late one is handled, so nothing was dropped while the producer
  // waited.
  ASSERT_TRUE(logs.WaitCount("unknown message type 0x7b", kControlQueueCapacity + 1));
}

// A client that floods the control channel while it keeps pinging is slowed
// by the full queue, never cut off: its pings wait behind the flood on the
// engine's thread, and the watchdog counts the backlog being worked off.
TEST_F(ControlTest, AFloodingClientThatPingsStaysAndEveryMessageIsHandled) {
  Make();
  // While throttle is on, each ack waits for one permit. The test thereby sets the worker's pace
  // one message at a time.
  std::atomic<int> acks{0};
  std::atomic<bool> throttle{true};
  std::counting_semaphore<> permits(0);
  h->OnVideoAck = [&](const std::string&, uint16_t, uint16_t) {
    if (throttle.load()) permits.acquire();
    ++acks;
  };
  rtc->Open(*dc);
  const int total = 100000;
  std::atomic<int> delivered{0};
  int want_acks = 0;
  // Every hundredth message is a ping: 100000 messages give 1000 pings and 99000 acks.
  for (int i = 0; i < total; ++i) want_acks += (i % 100 != 0);
  std::thread client([&] {
    for (int i = 0; i < total; ++i) {
      if (i % 100 == 0) {
        Deliver(std::string("\xFE", 1));
      } else {
        // The 4-byte ack payload holds two little-endian 16-bit values, ack 1 and rtt 2, the same
        // layout the stream-hook test decodes.
        Deliver(Msg(ctl::kVideoAck, 0, 0, std::string("\x01\x00\x02\x00", 4)));
      }
      ++delivered;
    }
  });
  // The worker holds the first message; the queue fills; the client waits.
  for (int i = 0; i < 500 && delivered.load() < static_cast<int>(kControlQueueCapacity); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(100ms);
  ASSERT_LT(delivered.load(), total);
  // The host works slowly through the backlog: one message per second, far
  // past the five seconds without a ping that would end the client.
  for (int second = 0; second < 20; ++second) {
    const int before = acks.load();
    clock.Advance(1s);
    permits.release();
    // The worker takes the released message; no tick may pass before it has.
    for (int i = 0; i < 30000 && acks.load() == before; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_GT(acks.load(), before);
  }
  // Neither a kill nor a dark mark is allowed while the backlog is being worked off.
  EXPECT_EQ(deads, 0);
  EXPECT_TRUE(darks.empty());
  // throttle is cleared before the permits are released: later acks skip acquire, and one already
  // waiting gets a permit.
  throttle = false;
  permits.release(total);
  client.join();
  Sync();
  // Every ack in the flood reaches the hook; the full queue only slowed the client down.
  EXPECT_EQ(acks.load(), want_acks);
  EXPECT_EQ(deads, 0);
  EXPECT_TRUE(rtc->WaitForSent(*dc, 1));  // pings are echoed
}

TEST_F(ControlTest, ClosingReleasesWaitingProducerAndFreesUploads) {
  ops.hold_list = &gate;
  gate_used = true;
  Make();
  rtc->Open(*dc);
  // Uploads for c1 are opened with the handler as owner. The "other" upload has a different owner
  // and must outlive this channel.
  StashUploads().Open("c1", h.get(), StashUpload{"a.txt", std::string(1000, 'x')});
  FileUploads().Open("c1", h.get(), FileUpload{"r1", "/tmp/x", "", 10, "abc"});
  FileUploads().Open("other", reinterpret_cast<void*>(1), FileUpload{"r2", "/tmp/y", "", 10, ""});
  Deliver(Msg(0x24));
  gate.WaitEntered();
  for (size_t i = 0; i < kControlQueueCapacity; ++i) Deliver(Msg(0x7b));
  std::atomic<bool> done{false};
  std::thread producer([&] {
    Deliver(Msg(0x7b));
    done = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done.load());
  // Closing wakes the producer blocked on the full queue. It also drops c1's stash and file
  // uploads, but not the upload owned by "other".
  rtc->CloseChannel(*dc);
  producer.join();  // released by the close
  EXPECT_FALSE(StashUploads().Has("c1"));
  EXPECT_FALSE(FileUploads().Has("c1"));
  EXPECT_TRUE(FileUploads().Has("other"));
  // The upload tables are shared beyond this test, so the leftover upload is removed by hand.
  FileUploads().Take("other");
  gate.Open();
  h->WaitWorkerDone();
  {
    std::lock_guard<std::mutex> lock(ops.mu);
    EXPECT_EQ(ops.closed, 4);  // every installed group was told
  }
  // Messages queued before the close were still handled; the late one was discarded.
  EXPECT_EQ(logs.Count("unknown message type 0x7b"), static_cast<int>(kControlQueueCapacity));
}

// With a cap of 10, five bytes fit and Append reports the upload as present. Six more would make
// 11, so that Append fails with "too large" and removes the upload. A later Append on the same
// name succeeds but reports false, because no upload is open.
TEST(UploadTableTest, CapRemovesTheUpload) {
  UploadTable<StashUpload> t;
  t.SetCapForTest(10);
  t.Open("c", nullptr, StashUpload{"n", ""});
  auto a = t.Append("c", "12345");
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(*a);
  auto b = t.Append("c", "123456");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(), "too large");
  EXPECT_FALSE(t.Has("c"));
  auto c = t.Append("c", "1");
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE(*c);
}

// ---- open-time messages ----

TEST_F(ControlTest, NothingAvailableSendsNothingOnOpenButStartsWatchdog) {
  // With no key map, displays, usage, key or slots, opening sends nothing. The single pending
  // timer is the watchdog.
  Make();
  rtc->Open(*dc);
  Sync();
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(clock.Pending(), 1u);
}

// The capturer's list is used when it has entries. A failing capturer logs an error and falls
// back; an empty one falls back silently. If both give nothing, no 0x45 is sent and "no displays
// available" is logged.
TEST_F(ControlTest, DisplayListFallsBackAndLogs) {
  struct Case {
    bool capturer_fails;
    base::Json captured;
    base::Json fallback;
    std::string expect;  // payload of 0x45, empty for none
    bool no_displays_line;
  };
  base::Json one = base::Json::array({{{"id", 0}, {"name", "HDMI-1"}, {"width", 1920}, {"height", 1080}}});
  base::Json fb = base::Json::array({{{"id", 1}, {"name", "virtual"}, {"width", 800}, {"height", 600}}});
  std::vector<Case> cases = {
      {false, one, base::Json::array(), base::Marshal(one), false},
      {true, nullptr, fb, base::Marshal(fb), false},
      {false, base::Json::array(), fb, base::Marshal(fb), false},
      {true, nullptr, base::Json::array(), "", true},
  };
  for (const auto& c : cases) {
    auto rtc2 = testsupport::FakeRtc::Make();
    auto dc2 = rtc2->NewChannel("control");
    chantest::LogCapture lc;
    ControlHandler::Options o;
    o.client_id = "c1";
    o.dc = WrapDataChannel(dc2);
    o.clock = &clock;
    // The capturer captures the current case by reference. The handler for each case is closed and
    // drained before the loop moves on.
    o.capturer = [&]() -> base::Result<base::Json> {
      if (c.capturer_fails) return base::Error("no X display");
      return c.captured;
    };
    auto h2 = ControlHandler::New(o);
    h2->FallbackDisplays = c.fallback;
    rtc2->Open(*dc2);
    auto sent = rtc2->Sent(*dc2);
    if (c.expect.empty()) {
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].data[0], 0x45);
      EXPECT_EQ(chantest::SentPayload(sent[0]), c.expect);
    }
    EXPECT_EQ(lc.Has("control: capturer display list error: no X display, trying fallback"), c.capturer_fails);
    EXPECT_EQ(lc.Has("control: no displays available"), c.no_displays_line);
    rtc2->CloseChannel(*dc2);
    h2->WaitWorkerDone();
  }
}

// A failing key map is only logged. The usage message is still sent, and it is the only open-time
// message because nothing else is configured.
TEST_F(ControlTest, KeyMapErrorSkipsOnlyThatMessage) {
  Make([](ControlHandler::Options& o) {
    o.key_map = []() -> base::Result<std::string> { return base::Error("bad layout"); };
    o.usage_payload = R"({"current":{},"history":[]})";
  });
  rtc->Open(*dc);
  EXPECT_TRUE(logs.Has("control: keymap marshal error: bad layout"));
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data[0], 0x46);
  EXPECT_EQ(chantest::SentPayload(sent[0]), R"({"current":{},"history":[]})");
}

// ---- catalogue ----

TEST_F(ControlTest, HostOnlyAndUnknownTypesAreLoggedAsUnknown) {
  // These types are either sent only by the host or unknown. Each one is logged as unknown, with
  // its hex in lower case, and none reaches a group or draws a reply.
  Make();
  for (uint8_t t : {0x10, 0x12, 0x17, 0x7a, 0xFF, 0x00, 0x50}) Deliver(Msg(t));
  // (0x7b, also host-to-client only, is what Sync sends.)
  Sync();
  for (const char* t : {"0x10", "0x12", "0x17", "0x7a", "0xff", "0x00", "0x50"}) {
    EXPECT_TRUE(logs.Has(std::string("control: unknown message type ") + t + " from c1")) << t;
  }
  EXPECT_TRUE(ops.Entries().empty());
  EXPECT_TRUE(Sent().empty());
}

TEST_F(ControlTest, StreamStartPayloadTable) {
  struct Call {
    int w, h, fps, bitrate, display;
    std::string codecs;
  };
  std::vector<Call> calls;
  Make({}, [&](ControlHandler& hh) {
    hh.OnStreamStart = [&](const std::string& client, int w, int hgt, int fps, int br, int disp,
                           const std::string& codecs) {
      EXPECT_EQ(client, "c1");
      calls.push_back({w, hgt, fps, br, disp, codecs});
    };
  });
  struct Case {
    std::string payload;
    Call want;
  };
  // A non-empty "codecs" list wins and is joined with commas. Without that list, "codec" is used.
  // Text that is not JSON still calls the hook, with zeros and no codecs. An empty codec with an
  // empty list gives "".
  std::vector<Case> cases = {
      {R"({"codec":"h264","codecs":["av1","hevc"]})", {0, 0, 0, 0, 0, "av1,hevc"}},
      {R"({"codec":"h264"})", {0, 0, 0, 0, 0, "h264"}},
      {"not json", {0, 0, 0, 0, 0, ""}},
      {R"({"width":2560,"height":1440,"fps":30,"bitrate":8000000,"codec":"","codecs":[],"display":2})",
       {2560, 1440, 30, 8000000, 2, ""}},
  };
  for (const auto& c : cases) Deliver(Msg(0x40, 0, 0, c.payload));
  Sync();
  ASSERT_EQ(calls.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(calls[i].w, cases[i].want.w) << i;
    EXPECT_EQ(calls[i].h, cases[i].want.h) << i;
    EXPECT_EQ(calls[i].fps, cases[i].want.fps) << i;
    EXPECT_EQ(calls[i].bitrate, cases[i].want.bitrate) << i;
    EXPECT_EQ(calls[i].display, cases[i].want.display) << i;
    EXPECT_EQ(calls[i].codecs, cases[i].want.codecs) << i;
  }
}

// 0x41 stops and 0x43 asks for an IDR.
TEST_F(ControlTest, StreamHooksAndVideoAcks) {
  std::vector<std::string> got;
  Make({}, [&](ControlHandler& hh) {
    hh.OnStreamStop = [&](const std::string& c) { got.push_back("stop " + c); };
    hh.OnStreamIDR = [&](const std::string& c) { got.push_back("idr " + c); };
    hh.OnVideoAck = [&](const std::string& c, uint16_t ack, uint16_t rtt) {
      got.push_back(fmt::format("ack {} {} {}", c, ack, rtt));
    };
  });
  Deliver(Msg(0x41));
  Deliver(Msg(0x43));
  // The ack is the first two bytes, little-endian: 0x8005 = 32773. The rtt comes from the next two
  // bytes only when both are present, so two or three bytes give rtt 0. A payload of one byte is
  // too short and is ignored.
  Deliver(Msg(0x48, 0, 0, std::string("\x05\x80", 2)));            // 2 bytes: rtt 0
  Deliver(Msg(0x48, 0, 0, std::string("\x05\x80\x07", 3)));        // 3 bytes: rtt 0
  Deliver(Msg(0x48, 0, 0, std::string("\x34\x12\x2c\x01", 4)));    // rtt 300
  Deliver(Msg(0x48, 0, 0, std::string("\x01", 1)));                // ignored
  Sync();
  EXPECT_EQ(got, (std::vector<std::string>{"stop c1", "idr c1", "ack c1 32773 0", "ack c1 32773 0",
                                           "ack c1 4660 300"}));
}

TEST_F(ControlTest, KillAndGroupDelegation) {
  Make();
  // Without the slots, stash and document requests go nowhere.
  for (uint8_t t : {0x63, 0x64, 0x65, 0x66, 0x69, 0x71, 0x73, 0x67}) Deliver(Msg(t, 1, 0, "{}"));
  // 0x13 kills the session named by its session id, so the sessions see "kill 9".
  Deliver(Msg(0x13, 9));
  Deliver(Msg(0x11, 0, 0, R"({"type":"shell"})"));
  Deliver(Msg(0x15, 4, 0, "{}"));
  Deliver(Msg(0x6f, 0, 2, "piece"));
  Deliver(Msg(0x70, 0, 0, "{}"));
  Sync();
  // 0x11 and 0x15 go to the session group, and 0x6f and 0x70 to the files group. Session id, flags
  // and payload are passed through unchanged.
  EXPECT_EQ(sessions->Calls(), std::vector<std::string>{"kill 9"});
  EXPECT_EQ(ops.Entries(), (std::vector<std::string>{"session:0x11 0 0 {\"type\":\"shell\"}", "session:0x15 4 0 {}",
                                                     "files:0x6f 0 2 piece", "files:0x70 0 0 {}"}));
  EXPECT_TRUE(Sent().empty());
}

// Stash slot stub. Its only role is to make 0x63 route to the stash group.
class FakeStash : public StashDCHandler {
 public:
  std::string BlobPath(const std::string&) override { return ""; }
  base::Result<Blob> DCGet(const std::string&) override { return base::Error("none"); }
  base::Error Delete(const std::string&) override { return {}; }
  base::Result<std::string> IPCListJSON() override { return std::string("[]"); }
  base::Result<std::string> Put(const std::string&, std::istream&, const std::string&) override {
    return std::string("h");
  }
};

class FakeAllowlist : public AllowlistDCHandler {
 public:
  // A fixed allow-list text and hash, which the handler returns as the 0x68 reply.
  State CurrentText() override { return {"Bash(ls:*)\n", "abc123"}; }
  base::Result<std::string> Replace(const std::string&, const std::string&) override { return std::string("x"); }
};

class FakeShared : public SharedDCHandler {
 public:
  // Three documents. "empty" has no hash and no body, which the handler sends with a null body.
  Doc Get(const std::string& name) override {
    if (name == "settings") return {"h1", R"({"mute":true})"};
    if (name == "notes") return {"h2", "plain <text>"};
    return {"", ""};
  }
  std::vector<std::string> Names() override { return {"settings", "notes", "empty"}; }
  base::Result<std::string> Replace(const std::string&, const std::string&, const std::string&) override {
    return std::string("h3");
  }
};

TEST_F(ControlTest, SlotsRouteTheirGroupsAndAllowlistRequestIsAnswered) {
  Make({}, [](ControlHandler& hh) {
    hh.StashMgr = std::make_shared<FakeStash>();
    hh.AllowlistMgr = std::make_shared<FakeAllowlist>();
    hh.SharedMgr = std::make_shared<FakeShared>();
  });
  rtc->Open(*dc);
  // Open already sent the allow-list and one message per document. These are cut off so that only
  // the replies to what follows remain.
  const size_t at_open = Sent().size();  // the open-time allow-list and documents
  for (uint8_t t : {0x63, 0x69, 0x71}) Deliver(Msg(t, 0, 0, "{}"));
  Deliver(Msg(0x67));
  Sync();
  // 0x63 goes to the stash group and 0x69 and 0x71 to the documents group, now that the slots
  // exist. 0x67 is answered directly with 0x68.
  EXPECT_EQ(ops.Entries(),
            (std::vector<std::string>{"stash:0x63 0 0 {}", "documents:0x69 0 0 {}", "documents:0x71 0 0 {}"}));
  auto sent = Sent();
  sent.erase(sent.begin(), sent.begin() + static_cast<long>(at_open));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data[0], 0x68);
  EXPECT_EQ(chantest::SentPayload(sent[0]), R"({"hash":"abc123","text":"Bash(ls:*)\n"})");
}

TEST_F(ControlTest, OpenTimeMessagesInOrder) {
  auto key = e2e::PrivateKey::FromBytes(std::string(32, '\x07'));
  ASSERT_TRUE(key.ok());
  Make(
      [&](ControlHandler::Options& o) {
        o.key_map = []() -> base::Result<std::string> { return std::string(R"({"layout":"us","charMap":{}})"); };
        o.capturer = []() -> base::Result<base::Json> {
          return base::Json::array({{{"id", 0}, {"name", "DP-1"}, {"width", 1280}, {"height", 720}}});
        };
        o.usage_payload = R"({"current":null,"history":null})";
        o.caps_payload = R"({"agents":[]})";
        o.e2e_key = std::make_shared<e2e::PrivateKey>(*key);
      },
      [](ControlHandler& hh) {
        hh.AllowlistMgr = std::make_shared<FakeAllowlist>();
        hh.SharedMgr = std::make_shared<FakeShared>();
      });
  rtc->Open(*dc);
  auto sent = Sent();
  // Open sends its messages in this fixed order. The last three are the shared documents, in the
  // order Names lists them.
  EXPECT_EQ(chantest::SentTypes(*rtc, *dc), (std::vector<int>{0x44, 0x45, 0x47, 0x46, 0x61, 0x68, 0x72, 0x72, 0x72}));
  ASSERT_EQ(sent.size(), 9u);
  // sent[4] is 0x61 and carries the public key and fingerprint derived from the configured private
  // key.
  auto pub = base::ParseJSON(chantest::SentPayload(sent[4]));
  ASSERT_TRUE(pub.ok());
  EXPECT_EQ((*pub)["pubKey"], e2e::PublicKeyBase64(*key));
  EXPECT_EQ((*pub)["fp"], e2e::Fingerprint(*key));
  // A JSON body is embedded as JSON, plain text becomes a string with < and > escaped, and an
  // empty document has a null body.
  EXPECT_EQ(chantest::SentPayload(sent[6]), R"({"name":"settings","hash":"h1","body":{"mute":true}})");
  EXPECT_EQ(chantest::SentPayload(sent[7]), R"({"name":"notes","hash":"h2","body":"plain \u003ctext\u003e"})");
  EXPECT_EQ(chantest::SentPayload(sent[8]), R"({"name":"empty","hash":"","body":null})");
  // Every open-time message carries session id 0.
  for (const auto& m : sent) EXPECT_EQ(m.data[1] << 8 | m.data[2], 0);
}

TEST_F(ControlTest, SpeechWithoutItsGroupRefuses) {
  Make();
  rtc->Open(*dc);
  // A request without a speech group is refused with a 0x78 naming its reqId and "no-synth". Text
  // that is not JSON is only logged.
  Deliver(Msg(0x75, 3, 0, R"({"reqId":7,"text":"hello"})"));
  Deliver(Msg(0x75, 0, 0, "nope"));
  Deliver(Msg(0x79, 5, 0, std::string("\x00\x00\x00\x00\x00\x00\x80\x3f", 8)));  // a piece: kept quiet
  Deliver(Msg(0x79, 5, 0, std::string("\x01\x00\x00", 3)));                       // too short: dropped
  Deliver(Msg(0x79, 5, 0, std::string("\x01\x00\x00\x00", 4)));                   // end mark
  Sync();
  EXPECT_TRUE(logs.Has("tts: invalid request from c1: "));
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].data[0], 0x78);
  EXPECT_EQ(chantest::SentPayload(sent[0]), R"({"reqId":7,"reason":"no-synth"})");
  EXPECT_EQ(sent[1].data[0], 0x7a);
  // The end mark's reply goes back on the session id of the marked message, 5.
  EXPECT_EQ(sent[1].data[2], 5);
  EXPECT_EQ(chantest::SentPayload(sent[1]), R"({"ok":false,"reason":"unavailable"})");
}

// Restart only asks Exit for code 0 after 100 ms of clock time. It does not fire at 99 ms, and no
// reply is sent.
TEST_F(ControlTest, HostRestartExitsAbout100msLater) {
  Make();
  Deliver(Msg(0x18));
  Sync();
  EXPECT_TRUE(logs.Has("control: host-restart requested by c1 — exiting"));
  EXPECT_TRUE(Sent().empty());
  clock.Advance(99ms);
  EXPECT_TRUE(exits.empty());
  clock.Advance(1ms);
  EXPECT_EQ(exits, std::vector<int>{0});
}

TEST(ControlDeathTest, HostRestartEndsTheProcessWithCodeZero) {
  // threadsafe style re-runs the test in a fresh child process, which the handler's worker threads
  // need.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Here Exit is the handler's own. The child must exit with code 0 and print the log line. If it
  // is still running after 20 s, it prints that and exits 3 instead.
  EXPECT_EXIT(
      {
        auto rtc = testsupport::FakeRtc::Make();
        auto dc = rtc->NewChannel("control");
        ControlHandler::Options o;
        o.client_id = "phone-1";
        o.dc = WrapDataChannel(dc);
        auto h = ControlHandler::New(o);
        rtc->Open(*dc);
        rtc->Deliver(*dc, Msg(0x18));
        std::this_thread::sleep_for(std::chrono::seconds(20));
        std::fprintf(stderr, "still running\n");
        std::exit(3);
      },
      ::testing::ExitedWithCode(0), "control: host-restart requested by phone-1 — exiting");
}

// Error frames use type 0xFF with code 1 in the JSON body and the given session id, which may be
// 0.
TEST_F(ControlTest, ErrorFramesCarryCodeOneAndTheSessionId) {
  Make();
  rtc->Open(*dc);
  h->SendError(7, "session not found");
  h->SendError(0, "browse: open /nope: no such file or directory");
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Str(), Msg(0xFF, 7, 0, R"({"code":1,"message":"session not found"})"));
  EXPECT_EQ(sent[1].Str(), Msg(0xFF, 0, 0, R"({"code":1,"message":"browse: open /nope: no such file or directory"})"));
}

// A null prompt state is sent as only {"active":false}. A session's death is 0x17 with an empty
// payload.
TEST_F(ControlTest, PromptTitleAndDiedSends) {
  Make();
  rtc->Open(*dc);
  PromptState p{"yesno", "Allow edit?", "y", "n"};
  h->SendPromptState(3, &p);
  h->SendPromptState(3, nullptr);
  h->SendTitleChange(3, "build");
  h->SendSessionDied(3);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].Str(), Msg(0x21, 3, 0, R"({"active":true,"description":"Allow edit?","yesKey":"y","noKey":"n"})"));
  EXPECT_EQ(sent[1].Str(), Msg(0x21, 3, 0, R"({"active":false})"));
  EXPECT_EQ(sent[2].Str(), Msg(0x23, 3, 0, R"({"name":"build"})"));
  EXPECT_EQ(sent[3].Str(), Msg(0x17, 3, 0, ""));
}

// 70000 bytes is more than one frame's 65532-byte payload. It goes out as two frames flagged first
// (1) and last (2) in header byte 3.
TEST_F(ControlTest, LargeRepliesAreChunked) {
  Make();
  rtc->Open(*dc);
  std::string big(70000, 'a');
  h->SendUsageData(big);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].data[3], 1);
  EXPECT_EQ(sent[1].data[3], 2);
}

}  // namespace
}  // namespace datachannel
