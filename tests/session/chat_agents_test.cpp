// Chat sessions with the real Claude Code 2.1.328, driven by the stand-in
// model service inside a loopback-only namespace: a turn end to end, a tool
// call, an API error, an interrupt and a stale submission.
#include <signal.h>

#include <fstream>

#include "base/strings.h"
#include "agent_chat.h"

namespace sessiontest {
namespace {

class ClaudeChatTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    if (!testsupport::AgentsUnavailable().empty()) return;
    // A failed or interrupted turn leaves its user message unanswered, and
    // Claude sends it again together with the next one: the newer prompts
    // come first here, so the stand-in answers the newest.
    base::Json scenario = base::Json::parse(R"({"turns": [
      {"when": "show the key", "replies": [
        {"tool": {"name": "Bash", "input": {"command": "printenv QUORVANE_SESSION_ID", "description": "Show key"}}},
        {"text": ["Key shown."]}]},
      {"when": "say hello", "replies": [{"text": ["Hello ", "from the stand-in."]}]},
      {"when": "go slowly", "replies": [{"text": ["one ", "two ", "three ", "four ", "five ", "six ", "seven ", "eight ",
         "nine ", "ten ", "eleven ", "twelve ", "thirteen ", "fourteen ", "fifteen ", "sixteen "], "delay_ms": 1000}]},
      {"when": "break please", "replies": [{"error": {"status": 400, "type": "invalid_request_error", "message": "bad things"}}]},
      {"when": "touch the flag", "replies": [
        {"tool": {"name": "Bash", "input": {"command": "python3 -c \"open('flag', 'w').close()\"", "description": "Flag"}}},
        {"text": ["Touched."]}]}]})");
    scenario["turns"].push_back(
        {{"when", "write the note"},
         {"replies", base::Json::array({
                         {{"tool", {{"name", "Write"},
                                    {"input", {{"file_path", root_ + "/project/note.txt"}, {"content", "noted\n"}}}}}},
                         {{"text", base::Json::array({"Wrote it."})}},
                     })}});
    standin_ = StartAgentStandin(scenario, root_ + "/standin", home_);
    ASSERT_TRUE(standin_);
    // The daemon never sets IS_SANDBOX; the test, running as root, must
    // (Claude refuses its bypass flags for root without it).
    setenv("IS_SANDBOX", "1", 1);
    setenv("SHELL", "/bin/sh", 1);
    // The agent runs our executable as its approval server.
    session::SetSelfExecutableForTest(std::string(QV_BIN_DIR) + "/quorvane-host");
    std::filesystem::create_directories(root_ + "/project");
    mgr_ = session::Manager::New(store_, {{"claude", testsupport::AgentBin("claude")}}, "/bin/sh", 80, 24, &clock_);
    mgr_->OnAgentStateChanged = [this](const session::SessionPtr& s) {
      std::lock_guard<std::mutex> lock(states_mu_);
      const std::string st = s->AgentState();
      if (states_.empty() || states_.back() != st) states_.push_back(st);
    };
  }
  void TearDown() override {
    for (auto& s : chats_) mgr_->Kill(s->ID);
    chats_.clear();
    testsupport::KillProcessesUnder(root_);
    session::SetSelfExecutableForTest("");
    SessionTest::TearDown();
    standin_.reset();
  }
  session::SessionPtr Chat() {
    session::CreateOpts o;
    o.Type = session::kTypeChat;
    o.ChatKind = "claude";
    o.UseBridge = false;
    o.PermissionMode = "full-auto";
    o.CWD = root_ + "/project";
    auto r = mgr_->Create(o);
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (!r.ok()) return nullptr;
    chats_.push_back(*r);
    (*r)->AttachClient(rec_.AsClient("rec"));
    return *r;
  }
  void Submit(const session::SessionPtr& s, const std::string& text, uint64_t clock, Recorder* sender = nullptr) {
    base::Json j;
    j["text"] = text;
    j["clock"] = clock;
    session::Session::SendFn uni;
    if (sender) uni = [sender](std::string_view d) { sender->Add(d); };
    s->HandleChatSubmit(base::Marshal(j), mgr_->ChatBroadcast(s), uni);
  }
  // The events from `from` on, without the passing context figures (`ctx`
  // without seq) the stream reader sends once the window size is known.
  std::vector<base::Json> From(size_t from) {
    auto all = rec_.Parsed();
    std::vector<base::Json> out;
    for (size_t i = std::min(from, all.size()); i < all.size(); ++i) {
      if (all[i].value("type", "") == "ctx" && !all[i].contains("seq")) continue;
      out.push_back(all[i]);
    }
    return out;
  }
  // The agent's start asks it for its context usage without showing it: one
  // kept `ctx` with the CLI's own figures, nothing else.
  void WaitStartContext() {
    ASSERT_TRUE(rec_.WaitType("ctx", 1, 120s));
    auto evs = rec_.Parsed();
    ASSERT_EQ(evs.size(), 1u) << base::Join(rec_.Events(), "\n");
    EXPECT_EQ(evs[0]["seq"], 1);
    EXPECT_GT(evs[0].value("ctxUsed", 0), 0) << evs[0].dump();
    EXPECT_GT(evs[0].value("ctxMax", 0), 0) << evs[0].dump();
  }
  std::unique_ptr<testsupport::ModelStandin> standin_;
  Recorder rec_;
  std::vector<session::SessionPtr> chats_;
  std::mutex states_mu_;
  std::vector<std::string> states_;
};

TEST_F(ClaudeChatTest, TurnsWithTextAndATool) {
  QV_REQUIRE_AGENTS();
  auto s = Chat();
  WaitStartContext();
  const size_t first = rec_.Size();
  Submit(s, "say hello", 1);
  ASSERT_TRUE(rec_.WaitType("ready", 1, 120s)) << rec_.Events().size();
  auto evs = From(first);
  ASSERT_EQ(TypesOf(evs), (std::vector<std::string>{"prompt", "input_line", "busy", "thinking", "text", "done", "ready"}))
      << base::Join(rec_.Events(), "\n");
  EXPECT_EQ(evs[0]["text"], "say hello");
  EXPECT_EQ(base::Marshal(evs[1]), R"({"type":"input_line","clock":1})");
  EXPECT_TRUE(evs[2]["turnStartedAt"].is_number_integer());
  EXPECT_EQ(evs[4]["content"], "Hello from the stand-in.");
  EXPECT_TRUE(evs[5].contains("usage")) << evs[5].dump();
  EXPECT_TRUE(evs[5].contains("cost")) << evs[5].dump();
  EXPECT_GT(evs[5].value("ctxMax", 0), 0) << evs[5].dump();
  uint64_t seq = 1;
  for (const auto& e : evs) {
    if (!e.contains("seq")) continue;
    EXPECT_EQ(e["seq"].get<uint64_t>(), seq + 1) << e.dump();
    seq = e["seq"].get<uint64_t>();
  }
  EXPECT_EQ(evs[0]["seq"], 2);
  // The driver ends the turn right after the reader's ready.
  bool idle_after_running = false;
  for (int i = 0; i < 500 && !idle_after_running; ++i) {
    {
      std::lock_guard<std::mutex> lock(states_mu_);
      auto running = std::find(states_.begin(), states_.end(), "running");
      idle_after_running = running != states_.end() && std::find(running, states_.end(), "idle") != states_.end();
    }
    if (!idle_after_running) std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard<std::mutex> lock(states_mu_);
    EXPECT_TRUE(idle_after_running) << base::Join(states_, ",");
  }

  const size_t mark = rec_.Size();
  Submit(s, "show the key", 2);
  ASSERT_TRUE(rec_.WaitType("ready", 2, 120s));
  evs = From(mark);
  std::vector<std::string> types = TypesOf(evs);
  const std::string key = s->GetMeta().ClaudeUUID;
  auto at = [&](const std::string& t) { return std::find(types.begin(), types.end(), t) - types.begin(); };
  ASSERT_LT(at("tool_start"), at("tool_output")) << base::Join(types, ",");
  ASSERT_LT(at("tool_output"), at("tool_end"));
  ASSERT_LT(at("tool_end"), at("text"));
  ASSERT_LT(at("text"), at("done"));
  ASSERT_LT(at("done"), at("ready"));
  const auto& start = evs[at("tool_start")];
  EXPECT_EQ(start["tool"], "Bash");
  EXPECT_FALSE(start.value("toolId", "").empty());
  EXPECT_EQ(start["input"]["command"], "printenv QUORVANE_SESSION_ID");
  EXPECT_NE(evs[at("tool_output")].value("output", "").find(key), std::string::npos) << evs[at("tool_output")].dump();
  EXPECT_EQ(evs[at("tool_end")]["toolId"], start["toolId"]);
  EXPECT_FALSE(evs[at("tool_end")].contains("is_error"));
  EXPECT_EQ(evs[at("text")]["content"], "Key shown.");

  // The history file read into a new session gives the same conversation.
  const auto live = s->ChatSnapshot();
  session::Meta m = s->GetMeta();
  m.Resumed = true;
  auto again = std::make_shared<session::Session>(77, m);
  again->WithChatLocked([](session::ChatState& c) {
    c.structured = true;
    c.tool = "claude";
  });
  again->SetHistoryFileForTest(m.HistFile);
  again->LoadHistoryFile();
  const auto loaded = again->ChatSnapshot();
  auto types_of = [](const session::ChatState& c) {
    std::vector<std::string> out;
    for (const auto& h : c.history) out.push_back(base::Json::parse(h.Data).value("type", ""));
    return out;
  };
  EXPECT_EQ(types_of(loaded), types_of(live));
  for (size_t i = 0; i < loaded.history.size(); ++i) EXPECT_EQ(loaded.history[i].Seq, i + 1);
  EXPECT_EQ(loaded.prompts, live.prompts);
  EXPECT_EQ(loaded.prompts, (std::vector<std::string>{"say hello", "show the key"}));
  EXPECT_EQ(loaded.proc, 0) << "a load starts no agent";
}

TEST_F(ClaudeChatTest, ErrorInterruptAndStaleClock) {
  QV_REQUIRE_AGENTS();
  std::vector<std::string> logs;
  std::mutex log_mu;
  base::SetLogSink([&](std::string_view l) {
    std::lock_guard<std::mutex> lock(log_mu);
    logs.emplace_back(l);
  });
  auto s = Chat();
  Submit(s, "break please", 1);
  ASSERT_TRUE(rec_.WaitType("ready", 1, 120s));
  auto evs = From(0);
  auto types = TypesOf(evs);
  // Claude shows the failure as its own reply; the failed result saying the
  // same again adds no error of its own.
  ASSERT_EQ(std::vector<std::string>(types.end() - 3, types.end()), (std::vector<std::string>{"text", "done", "ready"}))
      << base::Join(rec_.Events(), "\n");
  EXPECT_TRUE(base::HasPrefix(evs[evs.size() - 3].value("content", ""), "API Error: 400")) << evs[evs.size() - 3].dump();
  const pid_t pid = s->ChatSnapshot().proc;

  // An interrupt while the stand-in streams slowly ends the turn quietly.
  size_t mark = rec_.Size();
  const size_t requests = standin_->Requests().size();
  Submit(s, "go slowly", 2);
  for (int i = 0; i < 600 && standin_->Requests().size() == requests; ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(1500ms);  // a few pieces are on their way
  s->HandleChatInterrupt();
  ASSERT_TRUE(rec_.WaitType("ready", 2, 60s));
  evs = From(mark);
  types = TypesOf(evs);
  EXPECT_EQ(std::count(types.begin(), types.end(), "error"), 0) << base::Join(rec_.Events(), "\n");
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(types.end() - 2, types.end()), (std::vector<std::string>{"done", "ready"}));

  mark = rec_.Size();
  Submit(s, "say hello", 3);
  ASSERT_TRUE(rec_.WaitType("ready", 3, 120s));
  EXPECT_TRUE(rec_.WaitFor([](const base::Json& j) { return j.value("content", "") == "Hello from the stand-in."; }, 1s, mark));
  EXPECT_EQ(s->ChatSnapshot().proc, pid) << "the same agent answered";

  // A stale clock: logged, and only the sender hears the current line.
  Recorder sender;
  mark = rec_.Size();
  Submit(s, "say hello", 3, &sender);
  EXPECT_EQ(sender.Events(), (std::vector<std::string>{R"({"type":"input_line","clock":3})"}));
  EXPECT_EQ(rec_.Size(), mark);
  base::SetLogSink(nullptr);
  std::lock_guard<std::mutex> lock(log_mu);
  EXPECT_NE(std::find_if(logs.begin(), logs.end(),
                         [](const std::string& l) {
                           return l.find("HandleChatSubmit REJECTED stale clock 3 <= 3") != std::string::npos;
                         }),
            logs.end());
}

// Every prompt reaches the conversation once: the idle one, three sent while
// the agent answers (the CLI echoes each), and one waiting across an interrupt.
TEST_F(ClaudeChatTest, EveryPromptShownOnce) {
  QV_REQUIRE_AGENTS();
  LogCapture logs;
  auto s = Chat();
  auto prompts = [&] {
    std::vector<std::string> out;
    for (const auto& h : s->ChatSnapshot().history) {
      auto j = base::Json::parse(h.Data);
      if (j.value("type", "") == "prompt") out.push_back(j.value("text", ""));
    }
    return out;
  };
  // Idle: the turn lasts until the results of the steered prompts the CLI
  // takes after its first result, so by then every model call is answered.
  auto wait_idle = [&] {
    for (int i = 0; i < 1200; ++i) {
      auto c = s->ChatSnapshot();
      if (!c.running && c.queued.empty()) {
        size_t calls = 0;
        for (const auto& r : standin_->Requests()) calls += r.value("path", "") == "/v1/messages";
        const auto types = rec_.Types();
        const size_t dones = static_cast<size_t>(std::count(types.begin(), types.end(), "done"));
        EXPECT_GE(dones, calls) << "idle before the agent answered every prompt";
        return dones >= calls;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  Submit(s, "say hello", 1);
  ASSERT_TRUE(rec_.WaitType("ready", 1, 120s));
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(prompts(), (std::vector<std::string>{"say hello"}));

  Submit(s, "stream a bit", 2);
  ASSERT_TRUE(rec_.WaitType("text_delta", 1, 60s) || rec_.WaitType("busy", 2, 60s));
  Submit(s, "say hello one", 3);
  Submit(s, "say hello two", 4);
  Submit(s, "say hello three", 5);
  ASSERT_TRUE(rec_.WaitFor([](const base::Json& j) { return j.value("type", "") == "queued" && !j.contains("items"); },
                           120s))
      << base::Join(rec_.Events(), "\n");
  ASSERT_TRUE(wait_idle()) << base::Join(rec_.Events(), "\n");
  auto p = prompts();
  std::sort(p.begin() + 2, p.end());
  EXPECT_EQ(p, (std::vector<std::string>{"say hello", "stream a bit", "say hello one", "say hello three", "say hello two"}));
  for (int i = 0; i < 100 && s->AgentState() != "idle"; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(s->AgentState(), "idle");

  // An interrupt with one steered prompt waiting: the turn ends quietly and
  // the prompt runs once afterwards.
  size_t mark = rec_.Size();
  const size_t requests = standin_->Requests().size();
  Submit(s, "go slowly", 6);
  for (int i = 0; i < 600 && standin_->Requests().size() == requests; ++i) std::this_thread::sleep_for(50ms);
  Submit(s, "say hello after", 7);
  ASSERT_TRUE(rec_.WaitFor([](const base::Json& j) { return j.value("type", "") == "queued" && j.contains("items"); },
                           30s, mark))
      << base::Join(rec_.Events(), "\n") << "\n" << logs.All();
  s->HandleChatInterrupt();
  ASSERT_TRUE(wait_idle()) << base::Join(rec_.Events(), "\n");
  auto after = From(mark);
  auto types = TypesOf(after);
  EXPECT_EQ(std::count(types.begin(), types.end(), "error"), 0) << base::Join(rec_.Events(), "\n");
  auto first_ready = std::find(types.begin(), types.end(), "ready");
  ASSERT_NE(first_ready, types.end());
  EXPECT_EQ(*(first_ready - 1), "done");
  p = prompts();
  EXPECT_EQ(std::count(p.begin(), p.end(), "say hello after"), 1) << base::Join(p, "|");
  EXPECT_EQ(std::count(p.begin(), p.end(), "go slowly"), 1);
  EXPECT_FALSE(logs.Has("stranded steered prompt")) << logs.All();
  EXPECT_FALSE(logs.Has("resubmitted as new turn"));
}

TEST_F(ClaudeChatTest, HostCommands) {
  QV_REQUIRE_AGENTS();
  std::vector<std::string> logs;
  std::mutex log_mu;
  base::SetLogSink([&](std::string_view l) {
    std::lock_guard<std::mutex> lock(log_mu);
    logs.emplace_back(l);
  });
  auto s = Chat();
  WaitStartContext();

  // /context: the CLI's figures, with its model and categories.
  size_t mark = rec_.Size();
  Submit(s, "/context", 1);
  ASSERT_TRUE(rec_.WaitFor([](const base::Json& j) { return j.value("type", "") == "info"; }, 60s, mark));
  auto evs = From(mark);
  const base::Json* ctx = nullptr;
  const base::Json* info = nullptr;
  for (const auto& e : evs) {
    if (e.value("type", "") == "ctx") ctx = &e;
    if (e.value("type", "") == "info") info = &e;
    EXPECT_NE(e.value("type", ""), "prompt");
  }
  ASSERT_TRUE(ctx && info) << base::Marshal(evs);
  const std::string model = ctx->value("model", "");
  EXPECT_FALSE(model.empty()) << ctx->dump();
  ASSERT_TRUE((*ctx)["categories"].is_array()) << ctx->dump();
  ASSERT_FALSE((*ctx)["categories"].empty());
  std::string want = "context: " + std::to_string(ctx->value("ctxUsed", 0) / 1000) + "k / " +
                     std::to_string(ctx->value("ctxMax", 0) / 1000) + "k tokens (";
  const std::string msg = info->value("message", "");
  EXPECT_TRUE(base::HasPrefix(msg, want)) << msg;
  EXPECT_NE(msg.find("%) \u00b7 " + model + "\n"), std::string::npos) << msg;
  for (const auto& c : (*ctx)["categories"]) {
    EXPECT_GT(c.value("tokens", 0), 0) << c.dump();
    EXPECT_NE(msg.find("\n  " + c.value("name", "") + ": " + std::to_string(c.value("tokens", 0) / 1000) + "k"),
              std::string::npos)
        << msg;
  }

  // /compact with a hint on an idle chat: no prompt, the CLI compacts the
  // conversation so far (with none, Claude Code only answers "No messages
  // to compact").
  mark = rec_.Size();
  Submit(s, "say hello", 2);
  ASSERT_TRUE(rec_.WaitFor([](const base::Json& j) { return j.value("type", "") == "ready"; }, 120s, mark));
  mark = rec_.Size();
  Submit(s, "  /compact   keep the tests  ", 3);
  ASSERT_TRUE(rec_.WaitFor([](const base::Json& j) { return j.value("type", "") == "chat_compact"; }, 120s, mark))
      << base::Join(rec_.Events(), "\n");
  ASSERT_TRUE(rec_.WaitFor([](const base::Json& j) { return j.value("type", "") == "done"; }, 60s, mark));
  size_t done_at = mark;
  {
    auto all = rec_.Parsed();
    while (done_at < all.size() && all[done_at].value("type", "") != "done") ++done_at;
  }
  // The turn's own ready (the command's own may come before the turn starts).
  ASSERT_TRUE(rec_.WaitFor([](const base::Json& j) { return j.value("type", "") == "ready"; }, 60s, done_at));
  evs = From(mark);
  bool compact_done = false;
  for (const auto& e : evs) {
    EXPECT_NE(e.value("type", ""), "prompt");
    if (e.value("type", "") == "chat_compact") {
      EXPECT_EQ(e["input"]["trigger"], "manual") << e.dump();
    }
    if (e.value("type", "") == "done") compact_done = true;
  }
  EXPECT_TRUE(compact_done) << base::Marshal(evs);
  EXPECT_EQ(s->ChatSnapshot().prompts, std::vector<std::string>{"say hello"});

  // /rename.
  mark = rec_.Size();
  Submit(s, "/rename x", 4);
  ASSERT_TRUE(rec_.WaitFor([](const base::Json& j) { return j.value("message", "") == "renamed to: x"; }, 10s, mark));
  EXPECT_EQ(s->GetMeta().Name, "x");

  // /clear during a turn: the agent starts a fresh conversation.
  Submit(s, "go slowly", 5);
  const size_t requests = standin_->Requests().size();
  for (int i = 0; i < 600 && standin_->Requests().size() == requests; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(rec_.WaitFor([](const base::Json& j) { return j.value("type", "") == "thinking"; }, 60s, mark))
      << base::Join(rec_.Events(), "\n");
  const std::string old_id = s->ChatSnapshot().sess_id;
  const pid_t old_pid = s->ChatSnapshot().proc;
  s->DispatchChatCommand("clear", "", mgr_->ChatBroadcast(s));
  auto c = s->ChatSnapshot();
  ASSERT_FALSE(c.history.empty());
  EXPECT_EQ(base::Json::parse(c.history[0].Data)["type"], "chat_clear");
  EXPECT_EQ(base::Json::parse(c.history[0].Data)["seq"], 1);
  EXPECT_NE(c.sess_id, old_id);
  EXPECT_NE(c.proc, old_pid);
  EXPECT_TRUE(c.prompts.empty());
  EXPECT_EQ(c.draft_clock, 5u);
  {
    std::lock_guard<std::mutex> lock(log_mu);
    EXPECT_NE(std::find_if(logs.begin(), logs.end(),
                           [&](const std::string& l) {
                             return l.find("/clear: restarted with new session " + c.sess_id) != std::string::npos;
                           }),
              logs.end());
  }
  // The new agent runs under the new id and knows nothing of the old talk.
  std::string cmdline;
  {
    std::ifstream f("/proc/" + std::to_string(c.proc) + "/cmdline");
    std::getline(f, cmdline, '\xff');
  }
  EXPECT_NE(cmdline.find(std::string("--session-id") + '\0' + c.sess_id), std::string::npos);
  const size_t before_hello = standin_->Requests().size();
  mark = rec_.Size();
  Submit(s, "say hello", 6);
  ASSERT_TRUE(rec_.WaitFor([](const base::Json& j) { return j.value("content", "") == "Hello from the stand-in."; },
                           120s, mark));
  auto reqs = standin_->Requests();
  ASSERT_GT(reqs.size(), before_hello);
  bool found = false;
  for (size_t i = before_hello; i < reqs.size(); ++i) {
    const base::Json& body = reqs[i]["body"];
    if (!body.contains("messages")) continue;
    const std::string all = body["messages"].dump();
    if (all.find("say hello") == std::string::npos) continue;
    found = true;
    EXPECT_EQ(all.find("go slowly"), std::string::npos) << all.substr(0, 2000);
  }
  EXPECT_TRUE(found);
  base::SetLogSink(nullptr);
}

// A setting that restarts the agent before the first prompt (the voice)
// leaves a working agent: Claude has stored no conversation yet and refuses to
// resume one, so it starts afresh under the same id. After a turn the restart
// resumes, and the agent still knows the earlier talk.
TEST_F(ClaudeChatTest, RestartsBeforeAndAfterTheFirstTurn) {
  QV_REQUIRE_AGENTS();
  auto s = Chat();
  WaitStartContext();
  const std::string key = s->ChatSnapshot().sess_id;
  ASSERT_FALSE(key.empty());
  auto cmdline = [](pid_t pid) {
    std::string line;
    std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
    std::getline(f, line, '\xff');
    return line;
  };
  auto has = [](const std::string& cmd, const std::string& flag, const std::string& value) {
    return cmd.find('\0' + flag + '\0' + value + '\0') != std::string::npos;
  };

  const pid_t first = s->ChatSnapshot().proc;
  s->SetSpeak(true);
  const pid_t second = s->ChatSnapshot().proc;
  ASSERT_GT(second, 0);
  ASSERT_NE(second, first);
  std::string cmd = cmdline(second);
  EXPECT_TRUE(has(cmd, "--session-id", key)) << cmd;
  EXPECT_EQ(cmd.find("--resume"), std::string::npos) << cmd;
  size_t mark = rec_.Size();
  Submit(s, "say hello", 1);
  ASSERT_TRUE(rec_.WaitFor([](const base::Json& j) { return j.value("content", "") == "Hello from the stand-in."; },
                           120s, mark))
      << base::Join(rec_.Events(), "\n");
  ASSERT_TRUE(rec_.WaitFor([](const base::Json& j) { return j.value("type", "") == "ready"; }, 60s, mark));
  EXPECT_EQ(s->ChatSnapshot().proc, second);
  for (const auto& e : From(mark)) EXPECT_NE(e.value("type", ""), "error") << e.dump();

  s->SetSpeak(false);
  const pid_t third = s->ChatSnapshot().proc;
  ASSERT_GT(third, 0);
  ASSERT_NE(third, second);
  cmd = cmdline(third);
  EXPECT_TRUE(has(cmd, "--resume", key)) << cmd;
  const size_t before = standin_->Requests().size();
  mark = rec_.Size();
  Submit(s, "say hello again", 2);
  ASSERT_TRUE(rec_.WaitFor([](const base::Json& j) { return j.value("content", "") == "Hello from the stand-in."; },
                           120s, mark))
      << base::Join(rec_.Events(), "\n");
  EXPECT_EQ(s->ChatSnapshot().proc, third);
  EXPECT_EQ(s->ChatSnapshot().sess_id, key);
  // The resumed agent sends the earlier turn along with the new one.
  auto reqs = standin_->Requests();
  bool both = false;
  for (size_t i = before; i < reqs.size(); ++i) {
    const base::Json& body = reqs[i]["body"];
    if (!body.contains("messages")) continue;
    const std::string all = body["messages"].dump();
    const size_t again = all.find("say hello again");
    if (again == std::string::npos) continue;
    both = both || all.find("say hello") < again;
  }
  EXPECT_TRUE(both);
}

// Live settings reach the running Claude Code: a permission mode it can
// switch to, a model and an effort go over its control channel to the same
// process, each answered; the "quorvane" mode starts it again with the ask
// rule and the approval tool, resuming the conversation.
TEST_F(ClaudeChatTest, LiveSettingsReachTheRunningAgent) {
  QV_REQUIRE_AGENTS();
  CaptureLogs();
  auto s = Chat();  // full-auto
  WaitStartContext();
  const std::string key = s->ChatSnapshot().sess_id;
  const std::string project = root_ + "/project";
  auto idle = [&] {
    for (int i = 0; i < 500 && s->ChatSnapshot().running; ++i) std::this_thread::sleep_for(10ms);
  };
  auto turn = [&](const std::string& text, uint64_t clock) {
    const size_t mark = rec_.Size();
    Submit(s, text, clock);
    EXPECT_TRUE(rec_.WaitFor([](const base::Json& j) { return j.value("type", "") == "ready"; }, 120s, mark))
        << base::Join(rec_.Events(), "\n");
    idle();
    return From(mark);
  };
  // A command's approval request, answered with `decision`.
  auto ask = [&](uint64_t clock, const std::string& decision) {
    const size_t mark = rec_.Size();
    Submit(s, "touch the flag", clock);
    EXPECT_TRUE(rec_.WaitFor([](const base::Json& j) { return j.value("type", "") == "approval_request"; }, 120s,
                             mark))
        << base::Join(rec_.Events(), "\n");
    const auto asked = From(mark);
    const base::Json* req = FirstOf(asked, "approval_request");
    if (!req) return;
    EXPECT_EQ(req->value("tool", ""), "Bash");
    s->HandleChatApproval(R"({"id":")" + req->value("message", "") + R"(","decision":")" + decision + R"("})");
    EXPECT_TRUE(rec_.WaitFor([](const base::Json& j) { return j.value("type", "") == "ready"; }, 120s, mark));
    idle();
  };
  // One turn: a conversation to resume later.
  turn("say hello", 1);
  const pid_t pid = s->ChatSnapshot().proc;
  ASSERT_GT(pid, 0);

  struct Case {
    const char* name;
    std::string model, effort;
    std::optional<std::string> mode;
    std::string subtype;
  } cases[] = {
      {"auto-edit", "", "", std::string("auto-edit"), "set_permission_mode"},
      {"model", "claude-sonnet-4-6", "", std::nullopt, "set_model"},
      {"effort", "", "high", std::nullopt, "apply_flag_settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(s->ApplySettings(c.model, c.effort, c.mode, ""));
    // The request's id, then the agent's answer to it.
    const std::string sent = "sent control_request " + c.subtype + " (id=";
    std::string id;
    for (int i = 0; i < 1000 && id.empty(); ++i) {
      {
        std::lock_guard<std::mutex> lock(logs_mu_);
        for (const auto& l : logs_) {
          const size_t at = l.find(sent);
          if (at != std::string::npos) id = l.substr(at + sent.size(), l.find(')', at) - at - sent.size());
        }
      }
      if (id.empty()) std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(id.empty());
    for (int i = 0; i < 6000 && CountLogs("control_response " + id + " ") == 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(CountLogs("control_response " + id + " OK"), 1);
    EXPECT_EQ(s->ChatSnapshot().proc, pid) << "no restart";
  }
  auto m = s->GetMeta();
  EXPECT_EQ(m.PermissionMode, "auto-edit");
  EXPECT_EQ(m.Model, "claude-sonnet-4-6");
  EXPECT_EQ(m.Effort, "high");

  // acceptEdits: the edit runs unasked, asked of the new model.
  const size_t before = standin_->Requests().size();
  auto evs = turn("write the note", 2);
  EXPECT_FALSE(FirstOf(evs, "approval_request")) << base::Join(rec_.Events(), "\n");
  EXPECT_TRUE(std::filesystem::exists(project + "/note.txt")) << base::Join(rec_.Events(), "\n");
  EXPECT_EQ(s->ChatSnapshot().proc, pid);
  const auto reqs = standin_->Requests();
  size_t seen = 0;
  for (size_t i = before; i < reqs.size(); ++i) {
    const base::Json& body = reqs[i]["body"];
    if (!body.contains("messages") || body["messages"].dump().find("write the note") == std::string::npos) continue;
    ++seen;
    EXPECT_EQ(body.value("model", ""), "claude-sonnet-4-6") << body.dump().substr(0, 400);
  }
  EXPECT_GT(seen, 0u);
  // No longer bypassing: a command (not one of the file commands
  // acceptEdits allows) is put to the user, who refuses it.
  ask(3, "deny");
  EXPECT_FALSE(std::filesystem::exists(project + "/flag"));

  // "quorvane": a new agent with the ask rule and the approval tool that
  // resumes the conversation; an allowed command runs.
  ASSERT_FALSE(s->ApplySettings("", "", std::string("quorvane"), ""));
  EXPECT_EQ(CountLogs("restarted for permission-mode switch \"auto-edit\"\u2192\"quorvane\""), 1);
  const pid_t again = s->ChatSnapshot().proc;
  ASSERT_GT(again, 0);
  EXPECT_NE(again, pid);
  std::string cmd;
  {
    std::ifstream f("/proc/" + std::to_string(again) + "/cmdline");
    std::getline(f, cmd, '\xff');
  }
  auto has = [&](const std::string& flag, const std::string& value) {
    return cmd.find('\0' + flag + '\0' + value + '\0') != std::string::npos;
  };
  EXPECT_TRUE(has("--settings", R"({"permissions":{"ask":["Bash"]}})")) << cmd;
  EXPECT_TRUE(has("--resume", key)) << cmd;
  EXPECT_TRUE(has("--permission-prompt-tool", "mcp__bellwick__approve")) << cmd;
  EXPECT_TRUE(has("--model", "claude-sonnet-4-6")) << cmd;
  EXPECT_TRUE(has("--effort", "high")) << cmd;
  ask(4, "allow");
  EXPECT_TRUE(std::filesystem::exists(project + "/flag")) << base::Join(rec_.Events(), "\n");
  EXPECT_EQ(s->ChatSnapshot().proc, again);
}

}  // namespace
}  // namespace sessiontest
