// A real agent from a client's side: the daemon behind the stand-in portal,
// an aiortc client, and Claude Code 2.1.328 in a terminal session talking to
// the stand-in model service (all inside a loopback-only namespace).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "peers/client_peer.h"
#include "support/agents.h"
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

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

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
  void SetUp() override {
    base::IgnoreSigpipe();
    root_ = fs::temp_directory_path() / ("qv-agent-road-" + std::to_string(::getpid()));
    fs::remove_all(root_);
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
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string Log() { return ReadFile(root_ / "daemon.log"); }
  bool WaitLog(const std::string& text, std::chrono::seconds limit = 30s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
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
  base::SpawnOptions opts;
  opts.argv = {"/bin/sh", "-c", "exec \"$0\" run -name agent-host -token dev -shell /bin/sh 2>\"$LOG\"",
               std::string(QV_BIN_DIR) + "/quorvane-host"};
  std::vector<std::string> env = {"HOME=" + home,
                                  "PATH=" + testsupport::AgentsDir() + "/node_modules/.bin:/usr/bin:/bin",
                                  "QUORVANE_PORTAL=" + portal->ws_url() + "/ws/host",
                                  "LOG=" + (root_ / "daemon.log").string()};
  for (auto& e : testsupport::AgentEnv((*standin)->port())) env.push_back(e);
  opts.env = env;
  opts.new_process_group = true;
  auto child = base::Spawn(opts);
  ASSERT_TRUE(child.ok());
  pid_ = child->pid;
  ASSERT_TRUE(WaitLog("signaling: sent host-caps")) << Log();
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
}

// Processes whose working folder lies under `dir`.
std::vector<pid_t> ProcessesIn(const fs::path& dir) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const fs::path cwd = fs::read_symlink(e.path() / "cwd", ec);
    if (ec) continue;
    const std::string c = cwd.string();
    if (c.rfind(dir.string(), 0) == 0) out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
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
  base::SpawnOptions opts;
  opts.argv = {"/bin/sh", "-c", "exec \"$0\" run -name chat-host -token dev -shell /bin/sh 2>\"$LOG\"",
               std::string(QV_BIN_DIR) + "/quorvane-host"};
  // As root Claude refuses its bypass flags without IS_SANDBOX (AgentEnv
  // sets it for the test; the daemon itself never does).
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
  ASSERT_TRUE(WaitLog("signaling: sent host-caps")) << Log();

  peertest::ClientPeer client(*portal, "chat-client", "chat-host");
  client.Offer({.labels = {"control", "terminal"}});
  ASSERT_TRUE(client.WaitOpen("control")) << Log();
  ASSERT_TRUE(client.WaitOpen("terminal")) << Log();
  auto& peer = client.peer();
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
  std::vector<base::Json> before;
  bool synced = false;
  while (!synced || before.empty()) {
    auto ev = peer.Wait("message", on("terminal", 0x08), 60s);
    ASSERT_TRUE(ev) << Log();
    auto j = base::ParseJSON(testsupport::AiortcPeer::Data(*ev).substr(4));
    ASSERT_TRUE(j.ok());
    if (j->value("type", "") == "chat_sync") {
      synced = true;
      continue;
    }
    before.push_back(*j);
  }
  ASSERT_EQ(before.size(), 1u) << base::Marshal(before);
  EXPECT_EQ(before[0]["type"], "ctx");
  EXPECT_EQ(before[0]["seq"], 1);
  EXPECT_GT(before[0].value("ctxUsed", 0), 0) << before[0].dump();
  EXPECT_GT(before[0].value("ctxMax", 0), 0) << before[0].dump();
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

  // The session lists the client received show the agent working, then idle.
  std::vector<std::string> states;
  for (int i = 0; i < 100 && (states.empty() || states.back() != "idle"); ++i) {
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

}  // namespace
