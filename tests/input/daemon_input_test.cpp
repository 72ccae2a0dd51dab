// Remote input in the real daemon: a quorvane-host process behind the
// stand-in portal and a real aiortc client on the input channel. On this
// machine there is no /dev/uinput; a preloaded stand-in provides one and
// records what the daemon does with it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/strings.h"
#include "device_events.h"
#include "input_messages.h"
#include "peers/client_peer.h"
#include "support/host_process.h"
#include "support/lines.h"
#include "support/status_client.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using inputtest::Ev;

std::string Slurp(const fs::path& p) {
  std::stringstream ss;
  ss << std::ifstream(p).rdbuf();
  return ss.str();
}
// The device's record grows while the daemon runs: only whole lines count.
std::vector<std::string> Lines(const fs::path& p) { return testsupport::ReadLinesOf(p.string()); }

class DaemonInput : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_{"qv-input"};
  void SetUp() override {
    base::IgnoreSigpipe();
    root_ = tmp_.path();
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "bin");
    portal_ = peertest::StartPortal();
    ASSERT_TRUE(portal_);
  }
  void TearDown() override {
    if (pid_ > 0) {
      base::KillGroup(pid_, SIGKILL);
      base::WaitExit(pid_);
    }
  }
  void Start(std::vector<std::string> extra_env) {
    std::vector<std::string> env = {"HOME=" + (root_ / "home").string(),
                                    "PATH=" + (root_ / "bin").string() + ":/usr/bin:/bin",
                                    "QUORVANE_PORTAL=" + portal_->ws_url() + "/ws/host"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    pid_ = testsupport::StartRoadHost("input-host", env, (root_ / "daemon.log").string());
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(WaitLog("signaling: sent host-caps")) << Log();
  }
  void Stop() {
    ::kill(pid_, SIGTERM);
    EXPECT_EQ(base::WaitExit(pid_), 0);
    pid_ = -1;
  }
  std::string Log() { return Slurp(root_ / "daemon.log"); }
  bool WaitLog(const std::string& text, std::chrono::seconds limit = 30s) {
    return peertest::Eventually([&] { return Log().find(text) != std::string::npos; }, limit);
  }
  std::string Status() { return testsupport::StatusRequest((root_ / "home/.quorvane/status.sock").string()); }
  // The daemon's log lines that contain `part`.
  std::vector<std::string> LogWith(const std::string& part) {
    std::vector<std::string> out;
    for (const auto& l : Lines(root_ / "daemon.log")) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  fs::path root_;
  std::unique_ptr<devportal::Server> portal_;
  pid_t pid_ = -1;
};

// Everything a client may send on its input channel, good and bad.
std::vector<std::string> MixedInput() {
  using namespace inputtest;
  return {Move(32768, 16384, 1920, 1080), Key(30, true), Key(30, false), Button(1, true), Button(1, false),
          Scroll(-1, 1), "", std::string("\x01\x00\x01", 3), std::string("\x09"), std::string("\x00", 1),
          Key(125, true), Key(38, true)};
}

TEST_F(DaemonInput, WithoutADeviceInputIsDroppedQuietly) {
  if (fs::exists("/dev/uinput")) GTEST_SKIP() << "this machine has /dev/uinput";
  Start({});
  EXPECT_EQ(LogWith("input injector").size(), 1u) << Log();
  EXPECT_EQ(LogWith(": input injector init failed: open uinput: open /dev/uinput: no such file or directory (try "
                    "running as root or adding user to 'input' group) (mouse/keyboard disabled)")
                .size(),
            1u)
      << Log();
  {
    peertest::ClientPeer client(*portal_, "input-client", "input-host");
    client.Offer({.labels = {"control", "input"}});
    ASSERT_TRUE(client.WaitOpen("control")) << Log();
    ASSERT_TRUE(client.WaitOpen("input")) << Log();
    auto& peer = client.peer();
    for (const auto& m : MixedInput()) peer.SendMessage("input", m);
    // A ping sent after them comes back: they have reached the daemon.
    const std::string ping = std::string("\xfe", 1) + "input-p";
    peer.SendMessage("control", ping);
    ASSERT_TRUE(peer.Wait("message", [&](const base::Json& e) {
      return e.value("label", "") == "control" && testsupport::AiortcPeer::Data(e) == ping;
    })) << Log();
    // (The count follows the channels' arrival by a moment.)
    EXPECT_TRUE(testsupport::WaitStatus((root_ / "home/.quorvane/status.sock").string(), R"("clients":1)"))
        << Status();
    Stop();
  }
  // Every log line of an input message would begin "input: ".
  EXPECT_TRUE(LogWith(": input: ").empty()) << Log();
}

class DaemonStandInDevice : public DaemonInput {
 protected:
  fs::path Record() const { return root_ / "uinput-record"; }
  fs::path LockRecord() const { return root_ / "lock-record"; }
  void StartWithStandIn() {
    fs::path loginctl = root_ / "bin/loginctl";
    std::ofstream(loginctl) << "#!/bin/sh\necho \"$*\" >> " << LockRecord() << "\n";
    fs::permissions(loginctl, fs::perms::owner_all);
    Start({"LD_PRELOAD=" + std::string(QV_UINPUT_PRELOAD), "QV_UINPUT_RECORD=" + Record().string(),
           "ASAN_OPTIONS=verify_asan_link_order=0", "XDG_SESSION_ID=7"});
  }
  // The device's events so far, from the recorded writes.
  std::vector<Ev> Events() {
    std::vector<Ev> out;
    for (const auto& line : Lines(Record())) {
      if (!base::HasPrefix(line, "write ")) continue;
      auto bytes = base::HexDecode(line.substr(6));
      if (!bytes.ok()) {
        ADD_FAILURE() << "bad record " << line;
        continue;
      }
      Ev e = inputtest::DecodeEvent(*bytes);
      out.push_back(e);
    }
    return out;
  }
  // Waits until the device has seen `want` (and nothing else) since `from` events.
  void ExpectEvents(size_t from, const std::vector<Ev>& want) {
    peertest::Eventually([&] { return Events().size() >= from + want.size(); });
    auto ev = Events();
    ASSERT_GE(ev.size(), from) << Log();
    EXPECT_EQ(std::vector<Ev>(ev.begin() + static_cast<long>(from), ev.end()), want) << Log();
  }
};

TEST_F(DaemonStandInDevice, ClientInputReachesTheDevice) {
  StartWithStandIn();
  ASSERT_TRUE(WaitLog("input injector initialized: 1920x1080")) << Log();
  auto setup = Lines(Record());
  ASSERT_FALSE(setup.empty());
  EXPECT_EQ(setup.front(), "open 0x80001");  // write-only, close-on-exec
  EXPECT_EQ(setup.back(), "ioctl 0x5501 0");  // created
  EXPECT_EQ(setup.size(), 1u + 3 + 3 + 255 + 2 + 2 + 2 + 1 + 1);

  {
    peertest::ClientPeer client(*portal_, "input-client", "input-host");
    client.Offer({.labels = {"control", "input"}});
    ASSERT_TRUE(client.WaitOpen("control")) << Log();
    ASSERT_TRUE(client.WaitOpen("input")) << Log();
    auto& peer = client.peer();
    using namespace inputtest;
    peer.SendMessage("input", Move(32768, 16384, 1920, 1080));
    ExpectEvents(0, {{3, 0, 960}, {3, 1, 270}, {0, 0, 0}});
    peer.SendMessage("input", Key(30, true));
    peer.SendMessage("input", Key(30, false));
    ExpectEvents(3, {{1, 30, 1}, {0, 0, 0}, {1, 30, 0}, {0, 0, 0}});

    peer.SendMessage("input", Key(125, true));
    peer.SendMessage("input", Key(38, true));
    ASSERT_TRUE(peertest::Eventually([&] { return !Lines(LockRecord()).empty(); })) << Log();
    ExpectEvents(7, {{1, 125, 1}, {0, 0, 0}, {1, 125, 0}, {0, 0, 0}, {1, 126, 0}, {0, 0, 0}});
    EXPECT_EQ(Lines(LockRecord()), (std::vector<std::string>{"lock-session 7"}));
    EXPECT_TRUE(WaitLog("input: session locked (loginctl lock-session 7)")) << Log();

    peer.SendMessage("input", Key(42, true));
    ExpectEvents(13, {{1, 42, 1}, {0, 0, 0}});
    peer.Command({{"cmd", "close-channel"}, {"label", "input"}});
    ExpectEvents(15, {{1, 42, 0}, {0, 0, 0}});
    EXPECT_TRUE(WaitLog("input: channel of input-client closed, released 1 keys and 0 buttons")) << Log();
  }
  const size_t before = Lines(Record()).size();
  Stop();
  auto all = Lines(Record());
  ASSERT_EQ(all.size(), before + 2) << Log();
  EXPECT_EQ(all[before], "ioctl 0x5502 0");
  EXPECT_EQ(all[before + 1], "close");
  EXPECT_EQ(Events().size(), 17u);
}

// Keys a client still holds when the daemon stops go up before the device
// is removed.
TEST_F(DaemonStandInDevice, StoppingReleasesHeldKeysFirst) {
  StartWithStandIn();
  ASSERT_TRUE(WaitLog("input injector initialized: 1920x1080")) << Log();
  peertest::ClientPeer client(*portal_, "input-client", "input-host");
  client.Offer({.labels = {"control", "input"}});
  ASSERT_TRUE(client.WaitOpen("input")) << Log();
  client.peer().SendMessage("input", inputtest::Key(42, true));
  ExpectEvents(0, {{1, 42, 1}, {0, 0, 0}});
  Stop();
  ExpectEvents(0, {{1, 42, 1}, {0, 0, 0}, {1, 42, 0}, {0, 0, 0}});
  auto all = Lines(Record());
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[all.size() - 2], "ioctl 0x5502 0");
  EXPECT_EQ(all.back(), "close");
}

}  // namespace
