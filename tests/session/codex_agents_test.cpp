// Chat sessions with the real Codex 0.169.0 app-server, driven by the
// stand-in model service (OpenAI Responses) inside a loopback-only namespace:
// a turn end to end, real tool calls, a failing model call, a killed agent
// and a chat rebuilt from its history file. A pass-through wrapper records
// every line the host writes; each must satisfy the protocol schema that the
// installed program prints.
#include <signal.h>

#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "agent_chat.h"

namespace sessiontest {
namespace {

class CodexChatTest : public AgentChatTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    if (!testsupport::AgentsUnavailable().empty()) return;
    const base::Json scenario = base::Json::parse(R"({"turns": [
      {"when": "say hi", "replies": [{"text": ["Hello ", "from the stand-in."]}]},
      {"when": "run echo", "replies": [{"tool": {"name": "exec_command", "input": {"cmd": "echo hi"}}},
                                      {"text": ["Ran it."]}]},
      {"when": "run exit", "replies": [{"tool": {"name": "exec_command", "input": {"cmd": "exit 3"}}},
                                      {"text": ["It failed."]}]},
      {"when": "break please", "replies": [{"error": {"status": 400, "type": "invalid_request_error",
                                                     "message": "bad things"}}]},
      {"when": "remember", "replies": [{"text": ["Noted."]}]},
      {"when": "make a file", "replies": [{"tool": {"name": "exec_command", "input": {"cmd": "touch made.txt"}}},
                                         {"text": ["Made it."]}]},
      {"when": "make another file", "replies": [{"tool": {"name": "exec_command", "input": {"cmd": "touch denied.txt"}}},
                                               {"text": ["Left it."]}]},
      {"when": "wait long", "replies": [{"tool": {"name": "exec_command",
                                                  "input": {"cmd": "sleep 600", "yield_time_ms": 30000}}},
                                       {"text": ["Stopped waiting."]}]},
      {"when": "and then", "replies": [{"text": ["Then this."]}]}]})");
    StartStandin(scenario);
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(root_ + "/project");
    std::filesystem::create_directories(root_ + "/bin");
    lines_ = root_ + "/host-lines";
    wrapper_ = root_ + "/bin/codex";
    WriteRecordingWrapper(wrapper_, testsupport::AgentBin("codex"), lines_);
    mgr_ = session::Manager::New(store_, {{"codex", wrapper_}}, "/bin/sh", 80, 24, &clock_);
  }
  session::SessionPtr Chat(const std::string& resume = "", const std::string& mode = "full-auto") {
    session::CreateOpts o;
    o.ChatKind = "codex";
    o.PermissionMode = mode;
    o.Resume = resume;
    o.CWD = root_ + "/project";
    return OpenChat(std::move(o));
  }
  // Submits and waits for the turn's ready; the turn's events.
  std::vector<base::Json> Turn(const session::SessionPtr& s, const std::string& text) {
    const size_t mark = rec_.Size();
    Submit(s, text);
    EXPECT_TRUE(rec_.WaitFor([](const base::Json& j) { return j.value("type", "") == "ready"; }, 120s, mark))
        << base::Join(rec_.Events(), "\n");
    // Give a late event of the same turn no room: the ready closes it.
    return rec_.Since(mark);
  }
  std::vector<base::Json> HostLines() {
    std::vector<base::Json> out;
    for (const auto& l : ReadLinesOf(lines_)) out.push_back(base::Json::parse(l));
    return out;
  }
  // Every recorded host line against the installed program's schema.
  void CheckSchema() {
    const std::string dir = root_ + "/schema";
    base::SpawnOptions gen;
    gen.argv = {testsupport::AgentBin("codex"), "app-server", "generate-json-schema", "--out", dir};
    auto g = base::Run(gen, std::chrono::milliseconds(60000));
    ASSERT_TRUE(g.ok() && g->exit_code == 0) << (g.ok() ? g->err : g.error().message());
    base::SpawnOptions check;
    check.argv = {"/usr/bin/python3", std::string(QV_SOURCE_DIR) + "/tests/support/codex_schema_check.py", dir,
                  lines_};
    auto c = base::Run(check, std::chrono::milliseconds(60000));
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(c->exit_code, 0) << c->out << c->err;
  }
  std::string lines_, wrapper_;
};

TEST_F(CodexChatTest, TurnsToolsErrorsRestartsAndHistory) {
  QV_REQUIRE_AGENTS();
  auto s = Chat();
  ASSERT_TRUE(s);

  // A plain answer.
  auto evs = Turn(s, "say hi");
  auto types = TypesOf(evs);
  ASSERT_GE(evs.size(), 7u) << base::Join(rec_.Events(), "\n");
  EXPECT_EQ(std::vector<std::string>(types.begin(), types.begin() + 4),
            (std::vector<std::string>{"prompt", "input_line", "busy", "thinking"}));
  EXPECT_EQ(std::vector<std::string>(types.end() - 2, types.end()), (std::vector<std::string>{"done", "ready"}));
  std::string text;
  for (const auto& e : evs)
    if (e.value("type", "") == "text_delta") text += e.value("content", "");
  EXPECT_EQ(text, "Hello from the stand-in.");
  const base::Json* ctx = FirstOf(evs, "ctx");
  ASSERT_TRUE(ctx) << base::Join(types, ",");
  EXPECT_GT(ctx->value("ctxUsed", 0), 0);
  EXPECT_GT(ctx->value("ctxMax", 0), 0);
  const std::string thread = s->ChatSnapshot().codex.thread;
  ASSERT_FALSE(thread.empty());
  EXPECT_TRUE(Logged("captured codex thread_id " + thread));
  EXPECT_EQ(store_->LoadSessions().at(s->GetMeta().ClaudeUUID).NativeID, thread);
  auto lines = ReadLinesOf(lines_);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientInfo":{"name":"quorvane","version":"1.0"}}})");

  // Real tool calls, shown as Bash with their output.
  evs = Turn(s, "run echo");
  const base::Json* start = FirstOf(evs, "tool_start");
  ASSERT_TRUE(start) << base::Join(TypesOf(evs), ",");
  EXPECT_EQ(start->value("tool", ""), "Bash");
  EXPECT_EQ((*start)["input"], base::Json::parse(R"({"command":"echo hi"})"));
  const base::Json* out = FirstOf(evs, "tool_output");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->value("output", ""), "hi\n");
  const base::Json* end = FirstOf(evs, "tool_end");
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["toolId"], (*start)["toolId"]);
  EXPECT_FALSE(end->contains("is_error"));

  evs = Turn(s, "run exit");
  end = FirstOf(evs, "tool_end");
  ASSERT_TRUE(end) << base::Join(TypesOf(evs), ",");
  EXPECT_EQ(end->value("is_error", false), true);

  // A failing model call ends the turn with the reason; the chat goes on.
  evs = Turn(s, "break please");
  types = TypesOf(evs);
  // The agent's kept start-up warnings come first, then the reason.
  const base::Json* err = nullptr;
  for (const auto& e : evs)
    if (e.value("type", "") == "error" && base::HasPrefix(e.value("message", ""), "codex: ")) err = &e;
  ASSERT_TRUE(err) << base::Join(rec_.Events(), "\n");
  const auto at_err = err - evs.data();
  ASSERT_LT(at_err + 2, static_cast<long>(evs.size()));
  EXPECT_EQ(evs[at_err + 1].value("type", ""), "done");
  EXPECT_EQ(evs[at_err + 2].value("type", ""), "ready");

  // The agent is killed: the next prompt resumes the same thread, ids go on.
  const size_t readies = [&] {
    size_t n = 0;
    for (const auto& t : rec_.Types()) n += t == "ready";
    return n;
  }();
  s->KillChatProc();
  ASSERT_TRUE(s->WaitChatExit(10s));
  ASSERT_TRUE(rec_.WaitType("ready", readies + 1));
  const size_t before = HostLines().size();
  const int64_t last_id = HostLines().back().value("id", 0);
  const size_t requests = standin_->Requests().size();
  evs = Turn(s, "remember this");
  auto after = HostLines();
  ASSERT_GE(after.size(), before + 3);
  EXPECT_EQ(after[before]["method"], "initialize");
  EXPECT_EQ(after[before]["id"], last_id + 1);
  EXPECT_EQ(after[before + 1]["method"], "thread/resume");
  EXPECT_EQ(after[before + 1]["params"]["threadId"], thread);
  EXPECT_EQ(after[before + 2]["method"], "turn/start");
  EXPECT_EQ(after[before + 2]["params"]["threadId"], thread);
  text.clear();
  for (const auto& e : evs)
    if (e.value("type", "") == "text_delta") text += e.value("content", "");
  EXPECT_EQ(text, "Noted.");
  // The model saw the earlier conversation.
  EXPECT_TRUE(standin_->SomeRequestSinceHolds(requests, {"remember this", "say hi"})) << standin_->Summary(requests);

  // A new session object built from the history file.
  const std::string key = s->GetMeta().ClaudeUUID;
  mgr_->Kill(s->ID);
  // The events of the agent's end included.
  std::vector<std::string> kept;
  for (const auto& h : s->ChatSnapshot().history) kept.push_back(base::Json::parse(h.Data).value("type", ""));
  chats_.clear();
  testsupport::KillProcessesUnder(root_ + "/bin");
  rec_.Clear();
  auto again = Chat(key);
  ASSERT_TRUE(again);
  std::vector<std::string> loaded;
  const auto snap = again->ChatSnapshot();
  for (const auto& h : snap.history) loaded.push_back(base::Json::parse(h.Data).value("type", ""));
  EXPECT_EQ(loaded, kept) << base::Join(loaded, ",") << "\n" << base::Join(kept, ",");
  EXPECT_EQ(snap.codex.thread, thread);
  const size_t mark = HostLines().size();
  evs = Turn(again, "remember once more");
  after = HostLines();
  ASSERT_GE(after.size(), mark + 2);
  EXPECT_EQ(after[mark + 1]["method"], "thread/resume");
  EXPECT_EQ(after[mark + 1]["params"]["threadId"], thread);

  CheckSchema();
}

// In mode "quorvane" the agent asks before it runs a command: the request
// reaches the clients, allow runs the command, deny does not.
TEST_F(CodexChatTest, ApprovalAllowRunsTheCommandAndDenyDoesNot) {
  QV_REQUIRE_AGENTS();
  auto s = Chat("", "quorvane");
  ASSERT_TRUE(s);
  const std::string project = root_ + "/project/";
  struct Case {
    std::string prompt, file, decision, request;
    bool made;
  };
  const std::string prefix = "codex-" + std::to_string(s->ID) + "-";
  const Case cases[] = {{"make a file", "made.txt", "allow", prefix + "0", true},
                        {"make another file", "denied.txt", "deny", prefix + "1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    const size_t mark = rec_.Size();
    Submit(s, c.prompt);
    ASSERT_TRUE(rec_.WaitFor([](const base::Json& j) { return j.value("type", "") == "approval_request"; }, 120s,
                             mark))
        << base::Join(rec_.Events(), "\n");
    auto evs = rec_.Since(mark);
    const base::Json* req = FirstOf(evs, "approval_request");
    ASSERT_TRUE(req);
    EXPECT_EQ(req->value("message", ""), c.request);
    EXPECT_EQ(req->value("tool", ""), "item/commandExecution/requestApproval");
    EXPECT_NE(req->value("content", "").find("touch " + c.file), std::string::npos) << req->dump();
    // Nothing runs while the question is open.
    EXPECT_FALSE(std::filesystem::exists(project + c.file));
    ASSERT_EQ(s->PendingApprovalEvents().size(), 1u);

    s->HandleChatApproval(R"({"id":")" + c.request + R"(","decision":")" + c.decision + R"("})");
    ASSERT_TRUE(rec_.WaitFor([](const base::Json& j) { return j.value("type", "") == "ready"; }, 120s, mark))
        << base::Join(rec_.Events(), "\n");
    evs = rec_.Since(mark);
    const base::Json* resolved = FirstOf(evs, "approval_resolved");
    ASSERT_TRUE(resolved) << base::Join(TypesOf(evs), ",");
    EXPECT_EQ(resolved->value("message", ""), c.request);
    EXPECT_EQ(resolved->value("content", ""), c.decision);
    EXPECT_EQ(std::filesystem::exists(project + c.file), c.made);
    const base::Json* end = FirstOf(evs, "tool_end");
    ASSERT_TRUE(end) << base::Join(TypesOf(evs), ",");
    EXPECT_EQ(end->value("is_error", false), !c.made) << end->dump();
    EXPECT_TRUE(s->PendingApprovalEvents().empty());
  }
  // The agent got each answer under its own request id.
  std::vector<std::string> answers;
  for (const auto& l : HostLines())
    if (l.contains("result")) answers.push_back(base::Marshal(l));
  EXPECT_EQ(answers, (std::vector<std::string>{R"({"id":0,"jsonrpc":"2.0","result":{"decision":"accept"}})",
                                               R"({"id":1,"jsonrpc":"2.0","result":{"decision":"decline"}})"}));

  // Rebuilt from its history file, the chat neither shows nor answers the
  // recorded requests again.
  const std::string key = s->GetMeta().ClaudeUUID;
  mgr_->Kill(s->ID);
  chats_.clear();
  testsupport::KillProcessesUnder(root_ + "/bin");
  rec_.Clear();
  const size_t before = HostLines().size();
  auto again = Chat(key, "quorvane");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->PendingApprovalEvents().empty());
  size_t recorded = 0;
  for (const auto& h : again->ChatSnapshot().history)
    recorded += h.Data.find("requestApproval") != std::string::npos;
  EXPECT_EQ(recorded, 0u) << "the requests are not events of the chat";
  std::vector<std::string> replay;
  again->AttachChatClient(rec_.AsClient("late"), 0, 0, [&](std::string_view d) { replay.emplace_back(d); }, nullptr);
  for (const auto& e : replay) EXPECT_EQ(e.find("\"approval_request\""), std::string::npos) << e;
  auto after = HostLines();
  for (size_t i = before; i < after.size(); ++i) EXPECT_FALSE(after[i].contains("result")) << after[i].dump();
  CheckSchema();
}

// A prompt submitted while the agent runs a command cuts the turn short; the
// prompt then runs as the next turn in the same thread.
TEST_F(CodexChatTest, PromptDuringACommandCutsTheTurnShort) {
  QV_REQUIRE_AGENTS();
  auto s = Chat();
  ASSERT_TRUE(s);
  const size_t mark = rec_.Size();
  Submit(s, "wait long");
  ASSERT_TRUE(rec_.WaitFor(
      [](const base::Json& j) {
        return j.value("type", "") == "tool_start" && j.value("input", base::Json()) == base::Json::parse(R"({"command":"sleep 600"})");
      },
      120s, mark))
      << base::Join(rec_.Events(), "\n");
  Submit(s, "and then");
  ASSERT_TRUE(rec_.WaitFor([](const base::Json& j) { return j.value("content", "") == "Then this."; }, 120s, mark))
      << base::Join(rec_.Events(), "\n");
  size_t answer = mark;
  for (const auto all = rec_.Parsed(); answer < all.size() && all[answer].value("content", "") != "Then this.";)
    ++answer;
  ASSERT_TRUE(rec_.WaitFor([](const base::Json& j) { return j.value("type", "") == "ready"; }, 120s, answer))
      << base::Join(rec_.Events(), "\n");
  auto evs = rec_.Since(mark);
  auto types = TypesOf(evs);
  // The cut turn ends, then the queued prompt is the next turn.
  const auto at = std::find(types.begin(), types.end(), "queued");
  ASSERT_NE(at, types.end()) << base::Join(types, ",");
  EXPECT_EQ((*(evs.begin() + (at - types.begin())))["items"], base::Json::array({"and then"}));
  std::vector<std::string> rest(at, types.end());
  std::vector<std::string> order;
  for (const auto& t : rest)
    if (t == "done" || t == "ready" || t == "prompt" || t == "busy") order.push_back(t);
  EXPECT_EQ(order, (std::vector<std::string>{"done", "ready", "prompt", "busy", "done", "ready"}))
      << base::Join(types, ",");
  EXPECT_EQ(FirstOf(evs, "text_delta") ? FirstOf(evs, "text_delta")->value("content", "") : "", "Then this.");

  // The agent was asked to stop that turn, then got the prompt in the same thread.
  const std::string thread = s->ChatSnapshot().codex.thread;
  std::vector<base::Json> turn_lines;
  for (const auto& l : HostLines()) {
    const std::string m = l.value("method", "");
    if (m == "turn/start" || m == "turn/interrupt") turn_lines.push_back(l);
  }
  ASSERT_EQ(turn_lines.size(), 3u);
  EXPECT_EQ(turn_lines[1]["method"], "turn/interrupt");
  EXPECT_EQ(turn_lines[1]["id"], turn_lines[0]["id"].get<int64_t>() + 1);
  EXPECT_EQ(turn_lines[1]["params"]["threadId"], thread);
  EXPECT_FALSE(turn_lines[1]["params"].value("turnId", "").empty());
  EXPECT_EQ(turn_lines[2]["method"], "turn/start");
  EXPECT_EQ(turn_lines[2]["params"]["threadId"], thread);
  EXPECT_EQ(turn_lines[2]["params"]["input"][0]["text"], "and then");
  CheckSchema();
}

// /compact on an idle Codex chat: the compaction request on the agent's
// thread, with the next request id, and the agent's compaction item.
TEST_F(CodexChatTest, CompactsItsThread) {
  QV_REQUIRE_AGENTS();
  auto s = Chat();
  ASSERT_TRUE(s);
  Turn(s, "say hi");
  const std::string thread = s->ChatSnapshot().codex.thread;
  ASSERT_FALSE(thread.empty());
  // (The turn's ready comes just before the turn is marked over.)
  for (int i = 0; i < 200 && s->ChatSnapshot().running; ++i) std::this_thread::sleep_for(10ms);
  const int64_t last_id = s->ChatSnapshot().codex.req_id;
  const size_t mark = rec_.Size();
  s->DispatchChatCommand("compact", "", mgr_->ChatBroadcast(s));
  ASSERT_TRUE(rec_.WaitFor([](const base::Json& j) { return j.value("type", "") == "chat_compact"; }, 120s, mark))
      << base::Join(rec_.Events(), "\n");
  for (const auto& e : rec_.Since(mark)) {
    EXPECT_NE(e.value("type", ""), "error") << e.dump();
    EXPECT_NE(e.value("type", ""), "prompt") << e.dump();
  }
  const base::Json want = {{"id", last_id + 1},
                           {"jsonrpc", "2.0"},
                           {"method", "thread/compact/start"},
                           {"params", {{"threadId", thread}}}};
  int found = 0;
  for (const auto& l : HostLines()) {
    if (l.value("method", "") == "thread/compact/start") {
      EXPECT_EQ(l, want);
      ++found;
    }
  }
  EXPECT_EQ(found, 1);
  // The conversation goes on after the compaction.
  auto evs = Turn(s, "remember");
  EXPECT_TRUE(FirstOf(evs, "done")) << base::Join(TypesOf(evs), ",");
  CheckSchema();
}

}  // namespace
}  // namespace sessiontest
