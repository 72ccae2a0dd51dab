// What a client learns of the host's displays: a real quorvane-host behind the
// stand-in portal and a real aiortc client, whose control channel delivers the
// display list (0x45) when it opens. One daemon per capturer set-up.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/process.h"
#include "peers/client_peer.h"
#include "support/host_process.h"
#include "support/xvfb.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The message type is the frame's first byte, or 0 for an empty message.
uint8_t TypeOf(const std::string& m) { return m.empty() ? 0 : static_cast<uint8_t>(m[0]); }

// The fixture runs at most one daemon at a time and tracks it in pid_. All daemons share root_,
// but each host name gets its own home.
class Displays : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_{"qv-displays"};
  void SetUp() override {
    base::IgnoreSigpipe();
    root_ = tmp_.path();
    fs::create_directories(root_ / "bin");
  }
  // After the test loop's last StopDaemon, pid_ is already -1, so TearDown does nothing.
  void TearDown() override {
    StopDaemon();
  }
  // StopDaemon resets pid_ to -1, which makes a second call harmless.
  void StopDaemon() {
    if (pid_ > 0) {
      base::KillGroup(pid_, SIGKILL);
      base::WaitExit(pid_);
      pid_ = -1;
    }
  }
  std::string LogPath() { return (root_ / "daemon.log").string(); }
  std::string Log() { return testsupport::ReadLog(LogPath()); }
  // Starts a daemon with a fresh home and the extra environment, connects a
  // client and returns the display list its control channel received.
  std::string DisplayList(devportal::Server& portal, const std::string& host, std::vector<std::string> env) {
    // A home per host name keeps each case's daemon from seeing files that an earlier case left
    // behind.
    fs::path home = root_ / ("home-" + host);
    fs::create_directories(home);
    // env is taken by value, so HOME and the portal address appended here never reach the caller's
    // Case.
    env.push_back("HOME=" + home.string());
    env.push_back("QUORVANE_PORTAL=" + portal.ws_url() + "/ws/host");
    pid_ = testsupport::StartRoadHost(host, env, LogPath());
    // Failures return a short description instead of a list, so the test's EXPECT_EQ shows the
    // step that failed as the mismatched value.
    if (pid_ <= 0) return "spawn failed";
    if (!testsupport::WaitLog(LogPath(), "signaling: sent host-caps")) return "daemon did not connect";
    peertest::ClientPeer client(portal, "displays-client-" + host, host);
    client.Offer({.labels = {"control"}});
    if (!client.WaitOpen("control")) return "control channel did not open";
    // The wait is for the first control message of type 0x45, which the daemon sends when the
    // channel opens, using Wait's default limit.
    auto msg = client.peer().Wait("message", [](const base::Json& e) {
      return e.value("label", "") == "control" && TypeOf(testsupport::AiortcPeer::Data(e)) == 0x45;
    });
    if (!msg) return "no display list";
    // substr(4) drops the four-byte header: the type, the two session-id bytes and the zero byte.
    return testsupport::AiortcPeer::Data(*msg).substr(4);
  }
  fs::path root_;
  pid_t pid_ = -1;
};

TEST_F(Displays, ClientsReceiveTheCapturersList) {
  auto portal = peertest::StartPortal();
  ASSERT_TRUE(portal);
  // There are two X servers of different sizes. The 1280x1024 one lets the last case tell an
  // injector sized from its display apart from the 1920x1080 default.
  testsupport::Xvfb x;
  ASSERT_TRUE(x.Start("1920x1080x24")) << "could not start Xvfb";
  testsupport::Xvfb small;
  ASSERT_TRUE(small.Start("1280x1024x24")) << "could not start Xvfb";

  // The NVIDIA set-up: the scripted driver first on the library path, an
  // xrandr that reports DP-0 running 1920x1080.
  std::ofstream(root_ / "nvfbc-scenario") << "screen 4480 1440\n"
                                             "output 440 DP-0 0 0 2560 1440\n"
                                             "output 442 HDMI-0 2560 0 1920 1080\n";
  {
    // The NvFBC case puts root_/bin first on PATH, so the daemon runs this script. It marks
    // 1920x1080 as DP-0's current mode (*), and the expected list shows DP-0 at that size, not the
    // scenario's 2560x1440. HDMI-0, placed at x 2560, gets an "x" key, while DP-0 at 0 has none.
    std::ofstream f(root_ / "bin" / "xrandr");
    f << "#!/bin/sh\ncat <<'EOF'\n"
         "DP-0 connected primary 2560x1440+0+0 (normal left inverted right x axis y axis) 597mm x 336mm\n"
         "   2560x1440     59.95 +\n"
         "   1920x1080     60.00*+\n"
         "HDMI-0 connected 1920x1080+2560+0 (normal left inverted right x axis y axis) 527mm x 296mm\n"
         "EOF\n";
  }
  ::chmod((root_ / "bin" / "xrandr").c_str(), 0755);

  // The log field is the backend line that must appear in the daemon log. An empty injector skips
  // the input-device check.
  struct Case {
    const char* what;
    std::vector<std::string> env;
    std::string log;
    std::string list;
    std::string injector = {};  // the device's size line, with the stand-in device
  };
  const Case cases[] = {
      {"PipeWire with an X display",
       {"PATH=/usr/bin:/bin", "DISPLAY=" + x.display()},
       "capture: using PipeWire backend",
       R"([{"id":0,"name":"screen","width":1920,"height":1080}])"},
      {"PipeWire without an X display",
       {"PATH=/usr/bin:/bin"},
       "capture: using PipeWire backend",
       R"([{"id":0,"name":"default","width":1920,"height":1080}])"},
      {"NvFBC",
       {"PATH=" + (root_ / "bin").string() + ":/usr/bin:/bin", "LD_LIBRARY_PATH=" + std::string(QV_FAKELIB_DIR) + "/nvfbc",
        "QV_FAKE_NVFBC=" + (root_ / "nvfbc-scenario").string()},
       "capture: using NVFBC backend",
       R"([{"id":440,"name":"DP-0","width":1920,"height":1080},)"
       R"({"id":442,"name":"HDMI-0","width":1920,"height":1080,"x":2560}])"},
      {"the first display sizes the input device",
       {"PATH=/usr/bin:/bin", "DISPLAY=" + small.display(), "LD_PRELOAD=" + std::string(QV_UINPUT_PRELOAD),
        "QV_UINPUT_RECORD=" + (root_ / "uinput-record").string(), "ASAN_OPTIONS=verify_asan_link_order=0"},
       "capture: using PipeWire backend",
       R"([{"id":0,"name":"screen","width":1280,"height":1024}])",
       "input injector initialized: 1280x1024"},
  };
  // n gives each case its own host name, and through it its own home directory.
  int n = 0;
  for (const auto& c : cases) {
    std::string list = DisplayList(*portal, "displays-host-" + std::to_string(n++), c.env);
    EXPECT_EQ(list, c.list) << c.what << "\n" << Log();
    std::string log = Log();
    EXPECT_NE(log.find(c.log), std::string::npos) << c.what << "\n" << log;
    // No case may log a capture or stream part as missing from the build, or a failed display
    // enumeration.
    EXPECT_EQ(log.find("screen capture: not part of this build"), std::string::npos) << c.what;
    EXPECT_EQ(log.find("stream: not part of this build"), std::string::npos) << c.what;
    EXPECT_EQ(log.find("display enumeration failed"), std::string::npos) << c.what;
    if (!c.injector.empty()) { EXPECT_NE(log.find(c.injector), std::string::npos) << c.what << "\n" << log; }
    // The daemon is stopped before the next case starts, so every case talks to a fresh daemon.
    StopDaemon();
  }
}

// ldd lists the binary's dynamic libraries. The run must finish within 60 seconds and exit with 0.
TEST(DisplaysBinary, LinksNoCaptureLibrary) {
  base::SpawnOptions o;
  o.argv = {"ldd", std::string(QV_BIN_DIR) + "/quorvane-host"};
  o.stdout_mode = base::StdioMode::kPipe;
  auto r = base::Run(o, std::chrono::seconds(60));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->exit_code, 0);
  // The check is a substring match on ldd's output, so "nvidia" rejects any library whose name or
  // path contains it.
  for (const char* lib : {"libX11", "libXfixes", "libpipewire", "nvidia", "libcuda", "libva", "libdrm"}) {
    EXPECT_EQ(r->out.find(lib), std::string::npos) << lib << "\n" << r->out;
  }
}

}  // namespace
