// The NVIDIA back-end's pointer: X screen 1280x720 (Xvfb), a display listed
// at 2560x1440, the stand-in NVIDIA libraries. The pointer's position is
// scaled by capture size over screen size. A process of its own: the X
// display is opened once per process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/log.h"
#include "stream/nvfbc_pipeline.h"
#include "stream/pipeline.h"
#include "support/xvfb.h"

namespace {

using namespace std::chrono_literals;

TEST(NvFBCCursor, ScaledToTheCaptureSize) {
  testsupport::Xvfb x;
  ASSERT_TRUE(x.Start("1280x720x24"));
  ::setenv("DISPLAY", x.display().c_str(), 1);
  std::string warp = "echo 'warp 100 200' | DISPLAY=" + x.display() + " " + std::string(QV_BIN_DIR) + "/cursor_xclient";
  ASSERT_EQ(std::system(warp.c_str()), 0);

  std::mutex mu;
  std::string log;
  base::SetLogSink([&](const std::string& line) {
    std::lock_guard<std::mutex> lock(mu);
    log += line + "\n";
  });
  base::FakeClock clock;
  stream::NvFBCOptions o;
  o.clock = &clock;
  o.displays = []() -> base::Result<std::vector<capture::Display>> {
    capture::Display d;
    d.Name = "screen";
    d.Width = 2560;
    d.Height = 1440;
    return std::vector<capture::Display>{d};
  };
  stream::Pipeline pipeline(nullptr, {stream::NvFBCStarter(o)}, clock);
  std::vector<stream::CursorInfo> got;
  auto cb = [&](std::span<const uint8_t>, bool, const stream::CursorInfo& c) {
    std::lock_guard<std::mutex> lock(mu);
    got.push_back(c);
  };
  stream::Settings s = stream::DefaultSettings();
  s.Codec = "h264";
  s.FPS = 30;
  ASSERT_FALSE(pipeline.StartWithCallback(s, cb));
  for (int i = 0; i < 3000; i++) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!got.empty()) break;
    }
    if (clock.Pending() > 0) clock.Advance(34ms);
    std::this_thread::sleep_for(1ms);
  }
  pipeline.Stop();
  base::SetLogSink(nullptr);
  EXPECT_NE(log.find("nvfbc: cursor scale: screen=1280x720 capture=2560x1440 scale=2.000,2.000"), std::string::npos)
      << log;
  ASSERT_FALSE(got.empty()) << log;
  EXPECT_TRUE(got[0].Visible);
  EXPECT_EQ(got[0].X, 200);
  EXPECT_EQ(got[0].Y, 400);
}

}  // namespace
