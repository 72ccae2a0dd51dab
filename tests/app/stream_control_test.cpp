// The stream controller over a recording pipeline, a recording broadcaster and
// the fake clock: what each request does to the pipeline, the bitrate steps,
// the acknowledgements and the statistics.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "app/stream_control.h"
#include "base/clock.h"
#include "base/log.h"
#include "support/log_capture.h"

namespace app {
namespace {

using namespace std::chrono_literals;

using testsupport::LogCapture;

// Records every call in order ("Stop", "Start h264 1920x1080@60 1500000",
// "SetBitrate 3000000", "ForceKeyframe", "ResendCursorShape").
class RecordingPipeline : public stream::Control {
 public:
  // The call, the settings and the callback are all recorded before fail_start is checked, so a
  // failed start still leaves `started` and `callback` to inspect; `active` and `bitrate` change
  // only when the start succeeds.
  base::Error StartWithCallback(const stream::Settings& s, stream::PacketCallback cb) override {
    // The codec shown is the requested list as passed, such as "av1,hevc,h264"; the running
    // encoder's name comes from start_codec.
    calls.push_back(fmt::format("Start {} {}x{}@{} {}", s.Codec, s.Width, s.Height, s.FPS, s.Bitrate));
    started = s;
    callback = std::move(cb);
    if (fail_start) return base::Error("no video encoder available");
    active = start_codec;
    bitrate = s.Bitrate;
    return {};
  }
  void Stop() override {
    calls.push_back("Stop");
    // With `active` cleared, the controller sees no running codec until the next successful start.
    active.clear();
  }
  void ForceKeyframe() override { calls.push_back("ForceKeyframe"); }
  void SetBitrate(int b) override {
    calls.push_back("SetBitrate " + std::to_string(b));
    bitrate = b;
  }
  stream::Stats GetStats() override { return {0, bitrate, active}; }
  std::string ActiveCodec() override { return active; }
  void ResendCursorShape() override { calls.push_back("ResendCursorShape"); }

  std::vector<std::string> calls;
  stream::Settings started;
  stream::PacketCallback callback;
  std::string active;
  std::string start_codec = "h264_test";
  int bitrate = 0;
  bool fail_start = false;
};

// IsActive always answers false and EnablePrivacyMode always succeeds with 0, so only the order of
// calls varies.
class RecordingDisplay : public display::Manager {
 public:
  void Close() override { calls.push_back("Close"); }
  void DisablePrivacyMode() override { calls.push_back("DisablePrivacyMode"); }
  base::Result<int> EnablePrivacyMode(int w, int h, int hz) override {
    calls.push_back(fmt::format("EnablePrivacyMode {}x{}@{}", w, h, hz));
    return 0;
  }
  bool IsActive() override {
    calls.push_back("IsActive");
    return false;
  }
  void SleepPhysicalDisplays() override { calls.push_back("SleepPhysicalDisplays"); }
  std::vector<std::string> calls;
};

// One picture as broadcast; `id` is the fixture's frame counter after it is incremented.
struct Sent {
  uint32_t id;
  bool key;
  uint16_t x, y;
  bool visible;
};

class StreamControlTest : public ::testing::Test {
 protected:
  StreamControlTest() {
    StreamOutputs out;
    out.current_frame_id = [this] { return frame_id_; };
    // The counter is incremented before it is stored, so the first picture gets id 1 and
    // current_frame_id reports the last id sent.
    out.broadcast_video = [this](std::span<const uint8_t>, bool key, uint16_t x, uint16_t y, bool visible) {
      video_.push_back({++frame_id_, key, x, y, visible});
    };
    out.broadcast_cursor = [this](std::string_view p) { cursors_.emplace_back(p); };
    out.broadcast_stats = [this](std::string_view p) { stats_.emplace_back(p); };
    ctl_ = std::make_unique<StreamController>(pipe_, disp_, std::move(out), clock_);
  }
  // One picture through the current stream's callback.
  void Picture(bool key = false, stream::CursorInfo cursor = {}) {
    // ASSERT here returns only from this helper; a stream that never started leaves no callback.
    ASSERT_TRUE(pipe_.callback);
    std::vector<uint8_t> data(100, 1);
    pipe_.callback(data, key, cursor);
  }

  LogCapture log_;
  base::FakeClock clock_;
  RecordingPipeline pipe_;
  RecordingDisplay disp_;
  uint32_t frame_id_ = 0;
  std::vector<Sent> video_;
  std::vector<std::string> cursors_;
  std::vector<std::string> stats_;
  // ctl_ is declared last, so it is destroyed first, while the pipeline, display and clock it was
  // given still exist.
  std::unique_ptr<StreamController> ctl_;
};

TEST(CodecMatchTest, Table) {
  struct Case {
    const char* active;
    const char* list;
    bool match;
  } cases[] = {
      {"h264_vaapi", "h264", true},
      {"h264_vaapi", "av1,hevc,h264", true},
      {"hevc_nvenc", " av1 , hevc ", true},
      {"h264_vaapi", "hevc", false},
      {"h264_vaapi", ",, ,", false},
      {"h264_vaapi", "", false},
      {"av1_vaapi", "av1", true},
      {"h264", "h264", true},
  };
  // As the cases show, the part of the active name before '_' is compared with each list entry
  // after trimming spaces; blank entries never match, and neither does an empty list.
  for (const auto& c : cases) EXPECT_EQ(CodecMatchesAny(c.active, c.list), c.match) << c.active << " / " << c.list;
}

TEST_F(StreamControlTest, RequestsBecomeSettings) {
  struct Case {
    int width, height, fps, bitrate;
    std::string codecs;
    std::string start;  // the pipeline's start call
  } cases[] = {
      {0, 0, 0, 0, "", "Start av1,hevc,h264 1920x1080@60 1500000"},
      {0, 0, 0, 0, "av1", "Start av1,hevc,h264 1920x1080@60 1500000"},
      {0, 0, 0, 0, "hevc", "Start hevc,h264 1920x1080@60 1500000"},
      {0, 0, 0, 0, "h265", "Start hevc,h264 1920x1080@60 1500000"},
      {0, 0, 0, 0, "h264", "Start h264 1920x1080@60 1500000"},
      {0, 0, 0, 0, "h264,hevc", "Start h264,hevc 1920x1080@60 1500000"},
      {0, 0, 0, 0, "vp9", "Start vp9 1920x1080@60 1500000"},
      {640, 0, 30, 0, "h264", "Start h264 640x0@30 1500000"},
      {320, 240, 10, 300000, "h264", "Start h264 320x240@10 200000"},
      {320, 240, -5, 0, "h264", "Start h264 320x240@1 1500000"},
      {320, 240, 100000, 0, "h264", "Start h264 320x240@240 1500000"},
      {320, 240, 10, -1, "h264", "Start h264 320x240@10 200000"},
      {320, 240, 10, 2147483647, "h264", "Start h264 320x240@10 50000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    // Clearing `active` each round means no codec is running, so every request expects a Stop and
    // then a Start.
    pipe_.calls.clear();
    pipe_.active.clear();
    ctl_->OnStreamStart("c1", c.width, c.height, c.fps, c.bitrate, 0, c.codecs);
    EXPECT_EQ(pipe_.calls, (std::vector<std::string>{"Stop", c.start}));
  }
  EXPECT_TRUE(log_.Has("streaming started: 1920x1080@60fps av1,hevc,h264 (rate control: 200-3000 kbps)")) << log_.All();
  EXPECT_TRUE(log_.Has("streaming started: 320x240@10fps h264 (rate control: 200-100000 kbps)"));
  // The request is logged as received, before any defaults are applied.
  EXPECT_TRUE(log_.Has(R"(stream request: 0x0@0fps 0 bps codecs="" display=0)"));
  EXPECT_TRUE(log_.Has(R"(stream: active codec="", requested codecs="hevc,h264")"));
  EXPECT_TRUE(log_.Has(R"(stream: stopping old pipeline (ac=""))"));
}

TEST_F(StreamControlTest, PrivacyCallsAndAFailedStart) {
  pipe_.fail_start = true;
  // The privacy mode is enabled before the pipeline starts, so it is enabled even when the start
  // then fails; display 2 reaches the settings unchanged.
  ctl_->OnStreamStart("c1", 0, 0, 0, 0, 2, "h264");
  EXPECT_EQ(disp_.calls, (std::vector<std::string>{"EnablePrivacyMode 1920x1080@60", "IsActive"}));
  EXPECT_EQ(pipe_.started.Display, 2);
  EXPECT_TRUE(log_.Has("stream start: no video encoder available"));
  EXPECT_FALSE(log_.Has("streaming started"));
  pipe_.fail_start = false;
  disp_.calls.clear();
  ctl_->OnStreamStart("c1", 0, 0, 0, 0, 0, "h264");
  // This request both succeeds and uses display 0, and it adds SleepPhysicalDisplays.
  EXPECT_EQ(disp_.calls,
            (std::vector<std::string>{"EnablePrivacyMode 1920x1080@60", "IsActive", "SleepPhysicalDisplays"}));
  disp_.calls.clear();
  // Creates c1's state so that the stop has one to clear.
  ctl_->GetClientState("c1");
  ctl_->OnStreamStop("c1");
  EXPECT_EQ(pipe_.calls.back(), "Stop");
  EXPECT_EQ(disp_.calls, std::vector<std::string>{"DisablePrivacyMode"});
  EXPECT_FALSE(ctl_->HasClientState("c1"));
  EXPECT_TRUE(log_.Has("streaming stopped, client c1 state cleared"));
}

TEST_F(StreamControlTest, JoinRetuneOrRestart) {
  // The running encoder is "h264_vaapi", so requests whose lists include h264 can be served by it.
  pipe_.start_codec = "h264_vaapi";
  ctl_->OnStreamStart("c1", 0, 0, 0, 0, 0, "h264");  // runs at 1,500,000
  struct Case {
    std::string codecs;
    int bitrate;
    std::string log;
    std::vector<std::string> calls;
  } cases[] = {
      {"", 0, "stream: bitrate change 1500000 -> 3000000, no restart",
       {"ResendCursorShape", "SetBitrate 3000000", "ForceKeyframe"}},
      {"h264", 3000000, "stream: settings unchanged, sending IDR only (client c2)",
       {"ResendCursorShape", "ForceKeyframe"}},
      // "hevc" asks for "hevc,h264": the running H.264 stream serves it.
      {"hevc", 3000000, "stream: settings unchanged, sending IDR only (client c2)",
       {"ResendCursorShape", "ForceKeyframe"}},
      {"av1,hevc", 0, R"(stream: stopping old pipeline (ac="h264_vaapi"))",
       {"Stop", "Start av1,hevc 1920x1080@60 1500000"}},
  };
  // The cases run in order and build on one another: after the first, the stream runs at
  // 3,000,000, so the second's 3,000,000 counts as unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    pipe_.calls.clear();
    ctl_->OnStreamStart("c2", 0, 0, 0, c.bitrate, 0, c.codecs);
    EXPECT_EQ(pipe_.calls, c.calls);
    EXPECT_TRUE(log_.Has(c.log)) << log_.All();
  }
}

TEST(RateControlTest, Steps) {
  struct Case {
    const char* what;
    RateControl state;
    int64_t vrtt_us, base_ms;
    int bp;
    std::optional<int> next;
    std::string log;  // "" : none
  } cases[] = {
      {"nothing measured", {1500000, 3000000, 200000, 0, false}, 0, 0, 0, std::nullopt, ""},
      {"back-pressure", {1500000, 3000000, 200000, 0, false}, 0, 0, 1, 1350000,
       "rate: BACKPRESSURE 1500 -> 1350 kbps (bp=1, srtt=0.0)"},
      {"back-pressure to the floor", {210000, 3000000, 200000, 30, true}, 0, 0, 2, 200000,
       "rate: BACKPRESSURE 210 -> 200 kbps (bp=2, srtt=30.0)"},
      {"back-pressure at the floor", {200000, 3000000, 200000, 30, true}, 0, 0, 2, std::nullopt, ""},
      {"seeding decides nothing", {1500000, 3000000, 200000, 0, false}, 42000, 0, 0, std::nullopt,
       "rate: srtt seed = 42.0 ms"},
      {"cut never below 0.85", {1500000, 3000000, 200000, 200, true}, 200000, 0, 0, 1275000,
       "rate: CUT 1500 -> 1275 kbps (srtt=200.0 target=60 base=0)"},
      {"cut by the overshoot", {1500000, 3000000, 200000, 165, true}, 165000, 100, 0, 1425000,
       "rate: CUT 1500 -> 1425 kbps (srtt=165.0 target=150 base=100)"},
      {"cut to the floor", {210000, 3000000, 200000, 200, true}, 200000, 0, 0, 200000, "rate: CUT 210 -> 200 kbps"},
      {"raise by at least 50,000", {1500000, 3000000, 200000, 20, true}, 20000, 0, 0, 1550000, ""},
      {"raise by 2 %", {5000000, 10000000, 200000, 20, true}, 20000, 0, 0, 5100000, ""},
      {"raise capped at the request", {2990000, 3000000, 200000, 20, true}, 20000, 0, 0, 3000000, ""},
      {"at the request", {3000000, 3000000, 200000, 20, true}, 20000, 0, 0, std::nullopt, ""},
      {"between safe and target", {1500000, 3000000, 200000, 50, true}, 50000, 0, 0, std::nullopt, ""},
      {"back-pressure wins over a high round trip", {1500000, 3000000, 200000, 200, true}, 200000, 0, 1, 1350000,
       "rate: BACKPRESSURE 1500 -> 1350 kbps (bp=1, srtt=200.0)"},
      {"a request under the floor: raise to the ceiling", {200000, 150000, 200000, 20, true}, 20000, 0, 0, 150000,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    // Each case copies its own state and has its own log capture, so no case depends on another.
    RateControl r = c.state;
    EXPECT_EQ(r.Step(c.vrtt_us, c.base_ms, c.bp), c.next);
    if (c.next) {
      EXPECT_EQ(r.cur_bitrate, *c.next);
    }
    if (c.log.empty()) {
      EXPECT_EQ(log.All(), "");
    } else {
      EXPECT_TRUE(log.Has(c.log)) << log.All();
    }
  }
  // The smoothed round trip after the seed.
  RateControl r{1500000, 3000000, 200000, 0, false};
  (void)r.Step(100000, 0, 0);
  (void)r.Step(50000, 0, 0);
  // The first measurement seeds 100 ms, and the next blends as 0.4 × 100 + 0.6 × 50 = 70.
  EXPECT_DOUBLE_EQ(r.smooth_rtt, 0.4 * 100 + 0.6 * 50);
  (void)r.Step(0, 0, 1);  // back-pressure alone leaves it
  EXPECT_DOUBLE_EQ(r.smooth_rtt, 70);
}

TEST_F(StreamControlTest, StatisticsWithoutAcknowledgements) {
  ctl_->OnStreamStart("c1", 320, 240, 10, 0, 0, "h264");
  // Statistics go out on the first picture and then only once a full second has passed: at 999 ms
  // there are none, at 1000 ms the second appears, with four pictures sent.
  Picture(true);
  clock_.Advance(500ms);
  Picture();
  clock_.Advance(499ms);
  Picture();
  clock_.Advance(1ms);
  Picture();
  ASSERT_EQ(stats_.size(), 2u);
  EXPECT_EQ(stats_[0],
            R"({"base":0,"bitrate":1500,"bp":0,"codec":"h264_test","fps":10,"safe":45,"sent":1,"srtt":0,"target":60,"vrtt":0})");
  EXPECT_EQ(stats_[1],
            R"({"base":0,"bitrate":1500,"bp":0,"codec":"h264_test","fps":10,"safe":45,"sent":4,"srtt":0,"target":60,"vrtt":0})");
  // No acknowledgements: the bitrate stays.
  for (const auto& c : pipe_.calls) EXPECT_EQ(c.find("SetBitrate"), std::string::npos) << c;
}

TEST_F(StreamControlTest, PicturesGoToTheBroadcastWithTheCursor) {
  ctl_->OnStreamStart("c1", 320, 240, 10, 0, 0, "h264");
  stream::CursorInfo cur;
  cur.X = 100;
  cur.Y = 200;
  cur.Visible = true;
  cur.ImageChanged = true;
  cur.ImageData = "shape";
  // The shape is broadcast only on the picture whose ImageChanged is set, so four pictures yield
  // one cursor message.
  Picture(true, cur);
  cur.ImageChanged = false;
  for (int i = 0; i < 3; i++) Picture(false, cur);
  ASSERT_EQ(video_.size(), 4u);
  EXPECT_TRUE(video_[0].key);
  EXPECT_EQ(video_[3].id, 4u);
  EXPECT_EQ(video_[2].x, 100);
  EXPECT_EQ(video_[2].y, 200);
  EXPECT_TRUE(video_[2].visible);
  EXPECT_EQ(cursors_, std::vector<std::string>{"shape"});
  EXPECT_EQ(log_.Count("cursor: frame "), 3);
  EXPECT_TRUE(log_.Has("cursor: frame 1 pos=(100,200) visible=true"));
}

TEST_F(StreamControlTest, Acknowledgements) {
  ctl_->OnStreamStart("c1", 320, 240, 10, 0, 0, "h264");
  auto cs = ctl_->GetClientState("c1");
  Picture(true);  // frame id 1
  // Bit 15 counts back-pressure only, even with a pending id.
  ctl_->OnVideoAck("c1", 0x8001, 20);
  EXPECT_EQ(cs->backpressure.load(), 1);
  EXPECT_TRUE(log_.Has("rate[c1]: base RTT initial = 20 ms"));
  ctl_->OnVideoAck("c1", 0x8000, 25);
  // The base RTT blends as 0.9 × 20 + 0.1 × 25 = 20.5, which rounds to 21, while control_rtt takes
  // the latest value, 25.
  EXPECT_EQ(cs->base_rtt.load(), 21);  // round(18 + 2.5): halves away from zero
  EXPECT_EQ(cs->control_rtt.load(), 25);
  // Frame 1 is still pending; unknown and repeated ids are dropped silently.
  clock_.Advance(10ms);
  ctl_->OnVideoAck("c1", 1, 0);
  ctl_->OnVideoAck("c1", 1, 0);
  ctl_->OnVideoAck("c1", 77, 0);
  EXPECT_EQ(cs->ack_count.load(), 1);
  // Acknowledgements 2..30 are a silent warm-up; 31..40 are logged.
  for (int i = 2; i <= 45; i++) {
    Picture();
    clock_.Advance(i == 31 ? 501ms : 20ms);
    ctl_->OnVideoAck("c1", static_cast<uint16_t>(frame_id_ & 0x7FFF), 0);
  }
  EXPECT_EQ(cs->ack_count.load(), 45);
  EXPECT_EQ(log_.Count("post-warmup ACK#"), 10);
  EXPECT_TRUE(log_.Has("rate[c1]: post-warmup ACK#31 videoRTT = 501.0 ms"));
  EXPECT_TRUE(log_.Has("rate[c1]: rejecting inflated seed 501.0 ms"));
  EXPECT_FALSE(log_.Has("ACK#30"));
  // 20,000 µs is the 20 ms round trip; the 501 ms seed was rejected.
  EXPECT_EQ(cs->video_rtt.load(), 20000);
}

TEST_F(StreamControlTest, BackPressureLowersTheEncodersBitrate) {
  ctl_->OnStreamStart("c1", 320, 240, 10, 0, 0, "h264");
  // The two back-pressure acknowledgements make bp 2, and the picture 500 ms later runs the step
  // that cuts 1,500,000 by 10 %.
  Picture(true);  // first step: nothing measured yet
  ctl_->OnVideoAck("c1", 0x8000 | 1, 0);
  ctl_->OnVideoAck("c1", 0x8000 | 1, 0);
  clock_.Advance(500ms);
  Picture();
  EXPECT_EQ(pipe_.calls.back(), "SetBitrate 1350000");
  EXPECT_TRUE(log_.Has("rate: BACKPRESSURE 1500 -> 1350 kbps (bp=2, srtt=0.0)"));
}

TEST_F(StreamControlTest, ADepartedClientNoLongerCounts) {
  ctl_->OnStreamStart("c1", 320, 240, 10, 0, 0, "h264");
  // c2's large round trips would show in the statistics if it still counted; after ClientLeft they
  // show 0 and no rate step is logged.
  ctl_->GetClientState("c2")->video_rtt = 900000;
  ctl_->GetClientState("c2")->base_rtt = 300;
  ctl_->ClientLeft("c2");
  Picture(true);
  ASSERT_EQ(stats_.size(), 1u);
  EXPECT_NE(stats_[0].find(R"("base":0,)"), std::string::npos) << stats_[0];
  EXPECT_NE(stats_[0].find(R"("vrtt":0})"), std::string::npos) << stats_[0];
  EXPECT_FALSE(log_.Has("rate:"));
}

TEST_F(StreamControlTest, SendTimesGoToEveryClientUnderTheNextFrameId) {
  ctl_->OnStreamStart("c1", 320, 240, 10, 0, 0, "h264");
  auto a = ctl_->GetClientState("c1");
  auto b = ctl_->GetClientState("c2");
  // The broadcast gives id 0x8000, but send times are stored under 0x8000 & 0x7FFF = 0, for every
  // client including c2, which never started a stream.
  frame_id_ = 0x7FFF;  // the id wraps to 15 bits
  Picture(true);
  EXPECT_EQ(video_.back().id, 0x8000u);
  // send_mu guards frame_send_times, so both locks are held while the maps are read.
  std::lock_guard<std::mutex> la(a->send_mu);
  std::lock_guard<std::mutex> lb(b->send_mu);
  EXPECT_EQ(a->frame_send_times.count(0), 1u);
  EXPECT_EQ(b->frame_send_times.count(0), 1u);
}

}  // namespace
}  // namespace app
