// The whole daemon from a client's side: a quorvane-host process behind the
// stand-in portal, a real aiortc client opening a terminal session.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "peers/client_peer.h"
#include "road_client.h"
#include "support/host_process.h"
#include "support/status_client.h"
#include "terminal/decode.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using roadtest::Frame;
using roadtest::On;
using roadtest::ScreenShows;
using roadtest::SessionOf;
using roadtest::TypeOf;

int CountOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class Road : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_{"qv-road"};
  void SetUp() override {
    base::IgnoreSigpipe();
    root_ = tmp_.path();
    fs::create_directories(root_ / "home");
  }
  void TearDown() override {
    if (pid_ > 0) {
      base::KillGroup(pid_, SIGKILL);
      base::WaitExit(pid_);
    }
  }
  std::string LogPath() { return (root_ / "daemon.log").string(); }
  std::string Log() { return testsupport::ReadLog(LogPath()); }
  bool WaitLog(const std::string& text, std::chrono::seconds limit = 30s) {
    return testsupport::WaitLog(LogPath(), text, limit);
  }
  // More environment for the daemon (set before StartDaemon).
  std::vector<std::string> extra_env_;
  std::string Status() { return testsupport::StatusRequest((root_ / "home/.quorvane/status.sock").string()); }
  // Starts the daemon "road-host" against the stand-in portal; true once it
  // announced its capabilities (it is connected).
  bool StartDaemon(devportal::Server& portal) {
    std::vector<std::string> env{"HOME=" + (root_ / "home").string(), "PATH=/usr/bin:/bin",
                                 "QUORVANE_PORTAL=" + portal.ws_url() + "/ws/host"};
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    pid_ = testsupport::StartRoadHost("road-host", env, LogPath());
    return pid_ > 0 && WaitLog("signaling: sent host-caps");
  }
  // Waits until a screen update of the session's terminal channel has a row
  // (trailing blanks removed) equal to `want`.
  static bool WaitRow(testsupport::AiortcPeer& peer, const std::string& want, std::string* seen = nullptr) {
    return WaitRowWhere(peer, [&](const std::string& text) { return text == want; }, seen);
  }
  static bool WaitRowWhere(testsupport::AiortcPeer& peer, const std::function<bool(const std::string&)>& want,
                           std::string* seen = nullptr) {
    auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      auto up = peer.Wait("message", [](const base::Json& e) {
        return e.value("label", "") == "terminal" && TypeOf(testsupport::AiortcPeer::Data(e)) == 0x05;
      }, 5s);
      if (!up) continue;
      auto frame = terminal::DecodeFrame(testsupport::AiortcPeer::Data(*up).substr(4));
      if (!frame.ok()) return false;
      for (const auto& row : frame->DirtyRows) {
        std::string text = terminal::RowText(row);
        while (!text.empty() && text.back() == ' ') text.pop_back();
        if (want(text)) return true;
        if (seen) *seen += text + "\n";
      }
    }
    return false;
  }
  // Waits (up to `limit`) until the status socket reports `clients` clients.
  bool WaitClients(int clients, std::chrono::seconds limit = 30s) {
    return testsupport::WaitStatus((root_ / "home/.quorvane/status.sock").string(),
                                   "\"clients\":" + std::to_string(clients), limit);
  }
  fs::path root_;
  pid_t pid_ = -1;
};

TEST_F(Road, ClientOpensATerminalSession) {
  auto portal = peertest::StartPortal();
  ASSERT_TRUE(portal);
  StartDaemon(*portal);
  ASSERT_TRUE(WaitLog("signaling: sent host-caps")) << Log();

  {
    peertest::ClientPeer client(*portal, "road-client", "road-host");
    client.Offer({.labels = {"control", "terminal"}});
    ASSERT_TRUE(client.WaitOpen("control")) << Log();
    ASSERT_TRUE(client.WaitOpen("terminal")) << Log();
    auto& peer = client.peer();
    // The open-time messages include the capability report.
    auto caps = peer.Wait("message", On("control", 0x47));
    ASSERT_TRUE(caps) << Log();
    auto doc = base::ParseJSON(testsupport::AiortcPeer::Data(*caps).substr(4));
    ASSERT_TRUE(doc.ok());
    EXPECT_TRUE(doc->contains("aiTools"));

    peer.SendMessage("control", Frame(0x11, 0, R"({"type":"shell","name":"road"})"));
    auto created = peer.Wait("message", On("control", 0x12));
    ASSERT_TRUE(created) << Log();
    uint16_t sid = SessionOf(testsupport::AiortcPeer::Data(*created));
    ASSERT_NE(sid, 0);

    peer.SendMessage("control", Frame(0x15, sid, "{}"));
    ASSERT_TRUE(peer.Wait("message", On("control", 0x15))) << Log();
    peer.SendMessage("control", Frame(0x20, sid, R"({"cols":80,"rows":24})"));
    // (The count follows the channel's arrival by a moment: the channel is
    // handed to the router first.)
    EXPECT_TRUE(WaitClients(1)) << Status();

    // The output line, not the echoed command.
    EXPECT_TRUE(ScreenShows(peer, sid, "echo road-a", "road-a")) << Log();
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
  // Every step ended in time: main returned (no component left behind).
  EXPECT_EQ(Log().find("still busy"), std::string::npos) << Log();
}

// A client that vanishes without a word (its process killed, or stopped as
// if its network were cut) is noticed within seconds: the client count falls
// back to 0 and its sessions lose it. The same client, reconnecting at once,
// is attached again.
TEST_F(Road, VanishedClientIsGoneWithinSecondsAndReturns) {
  auto portal = peertest::StartPortal();
  ASSERT_TRUE(portal);
  StartDaemon(*portal);
  ASSERT_TRUE(WaitLog("signaling: sent host-caps")) << Log();
  uint16_t sid = 0;
  int round = 0;
  for (int sig : {SIGKILL, SIGSTOP}) {
    SCOPED_TRACE(sig == SIGKILL ? "SIGKILL" : "SIGSTOP");
    ++round;
    peertest::ClientPeer client(*portal, "road-client", "road-host");
    client.Offer({.labels = {"control", "terminal"}});
    ASSERT_TRUE(client.WaitOpen("control")) << Log();
    ASSERT_TRUE(client.WaitOpen("terminal")) << Log();
    auto& peer = client.peer();
    if (sid == 0) {
      peer.SendMessage("control", Frame(0x11, 0, R"({"type":"shell","name":"road"})"));
      auto created = peer.Wait("message", On("control", 0x12));
      ASSERT_TRUE(created) << Log();
      sid = SessionOf(testsupport::AiortcPeer::Data(*created));
    }
    // Attached (again, in the second round): the session answers its input.
    peer.SendMessage("control", Frame(0x15, sid, "{}"));
    ASSERT_TRUE(peer.Wait("message", On("control", 0x15))) << Log();
    peer.SendMessage("control", Frame(0x20, sid, R"({"cols":80,"rows":24})"));
    const std::string word = "round-" + std::to_string(round);
    ASSERT_TRUE(ScreenShows(peer, sid, "echo " + word, word)) << Log();
    ASSERT_TRUE(WaitClients(1)) << Status();

    const auto vanished = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(peer.Pid(), sig), 0);
    ASSERT_TRUE(WaitClients(0)) << Status() << "\n" << Log();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - vanished);
    RecordProperty(sig == SIGKILL ? "gone_after_kill_ms" : "gone_after_stop_ms", static_cast<int>(ms.count()));
    std::fprintf(stderr, "client gone %lld ms after %s\n", static_cast<long long>(ms.count()),
                 sig == SIGKILL ? "SIGKILL" : "SIGSTOP");
    // Its sessions lost it: exactly one detach per departure.
    EXPECT_EQ(CountOf(Log(), "client road-client disconnected, detaching from sessions"), round) << Log();
    if (sig == SIGSTOP) ::kill(peer.Pid(), SIGCONT);
  }
  // Back at once, attached again.
  peertest::ClientPeer client(*portal, "road-client", "road-host");
  client.Offer({.labels = {"control", "terminal"}});
  ASSERT_TRUE(client.WaitOpen("terminal")) << Log();
  client.peer().SendMessage("control", Frame(0x15, sid, "{}"));
  ASSERT_TRUE(client.peer().Wait("message", On("control", 0x15))) << Log();
  client.peer().SendMessage("control", Frame(0x20, sid, R"({"cols":80,"rows":24})"));
  EXPECT_TRUE(ScreenShows(client.peer(), sid, "echo back-again", "back-again")) << Log();
  EXPECT_TRUE(WaitClients(1)) << Status();
}

// An agent session waiting at a yes/no prompt (the agent is a shell script
// that asks with `read -p`) is pushed to the user's devices once; a device
// answers through the portal: the "prompt-response" envelope types its key
// into the session the prompt is in; asked again, pushed again.
TEST_F(Road, PromptAnswerFromThePortalTypesIntoTheSession) {
  auto portal = peertest::StartPortal();
  ASSERT_TRUE(portal);
  const fs::path agent = root_ / "agent.sh";
  std::ofstream(agent) << "#!/bin/sh\nread -p 'Continue? (Y/n) ' a; echo \"answer=$a\"\n"
                          "read -p 'Continue? (Y/n) ' b; echo \"again=$b\"\nsleep 60\n";
  fs::permissions(agent, fs::perms::owner_all);
  extra_env_ = {"QUORVANE_CLAUDE_BIN=" + agent.string()};
  ASSERT_TRUE(StartDaemon(*portal)) << Log();
  peertest::ClientPeer client(*portal, "road-phone", "road-host");
  client.Offer({.labels = {"control", "terminal"}});
  ASSERT_TRUE(client.WaitOpen("control")) << Log();
  ASSERT_TRUE(client.WaitOpen("terminal")) << Log();
  auto& peer = client.peer();
  peer.SendMessage("control", Frame(0x11, 0, R"({"type":"claude","name":"asker"})"));
  auto created = peer.Wait("message", [](const base::Json& e) {
    return e.value("label", "") == "control" && TypeOf(testsupport::AiortcPeer::Data(e)) == 0x12;
  });
  ASSERT_TRUE(created) << Log();
  std::string m = testsupport::AiortcPeer::Data(*created);
  uint16_t sid = static_cast<uint16_t>((static_cast<uint8_t>(m[1]) << 8) | static_cast<uint8_t>(m[2]));
  auto meta = base::ParseJSON(m.substr(4));
  ASSERT_TRUE(meta.ok());
  std::string key = meta->value("claudeUuid", "");
  ASSERT_FALSE(key.empty());
  peer.SendMessage("control", Frame(0x15, sid, "{}"));
  ASSERT_TRUE(peer.Wait("message", [](const base::Json& e) {
    return e.value("label", "") == "control" && TypeOf(testsupport::AiortcPeer::Data(e)) == 0x15;
  })) << Log();
  peer.SendMessage("control", Frame(0x20, sid, R"({"cols":80,"rows":24})"));

  std::string seen;
  ASSERT_TRUE(WaitRow(peer, "Continue? (Y/n)", &seen)) << seen << Log();
  // The prompt is pushed to the user's devices once, with its answer keys.
  auto pushes = [&](size_t at_least) {
    std::vector<base::Json> out;
    for (int i = 0; i < 400; i++) {
      out.clear();
      for (const auto& r : portal->portal().Records()) {
        if (r.value("kind", "") == "push") out.push_back(r["payload"]);
      }
      if (out.size() >= at_least) break;
      std::this_thread::sleep_for(50ms);
    }
    return out;
  };
  auto first = pushes(1);
  ASSERT_EQ(first.size(), 1u) << Log();
  EXPECT_NE(first[0].value("body", "").find("Continue?"), std::string::npos) << first[0].dump();
  EXPECT_FALSE(first[0].value("yesKey", "").empty()) << first[0].dump();
  EXPECT_FALSE(first[0].value("noKey", "").empty()) << first[0].dump();
  base::Json env{{"type", "prompt-response"},
                 {"to", "host:road-host"},
                 {"payload", base::Json{{"sessionId", key}, {"key", "y\r"}}}};
  ASSERT_TRUE(portal->portal().Inject(env, "client:road-phone"));
  EXPECT_TRUE(WaitRow(peer, "answer=y")) << Log();
  EXPECT_TRUE(WaitLog("prompt-respond: session=" + std::to_string(sid) + " key=\"y\\r\"")) << Log();
  // Asked again once answered: a second push.
  auto second = pushes(2);
  ASSERT_EQ(second.size(), 2u) << Log();
  EXPECT_EQ(second[1].value("yesKey", ""), first[0].value("yesKey", ""));
  env["payload"]["key"] = "n\r";
  ASSERT_TRUE(portal->portal().Inject(env, "client:road-phone"));
  EXPECT_TRUE(WaitRow(peer, "again=n")) << Log();
  EXPECT_EQ(pushes(2).size(), 2u);
}

// The user mutes pushes from a device (the shared "settings" document): ring
// says so and nothing reaches the portal, until the mute is lifted.
TEST_F(Road, MutedSettingsHoldBackRing) {
  auto portal = peertest::StartPortal();
  ASSERT_TRUE(portal);
  ASSERT_TRUE(StartDaemon(*portal)) << Log();
  peertest::ClientPeer client(*portal, "road-settings", "road-host");
  client.Offer({.labels = {"control"}});
  ASSERT_TRUE(client.WaitOpen("control")) << Log();
  auto& peer = client.peer();
  auto ring = [&](std::vector<std::string> args) {
    base::SpawnOptions opts;
    opts.argv = {std::string(QV_BIN_DIR) + "/quorvane-host", "ring"};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.env = std::vector<std::string>{"HOME=" + (root_ / "home").string(), "PATH=/usr/bin:/bin"};
    opts.stdout_mode = base::StdioMode::kPipe;
    opts.stderr_mode = base::StdioMode::kPipe;
    auto r = base::Run(opts, 60s);
    EXPECT_TRUE(r.ok() && !r->timed_out);
    return r.ok() ? *r : base::RunResult{};
  };
  auto pushes = [&] {
    int n = 0;
    for (const auto& r : portal->portal().Records()) n += r.value("kind", "") == "push";
    return n;
  };
  auto replace_settings = [&](const std::string& body) {
    peer.SendMessage("control", Frame(0x73, 0, R"({"name":"settings","baseHash":"","body":)" + body + "}"));
    return peer.Wait("message", [](const base::Json& e) {
      if (e.value("label", "") != "control") return false;
      std::string m = testsupport::AiortcPeer::Data(e);
      return TypeOf(m) == 0x74 && m.find("\"ok\":true") != std::string::npos;
    }).has_value();
  };

  ASSERT_TRUE(replace_settings(R"({"notifyMutedUntil":-1})")) << Log();
  for (std::vector<std::string> args : {std::vector<std::string>{"hello"}, {"-ask", "ready?"}}) {
    base::RunResult r = ring(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "push muted by user\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(pushes(), 0);

  ASSERT_TRUE(replace_settings("{}")) << Log();
  base::RunResult r = ring({"hello"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(portal->portal().WaitRecord([](const base::Json& rec) { return rec.value("kind", "") == "push"; }));
  EXPECT_EQ(pushes(), 1);
}

// The daemon's threads, by the name /proc shows for each (the main thread
// keeps the program's name).
std::map<std::string, int> ThreadCensus(pid_t pid) {
  std::map<std::string, int> names;
  const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
  std::error_code ec;
  for (const auto& t : fs::directory_iterator(tasks, ec)) {
    if (t.path().filename() == std::to_string(pid)) continue;  // the main thread
    std::ifstream f(t.path() / "comm");
    std::string name;
    std::getline(f, name);
    if (!name.empty()) names[name]++;
  }
  return names;
}

int Total(const std::map<std::string, int>& census) {
  int n = 1;  // the main thread
  for (const auto& [name, count] : census) n += count;
  return n;
}

std::string Show(const std::map<std::string, int>& census) {
  std::string out = std::to_string(Total(census)) + " threads:";
  for (const auto& [name, count] : census) out += " " + name + "=" + std::to_string(count);
  return out;
}

// The census once it has stopped changing (short tasks of the last step have
// ended): the same answer three times in a row, 200 ms apart.
std::map<std::string, int> SettledCensus(pid_t pid) {
  auto last = ThreadCensus(pid);
  int same = 0;
  for (int i = 0; i < 150 && same < 2; ++i) {
    std::this_thread::sleep_for(200ms);
    auto now = ThreadCensus(pid);
    same = now == last ? same + 1 : 0;
    last = std::move(now);
  }
  return last;
}

// Thread census of a running daemon: idle, with one client and one shell
// session, and with ten clients and ten sessions. Every thread carries the
// name of its role; each role either stays as it was with one client (a
// fixed pool) or grows by the same number for every client and session (no
// pool that grows with load). Then SIGTERM: the shutdown returns 0.
TEST_F(Road, ThreadCensusByRoleIdleOneAndTenClients) {
  auto portal = peertest::StartPortal();
  ASSERT_TRUE(portal);
  ASSERT_TRUE(StartDaemon(*portal)) << Log();
  const auto idle = SettledCensus(pid_);
  std::fprintf(stderr, "idle: %s\n", Show(idle).c_str());
  EXPECT_EQ(idle.count("quorvane-host"), 0u) << "threads named by inheritance: " << Show(idle);

  std::vector<std::unique_ptr<peertest::ClientPeer>> clients;
  auto connect = [&](int i) {
    const std::string id = "census-" + std::to_string(i);
    auto c = std::make_unique<peertest::ClientPeer>(*portal, id, "road-host");
    c->Offer({.labels = {"control", "terminal"}});
    if (!c->WaitOpen("control") || !c->WaitOpen("terminal")) return testing::AssertionFailure() << id << " not open";
    auto& peer = c->peer();
    peer.SendMessage("control", Frame(0x11, 0, R"({"type":"shell","name":")" + id + R"("})"));
    auto created = peer.Wait("message", On("control", 0x12));
    if (!created) return testing::AssertionFailure() << id << ": no session";
    const uint16_t sid = SessionOf(testsupport::AiortcPeer::Data(*created));
    peer.SendMessage("control", Frame(0x15, sid, "{}"));
    if (!peer.Wait("message", On("control", 0x15))) return testing::AssertionFailure() << id << ": not attached";
    peer.SendMessage("control", Frame(0x20, sid, R"({"cols":80,"rows":24})"));
    if (!ScreenShows(peer, sid, "echo up-" + id, "up-" + id)) return testing::AssertionFailure() << id << ": no echo";
    clients.push_back(std::move(c));
    return testing::AssertionSuccess();
  };
  ASSERT_TRUE(connect(1)) << Log();
  ASSERT_TRUE(WaitClients(1)) << Status();
  const auto one = SettledCensus(pid_);
  std::fprintf(stderr, "one client, one session: %s\n", Show(one).c_str());
  for (int i = 2; i <= 10; ++i) ASSERT_TRUE(connect(i)) << Log();
  ASSERT_TRUE(WaitClients(10)) << Status();
  const auto ten = SettledCensus(pid_);
  std::fprintf(stderr, "ten clients, ten sessions: %s\n", Show(ten).c_str());
  RecordProperty("threads_idle", Total(idle));
  RecordProperty("threads_one_client", Total(one));
  RecordProperty("threads_ten_clients", Total(ten));

  EXPECT_EQ(one.count("quorvane-host") + ten.count("quorvane-host"), 0u) << Show(ten);
  std::set<std::string> names;
  for (const auto* c : {&idle, &one, &ten}) {
    for (const auto& [name, n] : *c) names.insert(name);
  }
  auto at = [](const std::map<std::string, int>& c, const std::string& name) {
    auto it = c.find(name);
    return it == c.end() ? 0 : it->second;
  };
  for (const auto& name : names) {
    const int per_one = at(one, name) - at(idle, name);
    const int per_ten = at(ten, name) - at(idle, name);
    EXPECT_TRUE(per_ten == per_one || per_ten == 10 * per_one)
        << name << ": " << at(idle, name) << " idle, " << at(one, name) << " with one client, " << at(ten, name)
        << " with ten";
  }

  ::kill(pid_, SIGTERM);
  EXPECT_EQ(base::WaitExit(pid_), 0) << Log();
  pid_ = -1;
  EXPECT_NE(Log().find("shutting down"), std::string::npos);
  EXPECT_EQ(Log().find("still busy"), std::string::npos) << Log();
}

}  // namespace
