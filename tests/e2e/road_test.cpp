// The whole daemon from a client's side: a quorvane-host process behind the
// stand-in portal, a real aiortc client opening a terminal session.
#include <gtest/gtest.h>
#include <signal.h>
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
#include "support/status_client.h"
#include "terminal/decode.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Frame(uint8_t type, uint16_t sid, const std::string& payload) {
  std::string f;
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(sid >> 8));
  f.push_back(static_cast<char>(sid & 0xff));
  f.push_back(0);
  return f + payload;
}

uint8_t TypeOf(const std::string& m) { return m.empty() ? 0 : static_cast<uint8_t>(m[0]); }

class Road : public ::testing::Test {
 protected:
  void SetUp() override {
    base::IgnoreSigpipe();
    root_ = fs::temp_directory_path() / ("qv-road-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
  }
  void TearDown() override {
    if (pid_ > 0) {
      base::KillGroup(pid_, SIGKILL);
      base::WaitExit(pid_);
    }
    fs::remove_all(root_);
  }
  std::string Log() {
    std::stringstream ss;
    ss << std::ifstream(root_ / "daemon.log").rdbuf();
    return ss.str();
  }
  bool WaitLog(const std::string& text, std::chrono::seconds limit = 30s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::string Status() { return testsupport::StatusRequest((root_ / "home/.quorvane/status.sock").string()); }
  fs::path root_;
  pid_t pid_ = -1;
};

TEST_F(Road, ClientOpensATerminalSession) {
  auto portal = peertest::StartPortal();
  ASSERT_TRUE(portal);
  base::SpawnOptions opts;
  opts.argv = {"/bin/sh", "-c", "exec \"$0\" run -name road-host -token dev -shell /bin/sh 2>\"$LOG\"",
               std::string(QV_BIN_DIR) + "/quorvane-host"};
  opts.env = std::vector<std::string>{"HOME=" + (root_ / "home").string(), "PATH=/usr/bin:/bin",
                                      "QUORVANE_PORTAL=" + portal->ws_url() + "/ws/host",
                                      "LOG=" + (root_ / "daemon.log").string()};
  opts.new_process_group = true;
  auto child = base::Spawn(opts);
  ASSERT_TRUE(child.ok());
  pid_ = child->pid;
  ASSERT_TRUE(WaitLog("signaling: sent host-caps")) << Log();

  {
    peertest::ClientPeer client(*portal, "road-client", "road-host");
    client.Offer({.labels = {"control", "terminal"}});
    ASSERT_TRUE(client.WaitOpen("control")) << Log();
    ASSERT_TRUE(client.WaitOpen("terminal")) << Log();
    auto& peer = client.peer();
    auto on = [](const std::string& label, uint8_t type) {
      return [label, type](const base::Json& e) {
        return e.value("label", "") == label && TypeOf(testsupport::AiortcPeer::Data(e)) == type;
      };
    };
    // The open-time messages include the capability report.
    auto caps = peer.Wait("message", on("control", 0x47));
    ASSERT_TRUE(caps) << Log();
    auto doc = base::ParseJSON(testsupport::AiortcPeer::Data(*caps).substr(4));
    ASSERT_TRUE(doc.ok());
    EXPECT_TRUE(doc->contains("aiTools"));

    peer.SendMessage("control", Frame(0x11, 0, R"({"type":"shell","name":"road"})"));
    auto created = peer.Wait("message", on("control", 0x12));
    ASSERT_TRUE(created) << Log();
    std::string m = testsupport::AiortcPeer::Data(*created);
    uint16_t sid = static_cast<uint16_t>((static_cast<uint8_t>(m[1]) << 8) | static_cast<uint8_t>(m[2]));
    ASSERT_NE(sid, 0);

    peer.SendMessage("control", Frame(0x15, sid, "{}"));
    ASSERT_TRUE(peer.Wait("message", on("control", 0x15))) << Log();
    peer.SendMessage("control", Frame(0x20, sid, R"({"cols":80,"rows":24})"));
    EXPECT_NE(Status().find(R"("clients":1)"), std::string::npos) << Status();

    peer.SendMessage("terminal", Frame(0x02, sid, "echo road-a\r"));
    bool seen = false;
    auto until = std::chrono::steady_clock::now() + 30s;
    while (!seen && std::chrono::steady_clock::now() < until) {
      auto up = peer.Wait("message", on("terminal", 0x05), 5s);
      if (!up) continue;
      auto frame = terminal::DecodeFrame(testsupport::AiortcPeer::Data(*up).substr(4));
      ASSERT_TRUE(frame.ok()) << frame.error().message();
      for (const auto& row : frame->DirtyRows) {
        std::string text = terminal::RowText(row);
        while (!text.empty() && text.back() == ' ') text.pop_back();
        if (text == "road-a") seen = true;  // the output line, not the echoed command
      }
    }
    EXPECT_TRUE(seen) << Log();
  }
  // The client is gone: the daemon routed the disconnect (detached from the
  // session, client count back to 0).
  bool left = false;
  for (int i = 0; i < 300 && !left; ++i) {
    left = Status().find(R"("clients":0)") != std::string::npos;
    if (!left) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(left) << Status() << "\n" << Log();

  // The daemon has long passed its last start-up step: SIGINT shuts it down.
  ::kill(pid_, SIGINT);
  EXPECT_EQ(base::WaitExit(pid_), 0);
  pid_ = -1;
  EXPECT_NE(Log().find("shutting down"), std::string::npos);
}

}  // namespace
