// A real agent from a client's side: the daemon behind the stand-in portal,
// an aiortc client, and Claude Code 2.1.328 in a terminal session talking to
// the stand-in model service (all inside a loopback-only namespace).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "peers/client_peer.h"
#include "support/agents.h"
#include "support/host_process.h"
#include "support/processes.h"
#include "chat_device.h"
#include "terminal/decode.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ProcessesIn;
using namespace std::chrono_literals;
using namespace roadtest;

// The client's picture of the screen, from the decoded screen updates.
class Screen {
 public:
  void Apply(const terminal::Frame& f) {
    if (f.Rows && f.Rows != rows_n_) {
      rows_n_ = f.Rows;
      for (auto it = rows_.begin(); it != rows_.end();) it = it->first >= rows_n_ ? rows_.erase(it) : std::next(it);
    }
    for (const auto& r : f.DirtyRows) rows_[r.Index] = terminal::RowText(r);
  }
  std::string Text() const {
    std::string t;
    for (const auto& [i, row] : rows_) t += row + "\n";
    return t;
  }
  bool Has(const std::string& needle) const { return Text().find(needle) != std::string::npos; }

 private:
  int rows_n_ = 0;
  std::map<int, std::string> rows_;
};

class AgentRoad : public ::testing::Test {
 protected:
  std::optional<testsupport::TempDir> tmp_;
  void SetUp() override {
    base::IgnoreSigpipe();
    tmp_.emplace("qv-agent-road");
    root_ = tmp_->path();
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "project");
  }
  void TearDown() override {
    if (pid_ > 0) {
      base::KillGroup(pid_, SIGKILL);
      base::WaitExit(pid_);
    }
    // The session's helper and agent run in a process session of their own.
    testsupport::KillProcessesUnder(root_.string());
    tmp_.reset();
  }
  std::string LogPath() { return (root_ / "daemon.log").string(); }
  std::string Log() { return testsupport::ReadLog(LogPath()); }
  // A daemon with the four agents asks each for its version before it
  // connects; with many agent tests at once that can take most of a minute.
  static constexpr std::chrono::seconds kStartLimit = 120s;
  bool WaitLog(const std::string& text, std::chrono::seconds limit = 30s) {
    return testsupport::WaitLog(LogPath(), text, limit);
  }
  // Starts the daemon as host `name` with `home`, the agents pointed at the
  // stand-in on `port`; its standard error goes to daemon.log. As root
  // Claude refuses its bypass flags without IS_SANDBOX (AgentEnv sets it for
  // the test; the daemon itself never does).
  void StartChatDaemon(devportal::Server& portal, const std::string& name, const std::string& home, int port,
                       const std::vector<std::string>& more_env = {}) {
    std::vector<std::string> env = {"HOME=" + home, "SHELL=/bin/sh",
                                    "PATH=" + testsupport::AgentsDir() + "/node_modules/.bin:/usr/bin:/bin",
                                    "QUORVANE_PORTAL=" + portal.ws_url() + "/ws/host",
                                    // The node programs answer --version slowly when
                                    // many agent tests run at once.
                                    "QUORVANE_AGENT_PROBE_TIMEOUT=120"};
    for (auto& e : testsupport::AgentEnv(port)) env.push_back(e);
    for (const auto& e : more_env) env.push_back(e);
    pid_ = testsupport::StartRoadHost(name, env, LogPath());
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(WaitLog("signaling: sent host-caps", kStartLimit)) << Log();
  }
  // Pings the host on the client's control channel every 100 ms while it
  // lives, as a client's keep-alive does.
  class Pinger {
   public:
    explicit Pinger(testsupport::AiortcPeer& peer) : th_([this, &peer] {
      while (!stop_) {
        peer.SendMessage("control", Frame(0xFE, 0, ""));
        for (int i = 0; i < 10 && !stop_; ++i) std::this_thread::sleep_for(100ms);
      }
    }) {}
    ~Pinger() {
      stop_ = true;
      th_.join();
    }

   private:
    std::atomic<bool> stop_{false};
    std::thread th_;
  };
  fs::path root_;
  pid_t pid_ = -1;
};

TEST_F(AgentRoad, ClaudeCodeInATerminalSession) {
  QV_REQUIRE_AGENTS();
  const base::Json scenario = base::Json::parse(R"({"turns": [{"when": "please say hi", "replies": [
      {"tool": {"name": "Bash", "input": {"command": "echo hi", "description": "Say hi"}}},
      {"text": ["Stand-in reply: ", "all done."]}]}]})");
  auto standin = testsupport::ModelStandin::Start(scenario, (root_ / "standin").string());
  ASSERT_TRUE(standin.ok()) << standin.error().message();
  const std::string home = (root_ / "home").string();
  ASSERT_FALSE(testsupport::PrepareAgentHome(home, (*standin)->port()));

  auto portal = peertest::StartPortal();
  ASSERT_TRUE(portal);
  std::vector<std::string> env = {"HOME=" + home,
                                  "PATH=" + testsupport::AgentsDir() + "/node_modules/.bin:/usr/bin:/bin",
                                  "QUORVANE_PORTAL=" + portal->ws_url() + "/ws/host"};
  for (auto& e : testsupport::AgentEnv((*standin)->port())) env.push_back(e);
  pid_ = testsupport::StartRoadHost("agent-host", env, LogPath());
  ASSERT_GT(pid_, 0);
  ASSERT_TRUE(WaitLog("signaling: sent host-caps", kStartLimit)) << Log();
  EXPECT_NE(Log().find("installed hook script: " + home + "/.config/quorvane/hooks/prompt-context.sh"),
            std::string::npos);
  EXPECT_NE(Log().find("claude hook configured: " + home + "/.claude/settings.json"), std::string::npos);

  peertest::ClientPeer client(*portal, "agent-client", "agent-host");
  client.Offer({.labels = {"control", "terminal"}});
  ASSERT_TRUE(client.WaitOpen("control")) << Log();
  ASSERT_TRUE(client.WaitOpen("terminal")) << Log();
  auto& peer = client.peer();
  // The client's pings keep the daemon from closing it as dead.
  std::atomic<bool> stop_pings{false};
  std::thread pinger([&] {
    while (!stop_pings) {
      peer.SendMessage("control", Frame(0xFE, 0, ""));
      for (int i = 0; i < 10 && !stop_pings; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Joiner() {
      stop = true;
      t.join();
    }
  } joiner{stop_pings, pinger};
  auto on = [](const std::string& label, uint8_t type) {
    return [label, type](const base::Json& e) {
      return e.value("label", "") == label && TypeOf(testsupport::AiortcPeer::Data(e)) == type;
    };
  };

  const std::string cwd = (root_ / "project").string();
  peer.SendMessage("control",
                   Frame(0x11, 0, base::Marshal({{"type", "claude"}, {"permissionMode", "auto-edit"}, {"cwd", cwd}})));
  auto created = peer.Wait("message", on("control", 0x12));
  ASSERT_TRUE(created) << Log();
  std::string m = testsupport::AiortcPeer::Data(*created);
  const uint16_t sid = static_cast<uint16_t>((static_cast<uint8_t>(m[1]) << 8) | static_cast<uint8_t>(m[2]));
  ASSERT_NE(sid, 0);
  auto meta = base::ParseJSON(m.substr(4));
  ASSERT_TRUE(meta.ok()) << m.substr(4);
  const std::string key = meta->value("claudeUuid", "");
  ASSERT_EQ(key.size(), 36u) << meta->dump();
  const fs::path tool_file = "/tmp/quorvane-tool-" + key + ".txt";
  fs::remove(tool_file);

  peer.SendMessage("control", Frame(0x15, sid, "{}"));
  ASSERT_TRUE(peer.Wait("message", on("control", 0x15))) << Log();
  peer.SendMessage("control", Frame(0x20, sid, R"({"cols":100,"rows":30})"));

  Screen screen;
  // Reads screen updates until pred holds for the client's screen.
  auto wait_screen = [&](const std::function<bool()>& pred, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!pred() && std::chrono::steady_clock::now() < until) {
      auto up = peer.Wait("message", on("terminal", 0x05), 2s);
      if (!up) continue;
      auto f = terminal::DecodeFrame(testsupport::AiortcPeer::Data(*up).substr(4));
      if (f.ok()) screen.Apply(*f);
    }
    return pred();
  };

  // The folder-trust question is answered with "Yes", and Claude starts.
  EXPECT_TRUE(WaitLog("auto-trust: session " + std::to_string(sid) + " confirming trust dialog", 60s)) << Log();
  ASSERT_TRUE(wait_screen([&] { return screen.Has("Claude Code v2.1.328") && screen.Has("\u276f"); }, 90s))
      << screen.Text() << "\n" << Log();

  // A prompt that makes the model ask for Bash; Claude asks before running it
  // (auto-edit accepts edits only), and the client answers "Yes".
  peer.SendMessage("terminal", Frame(0x02, sid, "please say hi"));
  ASSERT_TRUE(wait_screen([&] { return screen.Has("please say hi"); }, 30s)) << screen.Text();
  peer.SendMessage("terminal", Frame(0x02, sid, "\r"));
  bool answered = false;
  ASSERT_TRUE(wait_screen(
      [&] {
        if (!answered && screen.Has("Do you want to proceed?")) {
          peer.SendMessage("terminal", Frame(0x02, sid, "\r"));
          answered = true;
        }
        return screen.Has("Stand-in reply: all done.");
      },
      120s))
      << screen.Text() << "\n" << Log();
  EXPECT_EQ(ReadFile(tool_file), "Bash: Say hi\n");
  fs::remove(tool_file);

  // The key's settings were kept before Claude started.
  auto settings = base::ParseJSON(ReadFile(root_ / "home/.quorvane/session-settings.json"));
  ASSERT_TRUE(settings.ok()) << ReadFile(root_ / "home/.quorvane/session-settings.json");
  ASSERT_TRUE(settings->contains(key)) << settings->dump();
  EXPECT_EQ((*settings)[key].value("permissionMode", ""), "auto-edit");

  // The model saw the host's instruction text.
  bool instructed = false;
  for (const auto& req : (*standin)->Requests()) {
    if (req["body"].dump().find("You are running inside a quorvane host") != std::string::npos) instructed = true;
  }
  EXPECT_TRUE(instructed);

  // Claude Code's own /rename names the session: every client hears of it.
  peer.SendMessage("terminal", Frame(0x02, sid, "/rename fix the build"));
  ASSERT_TRUE(wait_screen([&] { return screen.Has("/rename fix the build"); }, 30s)) << screen.Text();
  peer.SendMessage("terminal", Frame(0x02, sid, "\r"));
  auto title = peer.Wait("message", [&](const base::Json& e) {
    const std::string d = testsupport::AiortcPeer::Data(e);
    return e.value("label", "") == "control" && TypeOf(d) == 0x23 && d.find("fix the build") != std::string::npos;
  }, 30s);
  ASSERT_TRUE(title) << screen.Text() << "\n" << Log();
  EXPECT_EQ(base::ParseJSON(testsupport::AiortcPeer::Data(*title).substr(4))->value("name", ""), "fix the build");
  EXPECT_TRUE(WaitLog("session[" + std::to_string(sid) + "]: claude title changed to \"fix the build\"")) << Log();

  // A resumed session created without a name starts with that title.
  peer.SendMessage("control", Frame(0x11, 0, base::Marshal({{"type", "claude"}, {"resume", key}, {"cwd", cwd}})));
  auto again = peer.Wait("message", on("control", 0x12));
  ASSERT_TRUE(again) << Log();
  auto again_meta = base::ParseJSON(testsupport::AiortcPeer::Data(*again).substr(4));
  ASSERT_TRUE(again_meta.ok());
  EXPECT_EQ(again_meta->value("name", ""), "fix the build") << again_meta->dump();
  EXPECT_EQ(again_meta->value("claudeUuid", ""), key);
}

// The new-session form's catalogue as a client receives it: the four
// installed agents with their versions, Claude's built-in models, the models
// the Codex app-server lists, and the portal's permission labels (served
// before the daemon starts, fetched by its start-up refresh); labels the
// portal changes later reach the next client after one run of the model task
// (every 2 s here).
TEST_F(AgentRoad, CapabilityReportCarriesTheCatalogue) {
  QV_REQUIRE_AGENTS();
  auto standin = testsupport::ModelStandin::Start(base::Json::parse(R"({"turns": []})"), (root_ / "standin").string());
  ASSERT_TRUE(standin.ok()) << standin.error().message();
  const std::string home = (root_ / "home").string();
  ASSERT_FALSE(testsupport::PrepareAgentHome(home, (*standin)->port()));
  auto portal = peertest::StartPortal();
  ASSERT_TRUE(portal);
  portal->portal().SetModels(
      R"({"schema":1,"tools":{"gemini":{"permissions":[{"value":"default","label":"Ask every time"},)"
      R"({"value":"yolo","label":"Never ask"}]}}})");
  ASSERT_NO_FATAL_FAILURE(StartChatDaemon(*portal, "chat-host", home, (*standin)->port(),
                                          {"QUORVANE_MODEL_REFRESH_PERIOD=2"}));
  ASSERT_TRUE(WaitLog("model-cache: startup refresh complete", 180s)) << Log();
  EXPECT_TRUE(WaitLog("remote-models: updated")) << Log();
  EXPECT_TRUE(WaitLog("model-cache: fetching the portal's model overrides every 2 s")) << Log();

  // The capability document a newly connected client receives, by agent.
  auto tools_of_a_new_client = [&](const std::string& name) {
    std::map<std::string, base::Json> tools;
    peertest::ClientPeer client(*portal, name, "chat-host");
    client.Offer({.labels = {"control", "terminal"}});
    EXPECT_TRUE(client.WaitOpen("control")) << Log();
    auto& peer = client.peer();
    Pinger pinger(peer);
    auto caps = peer.Wait("message", [](const base::Json& e) {
      return e.value("label", "") == "control" && TypeOf(testsupport::AiortcPeer::Data(e)) == 0x47;
    }, 30s);
    EXPECT_TRUE(caps) << Log();
    if (!caps) return tools;
    auto doc = base::ParseJSON(testsupport::AiortcPeer::Data(*caps).substr(4));
    EXPECT_TRUE(doc.ok());
    if (!doc.ok()) return tools;
    EXPECT_TRUE((*doc)["aiTools"].is_array()) << doc->dump();
    for (const auto& t : (*doc)["aiTools"]) tools[t.value("name", "")] = t;
    return tools;
  };
  auto labels_of = [](const base::Json& tool) {
    base::Json labels = base::Json::array();
    for (const auto& p : tool["permissions"]) labels.push_back(p.value("label", ""));
    return labels;
  };
  auto tools = tools_of_a_new_client("caps-client");
  const std::map<std::string, std::string> versions = {{"claude", "2.1.328 (Claude Code)"},
                                                       {"codex", "codex-cli 0.169.0"},
                                                       {"gemini", "0.61.0"},
                                                       {"copilot", "GitHub Copilot CLI 1.0.102."}};
  for (const auto& [name, version] : versions) {
    ASSERT_TRUE(tools.count(name)) << name << "\n" << Log();
    EXPECT_EQ(tools[name].value("version", ""), version) << name << "\n" << Log();
  }
  ASSERT_TRUE(tools["claude"]["models"].is_array());
  EXPECT_EQ(tools["claude"]["models"].size(), 7u);
  EXPECT_EQ(tools["claude"]["models"][0].value("value", ""), "claude-fable-5[1m]");
  // Codex's models are the ones its app-server listed, as cached.
  auto cached = base::ParseJSON(ReadFile(root_ / "home/.quorvane/models-codex.json"));
  ASSERT_TRUE(cached.ok()) << Log();
  ASSERT_FALSE(cached->empty());
  EXPECT_EQ(tools["codex"]["models"], *cached);
  EXPECT_EQ(labels_of(tools["gemini"]), base::Json::parse(R"(["Ask every time","Never ask"])"))
      << tools["gemini"].dump();

  // The portal changes its document; the next run of the model task fetches
  // it, refreshes the agents and rebuilds the document.
  portal->portal().SetModels(
      R"({"schema":1,"tools":{"gemini":{"permissions":[{"value":"default","label":"Ask me first"},)"
      R"({"value":"auto_edit","label":"Edit freely"},{"value":"yolo","label":"Run anything"}]}}})");
  ASSERT_TRUE(WaitLog("model-cache: refreshed after the portal's overrides changed", 180s)) << Log();
  EXPECT_NE(Log().find("remote-models: updated overrides for 1 tools from portal"), std::string::npos);
  auto later = tools_of_a_new_client("caps-client-2");
  ASSERT_TRUE(later.count("gemini"));
  EXPECT_EQ(labels_of(later["gemini"]), base::Json::parse(R"(["Ask me first","Edit freely","Run anything"])"))
      << later["gemini"].dump();
  // Everything else is as before.
  EXPECT_EQ(later["claude"], tools["claude"]);
  EXPECT_EQ(later["codex"]["models"], tools["codex"]["models"]);
}

TEST_F(AgentRoad, ClaudeCodeChatSession) {
  QV_REQUIRE_AGENTS();
  const base::Json scenario = base::Json::parse(R"({"turns": [
      {"when": "say hello", "replies": [{"text": ["Hello ", "from the stand-in."]}]}]})");
  auto standin = testsupport::ModelStandin::Start(scenario, (root_ / "standin").string());
  ASSERT_TRUE(standin.ok()) << standin.error().message();
  const std::string home = (root_ / "home").string();
  ASSERT_FALSE(testsupport::PrepareAgentHome(home, (*standin)->port()));

  auto portal = peertest::StartPortal();
  ASSERT_TRUE(portal);
  ASSERT_NO_FATAL_FAILURE(StartChatDaemon(*portal, "chat-host", home, (*standin)->port()));
  peertest::ClientPeer client(*portal, "chat-client", "chat-host");
  client.Offer({.labels = {"control", "terminal"}});
  ASSERT_TRUE(client.WaitOpen("control")) << Log();
  ASSERT_TRUE(client.WaitOpen("terminal")) << Log();
  auto& peer = client.peer();
  Pinger pinger(peer);
  auto on = [](const std::string& label, uint8_t type) {
    return [label, type](const base::Json& e) {
      return e.value("label", "") == label && TypeOf(testsupport::AiortcPeer::Data(e)) == type;
    };
  };

  const std::string cwd = (root_ / "project").string();
  peer.SendMessage("control", Frame(0x11, 0,
                                    base::Marshal({{"type", "chat"}, {"chatKind", "claude"}, {"useBridge", false},
                                                   {"permissionMode", "full-auto"}, {"cwd", cwd}})));
  auto created = peer.Wait("message", on("control", 0x12));
  ASSERT_TRUE(created) << Log();
  std::string m = testsupport::AiortcPeer::Data(*created);
  const uint16_t sid = static_cast<uint16_t>((static_cast<uint8_t>(m[1]) << 8) | static_cast<uint8_t>(m[2]));
  auto meta = base::ParseJSON(m.substr(4));
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->value("chatKind", ""), "claude") << meta->dump();

  // Right after its start the agent is asked for its context usage without
  // a word to the user: one kept `ctx` with the CLI's figures, in the replay
  // or after it.
  peer.SendMessage("control", Frame(0x15, sid, "{}"));
  // The snapshot up to the sync marker; the agent's first context figure
  // (kept with seq 1) comes in it or right after it.
  std::vector<base::Json> snapshot;
  while (snapshot.empty() || snapshot.back().value("type", "") != "chat_sync") {
    auto ev = peer.Wait("message", on("terminal", 0x08), 60s);
    ASSERT_TRUE(ev) << Log();
    auto j = base::ParseJSON(testsupport::AiortcPeer::Data(*ev).substr(4));
    ASSERT_TRUE(j.ok());
    snapshot.push_back(*j);
  }
  ASSERT_EQ(snapshot.front().value("type", ""), "chat_snapshot_begin") << base::Marshal(snapshot);
  const bool ctx_in_snapshot = std::any_of(snapshot.begin(), snapshot.end(),
                                           [](const base::Json& e) { return e.value("type", "") == "ctx"; });
  if (!ctx_in_snapshot) {
    auto ev = peer.Wait("message", on("terminal", 0x08), 60s);
    ASSERT_TRUE(ev) << Log();
    auto j = base::ParseJSON(testsupport::AiortcPeer::Data(*ev).substr(4));
    ASSERT_TRUE(j.ok());
    EXPECT_EQ((*j)["type"], "ctx") << j->dump();
    EXPECT_EQ((*j)["seq"], 1);
    EXPECT_GT(j->value("ctxUsed", 0), 0) << j->dump();
    EXPECT_GT(j->value("ctxMax", 0), 0) << j->dump();
  }
  ASSERT_TRUE(peer.Wait("message", on("control", 0x15), 30s)) << Log();

  peer.SendMessage("terminal", Frame(0x0c, sid, R"({"text":"say hello","clock":1})"));
  std::vector<base::Json> evs;
  while (evs.empty() || evs.back().value("type", "") != "ready") {
    auto ev = peer.Wait("message", on("terminal", 0x08), 120s);
    ASSERT_TRUE(ev) << Log();
    std::string d = testsupport::AiortcPeer::Data(*ev);
    ASSERT_EQ(static_cast<uint8_t>(d[3]), 0) << "one whole frame";
    auto j = base::ParseJSON(d.substr(4));
    ASSERT_TRUE(j.ok()) << d;
    // Passing context figures (no seq) come with the stream once the
    // window size is known.
    if (j->value("type", "") == "ctx" && !j->contains("seq")) continue;
    evs.push_back(*j);
  }
  std::vector<std::string> types;
  for (const auto& e : evs) types.push_back(e.value("type", ""));
  ASSERT_EQ(types, (std::vector<std::string>{"prompt", "input_line", "busy", "thinking", "text", "done", "ready"}))
      << base::Marshal(evs);
  EXPECT_EQ(evs[0]["text"], "say hello");
  EXPECT_EQ(evs[0]["seq"], 2);
  EXPECT_EQ(base::Marshal(evs[1]), R"({"type":"input_line","clock":1})");
  EXPECT_EQ(evs[4]["content"], "Hello from the stand-in.");
  EXPECT_GT(evs[5].value("ctxMax", 0), 0);
  EXPECT_TRUE(evs[5].contains("cost"));
  EXPECT_TRUE(evs[5].contains("usage"));

  // "/context" typed on the device: the CLI's figures as a kept `ctx` with
  // the model and the categories, then the summary, one line per category.
  peer.SendMessage("terminal", Frame(0x0c, sid, R"({"text":"/context","clock":2})"));
  std::optional<base::Json> ctx, info;
  std::vector<base::Json> seen;
  while (!ctx || !info) {
    auto ev = peer.Wait("message", on("terminal", 0x08), 60s);
    ASSERT_TRUE(ev) << base::Marshal(seen) << "\n" << Log();
    auto j = base::ParseJSON(testsupport::AiortcPeer::Data(*ev).substr(4));
    ASSERT_TRUE(j.ok());
    seen.push_back(*j);
    const std::string type = j->value("type", "");
    if (type == "ctx" && j->contains("seq")) {
      ASSERT_FALSE(info) << "ctx before info: " << base::Marshal(seen);
      ctx = *j;
    } else if (type == "info") {
      info = *j;
    } else {
      EXPECT_TRUE(type == "input_line" || type == "ready" || type == "ctx") << base::Marshal(seen);
    }
  }
  const std::string model = ctx->value("model", "");
  EXPECT_FALSE(model.empty()) << ctx->dump();
  ASSERT_TRUE((*ctx)["categories"].is_array()) << ctx->dump();
  ASSERT_FALSE((*ctx)["categories"].empty()) << ctx->dump();
  const int64_t used = ctx->value("ctxUsed", int64_t{0}), max = ctx->value("ctxMax", int64_t{0});
  EXPECT_GT(used, 0);
  EXPECT_GT(max, 0);
  std::string lines = info->value("message", "");
  // After a turn the CLI may add what the conversation cost: a last line.
  if (const size_t api = lines.find("\napi: "); api != std::string::npos) {
    EXPECT_EQ(lines.find('\n', api + 1), std::string::npos) << lines;
    lines.resize(api);
  }
  const std::string head = lines.substr(0, lines.find('\n'));
  EXPECT_TRUE(base::HasPrefix(head, "context: " + std::to_string(used / 1000) + "k / " + std::to_string(max / 1000) +
                                        "k tokens ("))
      << head;
  EXPECT_TRUE(base::HasSuffix(head, "%) \u00b7 " + model)) << head;
  std::string want = head;
  for (const auto& c : (*ctx)["categories"]) {
    EXPECT_GT(c.value("tokens", 0), 0) << c.dump();
    want += "\n  " + c.value("name", "") + ": " + std::to_string(c.value("tokens", 0) / 1000) + "k";
  }
  EXPECT_EQ(lines, want);

  // The session lists the client received show the agent working, then idle
  // (the agent starts, and so is idle, before the first prompt).
  std::vector<std::string> states;
  auto worked = [&] {
    auto r = std::find(states.begin(), states.end(), "running");
    return r != states.end() && std::find(r, states.end(), "idle") != states.end();
  };
  for (int i = 0; i < 100 && !worked(); ++i) {
    auto list = peer.Wait("message", on("control", 0x10), 200ms);
    if (!list) continue;
    auto j = base::ParseJSON(testsupport::AiortcPeer::Data(*list).substr(4));
    if (!j.ok() || !j->is_array()) continue;
    for (const auto& e : *j) {
      if (e.value("id", 0) != sid) continue;
      EXPECT_EQ(e.value("chatKind", ""), "claude");
      const std::string st = e.value("agentState", "");
      if (states.empty() || states.back() != st) states.push_back(st);
    }
  }
  auto running = std::find(states.begin(), states.end(), "running");
  ASSERT_NE(running, states.end()) << base::Join(states, ",");
  EXPECT_NE(std::find(running, states.end(), "idle"), states.end()) << base::Join(states, ",");

  // The agent does not outlive the daemon, even one killed with SIGKILL.
  auto agents = ProcessesIn(root_ / "project");
  ASSERT_FALSE(agents.empty());
  ::kill(pid_, SIGKILL);
  base::WaitExit(pid_);
  pid_ = -1;
  for (int i = 0; i < 100 && !ProcessesIn(root_ / "project").empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(ProcessesIn(root_ / "project").empty());
}

// ---- one chat, several devices, and a daemon killed mid-turn ----

class ChatRoad : public AgentRoad {
 protected:
  // `more` are further turns of the stand-in, tried before the common ones.
  // The long command is "/bin/sleep 30": Claude Code refuses a bare "sleep"
  // of 25 s or more under some of its own settings.
  void StartStandin(base::Json more = base::Json::array()) {
    base::Json scenario = base::Json::parse(R"({"turns": [
      {"when": "sleep please", "replies": [
        {"tool": {"name": "Bash", "input": {"command": "/bin/sleep 30", "description": "Sleep"}}},
        {"text": ["Slept."]}]},
      {"when": "say hello", "replies": [{"text": ["Hello ", "from the stand-in."]}]},
      {"when": "go on", "replies": [{"text": ["Going ", "on."]}]},
      {"when": "stream slowly", "replies": [{"text": ["one ", "two ", "three ", "four ", "five ", "six ", "seven ",
         "eight ", "nine ", "ten ", "eleven ", "twelve ", "thirteen ", "fourteen ", "fifteen ", "sixteen ",
         "seventeen ", "eighteen ", "nineteen ", "twenty "], "delay_ms": 1000}]}]})");
    for (auto& t : scenario["turns"]) more.push_back(t);
    scenario["turns"] = more;
    auto standin = testsupport::ModelStandin::Start(scenario, (root_ / "standin").string());
    ASSERT_TRUE(standin.ok()) << standin.error().message();
    standin_ = std::move(*standin);
    ASSERT_FALSE(testsupport::PrepareAgentHome((root_ / "home").string(), standin_->port()));
    portal_ = peertest::StartPortal();
    ASSERT_TRUE(portal_);
  }
  // Starts the daemon (again) with the same home and data folder.
  void StartDaemon(const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env = {"HOME=" + (root_ / "home").string(), "SHELL=/bin/sh",
                                    "PATH=" + testsupport::AgentsDir() + "/node_modules/.bin:/usr/bin:/bin",
                                    "QUORVANE_PORTAL=" + portal_->ws_url() + "/ws/host"};
    for (auto& e : testsupport::AgentEnv(standin_->port())) env.push_back(e);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    const size_t starts = Count("signaling: sent host-caps");
    pid_ = testsupport::StartRoadHost("chat-host", env, LogPath(), /*append=*/true);
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(testsupport::WaitLog(LogPath(), "signaling: sent host-caps", kStartLimit, starts + 1)) << Log();
  }
  void KillDaemon() {
    ::kill(pid_, SIGKILL);
    base::WaitExit(pid_);
    pid_ = -1;
    for (int i = 0; i < 100 && !ProcessesIn(root_ / "project").empty(); ++i) std::this_thread::sleep_for(100ms);
  }
  size_t Count(const std::string& text) { return testsupport::CountLog(LogPath(), text); }
  // Waits until a request after the first `since` carries `prompt`: the
  // CLI asks the model about it. (It sends side requests of its own around
  // a turn, so a new request alone need not be the turn's.)
  ::testing::AssertionResult WaitTurnRequest(size_t since, const std::string& prompt) {
    for (int i = 0; i < 1200; ++i) {
      if (standin_->SomeRequestSinceHolds(since, {prompt})) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(50ms);
    }
    return ::testing::AssertionFailure() << "no request carries \"" << prompt << "\"\n" << standin_->Summary(since);
  }
  // Waits until Claude Code's transcript of the conversation `key` holds
  // `text` (what a resumed agent reads).
  ::testing::AssertionResult WaitTranscript(const std::string& key, const std::string& text) {
    for (int i = 0; i < 1200; ++i) {
      std::error_code ec;
      for (const auto& dir : fs::directory_iterator(root_ / "home/.claude/projects", ec)) {
        if (ReadFile(dir.path() / (key + ".jsonl")).find(text) != std::string::npos) {
          return ::testing::AssertionSuccess();
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    return ::testing::AssertionFailure() << "the transcript of " << key << " lacks \"" << text << "\"";
  }
  base::Json ChatOpts() {
    return {{"type", "chat"}, {"chatKind", "claude"}, {"useBridge", false}, {"permissionMode", "full-auto"},
            {"cwd", (root_ / "project").string()}};
  }
  std::unique_ptr<testsupport::ModelStandin> standin_;
  std::unique_ptr<devportal::Server> portal_;
};

TEST_F(ChatRoad, TwoDevicesSnapshotInterruptAndKill9) {
  QV_REQUIRE_AGENTS();
  StartStandin();
  StartDaemon();
  ChatDevice a(*portal_, "device-a"), b(*portal_, "device-b");
  ASSERT_TRUE(a.open() && b.open()) << Log();
  auto [sid, key] = a.Create(ChatOpts());
  ASSERT_NE(sid, 0) << Log();
  ASSERT_FALSE(key.empty());
  a.Attach(sid);
  b.Attach(sid);

  // A types; both see the line. A submits; both see the whole turn.
  a.Terminal(0x0b, sid, R"({"text":"say","cursor":3,"clock":1})");
  for (ChatDevice* d : {&a, &b}) {
    EXPECT_EQ(d->Next(), R"({"type":"input_line","text":"say","cursor":3,"clock":1})");
  }
  a.Terminal(0x0c, sid, R"({"text":"say hello","clock":2})");
  for (ChatDevice* d : {&a, &b}) {
    auto evs = d->UntilType("ready");
    EXPECT_EQ(Types(evs), (std::vector<std::string>{"prompt", "input_line", "busy", "thinking", "text", "done", "ready"}));
    EXPECT_EQ(evs[4].value("content", ""), "Hello from the stand-in.");
  }
  // B presses up: both see the recalled prompt.
  b.Terminal(0x0d, sid, R"({"dir":-1})");
  for (ChatDevice* d : {&a, &b}) {
    EXPECT_EQ(d->Next(), R"({"type":"input_line","text":"say hello","cursor":9,"clock":3})");
  }

  // A slow answer; B's prompt meanwhile is steered into the CLI's queue,
  // and A types a line that stays in the shared input.
  size_t requests = standin_->Requests().size();
  a.Terminal(0x0c, sid, R"({"text":"stream slowly","clock":4})");
  ASSERT_TRUE(WaitTurnRequest(requests, "stream slowly"));
  for (ChatDevice* d : {&a, &b}) d->UntilType("thinking");
  b.Terminal(0x0c, sid, R"({"text":"say hello again","clock":5})");
  for (ChatDevice* d : {&a, &b}) {
    auto evs = d->UntilType("queued");
    EXPECT_EQ(base::Marshal(evs.back()), R"({"type":"queued","items":["say hello again"]})");
  }
  EXPECT_TRUE(WaitLog("claude steered prompt: ")) << Log();
  EXPECT_NE(Log().find("preempt=false len=15 queueDepth=1"), std::string::npos);
  a.Terminal(0x0b, sid, R"({"text":"half typed","cursor":4,"clock":6})");
  for (ChatDevice* d : {&a, &b}) d->UntilType("input_line");

  // A third device attaches mid-turn: exactly the snapshot, then the sync.
  {
    ChatDevice c(*portal_, "device-c");
    ASSERT_TRUE(c.open());
    auto snap = c.Attach(sid);
    ASSERT_GE(snap.size(), 9u) << base::Join(snap, "\n");
    std::vector<std::string> kinds;
    for (const auto& d : snap) kinds.push_back(base::Json::parse(d).value("type", ""));
    std::vector<std::string> want = {"chat_snapshot_begin", "prompt", "text", "prompt", "busy", "queued",
                                     "input_line"};
    if (std::count(kinds.begin(), kinds.end(), "ctx")) want.push_back("ctx");
    want.push_back("replay_done");
    want.push_back("chat_sync");
    EXPECT_EQ(kinds, want) << base::Join(snap, "\n");
    auto busy = base::Json::parse(snap[4]);
    EXPECT_GT(busy.value("turnStartedAt", int64_t{0}), 0);
    EXPECT_EQ(busy.size(), 2u);
    EXPECT_EQ(snap[5], R"({"type":"queued","items":["say hello again"]})");
    EXPECT_EQ(snap[6], R"({"type":"input_line","text":"half typed","cursor":4,"clock":6})");
    // Paging back from the newest: every item, then nothing older.
    c.Terminal(0x09, sid, R"({"limit":2})");
    auto page = c.UntilType("chat_window_end");
    EXPECT_EQ(Types(page), (std::vector<std::string>{"chat_window_begin", "text", "prompt", "chat_window_end"}));
    EXPECT_EQ(page.back().value("hasMore", false), true);
  }

  // A interrupts: the slow turn ends without an error; the waiting prompt
  // then runs once and both devices see its answer.
  a.Terminal(0x0e, sid, "");
  for (ChatDevice* d : {&a, &b}) {
    auto evs = d->UntilType("ready", 30s);
    auto types = Types(evs);
    EXPECT_EQ(std::count(types.begin(), types.end(), "error"), 0) << base::Marshal(evs);
    EXPECT_EQ(std::count(types.begin(), types.end(), "chat_snapshot_begin"), 0) << "no other device's snapshot";
    ASSERT_GE(types.size(), 2u);
    EXPECT_EQ(types[types.size() - 2], "done");
    auto next = d->UntilType("ready");
    types = Types(next);
    EXPECT_EQ(std::count(types.begin(), types.end(), "prompt"), 1) << base::Marshal(next);
    bool answered = false;
    for (const auto& e : next) answered |= e.value("content", "") == "Hello from the stand-in.";
    EXPECT_TRUE(answered) << base::Marshal(next);
  }

  // kill -9 of the daemon during a slow answer, then the chat resumed.
  requests = standin_->Requests().size();
  a.Terminal(0x0c, sid, R"({"text":"stream slowly once more","clock":7})");
  ASSERT_TRUE(WaitTurnRequest(requests, "stream slowly once more"));
  a.UntilType("thinking");
  ASSERT_TRUE(WaitTranscript(key, "stream slowly once more"));
  KillDaemon();
  const std::string hist = ReadFile(root_ / "home" / ".quorvane" / ("history-" + key));
  StartDaemon();
  ChatDevice a2(*portal_, "device-a");
  ASSERT_TRUE(a2.open()) << Log();
  base::Json resume = ChatOpts();
  resume["resume"] = key;
  auto [sid2, key2] = a2.Create(resume);
  ASSERT_NE(sid2, 0) << Log();
  EXPECT_EQ(key2, key);
  EXPECT_TRUE(WaitLog("loaded history (raw=")) << Log();
  auto snap = a2.Attach(sid2);
  std::vector<std::string> kinds;
  for (const auto& d : snap) kinds.push_back(base::Json::parse(d).value("type", ""));
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "prompt"), 4) << base::Join(snap, "\n");
  // The unfinished turn gained exactly one done and one ready in the file.
  EXPECT_FALSE(hist.empty());
  size_t dones = 0;
  const std::string file = ReadFile(root_ / "home" / ".quorvane" / ("history-" + key));
  const size_t last_prompt = file.rfind("stream slowly once more");
  for (size_t at = file.find("\"type\":\"done\"", last_prompt); at != std::string::npos;
       at = file.find("\"type\":\"done\"", at + 1))
    ++dones;
  EXPECT_EQ(dones, 1u) << file.substr(last_prompt);
  a2.Terminal(0x0d, sid2, R"({"dir":-1})");
  EXPECT_EQ(base::Json::parse(a2.Next()).value("text", ""), "stream slowly once more");
  requests = standin_->Requests().size();
  a2.Terminal(0x0c, sid2, R"({"text":"go on","clock":100})");
  auto evs = a2.UntilType("ready");
  bool went_on = false;
  for (const auto& e : evs) went_on |= e.value("content", "") == "Going on.";
  EXPECT_TRUE(went_on) << base::Marshal(evs);
  EXPECT_TRUE(standin_->SomeRequestSinceHolds(requests, {"go on", "say hello again"}))
      << "the resumed agent carries the earlier conversation\n" << standin_->Summary(requests);

  // kill -9 during a silent tool call: after the restart the call replays
  // as interrupted.
  a2.Terminal(0x0c, sid2, R"({"text":"sleep please","clock":101})");
  auto started = a2.UntilType("tool_start");
  const std::string tool_id = started.back().value("toolId", "");
  KillDaemon();
  StartDaemon();
  ChatDevice a3(*portal_, "device-a");
  ASSERT_TRUE(a3.open()) << Log();
  auto [sid3, key3] = a3.Create(resume);
  ASSERT_NE(sid3, 0) << Log();
  auto snap3 = a3.Attach(sid3);
  std::vector<base::Json> tool;
  for (const auto& d : snap3) {
    auto j = base::Json::parse(d);
    if (j.value("toolId", "") == tool_id) tool.push_back(j);
  }
  ASSERT_EQ(tool.size(), 3u) << base::Join(snap3, "\n");
  EXPECT_EQ(tool[0].value("type", ""), "tool_start");
  EXPECT_EQ(tool[0]["input"]["command"], "/bin/sleep 30");
  EXPECT_EQ(base::Marshal(tool[1]), R"({"type":"tool_output","seq":)" + std::to_string(tool[0]["seq"].get<int>()) +
                                        R"(,"toolId":")" + tool_id + R"j(","output":"(interrupted)"})j");
  EXPECT_EQ(base::Marshal(tool[2]), R"({"type":"tool_end","seq":)" + std::to_string(tool[0]["seq"].get<int>()) +
                                        R"(,"toolId":")" + tool_id + R"(","is_error":true})");
}

// Processes of the approval server that serve the daemon `daemon`.
std::vector<pid_t> ApprovalServersOf(pid_t daemon) {
  std::vector<pid_t> out;
  const std::string socket = "@bellwick-approval-" + std::to_string(daemon) + "-";
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = ReadFile(e.path() / "cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find("approval-mcp") != std::string::npos && cmd.find(socket) != std::string::npos)
      out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

// A call that waits for the user: a device attaching meanwhile gets it in its
// snapshot; the daemon killed with SIGKILL while one waits runs nothing, leaves
// no approval server, and after the restart a decision for it is refused.
TEST_F(ChatRoad, WaitingApprovalInSnapshotAndDaemonKilledWhileACallWaits) {
  QV_REQUIRE_AGENTS();
  auto tool = [](const std::string& when, const std::string& command) {
    return base::Json{{"when", when},
                      {"replies", base::Json::array({base::Json{{"tool", {{"name", "Bash"}, {"input", {{"command", command}, {"description", "Run"}}}}}},
                                                     base::Json{{"text", base::Json::array({"Done."})}}})}};
  };
  // The first call is not a shell command: a prompt queued while it waits is
  // then taken after the turn, not in its place.
  base::Json write = tool("please write", "");
  write["replies"][0]["tool"] = {{"name", "Write"},
                                 {"input", {{"file_path", (root_ / "project" / "made").string()}, {"content", "made\n"}}}};
  StartStandin(base::Json::array({write, tool("please kill", "touch killed")}));
  StartDaemon();
  ChatDevice a(*portal_, "device-a"), b(*portal_, "device-b");
  ASSERT_TRUE(a.open() && b.open()) << Log();
  base::Json opts = ChatOpts();
  opts["permissionMode"] = "quorvane";
  auto [sid, key] = a.Create(opts);
  ASSERT_NE(sid, 0) << Log();
  a.Attach(sid);
  b.Attach(sid);

  // A call waits; B queues a text and A types a line meanwhile.
  a.Terminal(0x0c, sid, R"({"text":"please write","clock":1})");
  auto asked = a.UntilType("approval_request");
  const std::string id = asked.back().value("message", "");
  ASSERT_FALSE(id.empty());
  b.UntilType("approval_request");
  b.Terminal(0x0c, sid, R"({"text":"say hello","clock":2})");
  for (ChatDevice* d : {&a, &b}) {
    auto evs = d->UntilType("queued");
    EXPECT_EQ(base::Marshal(evs.back()), R"({"type":"queued","items":["say hello"]})");
  }
  a.Terminal(0x0b, sid, R"({"text":"half typed","cursor":4,"clock":3})");
  for (ChatDevice* d : {&a, &b}) d->UntilType("input_line");

  // A third device attaches: the waiting call is in its snapshot, in place.
  {
    ChatDevice c(*portal_, "device-c");
    ASSERT_TRUE(c.open());
    auto snap = c.Attach(sid);
    std::vector<std::string> kinds;
    for (const auto& d : snap) kinds.push_back(base::Json::parse(d).value("type", ""));
    std::vector<std::string> want = {"chat_snapshot_begin", "prompt", "tool_start", "busy", "approval_request", "queued",
                                     "input_line"};
    if (std::count(kinds.begin(), kinds.end(), "ctx")) want.push_back("ctx");
    want.push_back("replay_done");
    want.push_back("chat_sync");
    ASSERT_EQ(kinds, want) << base::Join(snap, "\n");
    EXPECT_EQ(snap[4], base::Marshal(asked.back()));
    EXPECT_EQ(snap[5], R"({"type":"queued","items":["say hello"]})");
    EXPECT_EQ(snap[6], R"({"type":"input_line","text":"half typed","cursor":4,"clock":3})");
    // It decides; everybody sees the decision, nobody else a snapshot.
    c.Terminal(0x0a, sid, base::Marshal({{"id", id}, {"decision", "allow"}}));
    for (ChatDevice* d : {&a, &b}) {
      auto evs = d->Until([&](const base::Json& j) { return j.value("type", "") == "approval_resolved"; });
      EXPECT_EQ(evs.back().value("content", ""), "allow");
      for (const auto& e : evs) EXPECT_NE(e.value("type", ""), "chat_snapshot_begin") << base::Marshal(evs);
    }
  }
  // The queued text is taken once (the CLI takes it at the next step of the
  // turn or after it), and the turn ends after it.
  int taken = 0;
  auto rest = a.Until([&](const base::Json& j) {
    taken += j.value("type", "") == "prompt" && j.value("text", "") == "say hello";
    return taken > 0 && j.value("type", "") == "ready";
  });
  EXPECT_EQ(taken, 1) << base::Marshal(rest);
  EXPECT_TRUE(fs::exists(root_ / "project" / "made"));

  // SIGKILL while a call waits.
  a.Terminal(0x0c, sid, R"({"text":"please kill","clock":4})");
  const std::string old_id = a.UntilType("approval_request").back().value("message", "");
  ASSERT_FALSE(old_id.empty());
  const pid_t daemon = pid_;
  ASSERT_FALSE(ApprovalServersOf(daemon).empty());
  KillDaemon();
  EXPECT_TRUE(ProcessesIn(root_ / "project").empty());
  for (int i = 0; i < 100 && !ApprovalServersOf(daemon).empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(ApprovalServersOf(daemon).empty());
  EXPECT_FALSE(fs::exists(root_ / "project" / "killed"));

  // Restarted and resumed: a decision for the dead daemon's call is refused.
  StartDaemon();
  ChatDevice a2(*portal_, "device-a");
  ASSERT_TRUE(a2.open()) << Log();
  opts["resume"] = key;
  auto [sid2, key2] = a2.Create(opts);
  ASSERT_NE(sid2, 0) << Log();
  a2.Attach(sid2);
  a2.Terminal(0x0a, sid2, base::Marshal({{"id", old_id}, {"decision", "allow"}}));
  auto evs = a2.UntilType("approval_resolved");
  EXPECT_EQ(base::Marshal(evs.back()), R"({"type":"approval_resolved","content":"deny","message":")" + old_id + "\"}");
  EXPECT_FALSE(fs::exists(root_ / "project" / "killed"));
}

// Chats imported while the daemon runs are in its session list at once, and
// imports racing a rename keep every record.
// A daemon stopped with SIGTERM during a slow answer lists the chat in its
// resume manifest; started again with QUORVANE_RESUME_ON_BOOT it resumes the
// chat under the same key and asks the agent, once, to carry on.
TEST_F(ChatRoad, StoppedMidTurnResumesAndContinuesOnce) {
  QV_REQUIRE_AGENTS();
  StartStandin();
  StartDaemon();
  ChatDevice a(*portal_, "device-a");
  ASSERT_TRUE(a.open()) << Log();
  auto [sid, key] = a.Create(ChatOpts());
  ASSERT_NE(sid, 0) << Log();
  a.Attach(sid);
  // (Claude Code keeps no transcript of a conversation whose first answer
  // never came: a first turn makes one to resume.)
  a.Terminal(0x0c, sid, R"({"text":"say hello","clock":1})");
  a.UntilType("ready");
  size_t requests = standin_->Requests().size();
  a.Terminal(0x0c, sid, R"({"text":"stream slowly","clock":2})");
  ASSERT_TRUE(WaitTurnRequest(requests, "stream slowly"));
  a.UntilType("thinking");
  ASSERT_TRUE(WaitTranscript(key, "stream slowly"));

  ::kill(pid_, SIGTERM);
  base::WaitExit(pid_);
  pid_ = -1;
  EXPECT_EQ(Count("resume-manifest: snapshotted 1 live session(s)"), 1u) << Log();
  const fs::path manifest = root_ / "home/.quorvane/resume-manifest.json";
  struct stat st {};
  ASSERT_EQ(::stat(manifest.c_str(), &st), 0) << Log();
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto listed = base::ParseJSON(ReadFile(manifest));
  ASSERT_TRUE(listed.ok() && listed->is_array() && listed->size() == 1) << ReadFile(manifest);
  EXPECT_EQ((*listed)[0].value("claudeUuid", ""), key);
  EXPECT_EQ((*listed)[0].value("busy", false), true);

  // The continuation: model requests with tools whose last user text is the
  // host's prompt (the CLI's side requests, token counts say, may carry the
  // same messages at any moment).
  const std::string nudge = "This session was interrupted by a scheduled reboot";
  auto nudges = [&] {
    int n = 0;
    for (const auto& r : standin_->Requests()) {
      if (r.value("path", "") != "/v1/messages") continue;
      const base::Json& body = r["body"];
      if (!body.is_object() || !body.contains("tools") || body["tools"].empty()) continue;
      std::string last;
      for (const auto& m : body.value("messages", base::Json::array())) {
        if (m.value("role", "") != "user") continue;
        if (m["content"].is_string()) {
          last = m["content"].get<std::string>();
          continue;
        }
        for (const auto& b : m["content"]) {
          if (b.value("type", "") == "text") last = b.value("text", "");
        }
      }
      n += last.find(nudge) != std::string::npos;
    }
    return n;
  };
  StartDaemon({"QUORVANE_RESUME_ON_BOOT=1"});
  EXPECT_TRUE(WaitLog("resume-manifest: resuming 1 session(s) from last shutdown", 60s)) << Log();
  EXPECT_TRUE(WaitLog("to continue after reboot", 150s)) << Log();
  for (int i = 0; i < 1200 && nudges() == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(nudges(), 1);
  EXPECT_FALSE(fs::exists(manifest));
  // The agent runs the same conversation again.
  bool resumed = false;
  for (pid_t p : ProcessesIn(root_ / "project")) {
    const std::string argv = ReadFile("/proc/" + std::to_string(p) + "/cmdline");
    resumed |= argv.find(std::string("--resume") + '\0' + key) != std::string::npos;
  }
  EXPECT_TRUE(resumed);

  // A client's next submission (clock 3) is taken: the host's own prompt
  // used the chat's clock, not the wall clock.
  ChatDevice b(*portal_, "device-b");
  ASSERT_TRUE(b.open()) << Log();
  // The resumed chat in the session lists, once its agent is idle again.
  uint16_t sid2 = 0;
  for (int i = 0; i < 300 && sid2 == 0; ++i) {
    b.Control(0x24, 0, "");  // ask for the list
    auto list = b.peer().Wait("message", [](const base::Json& e) {
      return e.value("label", "") == "control" && TypeOf(testsupport::AiortcPeer::Data(e)) == 0x10;
    }, 500ms);
    if (!list) continue;
    auto j = base::ParseJSON(testsupport::AiortcPeer::Data(*list).substr(4));
    if (!j.ok() || !j->is_array()) continue;
    for (const auto& e : *j) {
      if (e.value("claudeUuid", "") == key && e.value("agentState", "") == "idle") sid2 = e.value("id", 0);
    }
  }
  ASSERT_NE(sid2, 0) << Log();
  b.Attach(sid2);
  b.Terminal(0x0c, sid2, R"({"text":"say hello again","clock":3})");
  auto evs = b.Until([](const base::Json& j) {
    return j.value("type", "") == "prompt" && j.value("text", "") == "say hello again";
  });
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().value("text", ""), "say hello again");
  evs = b.UntilType("ready");
  bool said = false;
  for (const auto& e : evs) said |= e.value("content", "") == "Hello from the stand-in.";
  EXPECT_TRUE(said) << base::Marshal(evs);
  EXPECT_EQ(nudges(), 1);
}

TEST_F(ChatRoad, ImportedChatsListedByARunningDaemon) {
  QV_REQUIRE_AGENTS();
  StartStandin();
  StartDaemon();
  ChatDevice a(*portal_, "device-a");
  ASSERT_TRUE(a.open()) << Log();
  const fs::path transcripts = root_ / "transcripts";
  fs::create_directories(transcripts);
  auto import = [&](int n) {
    char key[40];
    std::snprintf(key, sizeof key, "7c0f6d2e-1a2b-4c3d-8e4f-%012d", n);
    const fs::path file = transcripts / (std::string(key) + ".jsonl");
    std::ofstream(file) << R"({"type":"user","message":{"role":"user","content":"Fix the login form )" << n
                        << R"("},"cwd":")" << (root_ / "project").string() << R"(","sessionId":")" << key
                        << R"(","uuid":"u1"})" "\n"
                        << R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"Fixed."}]},"uuid":"u2"})"
                        << "\n";
    base::SpawnOptions o;
    o.argv = {std::string(QV_BIN_DIR) + "/quorvane-host", "import-chat", file.string()};
    o.env = {"HOME=" + (root_ / "home").string(), "PATH=/usr/bin:/bin"};
    o.stdout_mode = base::StdioMode::kPipe;
    o.stderr_mode = base::StdioMode::kPipe;
    auto r = base::Run(o, 60s);
    EXPECT_TRUE(r.ok() && r->exit_code == 0) << (r.ok() ? r->out + r->err : r.error().message());
    return std::string(key);
  };
  auto list = [&]() {
    a.Control(0x24, 0, "");
    for (;;) {
      auto m = a.peer().Wait("message", [](const base::Json& e) {
        return e.value("label", "") == "control" && TypeOf(testsupport::AiortcPeer::Data(e)) == 0x10;
      }, 30s);
      if (!m) return base::Json();
      auto j = base::Json::parse(testsupport::AiortcPeer::Data(*m).substr(4), nullptr, false);
      if (j.is_array()) return j;
    }
  };
  const std::string first = import(0);
  bool listed = false;
  for (const auto& e : list()) {
    if (e.value("claudeUuid", "") != first) continue;
    listed = true;
    EXPECT_EQ(e.value("type", ""), "chat");
    EXPECT_EQ(e.value("chatKind", ""), "claude");
    EXPECT_EQ(e.value("name", ""), "Fix the login form 0");
    EXPECT_EQ(e.value("state", ""), "stopped");
  }
  EXPECT_TRUE(listed) << "the imported chat is listed without a restart";

  // Twenty imports while the daemon renames a live session over and over.
  a.Control(0x11, 0, base::Marshal({{"type", "shell"}, {"cwd", (root_ / "project").string()}}));
  auto created = a.peer().Wait("message", [](const base::Json& e) {
    return e.value("label", "") == "control" && TypeOf(testsupport::AiortcPeer::Data(e)) == 0x12;
  }, 30s);
  ASSERT_TRUE(created) << Log();
  const std::string cm = testsupport::AiortcPeer::Data(*created);
  const uint16_t shell = static_cast<uint16_t>((static_cast<uint8_t>(cm[1]) << 8) | static_cast<uint8_t>(cm[2]));
  const std::string shell_key = base::Json::parse(cm.substr(4)).value("claudeUuid", "");
  std::atomic<bool> stop{false};
  std::thread renamer([&] {
    for (int i = 0; !stop; ++i) {
      a.Control(0x26, shell, base::Marshal({{"name", "renamed " + std::to_string(i)}}));
      std::this_thread::sleep_for(5ms);
    }
    a.Control(0x26, shell, R"({"name":"final name"})");
  });
  std::vector<std::string> keys = {first};
  for (int n = 1; n <= 20; ++n) keys.push_back(import(n));
  stop = true;
  renamer.join();
  ASSERT_TRUE(WaitLog("rename session " + std::to_string(shell) + " to \"final name\"")) << Log();
  std::string sessions;
  base::Json doc;
  for (int i = 0; i < 200; ++i) {
    sessions = ReadFile(root_ / "home" / ".quorvane" / "sessions.json");
    doc = base::Json::parse(sessions, nullptr, false);
    if (doc.is_object() && doc.contains(shell_key) && (*doc.find(shell_key)).value("name", "") == "final name") break;
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(doc.is_object()) << sessions;
  for (const auto& k : keys) EXPECT_TRUE(doc.contains(k)) << k << "\n" << sessions;
  ASSERT_TRUE(doc.contains(shell_key)) << sessions;
  EXPECT_EQ(doc[shell_key].value("name", ""), "final name");
}

// A Gemini chat from a client's side: the reply pieces, the token figures of
// the stand-in, the stored agent session id, and a model error.
TEST_F(AgentRoad, GeminiChatSession) {
  QV_REQUIRE_AGENTS();
  // Gemini ignores a system settings file below a world-writable folder
  // such as /tmp: this test's home lies under the build tree.
  tmp_.emplace(fs::path(QV_BIN_DIR).parent_path(), "qv-gemini-road");
  root_ = tmp_->path();
  fs::create_directories(root_ / "home");
  fs::create_directories(root_ / "project");
  const base::Json scenario = base::Json::parse(R"({"turns": [
      {"when": "hi", "replies": [{"text": ["Hel", "lo."], "usage": {"input_tokens": 1200, "output_tokens": 7}}]},
      {"when": "break please", "replies": [{"error": {"status": 400, "type": "invalid_request_error", "message": "bad things"}}]}]})");
  auto standin = testsupport::ModelStandin::Start(scenario, (root_ / "standin").string());
  ASSERT_TRUE(standin.ok()) << standin.error().message();
  const std::string home = (root_ / "home").string();
  ASSERT_FALSE(testsupport::PrepareAgentHome(home, (*standin)->port()));

  auto portal = peertest::StartPortal();
  ASSERT_TRUE(portal);
  ASSERT_NO_FATAL_FAILURE(StartChatDaemon(*portal, "gemini-host", home, (*standin)->port()));
  peertest::ClientPeer client(*portal, "gemini-client", "gemini-host");
  client.Offer({.labels = {"control", "terminal"}});
  ASSERT_TRUE(client.WaitOpen("control")) << Log();
  ASSERT_TRUE(client.WaitOpen("terminal")) << Log();
  auto& peer = client.peer();
  Pinger pinger(peer);
  auto on = [](const std::string& label, uint8_t type) {
    return [label, type](const base::Json& e) {
      return e.value("label", "") == label && TypeOf(testsupport::AiortcPeer::Data(e)) == type;
    };
  };

  const std::string cwd = (root_ / "project").string();
  peer.SendMessage("control", Frame(0x11, 0,
                                    base::Marshal({{"type", "chat"}, {"chatKind", "gemini"},
                                                   {"model", "gemini-2.5-flash"}, {"cwd", cwd}})));
  auto created = peer.Wait("message", on("control", 0x12));
  ASSERT_TRUE(created) << Log();
  std::string m = testsupport::AiortcPeer::Data(*created);
  const uint16_t sid = static_cast<uint16_t>((static_cast<uint8_t>(m[1]) << 8) | static_cast<uint8_t>(m[2]));
  auto meta = base::ParseJSON(m.substr(4));
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->value("chatKind", ""), "gemini") << meta->dump();
  const std::string key = meta->value("claudeUuid", "");

  peer.SendMessage("control", Frame(0x15, sid, "{}"));
  // The new chat's snapshot, up to the sync marker.
  for (bool synced = false; !synced;) {
    auto ev = peer.Wait("message", on("terminal", 0x08), 60s);
    ASSERT_TRUE(ev) << Log();
    synced = testsupport::AiortcPeer::Data(*ev).substr(4) == R"({"type":"chat_sync"})";
  }
  ASSERT_TRUE(peer.Wait("message", on("control", 0x15), 30s)) << Log();

  auto turn = [&](const std::string& text, uint64_t clock) {
    peer.SendMessage("terminal", Frame(0x0c, sid, base::Marshal({{"text", text}, {"clock", clock}})));
    std::vector<base::Json> evs;
    while (evs.empty() || evs.back().value("type", "") != "ready") {
      auto ev = peer.Wait("message", on("terminal", 0x08), 150s);
      if (!ev) break;
      auto j = base::ParseJSON(testsupport::AiortcPeer::Data(*ev).substr(4));
      if (j.ok()) evs.push_back(*j);
    }
    return evs;
  };
  auto evs = turn("hi", 1);
  ASSERT_FALSE(evs.empty()) << Log();
  ASSERT_EQ(evs.back().value("type", ""), "ready") << base::Marshal(evs) << Log();
  std::string reply;
  const base::Json* done = nullptr;
  for (const auto& e : evs) {
    if (e.value("type", "") == "text_delta") reply += e.value("content", "");
    if (e.value("type", "") == "done") done = &e;
  }
  EXPECT_EQ(reply, "Hello.");
  ASSERT_TRUE(done) << base::Marshal(evs);
  EXPECT_EQ((*done)["usage"].dump(), R"({"input_tokens":1200,"output_tokens":7})");
  EXPECT_EQ((*done)["ctxUsed"], 1200);
  EXPECT_EQ((*done)["ctxMax"], 1048576);
  EXPECT_NE(Log().find("ACP session ready: "), std::string::npos);
  auto sessions = base::ParseJSON(ReadFile(root_ / "home/.quorvane/sessions.json"));
  ASSERT_TRUE(sessions.ok());
  const std::string native = (*sessions)[key].value("nativeId", "");
  EXPECT_FALSE(native.empty());
  EXPECT_NE(Log().find("ACP session ready: " + native), std::string::npos);

  evs = turn("break please", 2);
  ASSERT_GE(evs.size(), 3u) << Log();
  const size_t n = evs.size();
  EXPECT_EQ(evs[n - 3].value("type", ""), "error") << base::Marshal(evs);
  EXPECT_TRUE(base::HasPrefix(evs[n - 3].value("message", ""), "ACP error: ")) << evs[n - 3].dump();
  EXPECT_TRUE(base::HasSuffix(evs[n - 3].value("message", ""), "(code 400)")) << evs[n - 3].dump();
  EXPECT_EQ(evs[n - 2].value("type", ""), "done");
  EXPECT_EQ(evs[n - 1].value("type", ""), "ready");
}

// ---- a Codex chat through a real client ----

class CodexRoad : public AgentRoad {
 protected:
  void TearDown() override {
    stop_pings_ = true;
    if (pinger_.joinable()) pinger_.join();
    client_.reset();
    AgentRoad::TearDown();
    portal_.reset();
  }
  static std::function<bool(const base::Json&)> On(const std::string& label, uint8_t type) {
    return [label, type](const base::Json& e) {
      return e.value("label", "") == label && TypeOf(testsupport::AiortcPeer::Data(e)) == type;
    };
  }
  void Start(int standin_port) {
    const std::string home = (root_ / "home").string();
    ASSERT_FALSE(testsupport::PrepareAgentHome(home, standin_port));
    portal_ = peertest::StartPortal();
    ASSERT_TRUE(portal_);
    base::SpawnOptions opts;
    opts.argv = {"/bin/sh", "-c", "exec \"$0\" run -name chat-host -token dev -shell /bin/sh 2>\"$LOG\"",
                 std::string(QV_BIN_DIR) + "/quorvane-host"};
    // As root Claude refuses its bypass flags without IS_SANDBOX (AgentEnv
    // sets it for the test; the daemon itself never does).
    std::vector<std::string> env = {"HOME=" + home, "SHELL=/bin/sh",
                                    "PATH=" + testsupport::AgentsDir() + "/node_modules/.bin:/usr/bin:/bin",
                                    "QUORVANE_PORTAL=" + portal_->ws_url() + "/ws/host",
                                    "LOG=" + (root_ / "daemon.log").string()};
    for (auto& e : testsupport::AgentEnv(standin_port)) env.push_back(e);
    opts.env = env;
    opts.new_process_group = true;
    auto child = base::Spawn(opts);
    ASSERT_TRUE(child.ok());
    pid_ = child->pid;
    ASSERT_TRUE(WaitLog("signaling: sent host-caps", kStartLimit)) << Log();
    client_ = std::make_unique<peertest::ClientPeer>(*portal_, "chat-client", "chat-host");
    client_->Offer({.labels = {"control", "terminal"}});
    ASSERT_TRUE(client_->WaitOpen("control")) << Log();
    ASSERT_TRUE(client_->WaitOpen("terminal")) << Log();
    pinger_ = std::thread([this] {
      while (!stop_pings_) {
        client_->peer().SendMessage("control", Frame(0xFE, 0, ""));
        for (int i = 0; i < 10 && !stop_pings_; ++i) std::this_thread::sleep_for(100ms);
      }
    });
  }
  testsupport::AiortcPeer& Peer() { return client_->peer(); }
  // Creates a chat of `kind` and attaches; its session id.
  uint16_t CreateChat(const std::string& kind) {
    const std::string cwd = (root_ / "project").string();
    Peer().SendMessage("control", Frame(0x11, 0,
                                        base::Marshal({{"type", "chat"}, {"chatKind", kind}, {"useBridge", false},
                                                       {"permissionMode", "full-auto"}, {"cwd", cwd}})));
    auto created = Peer().Wait("message", On("control", 0x12));
    EXPECT_TRUE(created) << Log();
    if (!created) return 0;
    std::string m = testsupport::AiortcPeer::Data(*created);
    const uint16_t sid = static_cast<uint16_t>((static_cast<uint8_t>(m[1]) << 8) | static_cast<uint8_t>(m[2]));
    auto meta = base::ParseJSON(m.substr(4));
    EXPECT_TRUE(meta.ok());
    if (meta.ok()) { EXPECT_EQ(meta->value("chatKind", ""), kind) << meta->dump(); }
    Peer().SendMessage("control", Frame(0x15, sid, "{}"));
    // The new chat's snapshot, up to the sync marker.
    bool synced = false;
    for (int i = 0; i < 20 && !synced; ++i) {
      auto ev = Peer().Wait("message", On("terminal", 0x08), 30s);
      EXPECT_TRUE(ev) << Log();
      if (!ev) break;
      synced = testsupport::AiortcPeer::Data(*ev).substr(4) == R"({"type":"chat_sync"})";
    }
    EXPECT_TRUE(synced) << Log();
    EXPECT_TRUE(Peer().Wait("message", On("control", 0x15), 30s)) << Log();
    return sid;
  }
  // Submits a prompt and collects the chat events up to its "ready".
  std::vector<base::Json> Turn(uint16_t sid, const std::string& text, uint64_t clock) {
    Peer().SendMessage("terminal", Frame(0x0c, sid, base::Marshal({{"text", text}, {"clock", clock}})));
    std::vector<base::Json> evs;
    while (evs.empty() || evs.back().value("type", "") != "ready") {
      auto ev = Peer().Wait("message", On("terminal", 0x08), 120s);
      EXPECT_TRUE(ev) << Log();
      if (!ev) break;
      std::string d = testsupport::AiortcPeer::Data(*ev);
      EXPECT_EQ(static_cast<uint8_t>(d[3]), 0) << "one whole frame";
      auto j = base::ParseJSON(d.substr(4));
      EXPECT_TRUE(j.ok()) << d;
      if (!j.ok()) break;
      evs.push_back(*j);
    }
    return evs;
  }
  std::unique_ptr<devportal::Server> portal_;
  std::unique_ptr<peertest::ClientPeer> client_;
  std::atomic<bool> stop_pings_{false};
  std::thread pinger_;
};

TEST_F(CodexRoad, CodexChatSession) {
  QV_REQUIRE_AGENTS();
  const base::Json scenario = base::Json::parse(R"({"turns": [
      {"when": "hi", "replies": [{"text": ["Hello ", "from the ", "stand-in."]}]}]})");
  auto standin = testsupport::ModelStandin::Start(scenario, (root_ / "standin").string());
  ASSERT_TRUE(standin.ok()) << standin.error().message();
  Start((*standin)->port());
  if (HasFatalFailure()) return;
  const uint16_t sid = CreateChat("codex");
  ASSERT_NE(sid, 0);

  std::vector<base::Json> evs = Turn(sid, "hi", 1);
  std::vector<std::string> types;
  std::string text;
  const base::Json* ctx = nullptr;
  for (const auto& e : evs) {
    types.push_back(e.value("type", ""));
    if (types.back() == "text_delta") text += e.value("content", "");
    if (types.back() == "ctx") ctx = &e;
  }
  ASSERT_GE(types.size(), 6u) << base::Marshal(evs);
  EXPECT_EQ(std::vector<std::string>(types.begin(), types.begin() + 4),
            (std::vector<std::string>{"prompt", "input_line", "busy", "thinking"}))
      << base::Marshal(evs);
  EXPECT_EQ(std::vector<std::string>(types.end() - 2, types.end()), (std::vector<std::string>{"done", "ready"}));
  EXPECT_EQ(text, "Hello from the stand-in.");
  ASSERT_TRUE(ctx) << base::Marshal(evs);
  EXPECT_GT(ctx->value("ctxUsed", 0), 0);
  EXPECT_GT(ctx->value("ctxMax", 0), 0);

  // The thread is captured and kept with the session's record.
  const std::string log = Log();
  const auto at = log.find("captured codex thread_id ");
  ASSERT_NE(at, std::string::npos) << log;
  const std::string thread = log.substr(at + 25, log.find('\n', at) - at - 25);
  ASSERT_FALSE(thread.empty());
  bool stored = false;
  for (int i = 0; i < 100 && !stored; ++i) {
    auto doc = base::ParseJSON(ReadFile(root_ / "home" / ".quorvane" / "sessions.json"));
    if (doc.ok()) stored = doc->dump().find("\"nativeId\":\"" + thread + "\"") != std::string::npos;
    if (!stored) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(stored) << ReadFile(root_ / "home" / ".quorvane" / "sessions.json");
}

// One client device: its peer connection, its pings, and the chat events it
// received.
class ChatClient {
 public:
  ChatClient(devportal::Server& portal, const std::string& id, const std::string& host)
      : client_(portal, id, host) {
    client_.Offer({.labels = {"control", "terminal"}});
    open_ = client_.WaitOpen("control") && client_.WaitOpen("terminal");
    pinger_ = std::thread([this] {
      while (!stop_) {
        client_.peer().SendMessage("control", Frame(0xFE, 0, ""));
        for (int i = 0; i < 10 && !stop_; ++i) std::this_thread::sleep_for(100ms);
      }
    });
  }
  ~ChatClient() {
    stop_ = true;
    pinger_.join();
  }
  bool open() const { return open_; }
  testsupport::AiortcPeer& peer() { return client_.peer(); }
  void Send(const std::string& label, uint8_t type, uint16_t sid, const std::string& payload) {
    client_.peer().SendMessage(label, Frame(type, sid, payload));
  }
  // Attaches to a chat and waits for its sync.
  bool Attach(uint16_t sid) {
    Send("control", 0x15, sid, "{}");
    return static_cast<bool>(Next([](const base::Json& j) { return j.value("type", "") == "chat_sync"; }, 30s));
  }
  // The next chat event that satisfies pred (every event read is kept).
  std::optional<base::Json> Next(const std::function<bool(const base::Json&)>& pred, std::chrono::seconds limit = 120s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto ev = client_.peer().Wait(
          "message",
          [](const base::Json& e) {
            return e.value("label", "") == "terminal" && TypeOf(testsupport::AiortcPeer::Data(e)) == 0x08;
          },
          2s);
      if (!ev) continue;
      auto j = base::ParseJSON(testsupport::AiortcPeer::Data(*ev).substr(4));
      if (!j.ok()) continue;
      events_.push_back(*j);
      if (pred(*j)) return *j;
    }
    return std::nullopt;
  }
  std::optional<base::Json> NextOf(const std::string& type, std::chrono::seconds limit = 120s) {
    return Next([&](const base::Json& j) { return j.value("type", "") == type; }, limit);
  }
  // Events read since `mark` (an index into the kept events).
  std::string Since(size_t mark) const {
    std::string out;
    for (size_t i = mark; i < events_.size(); ++i) out += events_[i].dump() + "\n";
    return out;
  }
  size_t Mark() const { return events_.size(); }

 private:
  peertest::ClientPeer client_;
  bool open_ = false;
  std::atomic<bool> stop_{false};
  std::thread pinger_;
  std::vector<base::Json> events_;
};

TEST_F(AgentRoad, ClaudeCodeChatApprovals) {
  QV_REQUIRE_AGENTS();
  auto tool = [](const std::string& command) {
    return base::Json{{"replies", base::Json::array({base::Json{{"tool", {{"name", "Bash"}, {"input", {{"command", command}, {"description", "Run"}}}}}},
                                                     base::Json{{"text", base::Json::array({"Done."})}}})}};
  };
  base::Json turns = base::Json::array();
  for (const auto& [when, command] : std::vector<std::pair<std::string, std::string>>{
           {"please sleep", "sleep 1"},      {"please echo", "echo hi"},          {"please touch", "touch made"},
           {"please deny", "touch denied"},  {"please phone", "touch phoned"},    {"please wait", "touch waited"},
           {"please stop", "touch stopped"}}) {
    base::Json t = tool(command);
    t["when"] = when;
    turns.push_back(t);
  }
  auto standin = testsupport::ModelStandin::Start(base::Json{{"turns", turns}}, (root_ / "standin").string());
  ASSERT_TRUE(standin.ok()) << standin.error().message();
  const std::string home = (root_ / "home").string();
  ASSERT_FALSE(testsupport::PrepareAgentHome(home, (*standin)->port()));
  fs::create_directories(root_ / "home" / ".quorvane");
  fs::permissions(root_ / "home" / ".quorvane", fs::perms::owner_all);
  std::ofstream(root_ / "home" / ".quorvane" / "allowlist.txt") << "Bash(echo:*)\n";

  auto portal = peertest::StartPortal();
  ASSERT_TRUE(portal);
  base::SpawnOptions opts;
  opts.argv = {"/bin/sh", "-c", "exec \"$0\" run -name approval-host -token dev -shell /bin/sh 2>\"$LOG\"",
               std::string(QV_BIN_DIR) + "/quorvane-host"};
  std::vector<std::string> env = {"HOME=" + home, "SHELL=/bin/sh",
                                  "PATH=" + testsupport::AgentsDir() + "/node_modules/.bin:/usr/bin:/bin",
                                  "QUORVANE_PORTAL=" + portal->ws_url() + "/ws/host",
                                  "LOG=" + (root_ / "daemon.log").string()};
  for (auto& e : testsupport::AgentEnv((*standin)->port())) env.push_back(e);
  opts.env = env;
  opts.new_process_group = true;
  auto child = base::Spawn(opts);
  ASSERT_TRUE(child.ok());
  pid_ = child->pid;
  ASSERT_TRUE(WaitLog("signaling: sent host-caps", kStartLimit)) << Log();

  auto first = std::make_unique<ChatClient>(*portal, "approval-client", "approval-host");
  ASSERT_TRUE(first->open()) << Log();
  const std::string cwd = (root_ / "project").string();
  first->Send("control", 0x11, 0,
              base::Marshal({{"type", "chat"}, {"chatKind", "claude"}, {"useBridge", false},
                             {"permissionMode", "quorvane"}, {"cwd", cwd}}));
  auto created = first->peer().Wait("message", [](const base::Json& e) {
    return e.value("label", "") == "control" && TypeOf(testsupport::AiortcPeer::Data(e)) == 0x12;
  });
  ASSERT_TRUE(created) << Log();
  std::string m = testsupport::AiortcPeer::Data(*created);
  const uint16_t sid = static_cast<uint16_t>((static_cast<uint8_t>(m[1]) << 8) | static_cast<uint8_t>(m[2]));
  const std::string key = base::ParseJSON(m.substr(4))->value("claudeUuid", "");
  ASSERT_TRUE(first->Attach(sid)) << Log();
  EXPECT_TRUE(WaitLog("approval socket @bellwick-approval-")) << Log();

  uint64_t clock = 0;
  ChatClient* c = first.get();
  auto submit = [&](const std::string& text) {
    c->Send("terminal", 0x0c, sid, base::Marshal({{"text", text}, {"clock", ++clock}}));
  };
  auto decide = [&](const std::string& id, const std::string& decision) {
    c->Send("terminal", 0x0a, sid, base::Marshal({{"id", id}, {"decision", decision}}));
  };
  auto asked = [&](const std::string& text) {
    submit(text);
    auto req = c->NextOf("approval_request");
    EXPECT_TRUE(req) << text << "\n" << Log();
    return req ? *req : base::Json::object();
  };
  auto resolved = [&](const std::string& id) {
    auto r = c->Next([&](const base::Json& j) { return j.value("type", "") == "approval_resolved" && j.value("message", "") == id; });
    EXPECT_TRUE(r) << Log();
    return r ? r->value("content", "") : std::string();
  };

  // Nobody is asked for the harmless command and for the allow-listed one.
  size_t mark = c->Mark();
  submit("please sleep");
  ASSERT_TRUE(c->NextOf("ready")) << Log();
  submit("please echo");
  ASSERT_TRUE(c->NextOf("ready")) << Log();
  EXPECT_EQ(c->Since(mark).find("approval_request"), std::string::npos) << c->Since(mark);
  EXPECT_NE(Log().find("approval-mcp: auto-allow builtin-safe (session " + std::to_string(sid) + "): sleep 1"), std::string::npos)
      << Log();
  EXPECT_NE(Log().find("approval-mcp: auto-allow (session " + std::to_string(sid) + ") rule \"Bash(echo:*)\": echo hi"),
            std::string::npos);

  // Asked, pushed once, allowed from the client. (The push may reach the
  // portal after the client saw the request: waited for after the last
  // record before the question.)
  const std::vector<base::Json> before = portal->portal().Records();
  const int64_t seen = before.empty() ? 0 : before.back().value("seq", int64_t{0});
  auto req = asked("please touch");
  const std::string id = req.value("message", "");
  EXPECT_EQ(req.value("tool", ""), "Bash");
  EXPECT_EQ(req.value("content", ""), "Bash: touch made");
  auto pushes = portal->portal().Pushes(seen, 10s);
  EXPECT_EQ(pushes.size(), 1u) << base::Marshal(pushes);
  EXPECT_TRUE(WaitLog("push: approval session=" + std::to_string(sid) + " id=" + id + " tool=Bash")) << Log();
  EXPECT_FALSE(fs::exists(root_ / "project" / "made"));
  decide(id, "allow");
  EXPECT_EQ(resolved(id), "allow");
  ASSERT_TRUE(c->NextOf("ready")) << Log();
  EXPECT_TRUE(fs::exists(root_ / "project" / "made"));

  // Denied from the client: the tool fails with the user's refusal.
  mark = c->Mark();
  req = asked("please deny");
  decide(req.value("message", ""), "deny");
  EXPECT_EQ(resolved(req.value("message", "")), "deny");
  ASSERT_TRUE(c->NextOf("ready")) << Log();
  EXPECT_FALSE(fs::exists(root_ / "project" / "denied"));
  EXPECT_NE(c->Since(mark).find("denied by user"), std::string::npos) << c->Since(mark);

  // Allowed from the phone, through the portal.
  req = asked("please phone");
  ASSERT_TRUE(portal->portal().Inject(
      {{"type", "approval-response"},
       {"to", "host:approval-host"},
       {"payload", {{"sessionId", key}, {"approvalId", req.value("message", "")}, {"decision", "allow"}}}},
      "client:phone"));
  EXPECT_EQ(resolved(req.value("message", "")), "allow");
  ASSERT_TRUE(c->NextOf("ready")) << Log();
  EXPECT_TRUE(fs::exists(root_ / "project" / "phoned"));

  // The client leaves while a call waits; a second client's decision counts.
  req = asked("please wait");
  const std::string waiting = req.value("message", "");
  first.reset();
  auto second = std::make_unique<ChatClient>(*portal, "approval-client-2", "approval-host");
  ASSERT_TRUE(second->open()) << Log();
  c = second.get();
  ASSERT_TRUE(c->Attach(sid)) << Log();
  decide(waiting, "allow");
  EXPECT_EQ(resolved(waiting), "allow");
  ASSERT_TRUE(c->NextOf("ready")) << Log();
  EXPECT_TRUE(fs::exists(root_ / "project" / "waited"));

  // An interrupt while a call waits ends it as "deny" and ends the turn. The
  // agent's result (`ready`) and the refusal of the call come on two paths,
  // in either order.
  req = asked("please stop");
  const std::string stopped = req.value("message", "");
  mark = c->Mark();
  c->Send("terminal", 0x0e, sid, "{}");
  bool got_ready = false;
  std::string refused;
  ASSERT_TRUE(c->Next([&](const base::Json& j) {
    if (j.value("type", "") == "ready") got_ready = true;
    if (j.value("type", "") == "approval_resolved" && j.value("message", "") == stopped) refused = j.value("content", "");
    return got_ready && !refused.empty();
  })) << c->Since(mark) << Log();
  EXPECT_EQ(refused, "deny");
  EXPECT_FALSE(fs::exists(root_ / "project" / "stopped"));

  // The next prompt after the interrupt is answered.
  mark = c->Mark();
  submit("please echo once more");
  ASSERT_TRUE(c->Next([](const base::Json& j) { return j.value("content", "") == "Done."; })) << c->Since(mark) << Log();
  ASSERT_TRUE(c->NextOf("ready")) << c->Since(mark) << Log();

}

}  // namespace
