// Chat turns: the shared input line, prompt submission and its queue, and
// interrupts.
#include <fcntl.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "base/strings.h"
#include "chat_util.h"

namespace sessiontest {
namespace {

using session::ChatEvent;

// A chat without an agent process whose standard input is a pipe the test
// reads: what the engine writes to the agent is checked byte for byte.
class ChatInputTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    Make(false);
  }
  void Make(bool bridge) {
    if (s_) s_->WithChatLocked([](session::ChatState& c) { c.input.reset(); });
    session::Meta m;
    m.Type = session::kTypeChat;
    m.CWD = root_;
    m.UseBridge = bridge;
    s_ = std::make_shared<session::Session>(9, m);
    s_->SetClockForTest(&clock_);
    s_->WithChatLocked([](session::ChatState& c) {
      c.structured = true;
      c.tool = "claude";
      c.started = true;
    });
    s_->AttachClient(a_.AsClient("a"));
    s_->AttachClient(b_.AsClient("b"));
  }
  void TearDown() override {
    s_->WithChatLocked([](session::ChatState& c) { c.input.reset(); });
    s_.reset();
    if (rd_ >= 0) ::close(rd_);
    SessionTest::TearDown();
  }
  // Gives the session an agent input; returns nothing, the test reads Agent().
  void WithAgentInput() {
    if (rd_ >= 0) ::close(rd_);
    agent_.clear();
    int p[2];
    ASSERT_EQ(0, ::pipe2(p, O_CLOEXEC));
    rd_ = p[0];
    ::fcntl(rd_, F_SETFL, O_NONBLOCK);
    auto in = std::make_shared<session::AgentInput>(p[1]);
    s_->WithChatLocked([&](session::ChatState& c) { c.input = in; });
  }
  // Every line written to the agent so far.
  std::vector<std::string> Agent() {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(rd_, buf, sizeof buf);
      if (n <= 0) break;
      agent_.append(buf, static_cast<size_t>(n));
    }
    std::vector<std::string> lines;
    for (auto& l : base::Split(agent_, "\n")) {
      if (!l.empty()) lines.push_back(l);
    }
    return lines;
  }
  session::Session::SendFn Broadcast() { return mgr_->ChatBroadcast(s_); }
  session::Session::SendFn To(Recorder& r) {
    return [&r](std::string_view d) { r.Add(d); };
  }
  void Submit(const std::string& text, uint64_t clock, Recorder* sender = nullptr, bool replace = false) {
    base::Json j;
    j["text"] = text;
    j["clock"] = clock;
    if (replace) j["replaceQueue"] = true;
    s_->HandleChatSubmit(base::Marshal(j), Broadcast(), sender ? To(*sender) : nullptr);
  }
  void Set(const std::string& text, int64_t cursor, uint64_t clock, Recorder* sender) {
    base::Json j;
    j["text"] = text;
    j["cursor"] = cursor;
    j["clock"] = clock;
    s_->HandleChatInputSet(base::Marshal(j), Broadcast(), To(*sender));
  }
  void Nav(int dir) { s_->HandleChatHistoryNav(dir < 0 ? R"({"dir":-1})" : R"({"dir":1})", Broadcast()); }
  void Busy(std::map<std::string, std::string> tools) {
    s_->WithChatLocked([&](session::ChatState& c) {
      c.running = true;
      c.running_tools = tools;
    });
  }
  void Queue(std::vector<std::tuple<std::string, bool, std::string>> entries) {
    s_->WithChatLocked([&](session::ChatState& c) {
      c.queued.clear();
      c.queued_steered.clear();
      c.queued_uuids.clear();
      for (auto& [t, st, u] : entries) {
        c.queued.push_back(t);
        c.queued_steered.push_back(st);
        c.queued_uuids.push_back(u);
      }
    });
  }
  void WaitIdle() {
    for (int i = 0; i < 1000 && s_->ChatSnapshot().running; ++i) std::this_thread::sleep_for(5ms);
  }
  session::SessionPtr s_;
  Recorder a_, b_;
  int rd_ = -1;
  std::string agent_;
};

TEST_F(ChatInputTest, SubmissionTable) {
  WithAgentInput();
  LogCapture logs;
  // White space only: the line is emptied, nothing else.
  Submit("   ", 1);
  EXPECT_EQ(a_.Events(), (std::vector<std::string>{R"({"type":"input_line","clock":1})"}));
  EXPECT_TRUE(s_->ChatSnapshot().history.empty());

  // Idle: the prompt starts a turn; the text is never trimmed.
  a_.Clear();
  Submit(" hi ", 2);
  WaitIdle();
  auto evs = a_.Parsed();
  ASSERT_GE(evs.size(), 4u) << base::Join(a_.Events(), "\n");
  EXPECT_EQ(TypesOf(evs), (std::vector<std::string>{"prompt", "input_line", "busy", "thinking"}));
  EXPECT_EQ(evs[0]["text"], " hi ");
  EXPECT_EQ(base::Marshal(evs[1]), R"({"type":"input_line","clock":2})");
  const auto wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.WallNow().time_since_epoch());
  EXPECT_EQ(base::Marshal(evs[2]), R"({"turnStartedAt":)" + std::to_string(wall_ms.count()) + R"(,"type":"busy"})");
  EXPECT_EQ(Agent(), (std::vector<std::string>{R"({"message":{"content":" hi ","role":"user"},"type":"user"})"}));
  EXPECT_EQ(s_->ChatSnapshot().prompts, (std::vector<std::string>{" hi "}));

  // Busy with only Bash running: steered, and asked to come in now.
  struct Case {
    const char* name;
    std::map<std::string, std::string> tools;
    bool priority;
  };
  const Case cases[] = {
      {"bash only", {{"t1", "Bash"}}, true},
      {"read and bash", {{"t1", "Read"}, {"t2", "Bash"}}, false},
      {"no call", {}, false},
  };
  uint64_t clock = 3;
  for (const auto& c : cases) {
    Busy(c.tools);
    Queue({});
    agent_.clear();
    a_.Clear();
    Submit("more", clock++);
    auto lines = Agent();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    auto line = base::Json::parse(lines[0]);
    const std::string uuid = line.value("uuid", "");
    EXPECT_EQ(uuid.size(), 36u) << c.name;
    const std::string want = std::string(R"({"message":{"content":"more","role":"user"},)") +
                             (c.priority ? R"("priority":"now",)" : "") + R"("type":"user","uuid":")" + uuid + "\"}";
    EXPECT_EQ(lines[0], want) << c.name;
    EXPECT_TRUE(logs.Has("claude steered prompt: uuid=" + uuid + " preempt=" + (c.priority ? "true" : "false") +
                         " len=4 queueDepth=1"))
        << c.name << "\n" << logs.All();
    EXPECT_EQ(a_.Types(), (std::vector<std::string>{"input_line", "queued"})) << c.name;
    EXPECT_EQ(a_.Events().back(), R"({"type":"queued","items":["more"]})") << c.name;
    auto st = s_->ChatSnapshot();
    EXPECT_EQ(st.queued_steered, (std::vector<bool>{true})) << c.name;
    EXPECT_EQ(st.queued_uuids, (std::vector<std::string>{uuid})) << c.name;
  }

  // A failed steered write keeps the prompt queued, plain, with an error.
  ::close(rd_);
  rd_ = -1;
  Queue({});
  a_.Clear();
  Submit("lost?", clock++);
  auto st = s_->ChatSnapshot();
  EXPECT_EQ(st.queued, (std::vector<std::string>{"lost?"}));
  EXPECT_EQ(st.queued_steered, (std::vector<bool>{false}));
  EXPECT_EQ(st.queued_uuids, (std::vector<std::string>{""}));
  auto types = a_.Types();
  ASSERT_EQ(types, (std::vector<std::string>{"error", "input_line", "queued"}));
  EXPECT_TRUE(base::HasPrefix(a_.Parsed()[0].value("message", ""), "write stdin: ")) << a_.Events()[0];
}

TEST_F(ChatInputTest, ReplaceQueueInAWrapperChat) {
  WithAgentInput();
  LogCapture logs;
  Busy({});
  // Not a wrapper chat: the text is dropped, only the clock moves.
  Submit("swap", 1, nullptr, true);
  EXPECT_TRUE(a_.Events().empty());
  EXPECT_TRUE(Agent().empty());
  EXPECT_EQ(s_->NextDraftClock(), 2u);

  a_.Clear();
  Make(true);
  WithAgentInput();
  Busy({});
  // No steered entry: an ordinary submission (and never a host command).
  Queue({{"plain", false, ""}});
  Submit("/compact", 2, nullptr, true);
  auto lines = Agent();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(base::Json::parse(lines[0])["message"]["content"], "/compact");
  EXPECT_EQ(s_->ChatSnapshot().queued.size(), 2u);

  // Steered entries: the queue becomes the one text, steered.
  agent_.clear();
  a_.Clear();
  Submit("instead", 3, nullptr, true);
  lines = Agent();
  ASSERT_EQ(lines.size(), 1u);
  auto line = base::Json::parse(lines[0]);
  const std::string uuid = line.value("uuid", "");
  EXPECT_EQ(lines[0], R"({"request":{"subtype":"replace_queue","text":"instead"},"request_id":")" +
                          line.value("request_id", "") + R"(","type":"control_request","uuid":")" + uuid + "\"}");
  auto st = s_->ChatSnapshot();
  EXPECT_EQ(st.queued, (std::vector<std::string>{"instead"}));
  EXPECT_EQ(st.queued_steered, (std::vector<bool>{true}));
  EXPECT_EQ(st.queued_uuids, (std::vector<std::string>{uuid}));
  EXPECT_EQ(a_.Events(), (std::vector<std::string>{R"({"type":"queued","items":["instead"]})"}));
  EXPECT_TRUE(logs.Has("replace_queue sent uuid=" + uuid + " len=7"));
}

TEST_F(ChatInputTest, TwentySubmittersStartOneTurn) {
  WithAgentInput();
  // The turn waits for the agent's answer until the test ends it.
  auto done = std::make_shared<session::TurnSignal>();
  s_->WithChatLocked([&](session::ChatState& c) { c.turn_done = done; });
  std::atomic<bool> go{false};
  std::vector<std::thread> ths;
  for (int i = 0; i < 20; ++i) {
    ths.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      s_->SubmitHostPrompt("p" + std::to_string(i), Broadcast());
    });
  }
  go = true;
  for (auto& t : ths) t.join();
  auto types = a_.Types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "prompt"), 1);
  EXPECT_EQ(std::count(types.begin(), types.end(), "busy"), 1);
  auto st = s_->ChatSnapshot();
  EXPECT_EQ(st.queued.size(), 19u);
  EXPECT_EQ(std::count(st.queued_steered.begin(), st.queued_steered.end(), true), 19);
  auto lines = Agent();
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("uuid") == std::string::npos; }),
            1);
  EXPECT_EQ(st.draft_clock, 20u);
  EXPECT_TRUE(st.running);
  done->Cancel();
  WaitIdle();
  EXPECT_EQ(s_->ChatSnapshot().queued.size(), 19u) << "steered entries wait for their echo";
}

TEST_F(ChatInputTest, SharedLineClockCursorAndNavigation) {
  LogCapture logs;
  Recorder ua, ub;
  // Clock 0 on a new chat is stale.
  Set("zero", 0, 0, &ua);
  EXPECT_EQ(ua.Events(), (std::vector<std::string>{R"({"type":"input_line"})"}));
  EXPECT_TRUE(a_.Events().empty());
  ua.Clear();
  Set("four", 4, 4, &ua);
  a_.Clear();
  b_.Clear();
  // Two clients send clock 5 on clock 4: the first wins everywhere.
  Set("from a", 6, 5, &ua);
  Set("from b", 6, 5, &ub);
  EXPECT_EQ(a_.Events(), (std::vector<std::string>{R"({"type":"input_line","text":"from a","cursor":6,"clock":5})"}));
  EXPECT_EQ(b_.Events(), a_.Events());
  EXPECT_EQ(ub.Events(), a_.Events()) << "the loser hears the winner's line";
  EXPECT_TRUE(ua.Events().empty());

  // Cursors count code points; out-of-range ones are clamped.
  struct Cur {
    std::string text;
    int64_t cursor;
    int64_t byte;
    int64_t reported;
  };
  uint64_t clock = 6;
  for (const Cur& c : {Cur{"héllo", 3, 4, 3}, Cur{"ab", 99, 2, 2}, Cur{"ab", -1, 0, 0}}) {
    a_.Clear();
    Set(c.text, c.cursor, clock++, &ua);
    EXPECT_EQ(s_->ChatSnapshot().input_pos, c.byte) << c.text << " " << c.cursor;
    EXPECT_EQ(a_.Parsed().back().value("cursor", int64_t{0}), c.reported) << c.text << " " << c.cursor;
  }

  // Up with plain entries queued takes them into the line, the steered stays.
  Queue({{"a", false, ""}, {"b", true, "u-b"}, {"c", false, ""}});
  Set("x", 1, clock++, &ua);
  a_.Clear();
  Nav(-1);
  EXPECT_EQ(a_.Events(), (std::vector<std::string>{R"({"type":"queued","items":["b"]})",
                                                   R"({"type":"input_line","text":"a\nc","cursor":3,"clock":)" +
                                                       std::to_string(clock) + "}"}));

  // Up, up, down, down walks the prompt history and restores the draft.
  Queue({});
  s_->WithChatLocked([](session::ChatState& c) { c.prompts = {"first", "second"}; });
  Set("draft", 5, clock + 1, &ua);
  clock += 1;
  a_.Clear();
  for (int dir : {-1, -1, 1, 1}) Nav(dir);
  auto evs = a_.Parsed();
  ASSERT_EQ(evs.size(), 4u);
  const char* want[] = {"second", "first", "second", "draft"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(evs[i].value("text", ""), want[i]);
    EXPECT_EQ(evs[i]["clock"].get<uint64_t>(), clock + 1 + i) << "each navigation moves the clock by one";
  }
  clock += 4;

  // A stale submission is logged and only its sender hears the line.
  a_.Clear();
  ua.Clear();
  Submit("late", clock, &ua);
  EXPECT_TRUE(logs.Has("HandleChatSubmit REJECTED stale clock " + std::to_string(clock) + " <= " +
                       std::to_string(clock)));
  EXPECT_EQ(ua.Events(), (std::vector<std::string>{R"({"type":"input_line","text":"draft","cursor":5,"clock":)" +
                                                   std::to_string(clock) + "}"}));
  EXPECT_TRUE(a_.Events().empty());

  // A host-made submission takes the next clock; an edit after it with the
  // then next clock passes.
  WithAgentInput();
  s_->SubmitHostPrompt("by voice", Broadcast());
  WaitIdle();
  a_.Clear();
  Set("typed after", 3, s_->NextDraftClock(), &ua);
  ASSERT_FALSE(a_.Events().empty());
  EXPECT_EQ(a_.Parsed().back().value("text", ""), "typed after");
}

TEST_F(ChatInputTest, TurnEndJoinsPlainEntriesAndKeepsSteeredOnes) {
  WithAgentInput();
  auto done = std::make_shared<session::TurnSignal>();
  s_->WithChatLocked([&](session::ChatState& c) { c.turn_done = done; });
  Submit("first", 1);
  for (int i = 0; i < 500 && Agent().empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(Agent().size(), 1u);
  // Entries that were not steered (the agent had no input when they came)
  // and one the agent took as a steered line.
  Queue({{"a", false, ""}, {"s", true, "u-s"}, {"b", false, ""}});
  a_.Clear();
  agent_.clear();
  // The turn ends while the steered entry still waits for its echo (a
  // signal would keep the turn waiting for it).
  done->Cancel();
  for (int i = 0; i < 500 && Agent().empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(Agent(), (std::vector<std::string>{R"({"message":{"content":"a\nb","role":"user"},"type":"user"})"}));
  auto types = a_.Types();
  ASSERT_GE(types.size(), 2u) << base::Join(a_.Events(), "\n");
  EXPECT_EQ(a_.Events()[0], R"({"type":"queued","items":["s"]})");
  EXPECT_EQ(base::Json::parse(a_.Events()[1])["text"], "a\nb");
  EXPECT_EQ(std::count(types.begin(), types.end(), "busy"), 1) << "one new turn";
  auto st = s_->ChatSnapshot();
  EXPECT_EQ(st.queued, (std::vector<std::string>{"s"}));
  EXPECT_EQ(st.prompts, (std::vector<std::string>{"first", "a\nb"}));
  WaitIdle();
}

// ---- interrupts against the scripted agent ----

// Claude takes steered prompts after the running turn's result, each with a
// result of its own. The turn goes on until the last of them: the chat stays
// busy, so a prompt submitted meanwhile is steered too instead of starting a
// turn that would end on one of those results.
TEST_F(ChatInputTest, SteeredPromptsKeepTheTurnUntilTheirResult) {
  WithAgentInput();
  s_->WithChatLocked([](session::ChatState& c) { c.turn_done = std::make_shared<session::TurnSignal>(); });
  auto lines = [&](size_t n) {
    for (int i = 0; i < 5000 && Agent().size() < n; ++i) std::this_thread::sleep_for(1ms);
    return Agent();
  };
  auto result = [&] { s_->HandleClaudeLine(R"({"is_error":false,"result":"ok","subtype":"success","type":"result"})"); };
  auto echo = [&](const std::string& text, const std::string& uuid) {
    s_->HandleClaudeLine(R"({"isReplay":true,"message":{"content":")" + text + R"(","role":"user"},"type":"user","uuid":")" +
                         uuid + "\"}");
  };
  auto count = [&](const std::string& type) {
    auto t = a_.Types();
    return std::count(t.begin(), t.end(), type);
  };
  auto steered = [&](size_t at, const std::string& text) {
    auto l = lines(at + 1);
    EXPECT_GT(l.size(), at);
    if (l.size() <= at) return std::string();
    auto j = base::Json::parse(l[at]);
    EXPECT_EQ(j["message"]["content"], text) << l[at];
    EXPECT_TRUE(j.contains("uuid")) << l[at];
    return j.value("uuid", "");
  };

  Submit("one", 1);
  ASSERT_EQ(lines(1), std::vector<std::string>{R"({"message":{"content":"one","role":"user"},"type":"user"})"});
  Submit("two", 2);
  const std::string two = steered(1, "two");
  result();
  EXPECT_TRUE(s_->ChatSnapshot().running);
  echo("two", two);
  Submit("three", 3);
  const std::string three = steered(2, "three");
  result();
  EXPECT_TRUE(s_->ChatSnapshot().running);
  echo("three", three);
  result();
  WaitIdle();
  EXPECT_FALSE(s_->ChatSnapshot().running);
  EXPECT_EQ(count("busy"), 1);
  EXPECT_EQ(count("ready"), 3);
  std::vector<std::string> prompts;
  for (const auto& j : a_.Parsed()) {
    if (j.value("type", "") == "prompt") prompts.push_back(j.value("text", ""));
  }
  EXPECT_EQ(prompts, (std::vector<std::string>{"one", "two", "three"}));

  // The next prompt is a turn of its own, ended by its own result.
  Submit("four", 4);
  ASSERT_EQ(lines(4).back(), R"({"message":{"content":"four","role":"user"},"type":"user"})");
  EXPECT_EQ(count("busy"), 2);
  EXPECT_TRUE(s_->ChatSnapshot().running);
  result();
  WaitIdle();
  EXPECT_FALSE(s_->ChatSnapshot().running);
  EXPECT_TRUE(s_->ChatSnapshot().queued.empty());
}

TEST_F(ChatProcessTest, InterruptsEscalateOnlyDuringATurn) {
  Scenario(R"({"prompts":[{"when":"slow","actions":[{"sleep_ms":60000}]}]})");
  auto s = Chat();
  for (int i = 0; i < 500 && !s->ChatSnapshot().started; ++i) std::this_thread::sleep_for(10ms);
  const pid_t idle_pid = s->ChatSnapshot().proc;
  ASSERT_GT(idle_pid, 0);
  {
    // Idle: every interrupt is a control request, nothing is killed.
    LogCapture logs;
    for (int i = 0; i < 3; ++i) s->HandleChatInterrupt();
    EXPECT_EQ(logs.Count("sent control_request interrupt"), 3u) << logs.All();
    EXPECT_FALSE(logs.Has("escalating"));
    EXPECT_EQ(0, ::kill(idle_pid, 0));
  }
  // Past the window the count starts again.
  clock_.Advance(6s);
  Submit(s, "slow");
  for (int i = 0; i < 500 && !s->ChatSnapshot().running; ++i) std::this_thread::sleep_for(10ms);
  LogCapture logs;
  s->HandleChatInterrupt();
  clock_.Advance(1s);
  s->HandleChatInterrupt();
  clock_.Advance(1s);
  s->HandleChatInterrupt();
  EXPECT_EQ(logs.Count("sent control_request interrupt"), 2u) << logs.All();
  EXPECT_TRUE(logs.Has("consecutive=3"));
  EXPECT_TRUE(logs.Has("interrupt hammered 3\u00d7, escalating to killChatProc"));
  ASSERT_TRUE(s->WaitChatExit(10s));
  // Killed members that init inherited are reaped a moment after the kill.
  for (int i = 0; i < 500 && ::kill(-idle_pid, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
  errno = 0;
  EXPECT_EQ(-1, ::kill(-idle_pid, 0)) << "no process of the group is left";
  EXPECT_EQ(ESRCH, errno);
  // A fourth a second later counts one again.
  clock_.Advance(1s);
  s->HandleChatInterrupt();
  EXPECT_TRUE(logs.Has("consecutive=1"));
}

TEST_F(ChatProcessTest, SteeredPromptOfADeadAgentReachesTheRestartedOne) {
  // The first agent takes "hold" without answering, and ends when it reads
  // the steered line; the one started after it answers everything.
  Scenario(R"({"prompts":[{"when":"hold","actions":[]},{"when":"after","actions":[{"exit":0}]}]})");
  LogCapture logs;
  auto s = Chat();
  Submit(s, "hold");
  ASSERT_TRUE(rec_.WaitType("thinking"));
  // The first agent has read its scenario once it logs a line; only then may
  // the scenario change for the next one (a slow start read the new one).
  for (int i = 0; i < 6000 && ReadLinesOf(log_ + ".stdin").empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(ReadLinesOf(log_ + ".stdin").empty()) << "the first agent never read its input";
  Scenario(R"({})");
  Submit(s, "after");  // steered: the agent has its input and a turn runs
  ASSERT_TRUE(rec_.WaitFor([](const base::Json& j) { return j.value("content", "") == "echo: after"; }))
      << base::Join(rec_.Events(), "\n") << logs.All();
  EXPECT_TRUE(logs.Has("claude stdin nil, restarting chat process"));
  // The user lines the agents read (the start's silent context requests aside).
  std::vector<std::string> in;
  for (const auto& l : ReadLinesOf(log_ + ".stdin")) {
    if (base::Json::parse(l).value("type", "") != "control_request") in.push_back(l);
  }
  ASSERT_GE(in.size(), 3u);
  auto steered = base::Json::parse(in[1]);
  EXPECT_EQ(steered["message"]["content"], "after");
  EXPECT_TRUE(steered.contains("uuid"));
  EXPECT_EQ(in.back(), R"({"message":{"content":"after","role":"user"},"type":"user"})")
      << "the restarted agent gets it as a plain prompt";
  size_t after_prompts = 0;
  for (const auto& j : rec_.Parsed()) after_prompts += j.value("type", "") == "prompt" && j.value("text", "") == "after";
  EXPECT_EQ(after_prompts, 1u);
  EXPECT_TRUE(s->ChatSnapshot().queued.empty());
}

}  // namespace
}  // namespace sessiontest
