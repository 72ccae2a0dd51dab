// Tool approval with the real Claude Code 2.1.328 in the mode that asks for
// every Bash command: the CLI runs our approval server (the real executable),
// which asks the chat's approval socket; the decisions come back as a client
// would send them. The manager's clock is injected, so the 300 s limit is
// reached without waiting.
#include <filesystem>

#include "allowlist/current.h"
#include "allowlist/rules.h"
#include "base/strings.h"
#include "agent_chat.h"
#include "session/manager.h"
#include "support/agents.h"
#include "support/log_capture.h"

namespace sessiontest {
namespace {

class ClaudeApprovalTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    if (!testsupport::AgentsUnavailable().empty()) return;
    const base::Json scenario = base::Json::parse(R"({"turns": [
      {"when": "please sleep", "replies": [{"tool": {"name": "Bash", "input": {"command": "sleep 1", "description": "Nap"}}},
                                          {"text": ["Slept."]}]},
      {"when": "please echo", "replies": [{"tool": {"name": "Bash", "input": {"command": "echo hi", "description": "Say"}}},
                                         {"text": ["Echoed."]}]},
      {"when": "please touch", "replies": [{"tool": {"name": "Bash", "input": {"command": "touch made", "description": "Make"}}},
                                          {"text": ["Touched."]}]},
      {"when": "please ask", "replies": [{"tool": {"name": "mcp__bellwick__askQuorvane", "input": {
           "context": "Two ways **forward**.",
           "questions": [{"question": "Which?", "options": [{"label": "A"}, {"label": "B"}], "multiSelect": false}]}}},
         {"text": ["Asked."]}]}]})");
    standin_ = StartAgentStandin(scenario, root_ + "/standin", home_);
    ASSERT_TRUE(standin_);
    setenv("IS_SANDBOX", "1", 1);
    setenv("SHELL", "/bin/sh", 1);
    session::SetSelfExecutableForTest(std::string(QV_BIN_DIR) + "/quorvane-host");
    allowlist::SetCurrent(allowlist::ParseRules("Bash(echo:*)\n").first);
    project_ = root_ + "/project";
    std::filesystem::create_directories(project_);
    mgr_ = session::Manager::New(store_, {{"claude", testsupport::AgentBin("claude")}}, "/bin/sh", 80, 24, &clock_);
    mgr_->OnApproval = [this](const session::SessionPtr&, const std::string& id, const std::string& tool,
                              const std::string&) {
      std::lock_guard<std::mutex> lock(mu_);
      hooks_.push_back(id + " " + tool);
    };
    mgr_->OnAgentStateChanged = [this](const session::SessionPtr& s) {
      std::lock_guard<std::mutex> lock(mu_);
      states_.push_back(s->AgentState());
    };
  }
  void TearDown() override {
    if (chat_) mgr_->Kill(chat_->ID);
    chat_.reset();
    testsupport::KillProcessesUnder(root_);
    session::SetSelfExecutableForTest("");
    allowlist::SetCurrent({});
    SessionTest::TearDown();
    standin_.reset();
  }
  void Start() {
    session::CreateOpts o;
    o.Type = session::kTypeChat;
    o.ChatKind = "claude";
    o.UseBridge = false;
    o.PermissionMode = "quorvane";
    o.CWD = project_;
    auto r = mgr_->Create(o);
    ASSERT_TRUE(r.ok()) << r.error().message();
    chat_ = *r;
    chat_->AttachClient(rec_.AsClient("rec"));
  }
  void Submit(const std::string& text) {
    base::Json j;
    j["text"] = text;
    j["clock"] = ++clock_value_;
    chat_->HandleChatSubmit(base::Marshal(j), mgr_->ChatBroadcast(chat_), nullptr);
  }
  // Submits and waits for the turn's end; the events of the turn.
  std::vector<base::Json> Turn(const std::string& text) {
    const size_t mark = rec_.Size();
    const size_t readies = Count("ready");
    Submit(text);
    EXPECT_TRUE(rec_.WaitType("ready", readies + 1, 180s)) << text;
    return From(mark);
  }
  size_t Count(const std::string& type) {
    size_t n = 0;
    for (const auto& t : rec_.Types()) n += t == type;
    return n;
  }
  std::vector<base::Json> From(size_t from) {
    auto all = rec_.Parsed();
    return std::vector<base::Json>(all.begin() + std::min(from, all.size()), all.end());
  }
  // The approval_request that `text` leads to (the turn keeps running).
  base::Json Asked(const std::string& text, size_t* mark) {
    *mark = rec_.Size();
    Submit(text);
    const size_t before = Count("approval_request");
    EXPECT_TRUE(rec_.WaitType("approval_request", before + 1, 180s)) << text;
    base::Json last;
    for (const auto& j : From(*mark)) {
      if (j.value("type", "") == "approval_request") last = j;
    }
    return last;
  }
  static std::string Joined(const std::vector<base::Json>& evs) {
    std::string out;
    for (const auto& e : evs) out += e.dump() + "\n";
    return out;
  }
  // The approval hook's calls once there are at least n.
  std::vector<std::string> Hooks(size_t n = 0) {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (hooks_.size() >= n) return hooks_;
      }
      std::this_thread::sleep_for(5ms);
    }
    std::lock_guard<std::mutex> lock(mu_);
    return hooks_;
  }

  std::unique_ptr<testsupport::ModelStandin> standin_;
  std::string project_;
  Recorder rec_;
  session::SessionPtr chat_;
  uint64_t clock_value_ = 0;
  std::mutex mu_;
  std::vector<std::string> hooks_, states_;
};

TEST_F(ClaudeApprovalTest, DecisionsReachTheRealAgent) {
  QV_REQUIRE_AGENTS();
  testsupport::LogCapture logs;
  Start();
  const std::string sid = std::to_string(chat_->ID);

  // The built-in safe chain and an allow-list rule: nobody is asked.
  auto evs = Turn("please sleep");
  EXPECT_FALSE(FirstOf(evs, "approval_request")) << Joined(evs);
  EXPECT_TRUE(logs.Has("approval-mcp: auto-allow builtin-safe (session " + sid + "): sleep 1")) << Joined(evs);
  EXPECT_TRUE(FirstOf(evs, "tool_end")) << Joined(evs);
  evs = Turn("please echo");
  EXPECT_FALSE(FirstOf(evs, "approval_request")) << Joined(evs);
  EXPECT_TRUE(logs.Has("approval-mcp: auto-allow (session " + sid + ") rule \"Bash(echo:*)\": echo hi"));
  ASSERT_TRUE(FirstOf(evs, "tool_output")) << Joined(evs);
  EXPECT_NE(FirstOf(evs, "tool_output")->value("output", "").find("hi"), std::string::npos);
  EXPECT_TRUE(Hooks().empty());

  // A command that needs the user: shown, pushed once, "asking"; allowed.
  size_t mark = 0;
  base::Json req = Asked("please touch", &mark);
  const std::string id = req.value("message", "");
  EXPECT_EQ(req["tool"], "Bash");
  EXPECT_EQ(req["content"], "Bash: touch made");
  EXPECT_EQ(req["input"]["command"], "touch made");
  EXPECT_EQ(chat_->AgentState(), "asking");
  EXPECT_EQ(Hooks(1), std::vector<std::string>{id + " Bash"});
  EXPECT_FALSE(std::filesystem::exists(project_ + "/made"));
  chat_->HandleChatApproval(R"({"id":")" + id + R"(","decision":"allow"})");
  ASSERT_TRUE(rec_.WaitType("ready", Count("ready") + 1, 180s));
  evs = From(mark);
  EXPECT_TRUE(std::filesystem::exists(project_ + "/made")) << Joined(evs);
  ASSERT_TRUE(FirstOf(evs, "approval_resolved"));
  EXPECT_EQ(FirstOf(evs, "approval_resolved")->value("content", ""), "allow");
  EXPECT_NE(chat_->AgentState(), "asking");

  // Denied: no file, and the agent's tool fails with the user's refusal.
  std::filesystem::remove(project_ + "/made");
  req = Asked("please touch", &mark);
  chat_->HandleChatApproval(R"({"id":")" + req.value("message", "") + R"(","decision":"deny"})");
  ASSERT_TRUE(rec_.WaitType("ready", Count("ready") + 1, 180s));
  evs = From(mark);
  EXPECT_FALSE(std::filesystem::exists(project_ + "/made"));
  EXPECT_NE(Joined(evs).find("denied by user"), std::string::npos) << Joined(evs);

  // A question: not asked for permission, its context a text, its answer
  // a prompt and the agent's tool result.
  req = Asked("please ask", &mark);
  EXPECT_EQ(req["tool"], "askQuorvane");
  EXPECT_TRUE(logs.Has("approval-mcp: auto-allow own question tool (session " + sid + ")"));
  evs = From(mark);
  ASSERT_TRUE(FirstOf(evs, "text")) << Joined(evs);
  EXPECT_EQ(FirstOf(evs, "text")->value("content", ""), "Two ways **forward**.");
  chat_->HandleChatApproval(R"({"id":")" + req.value("message", "") + R"(","decision":"allow","answers":{"Which?":"A"}})");
  ASSERT_TRUE(rec_.WaitType("ready", Count("ready") + 1, 180s));
  evs = From(mark);
  const base::Json* prompt = nullptr;  // the host's prompt of the answers, after the user's own
  for (const auto& e : evs) {
    if (e.value("type", "") == "prompt") prompt = &e;
  }
  ASSERT_TRUE(prompt) << Joined(evs);
  EXPECT_EQ(prompt->value("text", ""), "A") << Joined(evs);
  bool answered = false;
  for (const auto& e : evs) {
    if (e.value("type", "") == "tool_output" && e.value("output", "").find(R"("Which?":"A")") != std::string::npos) answered = true;
  }
  EXPECT_TRUE(answered) << Joined(evs);

  // No decision within the limit: the tool is refused, clients hear "deny".
  req = Asked("please touch", &mark);
  clock_.Advance(std::chrono::seconds(300));
  ASSERT_TRUE(rec_.WaitType("ready", Count("ready") + 1, 180s));
  evs = From(mark);
  ASSERT_TRUE(FirstOf(evs, "approval_resolved")) << Joined(evs);
  EXPECT_EQ(FirstOf(evs, "approval_resolved")->value("content", ""), "deny");
  EXPECT_NE(Joined(evs).find("denied by user"), std::string::npos) << Joined(evs);
  EXPECT_FALSE(std::filesystem::exists(project_ + "/made"));

  // An interrupt while a call waits: the CLI cancels it, and the waiting
  // approval ends as "deny" at once.
  req = Asked("please touch", &mark);
  // (The injected clock stands still: only the cancellation can end it.)
  chat_->HandleChatInterrupt();
  ASSERT_TRUE(rec_.WaitFor(
      [&](const base::Json& j) { return j.value("type", "") == "approval_resolved" && j.value("message", "") == req.value("message", ""); },
      10s, mark));
  EXPECT_EQ(FirstOf(From(mark), "approval_resolved")->value("content", ""), "deny");
  for (int i = 0; i < 500 && chat_->AgentState() == "asking"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_NE(chat_->AgentState(), "asking");
  EXPECT_FALSE(std::filesystem::exists(project_ + "/made"));
}

}  // namespace
}  // namespace sessiontest
