// The display list: its JSON, the xrandr readings, the PipeWire capturer's
// list against fake and real xrandr (a real Xvfb), and the capturer choice,
// one process per set of libraries.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/json.h"
#include "base/process.h"
#include "capture/display.h"
#include "capture/pipewire_capturer.h"
#include "capture/xrandr.h"
#include "support/xvfb.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Marshals a whole display list into its JSON array text.
std::string ListJson(const std::vector<capture::Display>& l) { return base::Marshal(capture::ToJson(l)); }

// id, name, width and height are always written. x, y, adapterName, adapterID, vendorID and
// virtual are written only when they are non-zero, non-empty or true. For example, the case with x
// 0 and y 5 writes only "y".
TEST(DisplayJson, KeysInOrderAndEmptyOnesLeftOut) {
  struct Case {
    capture::Display d;
    const char* json;
  };
  // The initializer order is id, name, width, height, x, y, adapterName, adapterID, vendorID and
  // virtual; 0x10de is written in decimal as 4318.
  capture::Display full{7, "DP-1", 2560, 1440, 1920, 10, "GPU", 3, 0x10de, true};
  const Case cases[] = {
      {{0, "default", 1920, 1080}, R"({"id":0,"name":"default","width":1920,"height":1080})"},
      {{1, "HDMI-0", 1920, 1080, 1920}, R"({"id":1,"name":"HDMI-0","width":1920,"height":1080,"x":1920})"},
      {{2, "B", 10, 20, 0, 5}, R"({"id":2,"name":"B","width":10,"height":20,"y":5})"},
      {full,
       R"({"id":7,"name":"DP-1","width":2560,"height":1440,"x":1920,"y":10,"adapterName":"GPU","adapterID":3,)"
       R"("vendorID":4318,"virtual":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::Marshal(capture::ToJson(c.d)), c.json);
  EXPECT_EQ(ListJson({}), "[]");
}

// Two connected outputs with a disconnected one between them; DP-3 sits at offset +2560+0.
const char* kTwoOutputs =
    "Screen 0: minimum 8 x 8, current 4480 x 1440, maximum 32767 x 32767\n"
    "HDMI-1 connected primary 2560x1440+0+0 (normal left inverted right x axis y axis) 597mm x 336mm\n"
    "   2560x1440     59.95*+\n"
    "   1920x1080     60.00    50.00\n"
    "DP-2 disconnected (normal left inverted right x axis y axis)\n"
    "DP-3 connected 1920x1080+2560+0 (normal left inverted right x axis y axis) 527mm x 296mm\n"
    "   1920x1080     60.00*+\n";

TEST(Xrandr, ConnectedOutputs) {
  struct Case {
    const char* what;
    std::string query;
    std::string json;
  };
  // The ids count only the outputs that are kept: 0, 1 and so on, with no gaps. Positions are not
  // copied, so DP-3 has no "x" even though its offset is 2560. An output with missing, zero or
  // non-numeric geometry is dropped.
  const Case cases[] = {
      {"two connected outputs, positions not read", kTwoOutputs,
       R"([{"id":0,"name":"HDMI-1","width":2560,"height":1440},{"id":1,"name":"DP-3","width":1920,"height":1080}])"},
      {"only disconnected outputs", "DP-1 disconnected (normal)\nDP-2 disconnected\n", "[]"},
      {"connected output without geometry is skipped, ids stay consecutive",
       "A connected 800x600+0+0 (normal)\nB connected (normal left)\nC connected primary 1024x768+800+0\n",
       R"([{"id":0,"name":"A","width":800,"height":600},{"id":1,"name":"C","width":1024,"height":768}])"},
      {"geometry that is not two positive numbers", "A connected 0x600+0+0\nB connected 12ax5+0+0\n", "[]"},
      {"empty output", "", "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(ListJson(capture::ParseConnectedOutputs(c.query)), c.json) << c.what;
}

TEST(Xrandr, CurrentModeOfAnOutput) {
  struct Case {
    const char* what;
    std::string query;
    std::string name;
    int w, h;
  };
  // The mode must lie in the named output's section, with an exact name match. It must be on an
  // indented line (space or tab), carry a "*" and not be interlaced. A disconnected output ends
  // the section, and when nothing matches the result is 0 by 0.
  const Case cases[] = {
      {"current and preferred (*+)", kTwoOutputs, "HDMI-1", 2560, 1440},
      {"second output", kTwoOutputs, "DP-3", 1920, 1080},
      {"interlaced mode refused", "DP-0 connected 1920x1080+0+0\n   1920x1080i    60.00*\n", "DP-0", 0, 0},
      {"a longer name containing the searched one does not match",
       "DP-0-1 connected 1280x720+0+0\n   1280x720     60.00*+\n", "DP-0", 0, 0},
      {"a disconnected output ends the section",
       "DP-0 connected (normal)\nDP-1 disconnected\n   1920x1080     60.00*\n", "DP-0", 0, 0},
      {"no current mode", "DP-0 connected 1920x1080+0+0\n   1920x1080     60.00 +\n", "DP-0", 0, 0},
      {"mode lines must be indented", "DP-0 connected\n1920x1080     60.00*\n", "DP-0", 0, 0},
      {"tab indentation", "DP-0 connected\n\t1600x900 60.00*\n", "DP-0", 1600, 900},
      {"unknown output", kTwoOutputs, "HDMI-9", 0, 0},
  };
  for (const auto& c : cases) {
    auto m = capture::ParseCurrentMode(c.query, c.name);
    EXPECT_EQ(m.width, c.w) << c.what;
    EXPECT_EQ(m.height, c.h) << c.what;
  }
}

// A private folder with stand-in programs first on PATH, and DISPLAY as the
// test sets it; both restored afterwards.
class WithPath : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_{"qv-capture"};
  // PATH falls back to "/usr/bin:/bin" when unset, so TearDown can always set it; DISPLAY is set
  // back or unset according to had_display_.
  void SetUp() override {
    dir_ = tmp_.path();
    fs::create_directories(dir_ / "bin");
    const char* p = std::getenv("PATH");
    old_path_ = p ? p : "/usr/bin:/bin";
    const char* d = std::getenv("DISPLAY");
    had_display_ = d != nullptr;
    old_display_ = d ? d : "";
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    if (had_display_) {
      ::setenv("DISPLAY", old_display_.c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }
  // An `xrandr` that prints `out` and exits with `code`.
  void FakeXrandr(const std::string& out, int code) {
    fs::path f = dir_ / "bin" / "xrandr";
    // The quoted 'EOF' marker prints out with no shell expansion; out must end in a newline, or
    // the marker joins its last line and the here-document does not end.
    std::ofstream(f) << "#!/bin/sh\ncat <<'EOF'\n" << out << "EOF\nexit " << code << "\n";
    ::chmod(f.c_str(), 0755);
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + old_path_).c_str(), 1);
  }
  fs::path dir_;
  std::string old_path_;
  bool had_display_ = false;
  std::string old_display_;
};

const char* kDefault = R"([{"id":0,"name":"default","width":1920,"height":1080}])";

// Displays gives the single 1920x1080 "default" entry, still as an ok result, when xrandr fails,
// finds nothing connected or is missing from PATH.
TEST_F(WithPath, PipeWireDisplaysFromFakeXrandr) {
  struct Case {
    const char* what;
    std::string out;
    int code;
    std::string json;
  };
  const Case cases[] = {
      {"two connected outputs", kTwoOutputs, 0,
       R"([{"id":0,"name":"HDMI-1","width":2560,"height":1440},{"id":1,"name":"DP-3","width":1920,"height":1080}])"},
      {"only disconnected outputs", "DP-1 disconnected\nDP-2 disconnected\n", 0, kDefault},
      {"xrandr fails", kTwoOutputs, 1, kDefault},
      {"output without geometry skipped",
       "A connected 800x600+0+0\nB connected (normal)\nC connected 1024x768+800+0\n", 0,
       R"([{"id":0,"name":"A","width":800,"height":600},{"id":1,"name":"C","width":1024,"height":768}])"},
  };
  // One capturer serves every case while the script changes underneath it, so each Displays call
  // runs xrandr again.
  capture::PipeWireCapturer c;
  for (const auto& cs : cases) {
    FakeXrandr(cs.out, cs.code);
    auto list = c.Displays();
    ASSERT_TRUE(list.ok()) << cs.what;
    EXPECT_EQ(ListJson(*list), cs.json) << cs.what;
  }
  // No xrandr on PATH at all.
  ::setenv("PATH", (dir_ / "empty").c_str(), 1);
  // dir_/empty is never created, so no xrandr can be found on PATH.
  auto list = c.Displays();
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(ListJson(*list), kDefault);
}

TEST_F(WithPath, PipeWireDisplaysFromRealXrandr) {
  ASSERT_FALSE(base::LookPath("xrandr").empty());
  capture::PipeWireCapturer c;
  ::unsetenv("DISPLAY");
  // Without DISPLAY the real xrandr cannot reach a server, so the default entry comes back.
  auto none = c.Displays();
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(ListJson(*none), kDefault);

  testsupport::Xvfb x;
  ASSERT_TRUE(x.Start("1920x1080x24")) << "could not start Xvfb";
  ::setenv("DISPLAY", x.display().c_str(), 1);
  auto list = c.Displays();
  ASSERT_TRUE(list.ok());
  // Xvfb presents one output named "screen" at the requested 1920x1080.
  EXPECT_EQ(ListJson(*list), R"([{"id":0,"name":"screen","width":1920,"height":1080}])");
  auto mode = capture::DetectXrandrMode("screen");
  EXPECT_EQ(mode.width, 1920);
  EXPECT_EQ(mode.height, 1080);
}

TEST_F(WithPath, PipeWireStartGoesThroughThePortal) {
  capture::PipeWireCapturer c;
  // No desktop portal here: gdbus fails.
  auto err = c.Start(0, 30);
  // err is true when Start failed.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("screen capture permission: xdg-desktop-portal screencast not available: ", 0), 0u)
      << err.message();
}

// ---- the choice, one process per set of libraries ----

struct ProbeRun {
  std::string out;
  std::string err;
};

// Runs the capture_probe binary in a fresh process, so each set of libraries is loaded on its own.
// LD_LIBRARY_PATH and DISPLAY are removed from the environment, and the fake library folder is
// added when one is given. A Run error comes back as an empty out with the message in err.
ProbeRun Probe(const std::string& mode, const std::string& lib_path) {
  base::SpawnOptions o;
  o.argv = {std::string(QV_BIN_DIR) + "/capture_probe", mode};
  auto env = base::EnvironWithout({"LD_LIBRARY_PATH", "DISPLAY"});
  if (!lib_path.empty()) env.push_back("LD_LIBRARY_PATH=" + lib_path);
  o.env = env;
  o.stdout_mode = base::StdioMode::kPipe;
  o.stderr_mode = base::StdioMode::kPipe;
  auto r = base::Run(o, std::chrono::seconds(60));
  if (!r.ok()) return {"", r.error().message()};
  return {r->out, r->err};
}

TEST(CaptureChoice, OnePerProcess) {
  const std::string fakes = QV_FAKELIB_DIR;
  struct Case {
    const char* what;
    std::string mode;
    std::string lib_path;
    std::string log;  // in standard error
    std::string out;
  };
  // Without a usable NVIDIA library, or with one that lacks its entry point, PipeWire is chosen
  // with the default list. The fake NVIDIA library selects NVFBC. Forcing nvfbc without it, or
  // loading a broken libpipewire, prints an error line on standard output.
  const Case cases[] = {
      {"no NVIDIA library", "choose", "", "capture: using PipeWire backend", std::string(kDefault) + "\n"},
      {"NVIDIA library without its entry point", "choose", fakes + "/nvfbc-noentry",
       "capture: using PipeWire backend", std::string(kDefault) + "\n"},
      {"NVIDIA library", "choose", fakes + "/nvfbc", "capture: using NVFBC backend",
       R"([{"id":0,"name":"screen","width":1920,"height":1080}])"
       "\n"},
      {"NvFBC capturer without the library", "nvfbc", "", "", "error: nvfbc: library not available\n"},
      {"libpipewire does not load", "pipewire-node", fakes + "/pipewire-broken",
       "capture: libpipewire-0.3.so.0 not found; screen capture disabled",
       "error: libpipewire-0.3.so.0 not found\n"},
  };
  for (const auto& c : cases) {
    auto r = Probe(c.mode, c.lib_path);
    EXPECT_EQ(r.out, c.out) << c.what << "\n" << r.err;
    // Only cases that expect a log line check standard error for it.
    if (!c.log.empty()) {
      EXPECT_NE(r.err.find(c.log), std::string::npos) << c.what << "\n" << r.err;
    }
    // The choice is logged once.
    for (const char* line : {"capture: using PipeWire backend", "capture: using NVFBC backend"}) {
      auto first = r.err.find(line);
      if (first != std::string::npos) {
        // A second search starting past the first hit must fail, so each choice line appears at
        // most once per process.
        EXPECT_EQ(r.err.find(line, first + 1), std::string::npos) << c.what;
      }
    }
  }
}

}  // namespace
