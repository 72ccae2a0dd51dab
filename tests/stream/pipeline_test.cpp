// The stream pipeline over fake back-ends: which back-end starts, what the
// pipeline reports, and how starts and stops meet across threads.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "fake_backend.h"
#include "stream/pipeline.h"
#include "stream/starters.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using streamtest::FakeBackend;
using streamtest::FakeCounters;

using testsupport::LogCapture;

// A starter that fails, or starts a fake back-end reporting `codec` and
// capturing `width` x `height`.
struct FakeKind {
  // The starter's name keys its counters in Fakes, and a false `works` makes the starter fail with
  // "<name> not here".
  std::string name;
  bool works = false;
  std::string codec;
  // A width of 0 keeps the requested Width and Height; a positive width replaces both, taking
  // height as given.
  int width = 0;
  int height = 0;
};

// Builds starters whose start functions share this object's counters and list of made back-ends,
// so a Fakes must outlive any pipeline holding its starters (each lambda captures `this`); the
// tests declare it before the pipeline for that reason.
class Fakes {
 public:
  stream::Starter Make(const FakeKind& k, const std::string& line) {
    return stream::Starter{k.name, line, [this, k](stream::Pipeline& p, const stream::Settings& s)
                                             -> base::Result<stream::Launch> {
                             // Counted before the `works` check, so failed attempts count too;
                             // BackEndChoice reads this to show DRM is never asked once NVIDIA
                             // starts.
                             counters_[k.name].tried++;
                             if (!k.works) return base::Error(k.name + " not here");
                             // The back-end keeps a reference into the map; std::map entries stay
                             // put when other names are inserted, so the reference stays valid.
                             auto b = std::make_shared<FakeBackend>(p, counters_[k.name]);
                             counters_[k.name].started++;
                             {
                               // Starts may run on two threads at once (StopRacingStart) while
                               // last() reads, hence the lock around made_.
                               std::lock_guard<std::mutex> lock(mu_);
                               made_.push_back(b);
                             }
                             // The launch reports what the back-end really uses: a request of
                             // 1280x720 "h264" to the drm kind (2560x1440, "h264_vaapi") comes
                             // back as {2560, 1440, 30, 1500000, "h264_vaapi", 0}.
                             stream::Settings actual = s;
                             actual.Codec = k.codec;
                             if (k.width > 0) {
                               actual.Width = k.width;
                               actual.Height = k.height;
                             }
                             return stream::Launch{b, actual};
                           }};
  }
  // Unknown names are inserted with zeroed counters, so asking about a kind that never ran gives
  // zeros.
  FakeCounters& counters(const std::string& name) { return counters_[name]; }
  // Holds weak pointers only: once the pipeline drops the newest back-end this gives null, so
  // tests that inspect a back-end after Stop keep their own shared_ptr.
  std::shared_ptr<FakeBackend> last() {
    std::lock_guard<std::mutex> lock(mu_);
    return made_.empty() ? nullptr : made_.back().lock();
  }

 private:
  std::map<std::string, FakeCounters> counters_;
  std::mutex mu_;
  std::vector<std::weak_ptr<FakeBackend>> made_;
};

// Passed as each starter's line; BackEndChoice expects only the chosen starter's line in the log.
constexpr const char* kNvLine = "stream: using NVFBC zero-copy pipeline";
constexpr const char* kDrmLine = "stream: using DRM/KMS + VA-API pipeline";

// Differs from the defaults in size, rate, bitrate and codec, so results show whether the request
// or the defaults won.
stream::Settings Request(const std::string& codecs = "h264") {
  stream::Settings s = stream::DefaultSettings();
  s.Width = 1280;
  s.Height = 720;
  s.FPS = 30;
  s.Bitrate = 1500000;
  s.Codec = codecs;
  return s;
}

TEST(PipelineTest, DefaultsAndSettingsJson) {
  stream::Settings d = stream::DefaultSettings();
  // Field order is Width, Height, FPS, Bitrate, Codec, display; the default codec is empty.
  EXPECT_EQ(d, (stream::Settings{1920, 1080, 60, 3000000, "", 0}));
  EXPECT_EQ(base::Marshal(stream::ToJson(Request())),
            R"({"width":1280,"height":720,"fps":30,"bitrate":1500000,"codec":"h264","display":0})");
  EXPECT_EQ(stream::SettingsFromJson(stream::ToJson(Request())), Request());
  // Fields of the wrong JSON type come out zero or empty, not as defaults: width "x" gives 0
  // rather than 1920, codec 7 gives "", and only fps 30 survives.
  auto bad = base::ParseJSON(R"({"width":"x","fps":30,"codec":7})");
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(stream::SettingsFromJson(*bad), (stream::Settings{0, 0, 30, 0, "", 0}));
}

TEST(PipelineTest, BackEndChoice) {
  struct Case {
    const char* what;
    bool nv_works;
    bool drm_works;
    std::string line;  // "" : nothing starts
    stream::Settings settings;
    int drm_tried;
  };
  // Starters are tried in list order, nv before drm; drm_tried 0 in the second case shows trying
  // stops at the first success. When both fail, the current settings stay the defaults, not the
  // request.
  const Case cases[] = {
      {"NVIDIA fails, DRM starts", false, true, kDrmLine, {2560, 1440, 30, 1500000, "h264_vaapi", 0}, 1},
      {"NVIDIA starts, DRM never tried", true, true, kNvLine, {1920, 1080, 30, 1500000, "h264_nvenc", 0}, 0},
      {"both fail", false, false, "", stream::DefaultSettings(), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    Fakes fakes;
    base::FakeClock clock;
    stream::Pipeline p(nullptr,
                       {fakes.Make({"nv", c.nv_works, "h264_nvenc", 1920, 1080}, kNvLine),
                        fakes.Make({"drm", c.drm_works, "h264_vaapi", 2560, 1440}, kDrmLine)},
                       clock);
    base::Error err = p.Start(Request());
    EXPECT_TRUE(log.Has(R"(stream: codecs="h264")"));
    EXPECT_EQ(fakes.counters("drm").tried, c.drm_tried);
    EXPECT_EQ(p.CurrentSettings(), c.settings);
    if (c.line.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), "no video encoder available");
      EXPECT_EQ(p.ActiveCodec(), "");
      EXPECT_FALSE(log.Has("stream: using"));
      // The pipeline reports only the generic error; the individual starters' messages are
      // dropped.
      EXPECT_FALSE(log.Has("not here"));  // back-end errors are not logged
    } else {
      EXPECT_FALSE(err) << err.message();
      EXPECT_TRUE(log.Has(c.line));
      EXPECT_EQ(p.ActiveCodec(), c.settings.Codec);
    }
  }
}

TEST(PipelineTest, FailedStartKeepsTheLastStreamsSettings) {
  Fakes fakes;
  base::FakeClock clock;
  bool works = true;
  stream::Starter flaky{"flaky", kDrmLine, [&](stream::Pipeline& p, const stream::Settings& s)
                                               -> base::Result<stream::Launch> {
                          if (!works) return base::Error("gone");
                          // Each successful start delegates to a fresh Fakes starter, so every
                          // start makes a new 640x480 back-end.
                          return fakes.Make({"drm", true, "h264_vaapi", 640, 480}, "").start(p, s);
                        }};
  stream::Pipeline p(nullptr, {flaky}, clock);
  ASSERT_FALSE(p.Start(Request()));
  fakes.last()->Emit();
  fakes.last()->Emit();
  p.Stop();
  works = false;
  // The two pictures of the stopped stream must not count toward FPS after the failed start, while
  // codec and bitrate remain those of the last running stream rather than the "hevc" request.
  clock.Advance(10s);
  base::Error err = p.Start(Request("hevc"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), stream::NoEncoderError().message());
  clock.Advance(2s);
  stream::Stats st = p.GetStats();
  EXPECT_EQ(st.FPS, 0);
  EXPECT_EQ(st.Codec, "h264_vaapi");
  EXPECT_EQ(st.Bitrate, 1500000);
  EXPECT_EQ(p.ActiveCodec(), "");
}

// A Start while running makes no new back-end (started stays 1) and keeps its settings, ignoring
// the "av1" request; only the callback is swapped, so the picture before the swap reaches `first`
// and the one after reaches `second`.
TEST(PipelineTest, SecondStartKeepsTheBackEndAndTakesTheNewCallback) {
  Fakes fakes;
  base::FakeClock clock;
  stream::Pipeline p(nullptr, {fakes.Make({"drm", true, "h264_vaapi", 1280, 720}, kDrmLine)}, clock);
  int first = 0, second = 0;
  ASSERT_FALSE(p.StartWithCallback(Request(), [&](auto, bool, const auto&) { first++; }));
  fakes.last()->Emit();
  ASSERT_FALSE(p.StartWithCallback(Request("av1"), [&](auto, bool, const auto&) { second++; }));
  EXPECT_EQ(fakes.counters("drm").started, 1);
  EXPECT_EQ(p.CurrentSettings().Codec, "h264_vaapi");
  fakes.last()->Emit();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
}

TEST(PipelineTest, StatsCountPicturesSinceTheStart) {
  Fakes fakes;
  base::FakeClock clock;
  stream::Pipeline p(nullptr, {fakes.Make({"drm", true, "h264_vaapi", 1280, 720}, kDrmLine)}, clock);
  EXPECT_EQ(p.GetStats().FPS, 0);
  ASSERT_FALSE(p.Start(Request()));
  // Ten pictures over two seconds of fake clock since Start give 10 / 2 = 5.0 FPS.
  for (int i = 0; i < 10; i++) fakes.last()->Emit(1000);
  clock.Advance(2s);
  EXPECT_DOUBLE_EQ(p.GetStats().FPS, 5.0);
}

// Stop returns only after the loop has ended and the native record is detached; stats still name
// the stopped stream's codec.
TEST(PipelineTest, StopWaitsForTheLoopAndDetachesItsRecord) {
  Fakes fakes;
  base::FakeClock clock;
  stream::Pipeline p(nullptr, {fakes.Make({"drm", true, "h264_vaapi", 1280, 720}, kDrmLine)}, clock);
  ASSERT_FALSE(p.Start(Request()));
  auto b = fakes.last();
  p.Stop();
  EXPECT_TRUE(b->Ended());
  EXPECT_FALSE(b->native_attached());
  EXPECT_EQ(fakes.counters("drm").live, 0);
  EXPECT_EQ(p.ActiveCodec(), "");
  EXPECT_EQ(p.GetStats().Codec, "h264_vaapi");
}

TEST(PipelineTest, LoopEndingByItselfLeavesThePipelineIdle) {
  Fakes fakes;
  base::FakeClock clock;
  stream::Pipeline p(nullptr, {fakes.Make({"drm", true, "h264_vaapi", 1280, 720}, kDrmLine)}, clock);
  ASSERT_FALSE(p.Start(Request()));
  auto b = fakes.last();
  // The loop ends by itself; WaitEnded makes sure the pipeline has seen that before the checks
  // below.
  b->Fail();
  b->WaitEnded();
  EXPECT_EQ(p.ActiveCodec(), "");
  p.ForceKeyframe();  // no back-end: nothing reaches the old one
  EXPECT_EQ(b->keyframes(), 0);
  // The next request starts a new one.
  ASSERT_FALSE(p.Start(Request()));
  EXPECT_EQ(fakes.counters("drm").started, 2);
  EXPECT_EQ(p.ActiveCodec(), "h264_vaapi");
}

// Cursor ids count up from 0 for each new image. A Stop while idle keeps them, so b gets 1; a Stop
// of a running stream clears the cache, so b gets 0 again and counts as new.
TEST(PipelineTest, StopResetsTheCursorCacheOnlyWhenRunning) {
  Fakes fakes;
  base::FakeClock clock;
  stream::Pipeline p(nullptr, {fakes.Make({"drm", true, "h264_vaapi", 1280, 720}, kDrmLine)}, clock);
  cursor::CursorImage a{2, 2, 0, 0, std::string(16, 'a')};
  cursor::CursorImage b{2, 2, 0, 0, std::string(16, 'b')};
  EXPECT_EQ(p.Cursors().Lookup(a).id, 0);
  p.Stop();  // idle: the cache keeps its ids
  EXPECT_EQ(p.Cursors().Lookup(b).id, 1);
  ASSERT_FALSE(p.Start(Request()));
  p.Stop();
  auto again = p.Cursors().Lookup(b);
  EXPECT_EQ(again.id, 0);
  EXPECT_TRUE(again.is_new);
}

TEST(PipelineTest, BitrateAndKeyFrames) {
  Fakes fakes;
  base::FakeClock clock;
  stream::Pipeline p(nullptr, {fakes.Make({"drm", true, "h264_vaapi", 1280, 720}, kDrmLine)}, clock);
  // The idle ForceKeyframe below is dropped too: the back-end later counts one keyframe, and its
  // bitrate list holds only 900000, so the idle value is never sent to it as a change.
  p.SetBitrate(777000);  // idle: recorded only
  EXPECT_EQ(p.GetStats().Bitrate, 777000);
  p.ForceKeyframe();
  ASSERT_FALSE(p.Start(Request()));
  auto b = fakes.last();
  p.SetBitrate(900000);
  p.ForceKeyframe();
  EXPECT_EQ(b->bitrates(), std::vector<int>{900000});
  EXPECT_EQ(b->keyframes(), 1);
  EXPECT_EQ(p.GetStats().Bitrate, 900000);
}

// The callback calls SetBitrate, ForceKeyframe, GetStats and ActiveCodec while a picture is being
// delivered; these must not deadlock, and their effects are checked right after Emit returns.
TEST(PipelineTest, CallbackMayCallThePipeline) {
  Fakes fakes;
  base::FakeClock clock;
  stream::Pipeline p(nullptr, {fakes.Make({"drm", true, "h264_vaapi", 1280, 720}, kDrmLine)}, clock);
  std::string codec;
  ASSERT_FALSE(p.StartWithCallback(Request(), [&](auto, bool, const auto&) {
    p.SetBitrate(1234000);
    p.ForceKeyframe();
    codec = p.GetStats().Codec + "/" + p.ActiveCodec();
  }));
  fakes.last()->Emit();
  EXPECT_EQ(codec, "h264_vaapi/h264_vaapi");
  EXPECT_EQ(fakes.last()->bitrates(), std::vector<int>{1234000});
  EXPECT_EQ(fakes.last()->keyframes(), 1);
}

// A stop on one thread racing a start on another: never two back-ends at
// once, and an old back-end's teardown never marks a newer stream stopped
// (after each round the pipeline runs exactly when a loop is running).
TEST(PipelineTest, StopRacingStart) {
  Fakes fakes;
  base::FakeClock clock;
  stream::Pipeline p(nullptr, {fakes.Make({"drm", true, "h264_vaapi", 1280, 720}, kDrmLine)}, clock);
  FakeCounters& c = fakes.counters("drm");
  // Many rounds give the stop and the start many chances to interleave differently; each round
  // begins from a running stream.
  for (int round = 0; round < 1000; round++) {
    ASSERT_FALSE(p.Start(Request()));
    std::thread stopper([&] { p.Stop(); });
    std::thread starter([&] { (void)p.Start(Request()); });
    stopper.join();
    starter.join();
    bool running = !p.ActiveCodec().empty();
    // Exactly one live back-end when the pipeline reports a codec, none when it reports none.
    ASSERT_EQ(c.live.load(), running ? 1 : 0) << "round " << round;
    if (running) {
      // The running stream really is the live loop's: its pictures arrive.
      int got = 0;
      (void)p.StartWithCallback(Request(), [&](auto, bool, const auto&) { got++; });
      fakes.last()->Emit();
      ASSERT_EQ(got, 1) << "round " << round;
    }
  }
  // Across all rounds no two back-ends were ever alive at once.
  EXPECT_EQ(c.max_live.load(), 1);
  p.Stop();
  EXPECT_EQ(c.live.load(), 0);
}

TEST(PipelineTest, ProductStartersAnswerNotAvailableHere) {
  LogCapture log;
  stream::Pipeline p(nullptr, stream::ProductStarters());
  base::Error err = p.Start(Request());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "no video encoder available");
  EXPECT_EQ(stream::NvFBCStarter().start(p, Request()).error().message(), "nvfbc zero-copy not available");
  // libdrm and libva load here, but the machine has no DRM output.
  EXPECT_EQ(stream::DRMVaapiStarter().start(p, Request()).error().message(), "no DRM displays found");
}

}  // namespace
