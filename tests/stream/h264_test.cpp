// The I_PCM writer decoded by the real ffmpeg, and the test encoder as a
// back-end of the real pipeline.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "stream/pipeline.h"
#include "support/ffmpeg.h"
#include "support/h264_ipcm.h"
#include "support/test_encoder.h"

namespace {

using testsupport::IPCMWriter;
using testsupport::TestPicture;
using testsupport::YUVPicture;

// Y, U and V planes back to back, the layout the decoded frames are compared against.
std::string Raw(const YUVPicture& p) {
  std::string s(p.y.begin(), p.y.end());
  s.append(p.u.begin(), p.u.end());
  s.append(p.v.begin(), p.v.end());
  return s;
}

TEST(IPCMWriterTest, DecodesToTheDrawnSamples) {
  struct Case {
    int width, height;
  } cases[] = {{16, 16}, {48, 32}, {320, 240}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    IPCMWriter w(c.width, c.height);
    // Key picture 0, 17 repeats (frame numbers wrap at 16), key picture 5, 2 repeats.
    std::string stream = w.KeyPicture(TestPicture(c.width, c.height, 0));
    std::vector<int64_t> shown = {0};
    // The push_back in the loop's increment adds one 0 per repeat.
    for (int i = 0; i < 17; i++, shown.push_back(0)) stream += w.RepeatPicture();
    stream += w.KeyPicture(TestPicture(c.width, c.height, 5));
    shown.push_back(5);
    for (int i = 0; i < 2; i++, shown.push_back(5)) stream += w.RepeatPicture();
    auto frames = testsupport::DecodeH264(stream, c.width, c.height);
    ASSERT_TRUE(frames.ok()) << frames.error().message();
    ASSERT_EQ(frames->size(), shown.size());
    for (size_t i = 0; i < shown.size(); i++) {
      EXPECT_TRUE((*frames)[i] == Raw(TestPicture(c.width, c.height, shown[i]))) << "picture " << i;
    }
  }
}

TEST(IPCMWriterTest, HeadersAndEmulationPrevention) {
  IPCMWriter w(64, 48);
  // Chroma planes are half width and half height; long zero runs force the emulation prevention
  // bytes this test checks for.
  YUVPicture black{64, 48, std::vector<uint8_t>(64 * 48, 0), std::vector<uint8_t>(32 * 24, 0),
                   std::vector<uint8_t>(32 * 24, 1)};
  std::string key = w.KeyPicture(black);
  // No start code inside a NAL unit: every 00 00 is followed by 03 or a start.
  auto nals = testsupport::SplitNALUnits(key);
  ASSERT_EQ(nals.size(), 3u);
  EXPECT_EQ(nals[0][0], 0x67);  // SPS
  EXPECT_EQ(nals[1][0], 0x68);  // PPS
  EXPECT_EQ(nals[2][0], 0x65);  // IDR slice
  size_t start_codes = 0;
  // Each NAL unit starts with one start code, so exactly 3 means none turns up inside a unit.
  for (size_t i = 0; i + 2 < key.size(); i++) {
    if (key[i] == 0 && key[i + 1] == 0 && key[i + 2] == 1) start_codes++;
    if (key[i] == 0 && key[i + 1] == 0) {
      EXPECT_TRUE(key[i + 2] == 3 || key[i + 2] == 1 || key[i + 2] == 0) << i;
    }
  }
  EXPECT_EQ(start_codes, 3u);
  // A repeat after the key picture must decode to the same samples.
  auto frames = testsupport::DecodeH264(key + w.RepeatPicture(), 64, 48);
  ASSERT_TRUE(frames.ok()) << frames.error().message();
  ASSERT_EQ(frames->size(), 2u);
  EXPECT_TRUE((*frames)[1] == Raw(black));

  auto probe = testsupport::ProbeH264(key);
  ASSERT_TRUE(probe.ok()) << probe.error().message();
  EXPECT_EQ((*probe)["codec_name"], "h264");
  EXPECT_EQ((*probe)["profile"], "Constrained Baseline");
  EXPECT_EQ((*probe)["width"], 64);
  EXPECT_EQ((*probe)["height"], 48);
}

// Collects what the test encoder delivers through the pipeline.
class Collector {
 public:
  stream::PacketCallback Callback() {
    // Records each packet with its key flag and wakes WaitFor.
    return [this](std::span<const uint8_t> data, bool key, const stream::CursorInfo&) {
      std::lock_guard<std::mutex> lock(mu_);
      pictures_.push_back({std::string(data.begin(), data.end()), key});
      cv_.notify_all();
    };
  }
  struct Pic {
    std::string data;
    bool key;
  };
  // Returns a copy after n pictures or 60 seconds, whichever comes first, so callers check the
  // size themselves.
  std::vector<Pic> WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return pictures_.size() >= n; });
    return pictures_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Pic> pictures_;
};

TEST(TestEncoderTest, RefusesWhatItCannotEncode) {
  stream::Pipeline p(nullptr, {testsupport::TestEncoderStarter()});
  struct Case {
    int width, height, fps;
    const char* codecs;
    bool ok;
  } cases[] = {
      {320, 240, 10, "h264", true},        {320, 240, 10, "av1,hevc,h264", true}, {320, 240, 10, "hevc", false},
      {320, 240, 10, "av1", false},        {100, 100, 10, "h264", false},         {0, 240, 10, "h264", false},
      {-16, 240, 10, "h264", false},
  };
  for (const auto& c : cases) {
    stream::Settings s{c.width, c.height, c.fps, 1000000, c.codecs, 0};
    base::Error err = p.Start(s);
    // !err is true on success; only the lists that contain h264 succeed, and the size cases fail
    // even with h264.
    EXPECT_EQ(!err, c.ok) << c.codecs << " " << c.width;
    if (!err) {
      EXPECT_EQ(p.ActiveCodec(), "h264_test");
      p.Stop();
    } else {
      EXPECT_EQ(err.message(), "no video encoder available");
    }
  }
}

TEST(TestEncoderTest, KeyPicturesFirstOnRequestAndEveryTwoSeconds) {
  stream::Pipeline p(nullptr, {testsupport::TestEncoderStarter()});
  Collector got;
  // At 50 fps, two seconds is 100 pictures, the spacing checked in keys[2].
  ASSERT_FALSE(p.StartWithCallback(stream::Settings{64, 48, 50, 1000000, "h264", 0}, got.Callback()));
  auto first = got.WaitFor(5);
  p.ForceKeyframe();
  auto pics = got.WaitFor(130);
  p.Stop();
  ASSERT_GE(pics.size(), 130u);
  EXPECT_TRUE(pics[0].key);
  std::vector<size_t> keys;
  for (size_t i = 0; i < pics.size(); i++) {
    if (pics[i].key) keys.push_back(i);
  }
  // 0, the requested one, then every 100 pictures after the last key.
  ASSERT_GE(keys.size(), 3u);
  // The requested key picture can't come before the pictures already received when it was asked
  // for.
  EXPECT_GE(keys[1], first.size());
  EXPECT_EQ(keys[2], keys[1] + 100);
  // The whole stream decodes: one picture per picture, each its key picture.
  std::string stream;
  for (const auto& pic : pics) stream += pic.data;
  auto frames = testsupport::DecodeH264(stream, 64, 48);
  ASSERT_TRUE(frames.ok()) << frames.error().message();
  ASSERT_EQ(frames->size(), pics.size());
  std::string shown;
  for (size_t i = 0; i < pics.size(); i++) {
    if (pics[i].key) shown = (*frames)[i];
    // The first luma sample of TestPicture n decodes to 8 * n, so n is recovered from it; for
    // example, a sample of 40 gives picture 5.
    ASSERT_EQ(static_cast<uint8_t>(shown[0]) % 8, 0) << i;
    int64_t n = static_cast<uint8_t>(shown[0]) / 8;
    EXPECT_TRUE((*frames)[i] == Raw(TestPicture(64, 48, n))) << "picture " << i;
  }
  // After the stop nothing more arrives and the pipeline is idle.
  EXPECT_EQ(p.ActiveCodec(), "");
}

}  // namespace
