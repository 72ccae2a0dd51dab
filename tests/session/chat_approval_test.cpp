// Tool approvals of a chat session: what the session shows and records when
// its approval socket parks a call, the user's decision routed back, and the
// Codex requests answered over the agent's standard input (a pipe here).
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "allowlist/current.h"
#include "base/process.h"
#include "base/strings.h"
#include "chat_util.h"
#include "session/manager.h"

namespace sessiontest {
namespace {

int DialSocket(const std::string& addr) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path + 1, addr.data() + 1, addr.size() - 1);
  EXPECT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&sa),
                         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + addr.size())));
  return fd;
}

std::string ReadReply(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

class ChatApprovalTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    allowlist::SetCurrent({});
    // A process that stands for the agent (only its pid is used).
    base::SpawnOptions o;
    o.argv = {"sleep", "600"};
    auto c = base::Spawn(o);
    ASSERT_TRUE(c.ok());
    agent_pid_ = c->pid;
    mgr_->OnApproval = [this](const session::SessionPtr&, const std::string& id, const std::string& tool,
                              const std::string& desc) {
      std::lock_guard<std::mutex> lock(mu_);
      hooks_.push_back(id + "|" + tool + "|" + desc);
    };
    mgr_->OnAgentStateChanged = [this](const session::SessionPtr& s) {
      std::lock_guard<std::mutex> lock(mu_);
      states_.push_back(s->AgentState());
    };
  }
  void TearDown() override {
    for (auto& s : made_) {
      session::ChatState c = s->ChatSnapshot();
      if (c.approval) c.approval->Shutdown();
      s->WithChatLocked([](session::ChatState& c) { c.proc = 0; });
      s->StopChat();
    }
    made_.clear();
    ::kill(agent_pid_, SIGKILL);
    base::WaitExit(agent_pid_);
    allowlist::SetCurrent({});
    SessionTest::TearDown();
  }

  // A chat session of `kind` whose agent writes into a pipe we read.
  session::SessionPtr Make(const std::string& kind, uint16_t id = 9) {
    session::Meta m;
    m.Type = session::kTypeChat;
    m.CWD = root_;
    m.PermissionMode = "quorvane";
    auto s = std::make_shared<session::Session>(id, m);
    s->SetClockForTest(&clock_);
    int p[2];
    EXPECT_EQ(0, ::pipe2(p, O_CLOEXEC));
    read_fd_ = p[0];
    s->WithChatLocked([&](session::ChatState& c) {
      c.structured = true;
      c.tool = kind;
      c.proc = agent_pid_;
      c.input = std::make_shared<session::AgentInput>(p[1]);
    });
    s->AttachClient(rec_.AsClient("a"));
    std::weak_ptr<session::Manager> weak_mgr = mgr_;
    s->SetOnAgentStateChanged([this, weak = std::weak_ptr<session::Session>(s)] {
      if (auto sp = weak.lock(); sp && mgr_->OnAgentStateChanged) mgr_->OnAgentStateChanged(sp);
    });
    mgr_->OpenApprovalSocket(s, kind);
    made_.push_back(s);
    return s;
  }
  // What the agent was sent so far (waits up to `bound` for the first byte).
  std::string AgentGot(std::chrono::milliseconds bound = 2000ms) {
    std::string out;
    pollfd p{read_fd_, POLLIN, 0};
    while (::poll(&p, 1, out.empty() ? static_cast<int>(bound.count()) : 50) > 0) {
      char buf[4096];
      ssize_t n = ::read(read_fd_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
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
  std::vector<std::string> States() {
    std::lock_guard<std::mutex> lock(mu_);
    return states_;
  }
  base::Json LastOf(const std::string& type) {
    base::Json last;
    for (const auto& j : rec_.Parsed()) {
      if (j.value("type", "") == type) last = j;
    }
    return last;
  }

  Recorder rec_;
  pid_t agent_pid_ = -1;
  int read_fd_ = -1;
  std::vector<session::SessionPtr> made_;
  std::mutex mu_;
  std::vector<std::string> hooks_, states_;
};

TEST_F(ChatApprovalTest, ClaudeCallsParkedShownAndDecided) {
  auto s = Make("claude");
  auto sock = s->ChatSnapshot().approval;
  ASSERT_TRUE(sock);
  EXPECT_EQ(sock->Addr(), "@bellwick-approval-" + std::to_string(::getpid()) + "-9");

  // A parked Bash call: shown once, pushed once, the agent is "asking".
  int fd = DialSocket(sock->Addr());
  const std::string req = R"({"input":{"command":"touch made"},"tool_name":"Bash"})"
                          "\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  ASSERT_TRUE(rec_.WaitType("approval_request", 1, 10s));
  auto ev = LastOf("approval_request");
  const std::string id = ev.value("message", "");
  EXPECT_EQ(base::Marshal(ev), R"({"type":"approval_request","content":"Bash: touch made","tool":"Bash","input":{"command":"touch made"},"message":")" +
                                   id + "\"}");
  EXPECT_EQ(Hooks(1), std::vector<std::string>{id + "|Bash|Bash: touch made"});
  EXPECT_EQ(s->AgentState(), "asking");
  for (int i = 0; i < 1000 && (States().empty() || States().back() != "asking"); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(States().back(), "asking");
  EXPECT_TRUE(s->ChatSnapshot().history.empty()) << "approval events are not kept";
  EXPECT_EQ(s->PendingApprovalEvents(), std::vector<std::string>{rec_.Events().back()});

  s->HandleChatApproval(R"({"id":")" + id + R"(","decision":"allow"})");
  EXPECT_EQ(ReadReply(fd), "{\"behavior\":\"allow\",\"updatedInput\":{\"command\":\"touch made\"}}\n");
  ::close(fd);
  EXPECT_EQ(base::Marshal(LastOf("approval_resolved")), R"({"type":"approval_resolved","content":"allow","message":")" + id + "\"}");
  EXPECT_EQ(s->AgentState(), "idle");
  EXPECT_EQ(States().back(), "idle");

  // A decision that nothing takes any more (a second one, an old id) is
  // reported as "deny".
  s->HandleChatApproval(R"({"id":")" + id + R"(","decision":"allow"})");
  EXPECT_EQ(LastOf("approval_resolved")["content"], "deny");
  size_t n = rec_.Size();
  s->HandleChatApproval(R"({"decision":"allow"})");
  s->HandleChatApproval("not json");
  EXPECT_EQ(rec_.Size(), n);

  // The approval server goes away: "deny" and the state leaves "asking".
  fd = DialSocket(sock->Addr());
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  ASSERT_TRUE(rec_.WaitType("approval_request", 2, 10s));
  const std::string id2 = LastOf("approval_request").value("message", "");
  EXPECT_EQ(s->AgentState(), "asking");
  ::close(fd);
  ASSERT_TRUE(rec_.WaitFor([&](const base::Json& j) { return j.value("message", "") == id2 && j["type"] == "approval_resolved"; }, 10s));
  EXPECT_EQ(LastOf("approval_resolved")["content"], "deny");
  for (int i = 0; i < 1000 && States().back() != "idle"; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(States().back(), "idle");
}

// The agent here is the test itself: it reads the pipe and hands Claude's
// lines to the session. A prompt submitted right after a result's `ready`,
// before the ended turn's driver has woken, starts a turn of its own that the
// late driver leaves alone; an interrupt then refuses that turn's parked
// call, and the turn ends with one `ready` before the refusal arrives.
TEST_F(ChatApprovalTest, PromptAfterReadyAndAnInterruptedParkedCall) {
  LogCapture logs;
  auto s = Make("claude");
  auto sock = s->ChatSnapshot().approval;
  ASSERT_TRUE(sock);
  // The first turn's driver waits on `asleep`, which only the test signals:
  // it stands for a driver that has not woken yet when the next prompt comes.
  auto asleep = std::make_shared<session::TurnSignal>();
  s->WithChatLocked([&](session::ChatState& c) {
    c.started = true;
    c.turn_done = asleep;
  });
  auto submit = [&](const std::string& text) {
    base::Json j;
    j["text"] = text;
    j["clock"] = s->NextDraftClock();
    s->HandleChatSubmit(base::Marshal(j), mgr_->ChatBroadcast(s), nullptr);
  };
  auto result = [&](bool interrupted) {
    s->HandleClaudeLine(interrupted ? R"({"is_error":true,"subtype":"error_during_execution","type":"result"})"
                                    : R"({"is_error":false,"result":"ok","subtype":"success","type":"result"})");
  };
  auto count = [&](const std::string& type) {
    size_t n = 0;
    for (const auto& t : rec_.Types()) n += t == type;
    return n;
  };
  auto wait_states = [&](size_t n) {
    for (int i = 0; i < 5000 && States().size() < n; ++i) std::this_thread::sleep_for(1ms);
    return States().size() >= n;
  };

  submit("one");
  EXPECT_EQ(AgentGot(), "{\"message\":{\"content\":\"one\",\"role\":\"user\"},\"type\":\"user\"}\n");
  s->WithChatLocked([](session::ChatState& c) { c.turn_done = std::make_shared<session::TurnSignal>(); });
  result(false);
  ASSERT_EQ(count("ready"), 1u);
  EXPECT_EQ(s->AgentState(), "idle");

  // The next prompt is a turn of its own.
  submit("two");
  EXPECT_EQ(AgentGot(), "{\"message\":{\"content\":\"two\",\"role\":\"user\"},\"type\":\"user\"}\n");
  EXPECT_EQ(count("busy"), 2u);
  const size_t notified = States().size();
  asleep->Signal();
  ASSERT_TRUE(wait_states(notified + 1));
  EXPECT_TRUE(logs.Has("session 9: turn 1 ended after a newer turn started")) << logs.All();
  EXPECT_EQ(s->AgentState(), "running");
  EXPECT_TRUE(s->ChatSnapshot().running);

  // So a prompt now is steered into it, not a third turn.
  submit("three");
  std::string line = AgentGot();
  EXPECT_NE(line.find("\"content\":\"three\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"uuid\":"), std::string::npos) << line;
  EXPECT_EQ(count("busy"), 2u);
  const std::string uuid = base::Json::parse(line).value("uuid", "");
  s->HandleClaudeLine(R"({"isReplay":true,"message":{"content":"three","role":"user"},"type":"user","uuid":")" + uuid +
                      "\"}");
  EXPECT_EQ(s->ChatSnapshot().queued, std::vector<std::string>{});

  // A call of this turn waits; the interrupt ends the turn first, then the
  // approval server hangs up.
  int fd = DialSocket(sock->Addr());
  const std::string req = R"({"input":{"command":"touch stopped"},"tool_name":"Bash"})"
                          "\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  ASSERT_TRUE(rec_.WaitType("approval_request", 1, 10s));
  const std::string id = LastOf("approval_request").value("message", "");
  EXPECT_EQ(s->AgentState(), "asking");
  s->HandleChatInterrupt();
  EXPECT_NE(AgentGot().find("\"subtype\":\"interrupt\""), std::string::npos);
  const size_t before_end = States().size();
  result(true);
  EXPECT_EQ(count("ready"), 2u);
  ASSERT_TRUE(wait_states(before_end + 1));
  EXPECT_FALSE(s->ChatSnapshot().running);
  EXPECT_EQ(s->AgentState(), "asking");
  ::close(fd);
  ASSERT_TRUE(rec_.WaitFor([&](const base::Json& j) { return j["type"] == "approval_resolved" && j.value("message", "") == id; }, 10s));
  EXPECT_EQ(LastOf("approval_resolved")["content"], "deny");
  for (int i = 0; i < 5000 && s->AgentState() != "idle"; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(s->AgentState(), "idle");
  EXPECT_EQ(count("error"), 0u);

  // And the next prompt is answered in a turn of its own that ends on its own result.
  submit("four");
  EXPECT_EQ(AgentGot(), "{\"message\":{\"content\":\"four\",\"role\":\"user\"},\"type\":\"user\"}\n");
  EXPECT_EQ(count("busy"), 3u);
  EXPECT_TRUE(s->ChatSnapshot().running);
  const size_t before_four = States().size();
  result(false);
  ASSERT_TRUE(wait_states(before_four + 1));
  EXPECT_FALSE(s->ChatSnapshot().running);
  EXPECT_EQ(count("ready"), 3u);
  EXPECT_EQ(logs.Count("ended after a newer turn started"), 1u);
}

TEST_F(ChatApprovalTest, PlansQuestionsAndAnswers) {
  auto s = Make("claude");
  auto sock = s->ChatSnapshot().approval;
  ASSERT_TRUE(sock);
  auto ask = [&](const std::string& line) {
    int fd = DialSocket(sock->Addr());
    std::string l = line + "\n";
    ::send(fd, l.data(), l.size(), MSG_NOSIGNAL);
    return fd;
  };
  // A plan comes first as a kept chat_plan; a blank plan adds none.
  int fd = ask(R"({"tool_name":"ExitPlanMode","input":{"plan":"  "}})");
  ASSERT_TRUE(rec_.WaitType("approval_request", 1, 10s));
  fd = ask(R"({"tool_name":"ExitPlanMode","input":{"plan":"1. do it"}})");
  ASSERT_TRUE(rec_.WaitType("approval_request", 2, 10s));
  auto types = rec_.Types();
  EXPECT_EQ(types, (std::vector<std::string>{"approval_request", "chat_plan", "approval_request"}));
  EXPECT_EQ(rec_.Parsed()[1]["content"], "1. do it");
  s->HandleChatApproval(R"({"id":")" + rec_.Parsed()[2].value("message", "") + R"(","decision":"allow"})");
  EXPECT_EQ(ReadReply(fd), "{\"behavior\":\"allow\",\"updatedInput\":{\"plan\":\"1. do it\"}}\n");
  ::close(fd);
  EXPECT_EQ(sock->PendingCount(), 1);

  // askQuorvane: its context is a kept text, its answers a kept prompt of
  // the answers alone, in the order given.
  rec_.Clear();
  fd = ask(R"({"tool_name":"askQuorvane","input":{"context":"**Why** ask","questions":[{"question":"Which?"},{"question":"Other?"}]}})");
  ASSERT_TRUE(rec_.WaitType("approval_request", 1, 10s));
  EXPECT_EQ(rec_.Types(), (std::vector<std::string>{"text", "approval_request"}));
  EXPECT_EQ(rec_.Parsed()[0]["content"], "**Why** ask");
  EXPECT_EQ(rec_.Parsed()[1]["tool"], "askQuorvane");
  s->HandleChatApproval(R"({"id":")" + rec_.Parsed()[1].value("message", "") +
                        R"(","decision":"allow","answers":{"Which?":"B","Other?":"A"},"annotations":{"Which?":{"notes":"n"}}})");
  std::string reply = ReadReply(fd);
  ::close(fd);
  EXPECT_EQ(reply,
            "{\"behavior\":\"allow\",\"updatedInput\":{\"annotations\":{\"Which?\":{\"notes\":\"n\"}},\"answers\":{\"Which?\":\"B\","
            "\"Other?\":\"A\"},\"context\":\"**Why** ask\",\"questions\":[{\"question\":\"Which?\"},{\"question\":\"Other?\"}]}}\n");
  ASSERT_TRUE(rec_.WaitType("prompt", 1, 10s));
  auto prompt = LastOf("prompt");
  EXPECT_EQ(prompt["text"], "B\n\nA");
  EXPECT_TRUE(prompt.contains("seq"));
  // Answers that are not an object of texts add nothing.
  const size_t n = rec_.Size();
  s->OnApprovalAnswered(R"({"q":1})");
  s->OnApprovalAnswered("{}");
  s->OnApprovalAnswered("[1]");
  EXPECT_EQ(rec_.Size(), n);

  // The agents that ask inside their own protocol get no socket.
  EXPECT_FALSE(Make("gemini", 10)->ChatSnapshot().approval);
  EXPECT_FALSE(Make("copilot", 11)->ChatSnapshot().approval);
  EXPECT_TRUE(Make("codex", 12)->ChatSnapshot().approval);
}

TEST(CodexCommand, Table) {
  struct Case {
    const char* raw;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{
           {R"(["bash","-lc","sleep 5"])", "sleep 5"},
           {R"(["/usr/bin/zsh","-c","ls -la"])", "ls -la"},
           {R"(["/bin/sh","-cl","git status"])", "git status"},
           {R"(["bash","script.sh"])", "bash script.sh"},
           {R"x("git status")x", "git status"},
           {R"(["bash","x.sh","-c","ls"])", "bash x.sh -c ls"},
           {R"(["bash","-c","ls","extra"])", "bash -c ls extra"},
           {R"(["/tmp/bash","-c","ls"])", "/tmp/bash -c ls"},
           {R"(["bash","-e","-c","ls"])", "bash -e -c ls"},
           {R"("git status")", "git status"},
           {"[]", ""},
           {"", ""},
           {"5", ""},
           {R"(["a",1])", ""},
       }) {
    EXPECT_EQ(session::ParseCodexApprovalCommand(c.raw), c.want) << c.raw;
  }
}

TEST_F(ChatApprovalTest, CodexRequestsOverThePipe) {
  auto [rules, err] = allowlist::ParseRules("Bash(git status)\n");
  ASSERT_FALSE(err);
  allowlist::SetCurrent(rules);
  auto s = Make("codex");
  const std::string method = "item/commandExecution/requestApproval";
  auto request = [&](const std::string& id, const std::string& params) {
    s->HandleCodexApprovalRequest(R"({"id":)" + id + R"(,"method":")" + method + R"(","params":)" + params + "}");
  };
  // Automatic answers: the built-in safe chain and a rule; no event.
  request("7", R"({"command":["bash","-lc","sleep 5"]})");
  EXPECT_EQ(AgentGot(), "{\"id\":7,\"jsonrpc\":\"2.0\",\"result\":{\"decision\":\"accept\"}}\n");
  request("8", R"({"command":"git status"})");
  EXPECT_EQ(AgentGot(), "{\"id\":8,\"jsonrpc\":\"2.0\",\"result\":{\"decision\":\"accept\"}}\n");
  EXPECT_EQ(rec_.Size(), 0u);
  EXPECT_TRUE(Hooks().empty());

  // Put to the user: shown, pushed, "asking"; one answer for the allow.
  request("7", R"({"command":"curl example","reason":"needs network"})");
  ASSERT_EQ(rec_.Size(), 1u);
  EXPECT_EQ(rec_.Events()[0], R"x({"type":"approval_request","content":"curl example (needs network)","tool":")x" + method +
                                  R"x(","input":{"command":"curl example","reason":"needs network"},"message":"codex-9-7"})x");
  EXPECT_EQ(Hooks(), std::vector<std::string>{"codex-9-7|" + method + "|curl example (needs network)"});
  EXPECT_EQ(s->AgentState(), "asking");
  EXPECT_EQ(s->PendingApprovalEvents(), std::vector<std::string>{rec_.Events()[0]});
  s->HandleChatApproval(R"({"id":"codex-9-7","decision":"allow"})");
  EXPECT_EQ(AgentGot(), "{\"id\":7,\"jsonrpc\":\"2.0\",\"result\":{\"decision\":\"accept\"}}\n");
  ASSERT_TRUE(rec_.WaitType("approval_resolved", 2, 10s));
  for (const auto& j : rec_.Parsed()) {
    if (j["type"] == "approval_resolved") {
      EXPECT_EQ(j["content"], "allow");
    }
  }
  clock_.Advance(std::chrono::seconds(301));
  EXPECT_EQ(AgentGot(200ms), "") << "exactly one answer";
  EXPECT_EQ(s->AgentState(), "idle");

  // The wrapper rule is strict; a string id is echoed as it came; the
  // time limit declines.
  rec_.Clear();
  request("\"r-1\"", R"({"command":["bash","x.sh","-c","ls"]})");
  ASSERT_EQ(rec_.Size(), 1u);
  EXPECT_EQ(rec_.Parsed()[0]["content"], "bash x.sh -c ls");
  EXPECT_EQ(rec_.Parsed()[0]["message"], "codex-9-r-1");
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(std::chrono::seconds(300));
  EXPECT_EQ(AgentGot(), "{\"id\":\"r-1\",\"jsonrpc\":\"2.0\",\"result\":{\"decision\":\"decline\"}}\n");
  ASSERT_TRUE(rec_.WaitType("approval_resolved", 1, 10s));
  EXPECT_EQ(LastOf("approval_resolved")["content"], "deny");

  // "dismiss" declines too.
  request("11", R"({"reason":"write outside the workspace"})");
  EXPECT_EQ(LastOf("approval_request")["content"], "write outside the workspace");
  s->HandleChatApproval(R"({"id":"codex-9-11","decision":"dismiss"})");
  EXPECT_EQ(AgentGot(), "{\"id\":11,\"jsonrpc\":\"2.0\",\"result\":{\"decision\":\"decline\"}}\n");

  // The agent ends while a request waits: "deny", and the next agent is
  // never answered for it.
  rec_.Clear();
  request("12", R"({"command":"rm -rf build"})");
  int p[2];
  ASSERT_EQ(0, ::pipe2(p, O_CLOEXEC));
  s->WithChatLocked([&](session::ChatState& c) { c.input = std::make_shared<session::AgentInput>(p[1]); });
  s->EndStaleCodexApprovals();
  ASSERT_TRUE(rec_.WaitType("approval_resolved", 1, 10s));
  EXPECT_EQ(LastOf("approval_resolved")["content"], "deny");
  s->HandleChatApproval(R"({"id":"codex-9-12","decision":"allow"})");
  EXPECT_EQ(LastOf("approval_resolved")["content"], "deny");
  pollfd pf{p[0], POLLIN, 0};
  EXPECT_EQ(::poll(&pf, 1, 200), 0) << "nothing for the next agent";
  ::close(p[0]);
  EXPECT_EQ(AgentGot(200ms), "");

  // Requests read again from the history file are never answered.
  rec_.Clear();
  s->WithChatLocked([](session::ChatState& c) { c.loading = true; });
  request("13", R"({"command":"curl x"})");
  s->WithChatLocked([](session::ChatState& c) { c.loading = false; });
  EXPECT_EQ(rec_.Size(), 0u);
  EXPECT_TRUE(s->PendingApprovalEvents().empty());
}

}  // namespace
}  // namespace sessiontest
