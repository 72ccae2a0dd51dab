// Screen streaming end to end: the test build of the executable (everything
// real except its stream back-end, the test encoder) and the real
// quorvane-host, behind the stand-in portal, with real aiortc clients that
// open "control" and "video" and decode what they receive with ffmpeg.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "peers/client_peer.h"
#include "support/ffmpeg.h"
#include "support/h264_ipcm.h"
#include "support/host_process.h"
#include "support/xvfb.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

uint8_t TypeOf(const std::string& m) { return m.empty() ? 0 : static_cast<uint8_t>(m[0]); }
uint16_t LE16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | (static_cast<uint8_t>(s[at + 1]) << 8));
}
std::string Control(uint8_t type, const std::string& payload) {
  return std::string(1, static_cast<char>(type)) + std::string("\x00\x00\x00", 3) + payload;
}
std::string Ack(uint16_t raw, uint16_t rtt) {
  std::string p;
  p.push_back(static_cast<char>(raw & 0xff));
  p.push_back(static_cast<char>(raw >> 8));
  p.push_back(static_cast<char>(rtt & 0xff));
  p.push_back(static_cast<char>(rtt >> 8));
  return Control(0x48, p);
}

// One picture as the client reassembled it from its fragments.
struct Picture {
  uint16_t id = 0;
  bool key = false;
  bool visible = false;
  uint16_t x = 0, y = 0;
  int fragments = 0;
  std::string data;
};

// Reassembles the client's "video" messages (in arrival order) into pictures;
// fails the test on a broken fragment set.
std::vector<Picture> Pictures(testsupport::AiortcPeer& peer) {
  std::vector<Picture> out;
  std::map<uint16_t, std::vector<std::string>> partial;
  for (const auto& e : peer.Events()) {
    if (e.value("event", "") != "message" || e.value("label", "") != "video") continue;
    std::string m = testsupport::AiortcPeer::Data(e);
    EXPECT_GE(m.size(), 9u);
    if (m.size() < 9) continue;
    uint16_t id = LE16(m, 0);
    auto index = static_cast<uint8_t>(m[2]);
    auto count = static_cast<uint8_t>(m[3]);
    auto& parts = partial[id];
    if (parts.empty()) parts.resize(count);
    EXPECT_EQ(parts.size(), count) << "frame " << id;
    if (index >= parts.size()) continue;
    parts[index] = m;
    bool complete = true;
    for (const auto& p : parts) complete = complete && !p.empty();
    if (!complete) continue;
    Picture pic;
    pic.id = id;
    pic.fragments = count;
    pic.key = m[4] & 1;
    pic.visible = m[4] & 2;
    pic.x = LE16(m, 5);
    pic.y = LE16(m, 7);
    for (const auto& p : parts) pic.data += p.substr(9);
    partial.erase(id);
    out.push_back(std::move(pic));
  }
  return out;
}

std::vector<std::string> ControlMessages(testsupport::AiortcPeer& peer, uint8_t type) {
  std::vector<std::string> out;
  for (const auto& e : peer.Events()) {
    if (e.value("event", "") != "message" || e.value("label", "") != "control") continue;
    std::string m = testsupport::AiortcPeer::Data(e);
    if (TypeOf(m) == type) out.push_back(m.substr(4));
  }
  return out;
}

class StreamRoad : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_{"qv-stream"};
  void SetUp() override {
    base::IgnoreSigpipe();
    root_ = tmp_.path();
    portal_ = peertest::StartPortal();
    ASSERT_TRUE(portal_);
  }
  void TearDown() override {
    if (xclient_) {
      std::fclose(xclient_in_);
      std::fclose(xclient_out_);
      base::KillGroup(xclient_pid_, SIGKILL);
      base::WaitExit(xclient_pid_);
    }
    StopDaemon();
  }
  void StopDaemon() {
    if (pid_ > 0) {
      base::KillGroup(pid_, SIGKILL);
      base::WaitExit(pid_);
      pid_ = -1;
    }
  }
  std::string LogPath() { return (root_ / "daemon.log").string(); }
  std::string Log() { return testsupport::ReadLog(LogPath()); }
  int LogCount(const std::string& text) { return static_cast<int>(testsupport::CountLog(LogPath(), text)); }
  bool WaitLog(const std::string& text, int count = 1) {
    return testsupport::WaitLog(LogPath(), text, 60s, static_cast<size_t>(count));
  }
  // The daemon (`bin` in the build's folder) with a fresh home.
  void StartDaemon(const std::string& bin, const std::string& display, const std::vector<std::string>& env = {}) {
    fs::path home = root_ / "home";
    fs::create_directories(home);
    std::vector<std::string> all{"PATH=/usr/bin:/bin", "HOME=" + home.string(),
                                 "QUORVANE_PORTAL=" + portal_->ws_url() + "/ws/host"};
    if (!display.empty()) all.push_back("DISPLAY=" + display);
    all.insert(all.end(), env.begin(), env.end());
    pid_ = testsupport::StartRoadHost("stream-host", all, LogPath(), false, std::string(QV_BIN_DIR) + "/" + bin);
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(WaitLog("signaling: sent host-caps")) << Log();
  }
  // A client whose control and video channels are open; it advertises a
  // message limit that holds a whole fragment (aiortc's own 64 KiB does not).
  std::unique_ptr<peertest::ClientPeer> Connect(const std::string& id) {
    auto c = std::make_unique<peertest::ClientPeer>(*portal_, id, "stream-host");
    c->Offer({.labels = {"control", "video"}, .maxMessageSize = 1 << 20});
    EXPECT_TRUE(c->WaitOpen("control")) << id;
    EXPECT_TRUE(c->WaitOpen("video")) << id;
    return c;
  }
  // Waits until the client has at least n whole pictures.
  std::vector<Picture> WaitPictures(peertest::ClientPeer& c, size_t n) {
    for (int i = 0; i < 3000; ++i) {
      auto pics = Pictures(c.peer());
      if (pics.size() >= n) return pics;
      std::this_thread::sleep_for(20ms);
    }
    return Pictures(c.peer());
  }
  bool WaitControl(peertest::ClientPeer& c, uint8_t type, size_t n) {
    for (int i = 0; i < 3000; ++i) {
      if (ControlMessages(c.peer(), type).size() >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // The test's X client (cursor_xclient), connected for the whole test.
  void XClient(const std::string& display, const std::string& command) {
    if (!xclient_) {
      base::SpawnOptions o;
      o.argv = {std::string(QV_BIN_DIR) + "/cursor_xclient"};
      o.env = std::vector<std::string>{"DISPLAY=" + display};
      o.stdin_mode = base::StdioMode::kPipe;
      o.stdout_mode = base::StdioMode::kPipe;
      o.new_process_group = true;
      auto c = base::Spawn(o);
      ASSERT_TRUE(c.ok());
      xclient_pid_ = c->pid;
      xclient_in_ = ::fdopen(c->stdin_fd, "w");
      xclient_out_ = ::fdopen(c->stdout_fd, "r");
      xclient_ = true;
    }
    std::fprintf(xclient_in_, "%s\n", command.c_str());
    std::fflush(xclient_in_);
    char reply[64] = {0};
    ASSERT_TRUE(std::fgets(reply, sizeof reply, xclient_out_)) << command;
    ASSERT_STREQ(reply, "ok\n") << command;
  }

  // Checks the pictures as the decoder sees them: consecutive ids, the key
  // flag exactly on pictures that start with SPS, ffprobe's size, and one
  // decoded picture per picture, each the drawing of its last key picture.
  void CheckDecodes(const std::vector<Picture>& pics, int width, int height) {
    ASSERT_FALSE(pics.empty());
    ASSERT_TRUE(pics[0].key) << "the first picture is not a key picture";
    std::string stream;
    for (size_t i = 0; i < pics.size(); i++) {
      if (i > 0) { EXPECT_EQ(pics[i].id, static_cast<uint16_t>(pics[i - 1].id + 1)) << i; }
      bool sps = pics[i].data.size() > 4 && (pics[i].data[4] & 0x1f) == 7;
      EXPECT_EQ(pics[i].key, sps) << i;
      stream += pics[i].data;
    }
    auto probe = testsupport::ProbeH264(stream);
    ASSERT_TRUE(probe.ok()) << probe.error().message();
    EXPECT_EQ((*probe)["codec_name"], "h264");
    EXPECT_EQ((*probe)["width"], width);
    EXPECT_EQ((*probe)["height"], height);
    auto frames = testsupport::DecodeH264(stream, width, height);
    ASSERT_TRUE(frames.ok()) << frames.error().message();
    ASSERT_EQ(frames->size(), pics.size());
    std::string shown;
    for (size_t i = 0; i < pics.size(); i++) {
      if (pics[i].key) shown = (*frames)[i];
      auto first = static_cast<uint8_t>(shown[0]);
      ASSERT_EQ(first % 8, 0);
      auto drawn = testsupport::TestPicture(width, height, first / 8);
      std::string raw(drawn.y.begin(), drawn.y.end());
      raw.append(drawn.u.begin(), drawn.u.end());
      raw.append(drawn.v.begin(), drawn.v.end());
      EXPECT_TRUE((*frames)[i] == raw) << "picture " << i;
    }
  }

  fs::path root_;
  std::unique_ptr<devportal::Server> portal_;
  pid_t pid_ = -1;
  bool xclient_ = false;
  pid_t xclient_pid_ = -1;
  FILE* xclient_in_ = nullptr;
  FILE* xclient_out_ = nullptr;
};

const char* kRequest = R"({"width":320,"height":240,"fps":10,"codecs":["h264"]})";

TEST_F(StreamRoad, OneClientReceivesDecodableVideo) {
  testsupport::Xvfb x;
  ASSERT_TRUE(x.Start("1280x720x24"));
  XClient(x.display(), "warp 100 200");
  StartDaemon("quorvane-host-testvideo", x.display());
  auto c = Connect("stream-client-1");
  c->peer().SendMessage("control", Control(0x40, kRequest));
  ASSERT_TRUE(WaitLog(R"(stream request: 320x240@10fps 0 bps codecs="h264" display=0)")) << Log();
  ASSERT_TRUE(WaitLog("stream: using test encoder pipeline")) << Log();
  EXPECT_TRUE(WaitLog("streaming started: 320x240@10fps h264 (rate control: 200-3000 kbps)")) << Log();

  auto pics = WaitPictures(*c, 25);
  ASSERT_GE(pics.size(), 25u) << Log();
  for (const auto& p : pics) {
    EXPECT_EQ(p.x, 100);
    EXPECT_EQ(p.y, 200);
    EXPECT_TRUE(p.visible);
    EXPECT_EQ(p.fragments, 1);
  }
  CheckDecodes(pics, 320, 240);

  // The shape in full came with the first pictures; a new root cursor goes
  // out in full again.
  ASSERT_TRUE(WaitControl(*c, 0x49, 1));
  EXPECT_GT(ControlMessages(c->peer(), 0x49)[0].size(), 9u);
  size_t shapes = ControlMessages(c->peer(), 0x49).size();
  XClient(x.display(), "define 2 1 1 0 80804000 ff112233");
  ASSERT_TRUE(WaitControl(*c, 0x49, shapes + 1));
  EXPECT_EQ(ControlMessages(c->peer(), 0x49).back().size(), 1u + 8 + 2 * 4);

  // Statistics about once a second, keys in order.
  ASSERT_TRUE(WaitControl(*c, 0x42, 2));
  auto stats = base::ParseJSON(ControlMessages(c->peer(), 0x42)[0]);
  ASSERT_TRUE(stats.ok());
  std::vector<std::string> keys;
  for (const auto& [k, v] : stats->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"base", "bitrate", "bp", "codec", "fps", "safe", "sent", "srtt", "target",
                                            "vrtt"}));
  EXPECT_EQ((*stats)["codec"], "h264_test");
  EXPECT_EQ((*stats)["fps"], 10);

  // A key frame on request: the encoder makes its next picture a key picture
  // (not the periodic one), and a key picture reaches the client after the
  // request. (How many pictures are still on their way when the request
  // arrives depends on the machine's load.)
  size_t before = Pictures(c->peer()).size();
  const int requested = LogCount("test encoder: key picture on request");
  c->peer().SendMessage("control", Control(0x43, ""));
  EXPECT_TRUE(WaitLog("test encoder: key picture on request", requested + 1)) << Log();
  std::vector<Picture> after;
  bool key = false;
  for (size_t want = before + 1; !key && want <= before + 100; want++) {
    after = WaitPictures(*c, want);
    if (after.size() < want) break;
    key = after[want - 1].key;
  }
  EXPECT_TRUE(key) << "no key picture after the request";
  ASSERT_FALSE(after.empty());

  // Back-pressure acknowledgements every 20 ms lower the encoder's bitrate.
  for (int i = 0; i < 60 && LogCount("test encoder: bitrate 1350000") == 0; i++) {
    c->peer().SendMessage("control", Ack(0x8000 | (after.back().id & 0x7FFF), 20));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(WaitLog("rate: BACKPRESSURE 1500 -> 1350 kbps")) << Log();
  EXPECT_TRUE(WaitLog("test encoder: bitrate 1350000")) << Log();
  EXPECT_TRUE(WaitLog("rate[stream-client-1]: base RTT initial = 20 ms")) << Log();
}

TEST_F(StreamRoad, LargerPicturesTravelInThreeFragments) {
  testsupport::Xvfb x;
  ASSERT_TRUE(x.Start("1280x720x24"));
  StartDaemon("quorvane-host-testvideo", x.display());
  auto c = Connect("stream-client-big");
  c->peer().SendMessage("control", Control(0x40, R"({"width":640,"height":480,"fps":10,"codecs":["h264"]})"));
  auto pics = WaitPictures(*c, 8);
  ASSERT_GE(pics.size(), 8u) << Log();
  EXPECT_EQ(pics[0].fragments, 3);
  EXPECT_EQ(pics[1].fragments, 1);
  CheckDecodes(pics, 640, 480);
}

TEST_F(StreamRoad, SecondClientJoinsAndAStopEndsItForBoth) {
  testsupport::Xvfb x;
  ASSERT_TRUE(x.Start("1280x720x24"));
  StartDaemon("quorvane-host-testvideo", x.display());
  auto a = Connect("stream-client-a");
  a->peer().SendMessage("control", Control(0x40, kRequest));
  ASSERT_GE(WaitPictures(*a, 3).size(), 3u) << Log();
  auto b = Connect("stream-client-b");
  size_t shapes_b = ControlMessages(b->peer(), 0x49).size();
  b->peer().SendMessage("control", Control(0x40, "{}"));
  ASSERT_TRUE(WaitLog("stream: bitrate change 1500000 -> 3000000, no restart")) << Log();
  EXPECT_TRUE(WaitLog("test encoder: bitrate 3000000")) << Log();
  EXPECT_EQ(LogCount("stream: using test encoder pipeline"), 1);
  auto pb = WaitPictures(*b, 6);
  ASSERT_GE(pb.size(), 6u);
  // b's pictures are the same frames a received, and b gets a key picture.
  auto pa = WaitPictures(*a, Pictures(a->peer()).size() + 3);
  std::map<uint16_t, std::string> by_id;
  for (const auto& p : pa) by_id[p.id] = p.data;
  bool key = false;
  for (const auto& p : pb) {
    if (by_id.count(p.id)) { EXPECT_TRUE(by_id[p.id] == p.data) << p.id; }
    key = key || p.key;
  }
  EXPECT_TRUE(key);
  EXPECT_TRUE(WaitControl(*b, 0x49, shapes_b + 1)) << "the joining client never got the shape";

  // A stop from either client stops the pictures for both: once the pictures
  // already on the wire have arrived, no more come for a whole second (a
  // running stream sends ten a second).
  b->peer().SendMessage("control", Control(0x41, ""));
  ASSERT_TRUE(WaitLog("streaming stopped, client stream-client-b state cleared")) << Log();
  EXPECT_TRUE(WaitLog("test encoder: loop ended")) << Log();
  bool quiet = false;
  for (int i = 0; i < 30 && !quiet; i++) {
    const size_t na = Pictures(a->peer()).size();
    const size_t nb = Pictures(b->peer()).size();
    std::this_thread::sleep_for(1s);
    quiet = Pictures(a->peer()).size() == na && Pictures(b->peer()).size() == nb;
  }
  EXPECT_TRUE(quiet) << "pictures still arrive after the stop";
}

TEST_F(StreamRoad, LastClientLeavingEndsTheLoop) {
  testsupport::Xvfb x;
  ASSERT_TRUE(x.Start("1280x720x24"));
  StartDaemon("quorvane-host-testvideo", x.display());
  for (int round = 1; round <= 10; round++) {
    SCOPED_TRACE(round);
    auto c = Connect("stream-leaver-" + std::to_string(round));
    c->peer().SendMessage("control", Control(0x40, kRequest));
    ASSERT_GE(WaitPictures(*c, 2).size(), 2u) << Log();
    c.reset();  // the client goes away while pictures flow
    ASSERT_TRUE(WaitLog("streaming stopped: no clients", round)) << Log();
    ASSERT_TRUE(WaitLog("test encoder: loop ended", round)) << Log();
  }
}

TEST_F(StreamRoad, TerminationStopsTheStreamBeforeThePeers) {
  testsupport::Xvfb x;
  ASSERT_TRUE(x.Start("1280x720x24"));
  StartDaemon("quorvane-host-testvideo", x.display());
  auto c = Connect("stream-client-term");
  c->peer().SendMessage("control", Control(0x40, kRequest));
  ASSERT_GE(WaitPictures(*c, 3).size(), 3u) << Log();
  base::KillGroup(pid_, SIGTERM);
  int code = base::WaitExit(pid_);
  pid_ = -1;
  EXPECT_EQ(code, 0) << Log();
  // The stream ends after "shutting down" and before anything of the peer
  // connections' closing is logged.
  std::string log = Log();
  size_t down = log.find("shutting down");
  size_t ended = log.find("test encoder: loop ended", down == std::string::npos ? 0 : down);
  ASSERT_NE(down, std::string::npos) << log;
  ASSERT_NE(ended, std::string::npos) << log;
  for (const char* peer_line : {"rtc: connection state", "rtc: client "}) {
    size_t at = log.find(peer_line, down);
    if (at != std::string::npos) { EXPECT_LT(ended, at) << log; }
  }
}

// The product's DRM/VA-API back-end in the test build of the executable: its
// device roots in the test's tree (one 160x128 output on card 0), the
// stand-in libdrm and libva first on its library path, a real client.
TEST_F(StreamRoad, DRMVaapiBackEndThroughAClient) {
  fs::path tree = root_ / "drm";
  fs::create_directories(tree / "dev");
  fs::create_directories(tree / "sys" / "card0" / "device" / "drm" / "renderD128");
  for (const char* node : {"card0", "renderD128"}) std::ofstream(tree / "dev" / node).put('\0');
  const std::string fakes = std::string(QV_FAKELIB_DIR);
  StartDaemon("quorvane-host-testvideo", "",
              {"QV_TEST_DRM_ROOT=" + tree.string(), "LD_LIBRARY_PATH=" + fakes + "/drm:" + fakes + "/va",
               "QV_FAKE_DRM=card 0;crtc 31 160x128;encoder 21 31;connector 41 11 1 on 21;plane 51 0x1 61;"
               "fb 61 7 640 0x34325258 0"});
  auto a = Connect("drm-client-a");
  a->peer().SendMessage("control", Control(0x40, kRequest));
  ASSERT_TRUE(WaitLog("stream: using DRM/KMS + VA-API pipeline")) << Log();
  EXPECT_TRUE(WaitLog("drm_vaapi: pipeline started: h264_vaapi 160x128@10fps")) << Log();
  EXPECT_TRUE(WaitLog("drm_cap: init ok " + (tree / "dev" / "card0").string() + " CRTC=31 plane=51 160x128")) << Log();
  auto pics = WaitPictures(*a, 12);
  ASSERT_GE(pics.size(), 12u) << Log();

  // Every picture is the fake converter's drawing of its cycle, the first a
  // key picture with our parameter sets in front.
  ASSERT_TRUE(pics[0].key);
  std::string stream;
  for (size_t i = 0; i < pics.size(); i++) {
    if (i > 0) {
      EXPECT_EQ(pics[i].id, static_cast<uint16_t>(pics[i - 1].id + 1)) << i;
    }
    bool sps = pics[i].data.size() > 4 && (pics[i].data[4] & 0x1f) == 7;
    EXPECT_EQ(pics[i].key, sps) << i;
    stream += pics[i].data;
  }
  auto warnings = testsupport::DecodeWarnings(stream);
  ASSERT_TRUE(warnings.ok()) << warnings.error().message();
  EXPECT_EQ(*warnings, "");
  auto frames = testsupport::DecodeH264(stream, 160, 128);
  ASSERT_TRUE(frames.ok()) << frames.error().message();
  ASSERT_EQ(frames->size(), pics.size());
  int last = -1;
  for (size_t i = 0; i < frames->size(); i++) {
    int n = static_cast<uint8_t>((*frames)[i][0]) / 8;
    EXPECT_NE(n, last) << "frame " << i << " repeats the picture before it";
    last = n;
    EXPECT_TRUE((*frames)[i] == testsupport::RawYUV(testsupport::TestPicture(160, 128, n), 160, 128)) << i;
  }

  ASSERT_TRUE(WaitControl(*a, 0x42, 1));
  auto stats = base::ParseJSON(ControlMessages(a->peer(), 0x42)[0]);
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ((*stats)["codec"], "h264_vaapi");

  // A default request while h264_vaapi runs at 1,500,000 bit/s joins the
  // stream: a new bitrate, no restart.
  auto b = Connect("drm-client-b");
  b->peer().SendMessage("control", Control(0x40, "{}"));
  ASSERT_TRUE(WaitLog("stream: bitrate change 1500000 -> 3000000, no restart")) << Log();
  EXPECT_GE(WaitPictures(*b, 3).size(), 3u);
  EXPECT_EQ(LogCount("stream: using DRM/KMS + VA-API pipeline"), 1);
  b->peer().SendMessage("control", Control(0x41, ""));
  ASSERT_TRUE(WaitLog("streaming stopped, client drm-client-b state cleared")) << Log();
}

// The real executable on an NVIDIA host as the stand-in libraries make it
// (libnvidia-fbc with a 320x240 screen, libcuda, libnvidia-encode first on
// its library path) and a real client.
TEST_F(StreamRoad, NvidiaBackEndThroughAClient) {
  std::ofstream(root_ / "nvfbc-scenario") << "screen 320 240\n";
  const std::string fakes = std::string(QV_FAKELIB_DIR);
  StartDaemon("quorvane-host", "",
              {"LD_LIBRARY_PATH=" + fakes + "/nv:" + fakes + "/nvfbc",
               "QV_FAKE_NVFBC=" + (root_ / "nvfbc-scenario").string(), "QV_FAKE_NV_COUNTS=" + root_.string()});
  ASSERT_TRUE(WaitLog("capture: using NVFBC backend")) << Log();
  auto a = Connect("nv-client-a");
  a->peer().SendMessage("control", Control(0x40, R"({"codecs":["h264"],"fps":30})"));
  ASSERT_TRUE(WaitLog("stream: using NVFBC zero-copy pipeline")) << Log();
  EXPECT_TRUE(WaitLog("nvfbc: decoupled pipeline started: h264 320x240@30fps")) << Log();
  auto pics = WaitPictures(*a, 8);
  ASSERT_GE(pics.size(), 8u) << Log();
  ASSERT_TRUE(pics[0].key) << "the first picture is not a key picture";
  std::string stream;
  for (const auto& p : pics) stream += p.data;
  auto frames = testsupport::DecodeH264(stream, 320, 240);
  ASSERT_TRUE(frames.ok()) << frames.error().message();
  ASSERT_EQ(frames->size(), pics.size());
  for (size_t i = 0; i < frames->size(); i++) {
    // The stand-in NvFBC's picture n: luma (x + y + 8n) mod 256, chroma 128.
    int n = static_cast<uint8_t>((*frames)[i][0]) / 8;
    EXPECT_TRUE((*frames)[i] == testsupport::RawYUV(testsupport::TestPicture(320, 240, n), 320, 240)) << i;
  }
  ASSERT_TRUE(WaitControl(*a, 0x42, 1));
  auto stats = base::ParseJSON(ControlMessages(a->peer(), 0x42)[0]);
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ((*stats)["codec"], "h264_nvenc");

  // A stop ends the loop; a default request then encodes HEVC.
  a->peer().SendMessage("control", Control(0x41, ""));
  ASSERT_TRUE(WaitLog("streaming stopped, client nv-client-a state cleared")) << Log();
  // The loop's teardown released everything the stand-ins handed out.
  auto held = [&](const char* lib) {
    std::ifstream in(root_ / lib);
    std::string line;
    std::getline(in, line);
    return line;
  };
  const std::string cuda_free = "allocations 0 contexts 0 bad_free 0 bad_destroy 0";
  const std::string nvenc_free = "encoders 0 bitstreams 0 registrations 0 mapped 0";
  for (int i = 0; i < 250 && (held("cuda") != cuda_free || held("nvenc") != nvenc_free); i++) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(held("cuda"), cuda_free);
  EXPECT_EQ(held("nvenc"), nvenc_free);
  a->peer().SendMessage("control", Control(0x40, "{}"));
  EXPECT_TRUE(WaitLog("nvfbc: av1 needs NVENC API 12, skipped")) << Log();
  EXPECT_TRUE(WaitLog("nvfbc: decoupled pipeline started: hevc 320x240@60fps")) << Log();
  bool hevc = false;
  for (int i = 0; i < 500 && !hevc; i++) {
    for (const auto& m : ControlMessages(a->peer(), 0x42)) {
      auto j = base::ParseJSON(m);
      hevc = hevc || (j.ok() && (*j)["codec"] == "hevc_nvenc");
    }
    if (!hevc) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(hevc) << "no statistics name hevc_nvenc";
}

// The real executable on a machine without a GPU: no back-end starts, the
// client gets no video, and its control channel goes on working.
TEST_F(StreamRoad, RealHostWithoutEncoder) {
  StartDaemon("quorvane-host", "");
  auto c = Connect("stream-client-real");
  c->peer().SendMessage("control", Control(0x40, "{}"));
  ASSERT_TRUE(WaitLog(R"(stream request: 0x0@0fps 0 bps codecs="" display=0)")) << Log();
  ASSERT_TRUE(WaitLog(R"(stream: codecs="av1,hevc,h264")")) << Log();
  ASSERT_TRUE(WaitLog("stream start: no video encoder available")) << Log();
  c->peer().SendMessage("control", Control(0x40, kRequest));
  ASSERT_TRUE(WaitLog("stream start: no video encoder available", 2)) << Log();
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(Pictures(c->peer()).empty());
  std::string log = Log();
  EXPECT_EQ(log.find("not part of this build (stream"), std::string::npos);
  EXPECT_EQ(log.find("screen capture: not part of this build"), std::string::npos);
}

}  // namespace
