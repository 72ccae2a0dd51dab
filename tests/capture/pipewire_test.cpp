// The PipeWire capture task against a real PipeWire daemon (private runtime
// folder, no session manager) with GStreamer producing the screen.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/process.h"
#include "capture/pipewire_capturer.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A minimal daemon: no D-Bus, a socket named pipewire-0, the modules needed for client nodes,
// links and metadata, and a dummy driver node so the graph runs without any device.
const char* kConfig = R"(context.properties = {
    support.dbus = false
    core.daemon = true
    core.name = pipewire-0
}
context.spa-libs = {
    support.* = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-access }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory }
]
context.objects = [
    { factory = spa-node-factory
      args = { factory.name = support.node.driver node.name = Dummy-Driver node.group = pipewire.dummy
               priority.driver = 20000 } }
]
)";

class PipeWire : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_{"qv-pw"};
  void SetUp() override {
    dir_ = tmp_.path();
    // The run folder is XDG_RUNTIME_DIR for the daemon and for every client, with mode 0700.
    fs::create_directories(dir_ / "run");
    ::chmod((dir_ / "run").c_str(), 0700);
    std::ofstream(dir_ / "pipewire.conf") << kConfig;
    // Our own PipeWire clients (the capturer) find the daemon here.
    ::setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    daemon_ = Spawn({"pipewire", "-c", (dir_ / "pipewire.conf").string()}, "pipewire.log");
    ASSERT_GT(daemon_, 0);
    // The daemon is ready when its socket, named after core.name, shows up; if that takes more
    // than about 30 s, the test fails and prints the daemon's log.
    ASSERT_TRUE(WaitFor([&] { return fs::exists(dir_ / "run" / "pipewire-0"); })) << Log("pipewire.log");
  }
  void TearDown() override {
    StopProducer();
    if (daemon_ > 0) {
      // The whole process group is signalled, since Spawn put the daemon in a group of its own.
      base::KillGroup(daemon_, SIGTERM);
      base::WaitExit(daemon_);
    }
  }
  pid_t Spawn(const std::vector<std::string>& argv, const std::string& log) {
    base::SpawnOptions o;
    // sh replaces itself with the command by exec, with "sh" as $0 and the given argv as "$@", and
    // sends both output streams to the file named by QV_LOG.
    o.argv = {"/bin/sh", "-c", "exec \"$@\" >\"$QV_LOG\" 2>&1", "sh"};
    o.argv.insert(o.argv.end(), argv.begin(), argv.end());
    // Any inherited XDG_RUNTIME_DIR or QV_LOG is dropped before ours are added, so the child sees
    // only one value of each.
    auto env = base::EnvironWithout({"XDG_RUNTIME_DIR", "QV_LOG"});
    env.push_back("XDG_RUNTIME_DIR=" + (dir_ / "run").string());
    env.push_back("QV_LOG=" + (dir_ / log).string());
    o.env = env;
    o.new_process_group = true;
    auto c = base::Spawn(o);
    // Returns -1 when the spawn fails; callers assert on > 0.
    return c.ok() ? c->pid : -1;
  }
  bool RunOk(const std::vector<std::string>& argv) {
    base::SpawnOptions o;
    o.argv = argv;
    auto env = base::EnvironWithout({"XDG_RUNTIME_DIR"});
    env.push_back("XDG_RUNTIME_DIR=" + (dir_ / "run").string());
    o.env = env;
    // Waits at most 60 s; a timeout and a nonzero exit both count as failure.
    auto r = base::Run(o, 60s);
    return r.ok() && r->exit_code == 0;
  }
  std::string Run(const std::vector<std::string>& argv) {
    base::SpawnOptions o;
    o.argv = argv;
    auto env = base::EnvironWithout({"XDG_RUNTIME_DIR"});
    env.push_back("XDG_RUNTIME_DIR=" + (dir_ / "run").string());
    o.env = env;
    o.stdout_mode = base::StdioMode::kPipe;
    o.stderr_mode = base::StdioMode::kPipe;
    auto r = base::Run(o, 60s);
    // Stdout is returned only on a zero exit; any failure gives an empty string, which NodeId's
    // parse then rejects.
    return r.ok() && r->exit_code == 0 ? r->out : "";
  }
  std::string Log(const std::string& name) {
    std::ifstream in(dir_ / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool WaitFor(const std::function<bool()>& cond) {
    // Up to 600 polls, 50 ms apart: about 30 s.
    for (int i = 0; i < 600; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // GStreamer's test source as a video source node "gst-screen".
  void StartProducer(const std::string& format) {
    // node.driver=true makes the producer's node clock itself, and mode=provide offers its stream
    // for a consumer to link.
    producer_ = Spawn({"gst-launch-1.0", "videotestsrc", "is-live=true", "pattern=solid-color",
                       "foreground-color=0xff112233", "!",
                       "video/x-raw,format=" + format + ",width=640,height=480,framerate=30/1", "!", "pipewiresink",
                       "mode=provide",
                       "stream-properties=props,node.name=gst-screen,media.class=Video/Source,node.driver=true"},
                      "gst.log");
    ASSERT_GT(producer_, 0);
  }
  void StopProducer() {
    if (producer_ > 0) {
      base::KillGroup(producer_, SIGTERM);
      base::WaitExit(producer_);
      producer_ = -1;
    }
  }
  // TryWait giving no value means the producer has not exited.
  bool ProducerAlive() { return producer_ > 0 && !base::TryWait(producer_).has_value(); }
  // The id of the named node, from pw-dump; 0 when absent.
  uint32_t NodeId(const std::string& name) {
    auto doc = base::ParseJSON(Run({"pw-dump"}));
    if (!doc.ok() || !doc->is_array()) return 0;
    for (const auto& o : *doc) {
      if (base::GetString(o, "type") != "PipeWire:Interface:Node") continue;
      if (!o.contains("info") || !o["info"].contains("props")) continue;
      if (base::GetString(o["info"]["props"], "node.name") == name) return static_cast<uint32_t>(o["id"]);
    }
    return 0;
  }
  // Starts the capture on the producer and links the two ports (no session
  // manager runs to do it).
  void Capture(capture::PipeWireCapturer& c) {
    uint32_t node = 0;
    // The node shows up in pw-dump only after GStreamer has registered it; the assignment inside
    // the lambda keeps the id that was found.
    ASSERT_TRUE(WaitFor([&] { return (node = NodeId("gst-screen")) != 0; })) << Log("gst.log");
    ASSERT_FALSE(c.StartNode(node));
    // StartNode can return before its input port exists, so the link is made only once pw-link
    // lists that port.
    ASSERT_TRUE(WaitFor([&] { return Run({"pw-link", "-i"}).find("quorvane-capture:in_0") != std::string::npos; }))
        << Run({"pw-link", "-i"});
    ASSERT_TRUE(RunOk({"pw-link", "gst-screen:out_0", "quorvane-capture:in_0"}));
  }

  fs::path dir_;
  pid_t daemon_ = -1;
  pid_t producer_ = -1;
};

TEST_F(PipeWire, FramesInEachProducerFormat) {
  struct Case {
    std::string format;
    capture::PixelFormat pixel;
    uint32_t drm;
    std::string first;  // the first pixel's bytes
  };
  const Case cases[] = {
      {"BGRx", capture::PixelFormat::kBlueFirst, 0x34325258, std::string("\x33\x22\x11\xff", 4)},
      {"RGBx", capture::PixelFormat::kRedFirst, 0x34324258, std::string("\x11\x22\x33\xff", 4)},
      {"RGBA", capture::PixelFormat::kRedFirst, 0x34324241, std::string("\x11\x22\x33\xff", 4)},
  };
  for (const auto& cs : cases) {
    StartProducer(cs.format);
    capture::PipeWireCapturer c;
    Capture(c);
    auto f = c.Frames().PopFor(30s);
    ASSERT_TRUE(f) << cs.format << "\n" << Log("gst.log");
    EXPECT_EQ(f->Width, 640) << cs.format;
    EXPECT_EQ(f->Height, 480) << cs.format;
    EXPECT_EQ(f->Format, cs.pixel) << cs.format;
    EXPECT_FALSE(f->HW) << cs.format;  // here buffers arrive in memory
    // 640 x 480 pixels at 4 bytes each.
    ASSERT_EQ(f->Data.size(), 1228800u) << cs.format;
    EXPECT_EQ(std::string(f->Data.begin(), f->Data.begin() + 4), cs.first) << cs.format;
    // negotiated reports the size and format agreed with the producer, which are checked against
    // the frame's.
    auto n = c.negotiated();
    EXPECT_EQ(n.width, 640) << cs.format;
    EXPECT_EQ(n.format, cs.pixel) << cs.format;
    EXPECT_EQ(n.drm_format, cs.drm) << cs.format;
    // Each case stops the capturer and the producer before the next one starts.
    c.Stop();
    StopProducer();
  }
}

TEST_F(PipeWire, QueueOfTwoStopAndSecondStart) {
  StartProducer("BGRx");
  capture::PipeWireCapturer c;
  Capture(c);
  // Nobody reads: the queue fills to 2 and stays there while the producer
  // keeps streaming.
  ASSERT_TRUE(WaitFor([&] { return c.Frames().Size() == 2; }));
  // StartNode is refused while a capture runs, whatever node id it is given.
  auto second_start = c.StartNode(1);
  ASSERT_TRUE(second_start);
  EXPECT_EQ(second_start.message(), "already running");
  auto a = c.Frames().TryPop();
  auto b = c.Frames().TryPop();
  ASSERT_TRUE(a && b);
  // Frames come out oldest first.
  EXPECT_LE(a->Timestamp, b->Timestamp);
  auto later = c.Frames().PopFor(30s);
  ASSERT_TRUE(later);
  EXPECT_GT(later->Timestamp, b->Timestamp);
  // The producer must still be running, both while the queue is full and after Stop.
  EXPECT_TRUE(ProducerAlive());
  // Stop returns with the task joined; a new capture may start.
  c.Stop();
  c.Frames().Clear();
  EXPECT_TRUE(ProducerAlive());
}

}  // namespace
