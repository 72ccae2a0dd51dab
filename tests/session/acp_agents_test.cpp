// Chats with the real Gemini CLI 0.61.0 and Copilot CLI 1.0.102 over the
// Agent Client Protocol, driven by the stand-in model service inside a
// loopback-only namespace: turns, token figures, titles, tool calls and
// permissions, restarts, and every line the host writes checked against the
// protocol's schema.
//
// Settings (besides testsupport::AgentEnv): the test's HOME lies under the
// build tree, because Gemini ignores a system settings file below a
// world-writable folder such as /tmp. Gemini asks a permission before it
// reports the tool call and reports no output; Copilot speaks to the
// stand-in's Anthropic dialect (COPILOT_PROVIDER_TYPE=anthropic).
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "agent_chat.h"
#include "support/temp_dir.h"

namespace sessiontest {
namespace {

namespace fs = std::filesystem;

class ACPAgentTest : public AgentChatTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    if (!testsupport::AgentsUnavailable().empty()) return;
    // A HOME under the build tree (see above).
    build_tmp_.emplace(fs::path(testsupport::AgentsDir()).parent_path(), "acp-test");
    build_root_ = build_tmp_->path();
    home_ = build_root_ + "/home";
    fs::create_directories(home_);
    setenv("HOME", home_.c_str(), 1);
    const base::Json scenario = base::Json::parse(R"({"turns": [
      {"when": "say hi", "replies": [{"text": ["Hel", "lo ", "there."], "usage": {"input_tokens": 1200, "output_tokens": 7}}]},
      {"when": "break please", "replies": [{"error": {"status": 400, "type": "invalid_request_error", "message": "bad things"}}]},
      {"when": "list files", "replies": [
        {"tool": {"name": "run_shell_command", "input": {"command": "touch note.txt", "description": "Make a note"}}},
        {"text": ["Listed."]}]},
      {"when": "run bash", "replies": [
        {"tool": {"name": "bash", "input": {"command": "ls -a", "description": "List files"}}},
        {"text": ["Listed."]}]},
      {"when": "nap", "replies": [
        {"tool": {"name": "bash", "input": {"command": "sleep 1", "description": "Nap"}}},
        {"text": ["Rested."]}]},
      {"when": "remember", "replies": [{"text": ["I remember."]}]}]})");
    StartStandin(scenario);
    if (HasFatalFailure()) return;
    setenv("PATH", (testsupport::AgentsDir() + "/node_modules/.bin:/usr/bin:/bin").c_str(), 1);
    project_ = build_root_ + "/project";
    fs::create_directories(project_);
    // Pass-through wrappers record every line the host writes.
    tx_log_ = root_ + "/tx.jsonl";
    argv_log_ = root_ + "/argv.log";
    fs::create_directories(root_ + "/bin");
    for (const char* name : {"gemini", "copilot"}) {
      WriteRecordingWrapper(root_ + "/bin/" + name, testsupport::AgentBin(name), tx_log_, argv_log_);
    }
    mgr_ = session::Manager::New(store_, {{"gemini", root_ + "/bin/gemini"}, {"copilot", root_ + "/bin/copilot"}},
                                 "/bin/sh", 80, 24, &clock_);
    replay_clock_ = std::thread([this] { RunReplayClock(); });
  }
  void TearDown() override {
    stop_replay_clock_ = true;
    if (replay_clock_.joinable()) replay_clock_.join();
    EndChats();
    if (!build_root_.empty()) testsupport::KillProcessesUnder(build_root_);
    AgentChatTest::TearDown();
    build_tmp_.reset();
  }
  session::SessionPtr Chat(const std::string& kind, session::CreateOpts o = {}) {
    o.ChatKind = kind;
    o.CWD = project_;
    return OpenChat(std::move(o));
  }
  // Waits for an approval request after `mark`; returns its id.
  std::string AwaitApproval(size_t mark) {
    if (!rec_.WaitFor([](const base::Json& j) { return j.value("type", "") == "approval_request"; }, 150s, mark)) {
      return "";
    }
    auto evs = rec_.Since(mark);
    return FirstOf(evs, "approval_request")->value("message", "");
  }
  std::vector<std::string> TxLines() { return ReadLinesOf(tx_log_); }
  bool TxHas(const std::string& needle, std::chrono::milliseconds wait = 10s) {
    auto until = std::chrono::steady_clock::now() + wait;
    do {
      for (const auto& l : TxLines()) {
        if (l.find(needle) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }
  void ExpectSchemaValid() {
    const std::string schema =
        testsupport::AgentsDir() + "/node_modules/@agentclientprotocol/sdk/schema/v1/schema.json";
    base::SpawnOptions opts;
    opts.argv = {"/usr/bin/python3", std::string(QV_SOURCE_DIR) + "/tests/support/acp_schema_check.py", schema, tx_log_};
    opts.stdout_mode = base::StdioMode::kPipe;
    opts.stderr_mode = base::StdioMode::kPipe;
    auto r = base::Run(opts, std::chrono::milliseconds(60000));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
  }
  // The agents answer session/load before they have replayed the loaded
  // conversation, and a chat starts once its agent has been quiet for a
  // while on the session's clock. Here that clock is the test's: this thread
  // moves it on for a chat whose agent has replayed nothing for 3 s of real
  // time, as the daemon's real clock would.
  void RunReplayClock() {
    std::map<uint16_t, std::pair<int, std::chrono::steady_clock::time_point>> seen;
    while (!stop_replay_clock_) {
      std::this_thread::sleep_for(100ms);
      for (const auto& s : mgr_->List()) {
        const auto c = s->ChatSnapshot();
        const auto now = std::chrono::steady_clock::now();
        auto it = seen.find(s->ID);
        if (!c.acp.settling) {
          if (it != seen.end()) seen.erase(it);
        } else if (it == seen.end() || it->second.first != c.acp.replayed_updates) {
          seen[s->ID] = {c.acp.replayed_updates, now};
        } else if (now - it->second.second >= 3s) {
          clock_.Advance(2s);
          seen.erase(it);
        }
      }
    }
  }
  std::optional<testsupport::TempDir> build_tmp_;
  std::string build_root_, project_, tx_log_, argv_log_;
  std::thread replay_clock_;
  std::atomic<bool> stop_replay_clock_{false};
};

TEST_F(ACPAgentTest, GeminiTurnsPermissionsAndRestart) {
  QV_REQUIRE_AGENTS();
  session::CreateOpts o;
  o.Model = "gemini-2.5-flash";
  auto s = Chat("gemini", o);
  ASSERT_TRUE(s);
  Submit(s, "say hi");
  ASSERT_TRUE(rec_.WaitType("ready", 1, 150s)) << base::Join(rec_.Events(), "\n");
  auto evs = rec_.Parsed();
  std::string text;
  for (const auto& e : evs) {
    if (e.value("type", "") == "text_delta") text += e.value("content", "");
  }
  EXPECT_EQ(text, "Hello there.");
  const base::Json* done = FirstOf(evs, "done");
  ASSERT_TRUE(done) << base::Join(rec_.Events(), "\n");
  EXPECT_EQ((*done)["usage"].dump(), R"({"input_tokens":1200,"output_tokens":7})");
  EXPECT_EQ((*done)["ctxUsed"], 1200);
  EXPECT_EQ((*done)["ctxMax"], 1048576);
  const std::string sid = s->ChatSnapshot().acp.session_id;
  ASSERT_FALSE(sid.empty());
  const std::string key = s->GetMeta().ClaudeUUID;
  EXPECT_EQ(mgr_->Store().LoadSessions()[key].NativeID, sid);
  {
    auto argv = base::ReadFile("/proc/" + std::to_string(s->ChatSnapshot().proc) + "/cmdline");
    ASSERT_TRUE(argv.ok());
    EXPECT_NE(argv->find(std::string("--acp\0--model\0gemini-2.5-flash", 31)), std::string::npos);
  }

  // A model error ends the turn with the agent's error.
  size_t mark = rec_.Size();
  Submit(s, "break please");
  ASSERT_TRUE(rec_.WaitType("ready", 2, 150s));
  evs = rec_.Since(mark);
  const base::Json* err = nullptr;
  for (const auto& e : evs) {
    if (e.value("type", "") == "error" && base::HasPrefix(e.value("message", ""), "ACP error: ")) err = &e;
  }
  ASSERT_TRUE(err) << base::Join(rec_.Events(), "\n");
  EXPECT_TRUE(base::HasSuffix(err->value("message", ""), "(code 400)")) << err->dump();
  ASSERT_GE(evs.size(), 2u);
  EXPECT_EQ(evs[evs.size() - 2].value("type", ""), "done");

  // Permissions: the call is shown, then asked; allow and deny.
  struct Case {
    const char* decision;
    const char* option;
  } cases[] = {{"allow", R"("optionId":"proceed_once")"}, {"deny", R"("optionId":"cancel")"}};
  int turns = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decision);
    mark = rec_.Size();
    Submit(s, "list files");
    const std::string id = AwaitApproval(mark);
    ASSERT_FALSE(id.empty()) << base::Join(rec_.Events(), "\n");
    evs = rec_.Since(mark);
    const base::Json* start = FirstOf(evs, "tool_start");
    ASSERT_TRUE(start) << "the permission brings its call";
    EXPECT_EQ(start->value("tool", ""), "touch note.txt");
    EXPECT_TRUE(base::HasPrefix(id, fmt::format("acp-{}-", s->ID)));
    EXPECT_TRUE(s->ResolveACPApproval(id, c.decision));
    EXPECT_TRUE(TxHas(c.option)) << c.option;
    ASSERT_TRUE(rec_.WaitType("ready", ++turns, 150s));
  }

  // A restart: the chat loads its Gemini session again, or starts a new one
  // when Gemini cannot load it.
  mgr_->Kill(s->ID);
  chats_.clear();
  session::CreateOpts r;
  r.Resume = key;
  auto again = Chat("gemini", r);
  ASSERT_TRUE(again);
  mark = rec_.Size();
  Submit(again, "remember");
  // The prompt's own turn: the history load may end an unfinished turn of
  // the killed agent with its own done and ready first.
  auto is_prompt = [](const base::Json& j) {
    return j.value("type", "") == "prompt" && j.value("text", "") == "remember";
  };
  ASSERT_TRUE(rec_.WaitFor(is_prompt, 150s, mark));
  size_t prompt_at = mark;
  for (const auto& e : rec_.Since(mark)) {
    if (is_prompt(e)) break;
    ++prompt_at;
  }
  ASSERT_TRUE(rec_.WaitFor([](const base::Json& j) { return j.value("type", "") == "ready"; }, 150s, prompt_at));
  // Gemini refuses to load a session it has not written out yet ("Invalid
  // session identifier"); whether it had written it by the kill depends on
  // its own timing. Either way the conversation goes on in the session the
  // chat now records.
  const bool fell_back = Logged("ACP session/load failed, falling back to session/new");
  EXPECT_EQ(TxHas(R"({"id":3,"jsonrpc":"2.0","method":"session/new")"), fell_back);
  std::string answer;
  for (const auto& e : rec_.Since(mark)) {
    if (e.value("type", "") == "prompt") answer.clear();
    if (e.value("type", "") == "text_delta") answer += e.value("content", "");
  }
  // Gemini replays the loaded conversation mostly after its answer: none of
  // it is taken for the new reply.
  EXPECT_EQ(answer, "I remember.");
  const std::string new_sid = again->ChatSnapshot().acp.session_id;
  if (fell_back) {
    EXPECT_NE(new_sid, sid);
  } else {
    EXPECT_EQ(new_sid, sid);
    EXPECT_TRUE(Logged("ACP session/load replayed "));
  }
  EXPECT_EQ(again->GetMeta().NativeID, new_sid);
  EXPECT_EQ(mgr_->Store().LoadSessions()[key].NativeID, new_sid);
  ExpectSchemaValid();
}

// Host commands and live settings with the real Gemini CLI: /fast picks the
// first fast model the agent lists, a mode change travels as Gemini's own
// mode name, and /clear starts a new agent session.
TEST_F(ACPAgentTest, GeminiFastModeAndClear) {
  QV_REQUIRE_AGENTS();
  auto s = Chat("gemini");
  ASSERT_TRUE(s);
  Submit(s, "say hi");
  ASSERT_TRUE(rec_.WaitType("ready", 1, 150s)) << base::Join(rec_.Events(), "\n");
  ASSERT_FALSE(s->ChatSnapshot().acp.models.empty());
  // A turn's ready comes just before the turn is marked over; commands wait
  // for the end.
  auto settle = [&] {
    for (int i = 0; i < 500 && s->ChatSnapshot().running; ++i) std::this_thread::sleep_for(10ms);
  };
  settle();

  auto command = [&](const std::string& name, const std::string& want) {
    const size_t mark = rec_.Size();
    s->DispatchChatCommand(name, "", mgr_->ChatBroadcast(s));
    EXPECT_TRUE(rec_.WaitFor([&](const base::Json& j) { return j.value("message", "") == want; }, 10s, mark))
        << base::Join(rec_.Events(), "\n");
  };
  command("fast", "switched to gemini-3-flash-preview");
  EXPECT_TRUE(TxHas(R"("method":"session/set_model")"));
  EXPECT_TRUE(TxHas(R"("modelId":"gemini-3-flash-preview")"));
  EXPECT_EQ(s->GetMeta().Model, "gemini-3-flash-preview");
  command("fast", "already on gemini-3-flash-preview");

  // "auto_edit" is sent as "autoEdit", which Gemini accepts.
  ASSERT_FALSE(s->ApplySettings("", "", std::string("auto_edit"), ""));
  EXPECT_TRUE(TxHas(R"("modeId":"autoEdit")"));
  EXPECT_EQ(s->GetMeta().PermissionMode, "auto_edit");
  size_t mark = rec_.Size();
  Submit(s, "say hi");
  ASSERT_TRUE(rec_.WaitFor([](const base::Json& j) { return j.value("type", "") == "ready"; }, 150s, mark))
      << base::Join(rec_.Events(), "\n");
  for (const auto& e : rec_.Since(mark)) EXPECT_NE(e.value("type", ""), "error") << e.dump();
  EXPECT_FALSE(Logged("Invalid or unavailable mode"));
  settle();

  // /clear: a new agent session that knows nothing of the old one.
  const std::string old_sid = s->ChatSnapshot().acp.session_id;
  auto news = [&] {
    int n = 0;
    for (const auto& l : TxLines()) n += l.find(R"("method":"session/new")") != std::string::npos;
    return n;
  };
  const int before = news();
  s->DispatchChatCommand("clear", "", mgr_->ChatBroadcast(s));
  auto c = s->ChatSnapshot();
  ASSERT_FALSE(c.history.empty());
  EXPECT_EQ(base::Json::parse(c.history[0].Data)["type"], "chat_clear");
  for (int i = 0; i < 600 && s->ChatSnapshot().acp.session_id.empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(news(), before + 1);
  EXPECT_NE(s->ChatSnapshot().acp.session_id, old_sid);
  EXPECT_FALSE(s->ChatSnapshot().acp.session_id.empty());
  mark = rec_.Size();
  Submit(s, "remember");
  ASSERT_TRUE(rec_.WaitFor([](const base::Json& j) { return j.value("type", "") == "ready"; }, 150s, mark))
      << base::Join(rec_.Events(), "\n");
  ExpectSchemaValid();
}

TEST_F(ACPAgentTest, CopilotTitlesPermissionsAndRestart) {
  QV_REQUIRE_AGENTS();
  auto s = Chat("copilot");
  ASSERT_TRUE(s);
  Submit(s, "say hi");
  ASSERT_TRUE(rec_.WaitType("ready", 1, 150s)) << base::Join(rec_.Events(), "\n");
  std::string text;
  for (const auto& e : rec_.Parsed()) {
    if (e.value("type", "") == "text_delta") text += e.value("content", "");
  }
  EXPECT_EQ(text, "Hello there.");
  for (int i = 0; i < 200 && s->GetMeta().Name != "say hi"; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(s->GetMeta().Name, "say hi");
  EXPECT_TRUE(Logged("ACP title: \"say hi\""));

  // A shell call: shown, asked; allow, deny, and a time-out.
  struct Case {
    const char* decision;  // "" for the time-out
    const char* option;
  } cases[] = {{"allow", R"({"outcome":{"optionId":"allow_once","outcome":"selected"}})"},
               {"deny", R"({"outcome":{"optionId":"reject_once","outcome":"selected"}})"},
               {"", R"({"outcome":{"optionId":"reject_once","outcome":"selected"}})"}};
  int turns = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decision);
    size_t mark = rec_.Size();
    Submit(s, "run bash");
    const std::string id = AwaitApproval(mark);
    ASSERT_FALSE(id.empty()) << base::Join(rec_.Events(), "\n");
    EXPECT_TRUE(base::HasPrefix(id, fmt::format("acp-{}-", s->ID))) << id;
    auto evs = rec_.Since(mark);
    const base::Json* start = FirstOf(evs, "tool_start");
    ASSERT_TRUE(start);
    EXPECT_EQ((*start)["input"]["command"], "ls -a");
    if (*c.decision) {
      EXPECT_TRUE(s->ResolveACPApproval(id, c.decision));
    } else {
      ASSERT_TRUE(clock_.WaitForTimers(1));
      clock_.Advance(300s);
    }
    EXPECT_TRUE(TxHas(c.option)) << c.option;
    ASSERT_TRUE(rec_.WaitType("ready", ++turns, 150s));
    evs = rec_.Since(mark);
    if (std::string(c.decision) == "allow") {
      EXPECT_TRUE(FirstOf(evs, "tool_output")) << base::Join(rec_.Events(), "\n");
      EXPECT_TRUE(FirstOf(evs, "tool_end"));
    }
    if (!*c.decision) {
      const base::Json* res = FirstOf(evs, "approval_resolved");
      ASSERT_TRUE(res);
      EXPECT_EQ((*res)["content"], "deny");
    }
  }

  // A built-in safe command is allowed at once, with nothing shown.
  size_t mark = rec_.Size();
  Submit(s, "nap");
  ASSERT_TRUE(rec_.WaitType("ready", ++turns, 150s));
  EXPECT_TRUE(Logged("ACP auto-allow builtin-safe: sleep 1"));
  EXPECT_FALSE(FirstOf(rec_.Since(mark), "approval_request"));

  // "allow-all-tools" is one of Copilot's start flags: the agent starts again
  // with them and loads its session; a shell call then runs unasked.
  const std::string loaded_sid = s->ChatSnapshot().acp.session_id;
  ASSERT_FALSE(s->ApplySettings("", "", std::string("allow-all-tools"), ""));
  EXPECT_TRUE(Logged("restarted for permission-mode switch \"\"\u2192\"allow-all-tools\""));
  EXPECT_EQ(s->GetMeta().PermissionMode, "allow-all-tools");
  const auto argvs = ReadLinesOf(argv_log_);
  ASSERT_EQ(argvs.size(), 2u) << base::Join(argvs, "\n");
  EXPECT_EQ(argvs[0], "--acp");
  EXPECT_EQ(argvs[1], "--acp --allow-all-tools --allow-all-paths --allow-all-urls --no-ask-user");
  EXPECT_TRUE(TxHas(R"("method":"session/load")"));
  mark = rec_.Size();
  Submit(s, "run bash");
  ASSERT_TRUE(rec_.WaitFor([](const base::Json& j) { return j.value("type", "") == "ready"; }, 150s, mark))
      << base::Join(rec_.Events(), "\n");
  EXPECT_EQ(s->ChatSnapshot().acp.session_id, loaded_sid);
  EXPECT_FALSE(FirstOf(rec_.Since(mark), "approval_request")) << base::Join(rec_.Events(), "\n");
  EXPECT_TRUE(FirstOf(rec_.Since(mark), "tool_end")) << base::Join(rec_.Events(), "\n");

  // A restart loads the session: no events twice, no wait, and the model
  // sees the earlier conversation.
  const std::string key = s->GetMeta().ClaudeUUID;
  const std::string sid = s->ChatSnapshot().acp.session_id;
  mgr_->Kill(s->ID);
  chats_.clear();
  rec_.Clear();
  session::CreateOpts r;
  r.Resume = key;
  auto again = Chat("copilot", r);
  ASSERT_TRUE(again);
  const size_t kept = again->ChatSnapshot().history.size();
  Submit(again, "remember");
  ASSERT_TRUE(rec_.WaitType("ready", 1, 150s)) << base::Join(rec_.Events(), "\n");
  EXPECT_EQ(again->ChatSnapshot().acp.session_id, sid);
  EXPECT_FALSE(Logged("ACP session/load failed"));
  size_t deltas = 0;
  for (const auto& e : rec_.Parsed()) deltas += e.value("type", "") == "text_delta";
  EXPECT_EQ(deltas, 1u) << "only the new answer: " << base::Join(rec_.Events(), "\n");
  EXPECT_GT(kept, 0u);
  bool earlier = false;
  for (const auto& req : standin_->Requests()) {
    const std::string body = req["body"].dump();
    if (body.find("remember") != std::string::npos && body.find("say hi") != std::string::npos) earlier = true;
  }
  EXPECT_TRUE(earlier) << "the stand-in saw the earlier messages";
  ExpectSchemaValid();
}

}  // namespace
}  // namespace sessiontest
