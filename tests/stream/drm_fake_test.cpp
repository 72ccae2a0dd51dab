// DRM/KMS capture and the DRM/VA-API back-end against the stand-in libdrm and
// libva (first on the library path of this test process), with the device
// roots in a temporary tree of plain files: enumeration, plane choice,
// capture set-up and grab, and the back-end's loop on the fake clock.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "stream/drm_glue.h"
#include "stream/drm_vaapi.h"
#include "stream/pipeline.h"
#include "support/ffmpeg.h"
#include "support/h264_ipcm.h"
#include "fake_va_handle.h"

#include "probe.h"
#include "support/temp_dir.h"

namespace {

using streamtest::OpenDescriptors;
using streamtest::Probe;

namespace fs = std::filesystem;
namespace drm = stream::drm;
using namespace std::chrono_literals;

// The stand-in libdrm's own functions.
struct FakeDRM {
  // Entry points of the loaded library, looked up by name. scenario sets what the library reports
  // and count reads a named counter such as "alive" or "exported". fail and throw_at arm a failure
  // or a thrown fault in a named function. hold pauses calls and wait_entered waits until a number
  // of calls have entered.
  void (*scenario)(const char*);
  int (*count)(const char*);
  void (*reset_counts)();
  void (*fail)(const char*, int);
  void (*throw_at)(const char*, int);
  int (*gem_closed)(uint32_t*, int);
  void (*hold)(int);
  int (*wait_entered)(int);

  // Built once per process. drm::Load runs first so that libdrm.so.2 is already loaded, and
  // RTLD_NOLOAD then returns a handle to that same copy without loading another. A null scenario
  // symbol means some other libdrm was found.
  static FakeDRM& Get() {
    static FakeDRM f = [] {
      FakeDRM x{};
      EXPECT_EQ(drm::Load(), 0);
      void* h = ::dlopen("libdrm.so.2", RTLD_NOW | RTLD_NOLOAD);
      EXPECT_NE(h, nullptr);
      x.scenario = reinterpret_cast<decltype(x.scenario)>(::dlsym(h, "qv_fake_drm_scenario"));
      x.count = reinterpret_cast<decltype(x.count)>(::dlsym(h, "qv_fake_drm_count"));
      x.reset_counts = reinterpret_cast<decltype(x.reset_counts)>(::dlsym(h, "qv_fake_drm_reset_counts"));
      x.fail = reinterpret_cast<decltype(x.fail)>(::dlsym(h, "qv_fake_drm_fail"));
      x.throw_at = reinterpret_cast<decltype(x.throw_at)>(::dlsym(h, "qv_fake_drm_throw"));
      x.gem_closed = reinterpret_cast<decltype(x.gem_closed)>(::dlsym(h, "qv_fake_drm_gem_closed"));
      x.hold = reinterpret_cast<decltype(x.hold)>(::dlsym(h, "qv_fake_drm_hold"));
      x.wait_entered = reinterpret_cast<decltype(x.wait_entered)>(::dlsym(h, "qv_fake_drm_wait_entered"));
      EXPECT_NE(x.scenario, nullptr) << "this is not the stand-in libdrm";
      return x;
    }();
    return f;
  }
  // gem_closed copies up to 64 closed handles and returns how many, so the vector is cut to that
  // count.
  std::vector<uint32_t> GemClosed() {
    std::vector<uint32_t> out(64);
    out.resize(static_cast<size_t>(gem_closed(out.data(), 64)));
    return out;
  }
};

// One output of 64x48 on card 0, its render node in sysfs.
const char* kOneOutput =
    "card 0;crtc 31 64x48;encoder 21 31;connector 41 11 1 on 21;plane 51 0x1 61;fb 61 7 256 0x34325258 0";

// Each test starts from one 64x48 output with every armed failure cleared and the counters reset.
// The dev and sys roots lie in a temporary tree, where card0 and renderD128 exist as plain files
// so that opening them succeeds.
class DRMFake : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_{"qv-drm"};
  void SetUp() override {
    drm_ = &FakeDRM::Get();
    va_ = &streamtest::FakeVA::Get();
    ASSERT_NE(drm_->scenario, nullptr);
    ASSERT_NE(va_->count, nullptr);
    va_->Reset();
    // The library's state lives for the whole process, so failures armed by an earlier test are
    // disarmed here with a count of 0.
    for (const char* c : {"drmPrimeHandleToFD", "drmModeGetPlaneResources"}) drm_->fail(c, 0);
    drm_->throw_at("drmModeGetPlane", 0);
    drm_->reset_counts();
    drm_->scenario(kOneOutput);
    root_ = tmp_.path();
    roots_.dev = (root_ / "dev").string();
    roots_.sys = (root_ / "sys").string();
    fs::create_directories(roots_.dev);
    fs::create_directories(roots_.sys);
    Touch(roots_.dev + "/card0");
    Touch(roots_.dev + "/renderD128");
  }
  void TearDown() override {
    base::SetLogSink(nullptr);
  }
  // Writes one byte, so the path exists as an ordinary file that open can use.
  static void Touch(const std::string& path) { std::ofstream(path).put('\0'); }

  FakeDRM* drm_ = nullptr;
  streamtest::FakeVA* va_ = nullptr;
  fs::path root_;
  drm::Roots roots_;
};

// Only connectors that are connected and reach a CRTC with a mode through their encoder are
// listed. card2 is opened but the library reports nothing for it. A connector type the name table
// lacks gives "Unknown". Indices are positions in the result, so card3's output is index 2.
TEST_F(DRMFake, TwoCardsAndTheConnectorsLeftOut) {
  drm_->scenario(
      "card 0;crtc 31 1920x1080;crtc 32 -;encoder 21 31;encoder 22 32;encoder 23 0;"
      "connector 41 11 1 on 21;"   // listed
      "connector 42 14 1 off 21;"  // not connected
      "connector 43 10 1 on 0;"    // no encoder
      "connector 44 10 2 on 23;"   // encoder without CRTC
      "connector 45 10 3 on 22;"   // CRTC without mode
      "card 1;crtc 35 1280x720;encoder 25 35;connector 46 14 1 on 25;"
      "card 3;crtc 36 800x600;encoder 26 36;connector 47 99 1 on 26");
  Touch(roots_.dev + "/card1");
  Touch(roots_.dev + "/card2");  // a card libdrm knows nothing of
  Touch(roots_.dev + "/card3");
  int fds = OpenDescriptors();
  auto outs = drm::Enumerate(roots_, 16);
  ASSERT_EQ(outs.size(), 3u);
  struct Want {
    std::string card, name;
    uint32_t crtc;
    int w, h;
  } want[] = {{"card0", "HDMIA-1 (card0)", 31, 1920, 1080},
              {"card1", "eDP-1 (card1)", 35, 1280, 720},
              {"card3", "Unknown-1 (card3)", 36, 800, 600}};
  for (size_t i = 0; i < outs.size(); i++) {
    EXPECT_EQ(outs[i].index, static_cast<int>(i));
    EXPECT_EQ(outs[i].card_path, roots_.dev + "/" + want[i].card);
    EXPECT_EQ(outs[i].connector_name, want[i].name);
    EXPECT_EQ(outs[i].crtc_id, want[i].crtc);
    EXPECT_EQ(outs[i].width, want[i].w);
    EXPECT_EQ(outs[i].height, want[i].h);
  }
  EXPECT_EQ(drm_->count("alive"), 0) << "a libdrm object was not freed";
  EXPECT_EQ(drm_->count("bad_free"), 0);
  // Each of the four card files opened, card2 included, and each received one drmDropMaster.
  EXPECT_EQ(drm_->count("drmDropMaster"), 4);  // every card that opened
  // The open descriptor count is back to its starting value, so no card was left open.
  EXPECT_EQ(OpenDescriptors(), fds);
  // The second argument caps the result: with a limit of 2, only the first two of the three
  // outputs are returned.
  EXPECT_EQ(drm::Enumerate(roots_, 2).size(), 2u);

  // DRMDisplays turns each output into a display entry whose ID is the output's index.
  auto displays = stream::DRMDisplays(roots_);
  ASSERT_EQ(displays.size(), 3u);
  EXPECT_EQ(displays[1].ID, 1);
  EXPECT_EQ(displays[1].Name, "eDP-1 (card1)");
  EXPECT_EQ(displays[1].Width, 1280);
  EXPECT_EQ(displays[1].Height, 720);
  const std::string json = R"js({"id":0,"name":"HDMIA-1 (card0)","width":1920,"height":1080})js";
  EXPECT_EQ(capture::ToJson(displays[0]).dump(), json);
}

// The case texts give the rule. A plane's mask has one bit per CRTC position, and a plane showing
// a framebuffer is preferred; otherwise the first eligible plane is chosen, and 0 means none. For
// CRTC 32, the second CRTC, bit 0x2 matches planes 52 and 53, and 53 wins because 52 has no
// framebuffer.
TEST_F(DRMFake, PlaneChoice) {
  struct Case {
    const char* what;
    const char* planes;
    uint32_t crtc;
    uint32_t want;
  } cases[] = {
      {"the first plane for the CRTC that shows a framebuffer",
       "plane 51 0x2 61;plane 52 0x1 0;plane 53 0x3 62;plane 54 0x1 63", 31, 53},
      {"the CRTC's bit is its index: the second CRTC", "plane 51 0x1 61;plane 52 0x2 0;plane 53 0x2 62", 32, 53},
      {"no framebuffer anywhere: the first plane for the CRTC", "plane 51 0x2 61;plane 52 0x1 0;plane 53 0x1 0",
       31, 52},
      {"no plane may feed the CRTC", "plane 51 0x2 61", 31, 0},
      {"a CRTC the card does not have", "plane 51 0xff 61", 77, 0},
  };
  for (const auto& c : cases) {
    drm_->scenario((std::string("card 0;crtc 31 64x48;crtc 32 64x48;") + c.planes).c_str());
    int fd = ::open((roots_.dev + "/card0").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(drm::FindPrimaryPlane(fd, c.crtc), c.want) << c.what;
    ::close(fd);
  }
  // The "universal_planes" counter rose at least once for each of the five cases.
  EXPECT_GE(drm_->count("universal_planes"), 5);
  drm_->scenario(kOneOutput);
  // With the plane list unreadable, no plane can be chosen and the result is 0.
  drm_->fail("drmModeGetPlaneResources", 1);
  int fd = ::open((roots_.dev + "/card0").c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_EQ(drm::FindPrimaryPlane(fd, 31), 0u) << "planes that cannot be read";
  ::close(fd);
  EXPECT_EQ(drm_->count("alive"), 0);
}

// CapInit returns -1, -2 and -3 for a card that cannot be opened, a CRTC with no primary plane and
// a CRTC with no mode. Each time the descriptor count returns to its baseline, so a failed init
// closes the card it opened.
TEST_F(DRMFake, CaptureInitFailuresCloseTheCard) {
  drm_->scenario("card 0;crtc 31 64x48;crtc 32 -;plane 51 0x2 0");
  struct Case {
    std::string card;
    uint32_t crtc;
    int code;
    std::string err;
  } cases[] = {
      {roots_.dev + "/card5", 31, -1, "open " + roots_.dev + "/card5: No such file or directory"},
      {roots_.dev + "/card0", 31, -2, "no primary plane for CRTC 31"},
      {roots_.dev + "/card0", 32, -3, "CRTC 32 has no active mode"},
  };
  int fds = OpenDescriptors();
  for (const auto& c : cases) {
    drm::Capture cap;
    std::string err;
    EXPECT_EQ(drm::CapInit(cap, c.card, c.crtc, &err), c.code) << c.err;
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(OpenDescriptors(), fds) << c.err;
    drm::CapClose(cap);  // nothing to close: its descriptor is -1
    EXPECT_EQ(cap.drm_fd, -1);
  }
  EXPECT_EQ(drm_->count("alive"), 0);

  drm_->scenario(kOneOutput);
  drm::Capture cap;
  std::string err;
  // A successful init writes exactly one line to stderr, naming the card, CRTC, plane and size.
  testing::internal::CaptureStderr();
  ASSERT_EQ(drm::CapInit(cap, roots_.dev + "/card0", 31, &err), 0) << err;
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "drm_cap: init ok " + roots_.dev + "/card0 CRTC=31 plane=51 64x48\n");
  EXPECT_GE(cap.drm_fd, 0);
  EXPECT_EQ(cap.plane_id, 51u);
  EXPECT_EQ(cap.width, 64);
  EXPECT_EQ(cap.height, 48);
  drm::CapClose(cap);
  // A second CapClose on the same capture must leave the descriptor count unchanged.
  drm::CapClose(cap);
  EXPECT_EQ(OpenDescriptors(), fds);
}

// Each step of a grab has its own code, -1 to -4. The buffer handle is closed exactly when one was
// obtained (9 when the export fails, 7 when it succeeds), and every library object is freed.
TEST_F(DRMFake, GrabExportsTheFramebufferAndClosesItsHandle) {
  struct Case {
    const char* what;
    const char* scenario;
    bool prime_fails;
    int code;
    std::vector<uint32_t> closed;
  } cases[] = {
      {"no framebuffer on the plane (screen blanked)", "plane 51 0x1 0", false, -1, {}},
      {"a framebuffer object that is gone", "plane 51 0x1 61", false, -2, {}},
      {"no buffer handle", "plane 51 0x1 61;fb 61 0 256 0x34325258 0", false, -3, {}},
      {"the export fails", "plane 51 0x1 61;fb 61 9 256 0x34325258 0", true, -4, {9}},
      {"exported", "plane 51 0x1 61;fb 61 7 256 0x34325258 0x0100000000000002", false, 0, {7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    drm_->scenario((std::string("card 0;crtc 31 64x48;") + c.scenario).c_str());
    drm::Capture cap;
    std::string err;
    // A plane without a framebuffer still makes a capture: the first plane
    // of the CRTC.
    ASSERT_EQ(drm::CapInit(cap, roots_.dev + "/card0", 31, &err), 0) << err;
    drm_->reset_counts();
    drm_->fail("drmPrimeHandleToFD", c.prime_fails ? 1 : 0);
    // Any value other than -1 shows whether a failing grab sets the output descriptor to -1.
    int fd = 12345;
    uint32_t pitch = 0, format = 0;
    uint64_t modifier = 0;
    EXPECT_EQ(drm::CapGrabDmabuf(cap, &fd, &pitch, &format, &modifier), c.code);
    EXPECT_EQ(drm_->GemClosed(), c.closed);
    EXPECT_EQ(drm_->count("alive"), 0);
    if (c.code == 0) {
      ASSERT_GE(fd, 0);
      EXPECT_EQ(pitch, 256u);
      EXPECT_EQ(format, 0x34325258u);
      EXPECT_EQ(modifier, 0x0100000000000002u);
      struct stat st {};
      ASSERT_EQ(::fstat(fd, &st), 0);
      // The exported buffer is pitch × height bytes: 256 × 48 = 12288.
      EXPECT_EQ(st.st_size, 256 * 48);
      ::close(fd);
    } else {
      EXPECT_EQ(fd, -1);
    }
    drm::CapClose(cap);
  }
}

// A render node is looked for under sys/<card>/device/drm. Without one it is renderD(128+N): card2
// gives 130 and card3 gives 131. Paths that do not end in "card" plus a number come back
// unchanged.
TEST_F(DRMFake, RenderNodeFromSysfs) {
  fs::create_directories(roots_.sys + "/card1/device/drm/card1");
  fs::create_directories(roots_.sys + "/card1/device/drm/renderD129");
  fs::create_directories(roots_.sys + "/card2/device/drm/card2");
  fs::create_directories(roots_.sys + "/card4/device/drm/renderD200");
  struct Case {
    std::string card, want;
  } cases[] = {
      {roots_.dev + "/card1", roots_.dev + "/renderD129"},
      {roots_.dev + "/card2", roots_.dev + "/renderD130"},  // no render entry
      {roots_.dev + "/card3", roots_.dev + "/renderD131"},  // no folder
      {roots_.dev + "/card4", roots_.dev + "/renderD200"},
      {"/dev/foo", "/dev/foo"},
      {roots_.dev + "/cardX", roots_.dev + "/cardX"},
  };
  for (const auto& c : cases) EXPECT_EQ(drm::FindRenderNode(c.card, roots_), c.want) << c.card;
  // Root ignores directory permissions, so the unreadable case can only be shown for another user.
  if (::geteuid() != 0) {
    // A folder that cannot be read counts as none.
    fs::permissions(roots_.sys + "/card1/device/drm", fs::perms::none);
    // With its folder unreadable, card1 falls back to 128 + 1 = 129, which here equals the entry
    // the folder holds.
    EXPECT_EQ(drm::FindRenderNode(roots_.dev + "/card1", roots_), roots_.dev + "/renderD129");
    fs::permissions(roots_.sys + "/card1/device/drm", fs::perms::owner_all);
  }
}

// ---- the back-end's loop on the fake clock ----

// What the packet callback received; it can be held so pictures pile up.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, bool>> pictures;
  bool hold = false;
  int entered = 0;

  stream::PacketCallback Callback() {
    // The first notify wakes WaitEntered, and the one after the push wakes WaitPictures; both
    // waits share the one condition variable.
    return [this](std::span<const uint8_t> data, bool key, const stream::CursorInfo&) {
      std::unique_lock<std::mutex> lock(mu);
      entered++;
      cv.notify_all();
      cv.wait(lock, [&] { return !hold; });
      pictures.emplace_back(std::string(data.begin(), data.end()), key);
      cv.notify_all();
    };
  }
  void Hold(bool on) {
    std::lock_guard<std::mutex> lock(mu);
    hold = on;
    cv.notify_all();
  }
  bool WaitPictures(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    // The 10-second bound turns a stalled stream into a failed wait instead of a hung test.
    return cv.wait_for(lock, 10s, [&] { return pictures.size() >= n; });
  }
  bool WaitEntered(int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 10s, [&] { return entered >= n; });
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu);
    return pictures.size();
  }
};

// A pipeline whose only starter is the DRM/VA-API back-end, running on the fixture's FakeClock.
// The pipeline's thread logs, so the captured log is guarded by log_mu_.
class DRMLoop : public DRMFake {
 protected:
  void SetUp() override {
    DRMFake::SetUp();
    base::SetLogSink([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(log_mu_);
      log_ += line + "\n";
    });
    stream::DRMOptions o;
    o.roots = roots_;
    o.clock = &clock_;
    pipeline_ = std::make_unique<stream::Pipeline>(nullptr, std::vector<stream::Starter>{stream::DRMVaapiStarter(o)},
                                                   clock_);
  }
  void TearDown() override {
    // The pipeline is destroyed first, stopping its thread, before the base TearDown clears the
    // log sink that captures this fixture.
    pipeline_.reset();
    DRMFake::TearDown();
  }
  std::string Log() {
    std::lock_guard<std::mutex> lock(log_mu_);
    return log_;
  }
  bool Logged(const std::string& text) { return Log().find(text) != std::string::npos; }
  stream::Settings Request(const std::string& codec = "h264", int fps = 30) {
    stream::Settings s = stream::DefaultSettings();
    s.Codec = codec;
    s.FPS = fps;
    return s;
  }
  // The starter's own answer (the pipeline turns every failure into "no
  // video encoder available").
  base::Error StartError(const stream::Settings& s) {
    stream::DRMOptions o;
    o.roots = roots_;
    o.clock = &clock_;
    auto r = stream::DRMVaapiStarter(o).start(*pipeline_, s);
    // A start that succeeds is reported as the error "started", so the test sees a mismatch
    // instead of an empty message.
    if (r.ok()) return base::Error("started");
    return r.error();
  }
  // One cycle: the loop sleeps on the fake clock until `d` has passed.
  void Cycle(base::Duration d) {
    // Waiting for an armed timer first ensures the loop is asleep, so the advance wakes it instead
    // of passing unseen.
    ASSERT_TRUE(clock_.WaitForTimers(1));
    clock_.Advance(d);
  }
  // Waits until the loop sleeps again (it handled what the last Advance woke).
  void Settle() { ASSERT_TRUE(clock_.WaitForTimers(1)); }

  base::FakeClock clock_;
  std::unique_ptr<stream::Pipeline> pipeline_;
  std::mutex log_mu_;
  std::string log_;
};

// 1 s / 30 = 33,333,333.3 ns, truncated to 33,333,333 ns. Each step first drains pending work with
// Step(0ns) and counts exports. It then advances, waits until the callback holds as many pictures
// as were exported, and returns the new exports.
TEST_F(DRMLoop, PacedCyclesFromOneIntervalAfterTheHandshake) {
  Received got;
  ASSERT_FALSE(pipeline_->StartWithCallback(Request("h264", 30), got.Callback()));
  EXPECT_TRUE(Logged("drm_vaapi: pipeline started: h264_vaapi 64x48@30fps")) << Log();
  // The first cycle one interval after the hand-shake, then 33,333,333 ns
  // apart. Each step returns the cycles made until the loop sleeps again,
  // once their pictures have reached the callback (the picture queue is
  // short: a client that falls behind loses pictures).
  const base::Duration interval = 33333333ns;
  auto delivered = [&] { return got.WaitPictures(static_cast<size_t>(drm_->count("exported"))); };
  auto step = [&](base::Duration d) {
    EXPECT_TRUE(clock_.Step(0ns));
    const int before = drm_->count("exported");
    EXPECT_TRUE(clock_.Step(d));
    EXPECT_TRUE(delivered());
    return drm_->count("exported") - before;
  };
  struct Case {
    const char* what;
    base::Duration advance;
    int cycles;
  } cases[] = {
      {"one nanosecond short of one interval after the hand-shake", interval - 1ns, 0},
      {"one interval after it", 1ns, 1},
      {"one nanosecond short of the next", interval - 1ns, 0},
      {"the next", 1ns, 1},
      {"two intervals at once", 2 * interval, 2},
  };
  // The first sleep marks the hand-shake; the cases measure time from it.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  for (const auto& c : cases) EXPECT_EQ(step(c.advance), c.cycles) << c.what;
  EXPECT_TRUE(got.pictures[0].second) << "the first picture is a key frame";
  EXPECT_TRUE(Logged("drm_vaapi: first frame: format=0x34325258 pitch=256 modifier=0x0 fd=")) << Log();
  // A stall: a grab held up while 200 ms pass. Once it is let go, one cycle
  // at once, then the pace again from the stall's end, with no burst.
  EXPECT_TRUE(clock_.Step(0ns));
  const int before = drm_->count("exported");
  drm_->hold(1);
  clock_.Advance(interval);  // exactly the next cycle's time: the loop reads it however fast it wakes
  ASSERT_TRUE(drm_->wait_entered(before + 1));
  clock_.Advance(200ms);  // no timer is armed while the grab is held
  drm_->hold(0);
  EXPECT_TRUE(clock_.Step(0ns));  // until the loop sleeps again
  // The held cycle finishes, and the 200 ms that passed make the next cycle due at once, so two
  // exports in total.
  EXPECT_EQ(drm_->count("exported") - before, 2) << "the held cycle and one at once";
  EXPECT_TRUE(delivered());
  EXPECT_EQ(step(interval - 1ns), 0) << "no burst after the stall";
  EXPECT_EQ(step(1ns), 1) << "one interval after the stall's end";
  pipeline_->Stop();
  EXPECT_EQ(pipeline_->ActiveCodec(), "");
  va_->ExpectBalanced();
  EXPECT_EQ(drm_->count("alive"), 0);
}

// The requested 1280x720 is ignored, and the stream keeps the output's own size. A display index
// with no output, or -1, uses output 0. The codec list is split on commas with blanks and empty
// items skipped, and the first codec that opens wins. With the default offer, an empty list gives
// av1_vaapi.
TEST_F(DRMLoop, OutputSizeAndCodecChoice) {
  drm_->scenario(
      "card 0;crtc 31 1920x1080;encoder 21 31;connector 41 11 1 on 21;plane 51 0x1 61;fb 61 7 7680 0x34325258 0;"
      "card 1;crtc 35 1280x720;encoder 25 35;connector 46 14 1 on 25;plane 55 0x1 65;fb 65 8 5120 0x34325258 0");
  Touch(roots_.dev + "/card1");
  Touch(roots_.dev + "/renderD129");  // card 1's render node (no sysfs entry: N + 128)
  struct Case {
    int display;
    std::string codec;
    int w, h;
    std::string name;
  } cases[] = {
      {2, "h264", 1920, 1080, "h264_vaapi"},  // no output 2: output 0
      {-1, "h264", 1920, 1080, "h264_vaapi"},
      {1, " hevc , ,h264", 1280, 720, "hevc_vaapi"},
      {0, "", 1920, 1080, "av1_vaapi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    stream::Settings s = Request(c.codec);
    s.Width = 1280;
    s.Height = 720;
    s.Display = c.display;
    ASSERT_FALSE(pipeline_->Start(s)) << Log();
    auto got = pipeline_->CurrentSettings();
    EXPECT_EQ(got.Width, c.w);
    EXPECT_EQ(got.Height, c.h);
    EXPECT_EQ(got.Codec, c.name);
    EXPECT_EQ(pipeline_->ActiveCodec(), c.name);
    pipeline_->Stop();
  }
  va_->ExpectBalanced();
}

TEST_F(DRMLoop, StartErrors) {
  // Only H.264 on offer: an empty list tries AV1, then HEVC, then H.264.
  va_->offer(VAProfileH264High, VAEntrypointEncSlice);
  va_->offer(VAProfileNone, VAEntrypointVideoProc);
  // Only H.264 can encode here, so the log must show AV1 failing, then HEVC, then the H.264 start,
  // in that order.
  ASSERT_FALSE(pipeline_->Start(Request("")));
  std::string log = Log();
  size_t av1 = log.find("drm_vaapi: av1 encoder init failed: no VA-API encoder for av1");
  size_t hevc = log.find("drm_vaapi: hevc encoder init failed: no VA-API encoder for hevc");
  size_t h264 = log.find("drm_vaapi: pipeline started: h264_vaapi 64x48@30fps");
  ASSERT_NE(av1, std::string::npos) << log;
  ASSERT_NE(hevc, std::string::npos) << log;
  ASSERT_NE(h264, std::string::npos) << log;
  EXPECT_LT(av1, hevc);
  EXPECT_LT(hevc, h264);
  pipeline_->Stop();

  struct Case {
    std::string what, scenario, codec;
    int fps;
    std::string err;
  } cases[] = {
      {"nothing encodes", kOneOutput, "vp9", 30, R"(no VA-API encoder available for codecs="vp9")"},
      {"no output", "card 0;crtc 31 64x48", "h264", 30, "no DRM displays found"},
      {"no plane", "card 0;crtc 31 64x48;encoder 21 31;connector 41 11 1 on 21", "h264", 30,
       "DRM capture init: no primary plane for CRTC 31"},
      {"frame rate 0", kOneOutput, "h264", 0, "drm_vaapi: invalid frame rate 0"},
  };
  for (const auto& c : cases) {
    drm_->scenario(c.scenario.c_str());
    EXPECT_EQ(StartError(Request(c.codec, c.fps)).message(), c.err) << c.what;
    // Whatever the starter's reason, the pipeline reports the same message and leaves no codec
    // active.
    EXPECT_EQ(pipeline_->Start(Request(c.codec, c.fps)).message(), "no video encoder available") << c.what;
    EXPECT_EQ(pipeline_->ActiveCodec(), "");
  }
  va_->ExpectBalanced();
  EXPECT_EQ(drm_->count("alive"), 0);
}

// The callback is held from the start, so pictures pile up behind the first one.
TEST_F(DRMLoop, FullQueueDropsUntilAKeyFrame) {
  Received got;
  got.Hold(true);
  ASSERT_FALSE(pipeline_->StartWithCallback(Request("h264", 30), got.Callback()));
  // Picture 1 is held in the callback, 2..5 fill the queue of 4, 6 is
  // dropped and a key frame asked for; 7 (that key frame) finds the queue
  // still full, is dropped too and asks again.
  for (int n = 1; n <= 7; n++) {
    Cycle(34ms);
    if (n == 1) {
      ASSERT_TRUE(got.WaitEntered(1));
    }
  }
  Settle();
  EXPECT_EQ(drm_->count("exported"), 7);
  // Dropped pictures count: 7 pictures in 7 x 34 ms.
  auto stats = pipeline_->GetStats();
  // Every grabbed picture counts toward FPS, dropped ones included: 7 / (7 × 0.034 s) ≈ 29.4,
  // times 0.238 s ≈ 7.
  EXPECT_NEAR(stats.FPS * (7 * 0.034), 7.0, 0.01);
  got.Hold(false);
  ASSERT_TRUE(got.WaitPictures(5));
  // 8, the key frame asked for again after 7, goes through.
  Cycle(34ms);
  ASSERT_TRUE(got.WaitPictures(6));
  Settle();
  EXPECT_EQ(drm_->count("exported"), 8);
  std::vector<bool> keys;
  for (auto& p : got.pictures) keys.push_back(p.second);
  // Six pictures arrive: 1 (key), 2 to 5 from the queue, then 8 (key); 6 and 7 were dropped.
  EXPECT_EQ(keys, (std::vector<bool>{true, false, false, false, false, true}));
  pipeline_->Stop();
}

TEST_F(DRMLoop, StopDeliversQueuedPicturesFirst) {
  Received got;
  got.Hold(true);
  ASSERT_FALSE(pipeline_->StartWithCallback(Request("h264", 30), got.Callback()));
  for (int n = 0; n < 3; n++) Cycle(34ms);
  ASSERT_TRUE(got.WaitEntered(1));
  Settle();
  // Stop runs on another thread, because it must wait while the held callback blocks delivery.
  auto stopped = std::async(std::launch::async, [&] { pipeline_->Stop(); });
  // Measured in real time: Stop must still be waiting while pictures are undelivered.
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout) << "stopped with pictures undelivered";
  got.Hold(false);
  stopped.get();
  // All three pictures arrive once the callback is released.
  EXPECT_EQ(got.Count(), 3u);
  va_->ExpectBalanced();
}

TEST_F(DRMLoop, AFaultEndsTheStreamAndReleasesOnce) {
  Received got;
  ASSERT_FALSE(pipeline_->StartWithCallback(Request("h264", 30), got.Callback()));
  Cycle(34ms);
  ASSERT_TRUE(got.WaitPictures(1));
  Settle();
  // The next grab throws inside drmModeGetPlane; the loop catches it, logs it and ends the stream.
  drm_->throw_at("drmModeGetPlane", 1);
  clock_.Advance(34ms);
  // Polls for up to 5 s of real time until the loop's thread has ended the stream.
  for (int i = 0; i < 500 && pipeline_->ActiveCodec() != ""; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pipeline_->ActiveCodec(), "");
  EXPECT_TRUE(Logged("drm_vaapi: recovered panic: fake fault in drmModeGetPlane")) << Log();
  drm_->throw_at("drmModeGetPlane", 0);
  pipeline_->Stop();
  // After the fault and a later Stop, every VA resource was released once and every library object
  // freed.
  va_->ExpectBalanced();
  EXPECT_EQ(drm_->count("alive"), 0);
  // The next request starts a new stream.
  ASSERT_FALSE(pipeline_->Start(Request("h264", 30)));
  pipeline_->Stop();
  va_->ExpectBalanced();
}

TEST_F(DRMLoop, GrabErrorsAreCountedAndTheFirstThreeLogged) {
  // The plane shows no framebuffer, so each grab fails with -1.
  drm_->scenario("card 0;crtc 31 64x48;encoder 21 31;connector 41 11 1 on 21;plane 51 0x1 0");
  ASSERT_FALSE(pipeline_->Start(Request("h264", 30)));
  for (int n = 0; n < 5; n++) Cycle(34ms);
  Settle();
  std::string log = Log();
  int lines = 0;
  for (size_t at = log.find("drm_vaapi: grab error: -1"); at != std::string::npos;
       at = log.find("drm_vaapi: grab error: -1", at + 1)) {
    lines++;
  }
  // Five failing cycles, but only the first three are logged.
  EXPECT_EQ(lines, 3) << log;
  EXPECT_EQ(pipeline_->ActiveCodec(), "h264_vaapi") << "a blank screen ends nothing";
  pipeline_->Stop();
}

// The key frame request of a client racing the stream's end.
TEST_F(DRMLoop, KeyFrameRequestsRacingTheTeardown) {
  // Twenty rounds make it more likely that a request lands during teardown.
  for (int round = 0; round < 20; round++) {
    ASSERT_FALSE(pipeline_->Start(Request("h264", 30)));
    std::atomic<bool> stop{false};
    std::thread asker([&] {
      while (!stop) {
        pipeline_->ForceKeyframe();
        pipeline_->SetBitrate(1500000);
      }
    });
    Cycle(34ms);
    pipeline_->Stop();
    stop = true;
    asker.join();
  }
  va_->ExpectBalanced();
}

// 40 cycles with a picture that changes every cycle and a key frame forced
// at cycle 21: the callback's pictures decode to exactly the converter's 40.
TEST_F(DRMLoop, WholeChainDecodes) {
  Received got;
  ASSERT_FALSE(pipeline_->StartWithCallback(Request("h264", 30), got.Callback()));
  // The conversion count before the first cycle; picture n must match TestPicture(first + n).
  const int first = va_->conversions();
  for (int n = 0; n < 40; n++) {
    if (n == 21) {
      // Waiting for the loop to sleep makes the request land between cycles, so it applies to
      // picture 21.
      Settle();
      pipeline_->ForceKeyframe();
    }
    Cycle(34ms);
    ASSERT_TRUE(got.WaitPictures(static_cast<size_t>(n + 1)));
  }
  pipeline_->Stop();
  std::string stream;
  for (size_t n = 0; n < got.pictures.size(); n++) {
    EXPECT_EQ(got.pictures[n].second, n == 0 || n == 21) << n;
    stream += got.pictures[n].first;
  }
  auto warnings = testsupport::DecodeWarnings(stream);
  ASSERT_TRUE(warnings.ok()) << warnings.error().message();
  // An empty warning text means the decoder raised no complaint about the joined stream.
  EXPECT_EQ(*warnings, "");
  auto frames = testsupport::DecodeH264(stream, 64, 48);
  ASSERT_TRUE(frames.ok()) << frames.error().message();
  ASSERT_EQ(frames->size(), 40u);
  for (int n = 0; n < 40; n++) {
    auto want = testsupport::TestPicture(64, 48, first + n);
    EXPECT_TRUE((*frames)[static_cast<size_t>(n)] == testsupport::RawYUV(want, 64, 48)) << "frame " << n;
  }
  va_->ExpectBalanced();
}

}  // namespace
