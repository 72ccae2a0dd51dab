// The NvFBC capturer against a scripted stand-in driver (libnvidia-fbc.so.1
// first on LD_LIBRARY_PATH): the display list, its failures and the calls it
// makes, and the capture loop.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "capture/nvfbc_capturer.h"
#include "capture/nvfbc_glue.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets a temporary directory that holds the scenario file, the record file and a bin
// folder; at first that folder is the whole PATH, so the only xrandr that can be found is a script
// the test writes there.
class NvFBC : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_{"qv-nvfbc"};
  void SetUp() override {
    ASSERT_EQ(capture::nvfbc::Load(), 0) << "the stand-in driver is not on LD_LIBRARY_PATH";
    dir_ = tmp_.path();
    fs::create_directories(dir_ / "bin");
    ::setenv("QV_FAKE_NVFBC", (dir_ / "scenario").c_str(), 1);
    ::setenv("QV_FAKE_NVFBC_RECORD", (dir_ / "record").c_str(), 1);
    const char* p = std::getenv("PATH");
    // The earlier PATH, or a default when none was set, is put back in TearDown.
    old_path_ = p ? p : "/usr/bin:/bin";
    // No real xrandr: every output keeps its tracked size unless a test says.
    ::setenv("PATH", (dir_ / "bin").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("QV_FAKE_NVFBC");
    ::unsetenv("QV_FAKE_NVFBC_RECORD");
  }
  // Writes the new scenario and deletes the record, so Record and Count see only the calls made
  // after this point.
  void Scenario(const std::string& text) {
    std::ofstream(dir_ / "scenario") << text;
    fs::remove(dir_ / "record");
  }
  // Puts /usr/bin:/bin back on PATH after the bin folder so the script's sh and cat can be found.
  // The quoted heredoc prints out word for word, and out must end in a newline so that EOF stands
  // on its own line.
  void FakeXrandr(const std::string& out) {
    fs::path f = dir_ / "bin" / "xrandr";
    std::ofstream(f) << "#!/bin/sh\ncat <<'EOF'\n" << out << "EOF\n";
    ::chmod(f.c_str(), 0755);
    ::setenv("PATH", ((dir_ / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
  }
  // A missing record file gives an empty list.
  std::vector<std::string> Record() {
    std::vector<std::string> lines;
    std::ifstream in(dir_ / "record");
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  size_t Count(const std::string& prefix) {
    size_t n = 0;
    // rfind at position 0 tests for a prefix; for example Count("DestroyHandle") matches
    // "DestroyHandle 0x... handle 3".
    for (const auto& l : Record()) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  // Every handle created was destroyed exactly once.
  void ExpectHandlesDestroyed() {
    auto rec = Record();
    for (const auto& l : rec) {
      if (l.rfind("handle ", 0) != 0) continue;
      // The numeric id after "handle ".
      std::string id = l.substr(7);
      size_t destroyed = 0;
      // Matching the whole ending, leading space included, keeps a line that ends in "handle 11"
      // from counting for handle 1.
      for (const auto& d : rec) destroyed += d.rfind("DestroyHandle ", 0) == 0 && d.ends_with(" handle " + id);
      EXPECT_EQ(destroyed, 1u) << "handle " << id;
    }
  }
  // Polls up to 3000 times, 5 ms apart, so about 15 s, and returns as soon as cond holds.
  bool WaitFor(const std::function<bool()>& cond) {
    for (int i = 0; i < 3000; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Lists are compared as their marshalled JSON text.
  static std::string Json(const std::vector<capture::Display>& l) { return base::Marshal(capture::ToJson(l)); }

  fs::path dir_;
  std::string old_path_;
};

// Two outputs side by side on a 4480x1440 screen; most tests use this as their base scenario.
const char* kTwoOutputs =
    "screen 4480 1440\n"
    "output 440 DP-0 0 0 2560 1440\n"
    "output 442 HDMI-0 2560 0 1920 1080\n";

TEST_F(NvFBC, DisplaysFromTheDriver) {
  Scenario(kTwoOutputs);
  FakeXrandr(
      "Screen 0: minimum 8 x 8, current 4480 x 1440, maximum 32767 x 32767\n"
      "DP-0 connected primary 2560x1440+0+0 (normal left inverted right x axis y axis) 597mm x 336mm\n"
      "   2560x1440     59.95 +\n"
      "   1920x1080     60.00*+\n"
      "HDMI-0 connected 1920x1080+2560+0 (normal left inverted right x axis y axis) 527mm x 296mm\n");
  capture::NvFBCCapturer c;
  auto list = c.Displays();
  ASSERT_TRUE(list.ok()) << list.error().message();
  // DP-0's tracked box is 2560x1440, but xrandr marks 1920x1080 with * as the current mode, and
  // that size is reported. HDMI-0 has no mode lines and keeps its box. DP-0, whose origin is 0,
  // has no x key.
  EXPECT_EQ(Json(*list),
            R"([{"id":440,"name":"DP-0","width":1920,"height":1080},)"
            R"({"id":442,"name":"HDMI-0","width":1920,"height":1080,"x":2560}])");
  // The calls and their version words.
  auto rec = Record();
  // rec[2] is the "handle N" line; its number depends on handles created earlier in the process,
  // so it is not checked.
  ASSERT_GE(rec.size(), 5u);
  EXPECT_EQ(rec[0], "CreateInstance 263");
  EXPECT_EQ(rec[1], "CreateHandle 0x07020028");
  EXPECT_EQ(rec[3], "GetStatus 0x0702030c");
  // Only the prefix is compared, because the line ends with the handle's number.
  EXPECT_EQ(rec[4].substr(0, 24), "DestroyHandle 0x07010004");
  ExpectHandlesDestroyed();
}

TEST_F(NvFBC, DisplaysWithoutOutputsOrXRandRAndWhenCaptureIsImpossible) {
  struct Case {
    const char* what;
    std::string scenario;
    std::string json;
  };
  // With XRandR unavailable or no outputs, the single entry is the whole screen with id 0. When
  // capture is impossible, the outputs are still listed with their tracked sizes, since no xrandr
  // is on PATH. An output with an empty box is listed at 0x0.
  const Case cases[] = {
      {"XRandR unavailable", std::string(kTwoOutputs) + "xrandr 0\n",
       R"([{"id":0,"name":"screen","width":4480,"height":1440}])"},
      {"no outputs", "screen 3840 2160\n", R"([{"id":0,"name":"screen","width":3840,"height":2160}])"},
      {"capture not possible: outputs listed all the same", std::string(kTwoOutputs) + "possible 0\n",
       R"([{"id":440,"name":"DP-0","width":2560,"height":1440},)"
       R"({"id":442,"name":"HDMI-0","width":1920,"height":1080,"x":2560}])"},
      {"connected output without picture", "output 7 DVI-0 0 0 0 0\n",
       R"([{"id":7,"name":"DVI-0","width":0,"height":0}])"},
  };
  capture::NvFBCCapturer c;
  for (const auto& cs : cases) {
    Scenario(cs.scenario);
    auto list = c.Displays();
    ASSERT_TRUE(list.ok()) << cs.what << ": " << list.error().message();
    EXPECT_EQ(Json(*list), cs.json) << cs.what;
    ExpectHandlesDestroyed();
  }
}

TEST_F(NvFBC, EachFailingStepGivesItsText) {
  struct Case {
    std::string fail;
    std::string error;
  };
  const Case cases[] = {
      {"fail CreateInstance 1\n", "nvfbc: NvFBCCreateInstance failed: 1"},
      {"fail CreateHandle 6\n", "nvfbc: create handle failed: 6"},
      {"fail GetStatus 10\n", "nvfbc: get status failed: 10"},
  };
  // Scenario deletes the record for each case, so the DestroyHandle count after the loop covers
  // only the last case, GetStatus. The CreateInstance and CreateHandle failures never issue a
  // handle.
  capture::NvFBCCapturer c;
  for (const auto& cs : cases) {
    Scenario(std::string(kTwoOutputs) + cs.fail);
    auto list = c.Displays();
    ASSERT_FALSE(list.ok()) << cs.fail;
    EXPECT_EQ(list.error().message(), cs.error);
    ExpectHandlesDestroyed();
  }
  // The failed status left a handle behind: it was destroyed.
  EXPECT_EQ(Count("DestroyHandle"), 1u);
}

TEST_F(NvFBC, ManyThreadsGetTheSameList) {
  Scenario(kTwoOutputs);
  capture::NvFBCCapturer c;
  auto want = c.Displays();
  ASSERT_TRUE(want.ok());
  std::vector<std::thread> threads;
  std::atomic<int> same{0};
  // 8 threads times 25 calls each: all 200 must succeed and equal the first list.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto got = c.Displays();
        if (got.ok() && *got == *want) ++same;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(same.load(), 200);
  ExpectHandlesDestroyed();
}

TEST_F(NvFBC, StartRefusalsAndOutputChoice) {
  capture::NvFBCCapturer c;
  Scenario(std::string(kTwoOutputs) + "possible 0\n");
  // Start refuses when capture is impossible, and the handle opened for the status query must
  // still be destroyed.
  auto err = c.Start(0, 30);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "nvfbc: capture not possible on this system");
  ExpectHandlesDestroyed();

  struct Case {
    const char* what;
    std::string scenario;
    int display;
    std::string xrandr;  // "" for none
    std::string session;  // what CreateCaptureSession was asked
    std::string name;
  };
  // session is the part of the CreateCaptureSession record that is checked: tracking 1 follows the
  // output id shown, tracking 2 with output 0 takes the whole screen, and frame 0x0 leaves the
  // size to the driver.
  const Case cases[] = {
      {"index in range", kTwoOutputs, 1, "", "tracking 1 output 442 frame 0x0", "HDMI-0"},
      {"index out of range counts as 0", kTwoOutputs, 7, "", "tracking 1 output 440 frame 0x0", "DP-0"},
      {"empty tracked box: first output with a region",
       "screen 4480 1440\noutput 440 DP-0 0 0 0 0\noutput 442 HDMI-0 2560 0 1920 1080\n", 0, "",
       "tracking 1 output 442 frame 0x0", "HDMI-0"},
      {"none left: the whole screen", "screen 4480 1440\noutput 440 DP-0 0 0 0 0\n", 0, "",
       "tracking 2 output 0 frame 0x0", "screen"},
      {"current mode differing from the region becomes the frame size", kTwoOutputs, 0,
       "DP-0 connected 2560x1440+0+0\n   1920x1080     60.00*\n", "tracking 1 output 440 frame 1920x1080", "DP-0"},
      {"current mode equal to the region", kTwoOutputs, 0, "DP-0 connected 2560x1440+0+0\n   2560x1440  60.00*\n",
       "tracking 1 output 440 frame 0x0", "DP-0"},
  };
  for (const auto& cs : cases) {
    Scenario(cs.scenario);
    // Without a script, PATH points at a folder that doesn't exist, so no xrandr can run.
    if (!cs.xrandr.empty()) {
      FakeXrandr(cs.xrandr);
    } else {
      ::setenv("PATH", (dir_ / "none").c_str(), 1);
    }
    ASSERT_FALSE(c.Start(cs.display, 30)) << cs.what;
    // The counts below are checked only after the loop's first grab has been seen.
    EXPECT_TRUE(WaitFor([&] { return Count("ToSysGrabFrame") > 0; })) << cs.what;
    EXPECT_EQ(c.tracked().output_name, cs.name) << cs.what;
    // A second Start while the loop is running is refused with this text.
    auto again = c.Start(cs.display, 30);
    ASSERT_TRUE(again) << cs.what;
    EXPECT_EQ(again.message(), "already running");
    c.Stop();
    // Emptying the queue lets the next case start with no pictures left over.
    c.Frames().Clear();
    std::string session;
    // The last CreateCaptureSession line in the record is the one kept.
    for (const auto& l : Record()) {
      if (l.rfind("CreateCaptureSession ", 0) == 0) session = l;
    }
    EXPECT_NE(session.find("CreateCaptureSession 0x07060040 type 0 " + cs.session + " cursor 1 push 1 direct 1"),
              std::string::npos)
        << cs.what << ": " << session;
    // Each start makes exactly one set-up and one session teardown, and at least one grab with
    // these flags and this timeout.
    EXPECT_EQ(Count("ToSysSetUp 0x07030030 format 2"), 1u) << cs.what;
    EXPECT_GE(Count("ToSysGrabFrame 0x07020018 flags 4 timeout 100"), 1u) << cs.what;
    EXPECT_EQ(Count("DestroyCaptureSession 0x07010004"), 1u) << cs.what;
    ExpectHandlesDestroyed();
  }
}

TEST_F(NvFBC, PicturesQueueDropAndRecreate) {
  // Three good grabs, a recreate on the fourth, then ok from there on.
  Scenario("screen 64 32\ngrabs ok ok ok recreate ok\n");
  capture::NvFBCCapturer c;
  ASSERT_FALSE(c.Start(0, 30));
  // Nobody reads: after the session was recreated pictures keep coming, and
  // the queue keeps the first two.
  ASSERT_TRUE(WaitFor([&] { return Count("ToSysGrabFrame") >= 8; }));
  // While nobody reads, grabs 1 and 2 are queued and grab 3 is dropped. The recreate costs one
  // session teardown plus a second session and set-up on the same handle.
  EXPECT_EQ(c.Frames().Size(), 2u);
  EXPECT_EQ(Count("CreateCaptureSession"), 2u);
  EXPECT_EQ(Count("DestroyCaptureSession"), 1u);
  EXPECT_EQ(Count("ToSysSetUp"), 2u);
  auto f1 = c.Frames().TryPop();
  auto f2 = c.Frames().TryPop();
  ASSERT_TRUE(f1 && f2);
  EXPECT_EQ(f1->Width, 64);
  EXPECT_EQ(f1->Height, 32);
  EXPECT_EQ(f1->Data.size(), 64u * 32u * 3u / 2u);  // NV12
  EXPECT_EQ(f2->Data[0], f1->Data[0] + 1);          // consecutive pictures; the third was dropped
  // Reading again: new pictures after the recreated session.
  auto f3 = c.Frames().PopFor(std::chrono::seconds(30));
  ASSERT_TRUE(f3);
  // No new handle is created, so frame_counter carries on through the recreate. The next picture
  // queued therefore has a byte of at least 4, against f2's 2.
  EXPECT_GT(f3->Data[0], f2->Data[0] + 1);
  c.Stop();
  // Grabs are counted after Stop returns; an equal count after the checks below shows that no grab
  // ran after that.
  size_t grabs = Count("ToSysGrabFrame");
  EXPECT_EQ(Count("DestroyCaptureSession"), 2u);
  ExpectHandlesDestroyed();
  EXPECT_EQ(Count("ToSysGrabFrame"), grabs);  // the loop has ended
}

TEST_F(NvFBC, FailedRecreateEndsTheLoop) {
  // The second session cannot be created: the loop ends and gives its
  // handle back instead of spinning on a dead session.
  Scenario("screen 64 32\ngrabs ok recreate\nfail CreateCaptureSession 2 1\n");
  capture::NvFBCCapturer c;
  ASSERT_FALSE(c.Start(0, 30));
  ASSERT_TRUE(WaitFor([&] { return Count("DestroyHandle") >= 1; }));
  EXPECT_EQ(Count("CreateCaptureSession"), 2u);
  // Two grabs were made: the ok one and the recreate.
  EXPECT_EQ(Count("ToSysGrabFrame"), 2u);
  ExpectHandlesDestroyed();
  // The loop ended by itself; a new start is accepted.
  Scenario("screen 64 32\n");
  // The new scenario has no failure, and a fresh handle resets the fake's per-step counts.
  EXPECT_FALSE(c.Start(0, 30));
  c.Stop();
}

}  // namespace
