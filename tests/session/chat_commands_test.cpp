// Host commands of a chat, context usage, live settings and the agent's task
// list: tables on sessions without an agent, and the scripted Claude
// imitation for what reaches the agent.
#include <condition_variable>
#include <fstream>
#include <set>

#include "base/strings.h"
#include "chat_util.h"

namespace sessiontest {
namespace {

using session::ChatEvent;

// ---- pure pieces ----

TEST(ChatCommandParse, Table) {
  // Each row holds the raw text, whether it should parse as a command, and the expected name and
  // arguments; name and arguments are checked only for rows that parse.
  struct Case {
    std::string text;
    bool command;
    std::string name, args;
  };
  // Whitespace around the whole text and around the arguments is trimmed, including U+3000 and
  // U+00A0, and a tab ends the name like a space. The name must match exactly, so "/Compact" and
  // "/model" are not taken. A bare slash, text without a slash, and text with a newline are not
  // commands either.
  const std::vector<Case> cases = {
      {"  /compact   keep the tests  ", true, "compact", "keep the tests"},
      {"/compact", true, "compact", ""},
      {"/compact\tthe rest", true, "compact", "the rest"},
      {"\u3000/rename  x y\u00a0", true, "rename", "x y"},
      {"/security-review auth", true, "security-review", "auth"},
      {"/Compact", false, "", ""},
      {"/model", false, "", ""},
      {"/", false, "", ""},
      {"compact", false, "", ""},
      {"/compact\nmore", false, "", ""},
      {"/compact\u00a0x", false, "", ""},  // only a space or a tab ends the name
  };
  // SCOPED_TRACE tags every failure with the row's input, so a failing row in the table can be
  // found.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = session::ParseSlashCommand(c.text);
    // ASSERT ends the whole test on the first row whose result differs, so the dereferences below
    // never reach an empty optional.
    ASSERT_EQ(got.has_value(), c.command);
    if (!got) continue;
    EXPECT_EQ(got->Name, c.name);
    EXPECT_EQ(got->Args, c.args);
  }
}

// Three pure mappings with no session: skill names to prompts, a tool's model list to its fast
// model, and chat permission modes to Claude's mode names.
TEST(ChatCommandParse, SkillPromptsAndFastModels) {
  // The arguments are trimmed and appended to a fixed sentence. Arguments that are only spaces
  // give "", and so does a name with no prompt form, such as "init", even with arguments.
  EXPECT_EQ(session::SkillToPrompt("debug", "  it crashes "), "Debug the following issue: it crashes");
  EXPECT_EQ(session::SkillToPrompt("debug", "  "), "");
  EXPECT_EQ(session::SkillToPrompt("init", "x"), "");
  // With no arguments the skill gives a general prompt; with arguments it gives a "focusing on:"
  // prompt instead.
  EXPECT_EQ(session::SkillToPrompt("review", ""),
            "Review the recent code changes for issues, bugs, and improvements.");
  EXPECT_EQ(session::SkillToPrompt("review", "auth"), "Review the code, focusing on: auth");
  EXPECT_EQ(session::SkillToPrompt("security-review", "x"), "Perform a security review, focusing on: x");
  EXPECT_EQ(session::SkillToPrompt("simplify", ""),
            "Simplify the recent code changes. Reduce complexity where possible.");

  using V = std::vector<std::string>;
  // Arguments are the tool, the models it offers and the current model. For gemini the flash model
  // is chosen over the current pro model.
  EXPECT_EQ(session::PickFastModel("gemini", V{"gemini-2.5-pro", "gemini-2.5-flash"}, "gemini-2.5-pro"),
            "gemini-2.5-flash");
  // With a lite flash model in the list, "gemini-2.5-flash-lite" wins over
  // "gemini-3-flash-preview". In the next row there is no lite model, so the preview flash is
  // taken.
  EXPECT_EQ(session::PickFastModel("gemini", V{"gemini-3-flash-preview", "gemini-2.5-flash-lite"}, ""),
            "gemini-2.5-flash-lite");
  EXPECT_EQ(session::PickFastModel("gemini", V{"gemini-3-pro-preview", "gemini-3-flash-preview"}, ""),
            "gemini-3-flash-preview");
  // For copilot the listed "gpt-4.1-mini" is returned, even though it is already the current
  // model.
  EXPECT_EQ(session::PickFastModel("copilot", V{"o4-mini", "gpt-4.1-mini"}, "gpt-4.1-mini"), "gpt-4.1-mini");
  // An empty list gives "", and so does every codex list, including one with a mini model.
  EXPECT_EQ(session::PickFastModel("gemini", V{}, ""), "");
  EXPECT_EQ(session::PickFastModel("codex", V{"gpt-4o-mini"}, ""), "");
  // The match is case-sensitive: a capitalised model name is never picked.
  EXPECT_EQ(session::PickFastModel("gemini", V{"Gemini-2.5-Flash"}, ""), "");

  // "full-auto" and the already mapped "bypassPermissions" both give "bypassPermissions", and
  // "plan" passes through. "quorvane" and the empty mode both fall back to "default".
  EXPECT_EQ(session::MapClaudePermissionMode("full-auto"), "bypassPermissions");
  EXPECT_EQ(session::MapClaudePermissionMode("bypassPermissions"), "bypassPermissions");
  EXPECT_EQ(session::MapClaudePermissionMode("auto-edit"), "acceptEdits");
  EXPECT_EQ(session::MapClaudePermissionMode("quorvane"), "default");
  EXPECT_EQ(session::MapClaudePermissionMode(""), "default");
  EXPECT_EQ(session::MapClaudePermissionMode("plan"), "plan");
}

// ---- sessions without an agent ----

class ChatCommandTest : public ChatLinesTest {
 protected:
  // SetUp calls SessionTest::SetUp and then makes chat 9 as a "claude" chat on the test clock
  // clock_. No agent process is started, so all agent input is fed in by hand.
  void SetUp() override {
    SessionTest::SetUp();
    MakeChat(9, "claude", &clock_);
  }
  // StopChat runs before the base teardown so that any timer the chat armed, such as the task
  // list's late re-scan, stops while the session still exists.
  void TearDown() override {
    s_->StopChat();
    ChatLinesTest::TearDown();
  }
  // Keep seeds the chat history with an already encoded event. Input that does not decode fails
  // the test instead of being skipped.
  void Keep(const std::string& json) {
    auto ev = session::DecodeChatEvent(json);
    ASSERT_TRUE(ev);
    s_->AppendSynthetic(*ev);
  }
  // Command builds the {"command","args"} frame a client would send. Every reply lands in rec_.
  void Command(const std::string& cmd, const std::string& args) {
    base::Json j;
    j["command"] = cmd;
    j["args"] = args;
    s_->HandleChatCommand(base::Marshal(j), [this](std::string_view d) { rec_.Add(d); }, nullptr);
  }
};

TEST_F(ChatCommandTest, ClaudeContextAnswers) {
  // The %s placeholder becomes the request id. The answer carries one zero-token category and a
  // null apiUsage, and the expected events below show both being dropped.
  const std::string answer =
      R"({"type":"control_response","response":{"subtype":"success","request_id":"%s","response":{"totalTokens":45210,"maxTokens":200000,"percentage":22.6,"model":"M","categories":[{"name":"System prompt","tokens":3100},{"name":"Free space","tokens":0}],"apiUsage":null}}})";
  // reply first registers the id as a pending get_context_usage request under the chat lock, and
  // marks it silent when asked, just as sending the request would. It then feeds the answer line
  // as if the agent had written it.
  auto reply = [&](const std::string& id, bool silent, const std::string& line) {
    s_->WithChatLocked([&](session::ChatState& c) {
      c.pending_control[id] = "get_context_usage";
      if (silent) c.silent_control.insert(id);
    });
    std::string l = line;
    // Only the first %s is replaced; each template holds exactly one.
    l.replace(l.find("%s"), 2, id);
    s_->HandleClaudeLine(l);
  };
  reply("loud", false, answer);
  auto evs = rec_.Parsed();
  // A loud answer gives two events: the ctx update and a readable info line.
  ASSERT_EQ(evs.size(), 2u);
  // The ctx event keeps only the positive categories, and it drops the percentage and the null
  // apiUsage.
  EXPECT_EQ(base::Marshal(evs[0]),
            R"({"type":"ctx","seq":1,"ctxUsed":45210,"ctxMax":200000,"categories":[{"name":"System prompt","tokens":3100}],"model":"M"})");
  EXPECT_EQ(evs[1]["type"], "info");
  // Token counts are divided by 1000 with the remainder dropped (45210 gives 45k, 3100 gives 3k).
  // The percentage is rounded (22.6 gives 23%), the model follows a middle dot, and each kept
  // category goes on its own indented line.
  EXPECT_EQ(evs[1]["message"], "context: 45k / 200k tokens (23%) \u00b7 M\n  System prompt: 3k");
  EXPECT_EQ(s_->ChatSnapshot().ctx_used, 45210);

  // A silent answer only sends the ctx update; there is no info line.
  reply("quiet", true, answer);
  evs = rec_.Since(2);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]["type"], "ctx");

  // An error answer shows as "/context: " plus the error text when loud and shows nothing when
  // silent, so the pair adds one event.
  const std::string failed =
      R"({"type":"control_response","response":{"subtype":"error","request_id":"%s","error":"no session"}})";
  reply("err-loud", false, failed);
  reply("err-quiet", true, failed);
  evs = rec_.Since(3);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]["type"], "error");
  EXPECT_EQ(evs[0]["message"], "/context: no session");

  // API usage; a pair that is not positive gives the summary without ctx.
  reply("api", false,
        R"({"type":"control_response","response":{"subtype":"success","request_id":"%s","response":{"totalTokens":0,"maxTokens":200000,"percentage":0,"apiUsage":{"input_tokens":12345,"output_tokens":678,"cache_read_input_tokens":9000,"cost_usd":0.0123}}}})");
  // totalTokens is 0, so no ctx event is sent, only the summary. The api line uses the same
  // truncation (678 gives 0k), shows the cached tokens in parentheses, and prints the cost with
  // four decimals.
  evs = rec_.Since(4);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]["message"], "context: 0k / 200k tokens (0%)\napi: 12k in / 0k out (9k cached) \u00b7 $0.0123");
  // The zero total is not stored, so ctx_used keeps the 45210 from the first answer.
  EXPECT_EQ(s_->ChatSnapshot().ctx_used, 45210);  // never lowered
  // Every answered id leaves pending_control: loud or silent, success or error.
  EXPECT_TRUE(s_->ChatSnapshot().pending_control.empty());
}

// For tools other than Claude, /context is answered from the kept history rather than by asking
// the agent.
TEST_F(ChatCommandTest, ContextOfOtherAgentsFromTheHistory) {
  struct Case {
    std::string tool;
    std::vector<std::string> kept;
    std::vector<std::string> want;  // events after the command, as JSON
  };
  // A ctx without ctxMax gives "usage data format not recognized", and a history with no ctx gives
  // "no usage data available yet". When usage is present, the answer repeats the newest ctx event
  // and then a summary with percentage, cost and tokens.
  const std::vector<Case> cases = {
      {"codex", {R"({"type":"ctx","ctxUsed":1500})"}, {R"({"type":"info","message":"usage data format not recognized"})"}},
      {"gemini", {R"({"type":"text","content":"hi"})"}, {R"({"type":"info","message":"no usage data available yet"})"}},
      {"codex",
       {R"({"type":"ctx","ctxUsed":30000,"ctxMax":128000})",
        R"({"type":"done","usage":{"input_tokens":12345,"output_tokens":678,"cache_read_input_tokens":9000},"cost":0.0123})"},
       {R"({"type":"ctx","ctxUsed":30000,"ctxMax":128000})",
        R"J({"type":"info","message":"context: 30k / 128k tokens (23%)\nsession cost: $0.0123\ntokens: 12k in / 0k out (9k cached)"})J"}},
      // The newest ctx and the newest done that carries usage count.
      {"copilot",
       {R"({"type":"done","usage":{"input_tokens":2000,"output_tokens":3000}})", R"({"type":"ctx","ctxUsed":1000,"ctxMax":4000})",
        R"({"type":"ctx","ctxUsed":2000,"ctxMax":4000})", R"({"type":"done"})"},
       {R"({"type":"ctx","ctxUsed":2000,"ctxMax":4000})",
        R"J({"type":"info","message":"context: 2k / 4k tokens (50%)\ntokens: 2k in / 3k out"})J"}},
  };
  // Each row starts from an empty history with seq back at 0, then switches the chat to the row's
  // tool.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.want.back());
    s_->WithChatLocked([](session::ChatState& st) {
      st.history.clear();
      st.seq = 0;
    });
    Tool(c.tool);
    for (const auto& k : c.kept) Keep(k);
    // from is taken after the kept records, so only the command's own events are compared.
    const size_t from = rec_.Size();
    Command("context", "");
    auto evs = rec_.Since(from);
    // Every answer ends with exactly one ready after the expected events.
    ASSERT_EQ(evs.size(), c.want.size() + 1);
    for (size_t i = 0; i < c.want.size(); ++i) {
      base::Json e = evs[i];
      // seq depends on how many records were kept, so it is removed before comparing.
      e.erase("seq");
      EXPECT_EQ(base::Marshal(e), c.want[i]);
    }
    EXPECT_EQ(evs.back()["type"], "ready");
  }
}

TEST_F(ChatCommandTest, RefusalsTable) {
  struct Case {
    std::string tool;
    bool running;
    std::string command, args;
    std::string error;  // "" for an info or nothing
  };
  // The command name is used as given, so "/compact" becomes "unknown command: //compact". A codex
  // compact with no agent yet gives "codex session not ready". Tools outside the known set give
  // "unsupported tool", and copilot without a suitable model gives "no fast model available".
  const std::vector<Case> cases = {
      {"claude", false, "/compact", "", "unknown command: //compact"},
      {"claude", false, "model", "", "unknown command: /model"},
      {"codex", false, "debug", "", "/debug: not supported for codex"},
      {"gemini", false, "init", "x", "/init: not supported for gemini"},
      {"claude", false, "rename", "   ", "/rename: provide a name"},
      {"claude", true, "compact", "", "/compact: wait for the current turn to finish"},
      {"gemini", true, "fast", "", "/fast: wait for the current turn to finish"},
      {"codex", true, "security-review", "", "/security-review: wait for the current turn to finish"},
      {"codex", false, "compact", "", "/compact: codex session not ready"},
      {"gemini", false, "compact", "", "/compact: not supported for gemini"},
      {"aider", false, "compact", "", "/compact: unsupported tool"},
      {"codex", false, "fast", "", "/fast: not supported for codex"},
      {"aider", false, "fast", "", "/fast: unsupported tool"},
      {"copilot", false, "fast", "", "/fast: no fast model available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.command);
    Tool(c.tool);
    // running is set directly under the lock to imitate a turn in progress.
    s_->WithChatLocked([&](session::ChatState& st) { st.running = c.running; });
    const size_t from = rec_.Size();
    Command(c.command, c.args);
    auto evs = rec_.Since(from);
    // A refusal during a turn is the error alone. Otherwise a ready follows the error, as it
    // follows every finished command.
    ASSERT_EQ(evs.size(), c.running ? 1u : 2u);
    EXPECT_EQ(evs[0]["type"], "error");
    EXPECT_EQ(evs[0]["message"], c.error);
    if (!c.running) {
      EXPECT_EQ(evs[1]["type"], "ready");
    }
  }
  // running is cleared so the chat is idle for the malformed frames below.
  s_->WithChatLocked([&](session::ChatState& st) { st.running = false; });
  // A frame that does not decode is dropped without a word.
  const size_t from = rec_.Size();
  // Neither unparsable JSON nor a non-string command sends any event, not even ready.
  s_->HandleChatCommand("{not json", [this](std::string_view d) { rec_.Add(d); }, nullptr);
  s_->HandleChatCommand(R"({"command":5})", [this](std::string_view d) { rec_.Add(d); }, nullptr);
  EXPECT_EQ(rec_.Size(), from);
}

// Rename trims spaces and tabs from the arguments and stores the result as the session name. It
// calls the OnRenamed callback once with that name, then reports an info line and ready.
TEST_F(ChatCommandTest, RenameTellsTheManagerAndClients) {
  std::vector<std::string> renamed;
  s_->SetOnRenamed([&](const std::string& n) { renamed.push_back(n); });
  Command("rename", "  fix the build \t");
  EXPECT_EQ(s_->GetMeta().Name, "fix the build");
  EXPECT_EQ(renamed, std::vector<std::string>{"fix the build"});
  auto evs = rec_.Parsed();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0]["message"], "renamed to: fix the build");
  EXPECT_EQ(evs[1]["type"], "ready");
}

// ---- the task list ----

class ChatTasksTest : public ChatCommandTest {
 protected:
  // Dir creates and returns the folder for a task list under the test home. The id goes through
  // SanitizeTaskListID, as the loader's id does.
  std::string Dir(const std::string& list) {
    std::string d = home_ + "/.claude/tasks/" + session::SanitizeTaskListID(list);
    std::filesystem::create_directories(d);
    return d;
  }
  // Write replaces the whole file. The temporary stream flushes and closes at the end of the
  // statement, before any later read.
  static void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  // Tool builds a bare event of the given type for the named tool with a fixed tool id. Inside
  // this fixture it hides the base class's Tool.
  static ChatEvent Tool(const std::string& type, const std::string& tool) {
    ChatEvent ev = session::TypeOnly(type);
    ev.Tool = tool;
    ev.ToolID = "t1";
    return ev;
  }
};

TEST_F(ChatTasksTest, ReadingTheFolder) {
  // Of the nine entries, only 1, 2 and 10 are loaded. The rest are rejected: a hidden file, a
  // non-.json file, text that is not JSON, a numeric id, an empty id, and a folder named like a
  // task.
  const std::string d = Dir("list-1");
  Write(d + "/10.json", R"({"id":"10","subject":"Ten","activeForm":"Doing ten","status":"pending"})");
  Write(d + "/2.json", R"({"id":"2","subject":"Two","activeForm":"","status":"in_progress"})");
  Write(d + "/1.json", R"({"id":"1","subject":"One","status":"completed","extra":[1]})");
  Write(d + "/.hidden.json", R"({"id":"3","subject":"Hidden"})");
  Write(d + "/4.txt", R"({"id":"4","subject":"Text"})");
  Write(d + "/5.json", "not json");
  Write(d + "/6.json", R"({"id":6,"subject":"Number"})");
  Write(d + "/7.json", R"({"id":"","subject":"Empty"})");
  std::filesystem::create_directories(d + "/8.json");  // a folder is no task
  auto tasks = session::LoadChatTasksFromDisk("list-1");
  // The extra "extra" field in 1.json does not stop that task from loading.
  ASSERT_EQ(tasks.size(), 3u);
  // Tasks are ordered by the numeric value of the id (1, 2, 10), not by text ("1", "10", "2").
  EXPECT_EQ(tasks[0].ID, "1");
  // A missing or empty activeForm falls back to the subject, which is also stored as Content.
  EXPECT_EQ(tasks[0].ActiveForm, "One");
  EXPECT_EQ(tasks[1].ID, "2");
  EXPECT_EQ(tasks[1].Content, "Two");
  EXPECT_EQ(tasks[1].ActiveForm, "Two");
  EXPECT_EQ(tasks[1].Status, "in_progress");
  EXPECT_EQ(tasks[2].ID, "10");
  EXPECT_EQ(tasks[2].ActiveForm, "Doing ten");

  // Each character other than ASCII letters, digits, '_' and '-' becomes '-'. "é" is two bytes in
  // UTF-8, so it gives two dashes.
  EXPECT_EQ(session::SanitizeTaskListID("a/b.c"), "a-b-c");
  EXPECT_EQ(session::SanitizeTaskListID("\u00e9x_-"), "--x_-");
  // Dir sanitises the id, so "a/b.c" becomes a single folder named "a-b-c" rather than nested
  // folders, and the loader finds it under the same name.
  Write(Dir("a/b.c") + "/1.json", R"({"id":"1","subject":"Slash"})");
  EXPECT_TRUE(std::filesystem::exists(home_ + "/.claude/tasks/a-b-c/1.json"));
  ASSERT_EQ(session::LoadChatTasksFromDisk("a/b.c").size(), 1u);
  // An empty id or a missing folder gives an empty list, not an error.
  EXPECT_TRUE(session::LoadChatTasksFromDisk("").empty());
  EXPECT_TRUE(session::LoadChatTasksFromDisk("missing").empty());
}

TEST_F(ChatTasksTest, TaskToolsRescanAndTheLateRescanResets) {
  // The chat's session id names its task list, so this chat reads the "sess-1" folder.
  s_->WithChatLocked([](session::ChatState& c) { c.sess_id = "sess-1"; });
  const std::string d = Dir("sess-1");
  Write(d + "/1.json", R"({"id":"1","subject":"One","status":"pending"})");

  // The start of a task tool re-scans the folder. Because the list changed, the chat sends a
  // tasks_snapshot right after the tool event.
  s_->AppendNormalized(Tool("tool_start", "TaskCreate"));
  auto evs = rec_.Parsed();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0]["type"], "tool_start");
  EXPECT_EQ(base::Marshal(evs[1]),
            R"({"type":"tasks_snapshot","tasks":[{"id":"1","content":"One","activeForm":"One","status":"pending"}]})");
  // The same list again: nothing. Other tools and a task tool's end: no rescan.
  s_->AppendNormalized(Tool("tool_output", "TaskUpdate"));
  Write(d + "/2.json", R"({"id":"2","subject":"Two"})");
  s_->AppendNormalized(Tool("tool_start", "Bash"));
  s_->AppendNormalized(Tool("tool_end", "TaskCreate"));
  EXPECT_EQ(rec_.Types(), (std::vector<std::string>{"tool_start", "tasks_snapshot", "tool_output", "tool_start",
                                                     "tool_end"}));
  // The agent removes its list after the last task tool: the late re-scan
  // (6 s after that tool) tells the clients once.
  std::filesystem::remove_all(d);
  // The late re-scan is due 6 s after the last task tool, so at 5 s nothing new has been sent.
  clock_.Advance(5s);
  EXPECT_EQ(rec_.Size(), 5u);
  clock_.Advance(1s);
  // WaitType gives the timer's work up to 10 s of real time to appear after the clock passes the
  // deadline.
  ASSERT_TRUE(rec_.WaitType("tasks_reset", 1, 10s));
  // The reset also empties the chat's stored task list, so a later empty scan matches it and stays
  // quiet.
  s_->WithChatLocked([](session::ChatState& c) { EXPECT_TRUE(c.tasks.empty()); });
  // Re-scans of the still empty folder say nothing more.
  s_->AppendNormalized(Tool("tool_start", "TaskList"));
  clock_.Advance(6s);
  s_->AppendNormalized(Tool("tool_start", "TaskList"));
  auto types = rec_.Types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "tasks_reset"), 1);
  EXPECT_EQ(std::count(types.begin(), types.end(), "tasks_snapshot"), 1);
  // Stopping with the timer armed leaves nothing behind (the session owns
  // the late re-scan).
  s_->StopChat();
  clock_.Advance(10s);
}

TEST_F(ChatTasksTest, EmptySessionIDReadsNothing) {
  // With an empty session id, Dir("") is the tasks root itself, and 1.json sits directly in it.
  const std::string d = Dir("");
  Write(home_ + "/.claude/tasks/1.json", R"({"id":"1","subject":"One"})");
  // Without a session id a task tool reads nothing, not even the root folder, so only the
  // tool_start is sent.
  s_->AppendNormalized(Tool("tool_start", "TaskCreate"));
  EXPECT_EQ(rec_.Types(), std::vector<std::string>{"tool_start"});
}

// ---- with the scripted Claude imitation ----

class ChatCommandAgentTest : public ChatProcessTest {
 protected:
  void SetUp() override {
    ChatProcessTest::SetUp();
    // Titles reported through the manager's OnTitle are collected under titles_mu_, which the test
    // also holds while reading them.
    mgr_->OnTitle = [this](const session::SessionPtr&, const std::string& t) {
      std::lock_guard<std::mutex> lock(titles_mu_);
      titles_.push_back(t);
    };
  }
  // The lines the imitation read, parsed.
  std::vector<base::Json> Stdin() {
    std::vector<base::Json> out;
    for (const auto& l : ReadLinesOf(log_ + ".stdin")) out.push_back(base::Json::parse(l));
    return out;
  }
  // Requests keeps only the control_request lines of one subtype and returns their inner "request"
  // objects.
  std::vector<base::Json> Requests(const std::string& subtype) {
    std::vector<base::Json> out;
    for (const auto& j : Stdin()) {
      if (j.value("type", "") == "control_request" && j["request"].value("subtype", "") == subtype)
        out.push_back(j["request"]);
    }
    return out;
  }
  // UserTexts returns the content of each user message written to the agent; control requests are
  // not included.
  std::vector<std::string> UserTexts() {
    std::vector<std::string> out;
    for (const auto& j : Stdin()) {
      if (j.value("type", "") == "user") out.push_back(j["message"].value("content", ""));
    }
    return out;
  }
  // Each launch of the imitation logs one argv line, so the size of the result counts the
  // launches.
  std::vector<base::Json> Argvs() {
    std::vector<base::Json> out;
    for (const auto& l : ReadLinesOf(log_ + ".argv")) out.push_back(base::Json::parse(l));
    return out;
  }
  // WaitUntil polls every 10 ms of real time. It checks once more at the deadline, so a condition
  // met during the last sleep still counts.
  bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }
  // ArgAfter returns the value after the first occurrence of flag. It returns "" when the flag is
  // missing or is the last argument.
  static std::string ArgAfter(const base::Json& argv, const std::string& flag) {
    for (size_t i = 0; i + 1 < argv.size(); ++i) {
      if (argv[i] == flag) return argv[i + 1];
    }
    return "";
  }
  std::mutex titles_mu_;
  std::vector<std::string> titles_;
};

// kUsage totals 18000 of 200000 tokens. Its "Messages" category has 0 tokens and is expected to be
// dropped.
constexpr char kUsage[] =
    R"({"totalTokens":18000,"maxTokens":200000,"percentage":9,"model":"claude-test","categories":[{"name":"System prompt","tokens":3000},{"name":"System tools","tokens":15000},{"name":"Messages","tokens":0}],"apiUsage":null})";

TEST_F(ChatCommandAgentTest, ContextAtStartAndOnRequest) {
  // The scenario makes the imitation answer every get_context_usage request with kUsage.
  Scenario(std::string(R"({"control_answers":{"get_context_usage":)") + kUsage + "}}");
  auto s = Chat();
  // At start the chat asks for context usage silently, so the first answer brings only a ctx
  // event.
  ASSERT_TRUE(rec_.WaitType("ctx"));
  auto evs = rec_.Parsed();
  ASSERT_EQ(evs.size(), 1u) << base::Marshal(evs);  // the silent refresh shows nothing else
  EXPECT_EQ(evs[0]["ctxUsed"], 18000);
  EXPECT_EQ(evs[0]["ctxMax"], 200000);
  EXPECT_EQ(s->ChatSnapshot().ctx_max, 200000);

  Submit(s, "/context");
  ASSERT_TRUE(rec_.WaitType("info"));
  ASSERT_TRUE(rec_.WaitType("ready"));
  // The command's `ready` comes when it returns; the answer whenever the
  // agent sends it.
  evs.clear();
  // ready events are dropped before comparing, because the command's ready and the agent's answer
  // can arrive in either order.
  for (const auto& j : rec_.Parsed()) {
    if (j.value("type", "") != "ready") evs.push_back(j);
  }
  // The first ctx is from the start-up refresh; the second ctx and the info line are the /context
  // answer.
  ASSERT_EQ(TypesOf(evs), (std::vector<std::string>{"ctx", "ctx", "info"})) << base::Marshal(evs);
  EXPECT_EQ(evs[1]["model"], "claude-test");
  // The zero-token "Messages" category is dropped, leaving two of the three.
  EXPECT_EQ(evs[1]["categories"].size(), 2u);
  EXPECT_EQ(evs[2]["message"], "context: 18k / 200k tokens (9%) \u00b7 claude-test\n  System prompt: 3k\n  System tools: 15k");
  // /context is answered through a control request, so no user text reaches the agent.
  EXPECT_TRUE(UserTexts().empty());
}

// A chat killed while its task list's late re-scan is armed: the session
// stops the timer, and a clock that runs past it afterwards touches nothing
// (the AddressSanitizer build runs this too).
TEST_F(ChatCommandAgentTest, KillWithTheTaskRescanArmed) {
  auto s = Chat();
  ASSERT_TRUE(WaitUntil([&] { return s->HasLiveChatProcess(); }));
  // The folder is named from the sanitised session id, the same name the chat scans.
  const std::string sid = s->ChatSnapshot().sess_id;
  ASSERT_FALSE(sid.empty());
  const std::string d = home_ + "/.claude/tasks/" + session::SanitizeTaskListID(sid);
  std::filesystem::create_directories(d);
  std::ofstream(d + "/1.json") << R"({"id":"1","subject":"One","status":"pending"})";
  ChatEvent ev = session::TypeOnly("tool_start");
  ev.Tool = "TaskCreate";
  ev.ToolID = "t1";
  // This task tool start sends a snapshot and arms the late re-scan; the folder is then removed so
  // that a re-scan would send a reset.
  s->AppendNormalized(ev);
  ASSERT_TRUE(rec_.WaitType("tasks_snapshot"));
  std::filesystem::remove_all(d);
  // The weak pointer shows whether the session is really freed once the manager and the test let
  // go of it.
  std::weak_ptr<session::Session> weak = s;
  mgr_->Kill(s->ID);
  // chats_ and s are the test's last strong references; clearing both leaves the manager as the
  // only possible owner.
  chats_.clear();
  s.reset();
  // The clock passes the 6 s re-scan deadline after the kill; no reset may be sent by the dead
  // session.
  clock_.Advance(10s);
  auto types = rec_.Types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "tasks_reset"), 0) << base::Join(rec_.Events(), "\n");
  // The session must be freed, so the stopped timer does not keep it alive.
  EXPECT_TRUE(WaitUntil([&] { return weak.expired(); }));
}

TEST_F(ChatCommandAgentTest, ClaudeChatDefaults) {
  // A Claude chat without model or effort: the catalogue's default model and
  // "medium", but no compact value.
  auto s = Chat();
  // Waits for the first launch before reading the model and effort arguments.
  ASSERT_TRUE(WaitUntil([&] { return Argvs().size() == 1; }));
  EXPECT_EQ(ArgAfter(Argvs()[0], "--model"), "claude-fable-5[1m]");
  EXPECT_EQ(ArgAfter(Argvs()[0], "--effort"), "medium");
  auto m = s->GetMeta();
  // The compact value stays empty both in the session's meta and in the stored settings, which are
  // keyed by ClaudeUUID.
  EXPECT_EQ(m.Compact, "");
  auto settings = store_->LoadSettings();
  EXPECT_EQ(settings[m.ClaudeUUID].Model, "claude-fable-5[1m]");
  EXPECT_EQ(settings[m.ClaudeUUID].Effort, "medium");
  EXPECT_EQ(settings[m.ClaudeUUID].Compact, "");
}

TEST_F(ChatCommandAgentTest, PromptCommandsReachClaudeSilently) {
  auto s = Chat();
  ASSERT_TRUE(WaitUntil([&] { return s->ChatSnapshot().started; }));
  // Each waits for the turn before it to end (`ready`).
  Submit(s, "  /compact   keep the tests  ");
  ASSERT_TRUE(rec_.WaitType("ready"));
  Submit(s, "/Compact");
  ASSERT_TRUE(rec_.WaitType("ready", 2));
  Submit(s, "/init");
  ASSERT_TRUE(rec_.WaitType("ready", 3));
  Submit(s, "/review  the parser ");
  ASSERT_TRUE(rec_.WaitType("ready", 4));
  // All four texts reach the agent as user messages, "/Compact" among them because it is not a
  // command.
  ASSERT_TRUE(WaitUntil([&] { return UserTexts().size() == 4; }));
  // A command sent while the turn before still winds down goes straight to
  // the agent, so the order may vary.
  auto texts = UserTexts();
  std::sort(texts.begin(), texts.end());
  // Command arguments are normalised by the parser, so "  /compact   keep the tests  " arrives as
  // "/compact keep the tests".
  EXPECT_EQ(texts, (std::vector<std::string>{"/Compact", "/compact keep the tests", "/init", "/review the parser"}));
  // Only the ordinary prompt is shown and recallable.
  std::vector<std::string> prompts;
  for (const auto& j : rec_.Parsed()) {
    if (j.value("type", "") == "prompt") prompts.push_back(j.value("text", ""));
  }
  // Commands are neither sent as prompt events nor kept in prompts, so only the plain prompt
  // "/Compact" can be recalled.
  EXPECT_EQ(prompts, std::vector<std::string>{"/Compact"});
  EXPECT_EQ(s->ChatSnapshot().prompts, std::vector<std::string>{"/Compact"});
}

TEST_F(ChatCommandAgentTest, ClearDuringATurnStartsAFreshConversation) {
  // The slow prompt writes "working" and then sleeps for 60 s, so the turn is still running when
  // the clear arrives.
  Scenario(R"({"prompts":[{"when":"slow","actions":[{"text":"working"},{"sleep_ms":60000}]}]})");
  auto s = Chat();
  ASSERT_TRUE(WaitUntil([&] { return s->ChatSnapshot().started; }));
  Submit(s, "slow one");
  ASSERT_TRUE(rec_.WaitFor([](const base::Json& j) { return j.value("content", "") == "working"; }));
  // A draft with its clock stays through the clear.
  base::Json draft;
  draft["text"] = "half typed";
  draft["cursor"] = 4;
  // The draft's clock comes from NextDraftClock; keeping that clock is checked after the clear.
  draft["clock"] = s->NextDraftClock();
  s->HandleChatInputSet(base::Marshal(draft), mgr_->ChatBroadcast(s), nullptr);
  const uint64_t clock_before = s->ChatSnapshot().draft_clock;
  const std::string old_id = s->ChatSnapshot().sess_id;
  // CaptureLogs starts collecting log lines so CountLogs below can find the restart message.
  CaptureLogs();

  const size_t from = rec_.Size();
  // The clear runs during the turn: it ends the old agent, resets the history and starts a new
  // agent under a new id.
  s->DispatchChatCommand("clear", "", mgr_->ChatBroadcast(s));
  auto evs = rec_.Parsed();
  ASSERT_GT(evs.size(), from);
  std::vector<base::Json> after(evs.begin() + static_cast<std::ptrdiff_t>(from), evs.end());
  // Whatever the old agent's end added, chat_clear is the first kept record.
  auto c = s->ChatSnapshot();
  ASSERT_FALSE(c.history.empty());
  auto first = base::Json::parse(c.history[0].Data);
  // seq starts again at 1 with the clear record.
  EXPECT_EQ(base::Marshal(first), R"({"type":"chat_clear","seq":1})");
  EXPECT_NE(c.sess_id, old_id);
  // Prompts, the queue and the running flag are reset, while the draft text and its clock are
  // kept.
  EXPECT_TRUE(c.prompts.empty());
  EXPECT_TRUE(c.queued.empty());
  EXPECT_FALSE(c.running);
  EXPECT_EQ(c.input_buf, "half typed");
  EXPECT_EQ(c.draft_clock, clock_before);
  EXPECT_EQ(CountLogs("/clear: restarted with new session " + c.sess_id), 1);
  // The file starts over with the clear.
  auto lines = ReadLinesOf(s->GetMeta().HistFile);
  ASSERT_FALSE(lines.empty());
  // The history file is rewritten, and its first line is the clear record.
  EXPECT_EQ(lines[0], R"(s:{"type":"chat_clear","seq":1})");
  // The new agent begins a new conversation under the new id.
  ASSERT_TRUE(WaitUntil([&] { return Argvs().size() == 2; }));
  auto argv = Argvs()[1];
  // The new agent is launched with the new id as --session-id and without --resume, so it starts
  // an empty conversation.
  EXPECT_EQ(ArgAfter(argv, "--session-id"), c.sess_id);
  EXPECT_EQ(ArgAfter(argv, "--resume"), "");
  Submit(s, "after the clear");
  ASSERT_TRUE(rec_.WaitFor([](const base::Json& j) { return j.value("content", "") == "echo: after the clear"; }));
}

TEST_F(ChatCommandAgentTest, LiveSettings) {
  session::CreateOpts o;
  o.PermissionMode = "full-auto";
  o.Model = "m1";
  o.Effort = "low";
  auto s = Chat(o);
  ASSERT_TRUE(WaitUntil([&] { return s->ChatSnapshot().started; }));
  CaptureLogs();
  int metas = 0;
  s->SetOnMetaChanged([&] { ++metas; });

  // Full-auto to auto-edit: told to the running agent, nothing restarts.
  ASSERT_FALSE(s->ApplySettings("", "", std::string("auto-edit"), ""));
  ASSERT_TRUE(WaitUntil([&] { return Requests("set_permission_mode").size() == 1; }));
  // The chat mode "auto-edit" is sent under Claude's name "acceptEdits".
  EXPECT_EQ(base::Marshal(Requests("set_permission_mode")[0]), R"({"mode":"acceptEdits","subtype":"set_permission_mode"})");
  EXPECT_TRUE(Requests("set_model").empty());
  EXPECT_TRUE(Requests("apply_flag_settings").empty());
  EXPECT_EQ(s->GetMeta().PermissionMode, "auto-edit");
  // Each accepted change calls the meta-changed callback once.
  EXPECT_EQ(metas, 1);

  // Model and effort; a request without a mode keeps the mode; unchanged
  // values send nothing.
  ASSERT_FALSE(s->ApplySettings("m2", "high", std::nullopt, "70"));
  ASSERT_TRUE(WaitUntil([&] { return Requests("apply_flag_settings").size() == 1; }));
  EXPECT_EQ(base::Marshal(Requests("set_model")[0]), R"({"model":"m2","subtype":"set_model"})");
  EXPECT_EQ(base::Marshal(Requests("apply_flag_settings")[0]),
            R"({"settings":{"effort":"high"},"subtype":"apply_flag_settings"})");
  EXPECT_EQ(Requests("set_permission_mode").size(), 1u);
  // The same values again send nothing new and write no second "applied settings" log line.
  ASSERT_FALSE(s->ApplySettings("m2", "high", std::string("auto-edit"), ""));
  auto m = s->GetMeta();
  EXPECT_EQ(m.Model, "m2");
  EXPECT_EQ(m.Effort, "high");
  EXPECT_EQ(m.PermissionMode, "auto-edit");
  EXPECT_EQ(m.Compact, "70");
  EXPECT_EQ(s->ChatSnapshot().model, "m2");
  // perm is empty in the log line because that call left the mode unchanged.
  EXPECT_EQ(CountLogs("applied settings model=m2 effort=high perm= compact=70"), 1);
  // Every application asks again for the context, silently.
  EXPECT_GE(Requests("get_context_usage").size(), 3u);
  // Still one set_model request and one launch: nothing has restarted so far.
  ASSERT_TRUE(WaitUntil([&] { return Requests("set_model").size() == 1 && Argvs().size() == 1; }));

  // One turn: the agent now holds a conversation to resume.
  Submit(s, "first");
  ASSERT_TRUE(rec_.WaitFor([](const base::Json& j) { return j.value("content", "") == "echo: first"; }));
  ASSERT_TRUE(WaitUntil([&] { return !s->ChatSnapshot().running; }));

  // Into the "quorvane" mode: a restart with the ask rule that resumes.
  ASSERT_FALSE(s->ApplySettings("", "", std::string("quorvane"), ""));
  ASSERT_TRUE(WaitUntil([&] { return Argvs().size() == 2; }));
  auto argv = Argvs()[1];
  EXPECT_EQ(ArgAfter(argv, "--settings"), R"({"permissions":{"ask":["Bash"]}})");
  EXPECT_EQ(ArgAfter(argv, "--resume"), s->GetMeta().ClaudeUUID);
  EXPECT_EQ(ArgAfter(argv, "--model"), "m2");
  EXPECT_EQ(CountLogs("restarted for permission-mode switch \"auto-edit\"\u2192\"quorvane\""), 1);

  // The voice: on twice restarts once.
  ASSERT_TRUE(WaitUntil([&] { return s->ChatSnapshot().started; }));
  // The first SetSpeak restarts the agent; the second finds the value already set and does
  // nothing.
  s->SetSpeak(true);
  s->SetSpeak(true);
  ASSERT_TRUE(WaitUntil([&] { return Argvs().size() == 3; }));
  EXPECT_TRUE(s->GetMeta().Speak);
  ASSERT_TRUE(WaitUntil([&] { return s->ChatSnapshot().started; }));
  // After the restarted agent has started, there are still three launches, so the repeat did not
  // relaunch.
  EXPECT_EQ(Argvs().size(), 3u);

  // Without its agent a Claude chat refuses (nothing stored) unless the
  // change enters or leaves "quorvane".
  s->KillChatProc();
  ASSERT_TRUE(WaitUntil([&] { return !s->HasLiveChatProcess(); }));
  // The mode is already "quorvane", so this change neither enters nor leaves it. With no agent it
  // is refused, and m3 is not stored.
  auto err = s->ApplySettings("m3", "", std::string("quorvane"), "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "process not running");
  EXPECT_EQ(s->GetMeta().Model, "m2");
}

// A restart resumes only a conversation Claude can resume: one whose turn
// the chat saw, or whose transcript holds a user record. Otherwise the agent
// starts afresh under the same id, and answers.
TEST_F(ChatCommandAgentTest, RestartsResumeOnlyAStoredConversation) {
  struct Case {
    const char* name;
    bool turn;               // a turn before the restart
    const char* transcript;  // the transcript's lines ("" no file)
    bool resumes;
  };
  // A transcript with only a queue record, even one whose content mentions a user type, is not
  // resumable. One that has a real user record is, and so is a conversation whose turn the chat
  // saw.
  const Case cases[] = {
      {"nothing yet", false, "", false},
      {"queued only", false, R"({"type":"queue-operation","operation":"enqueue","content":"\"type\":\"user\""})", false},
      {"stored", false,
       R"({"type":"queue-operation","operation":"enqueue"})"
       "\n"
       R"({"parentUuid":null,"type":"user","message":{"role":"user","content":"hi"}})",
       true},
      {"after a turn", true, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The launch log is removed so each row counts its launches from zero.
    std::filesystem::remove(log_ + ".argv");
    auto s = Chat();
    ASSERT_TRUE(WaitUntil([&] { return s->ChatSnapshot().started && Argvs().size() == 1; }));
    const std::string key = s->ChatSnapshot().sess_id;
    ASSERT_FALSE(key.empty());
    if (c.turn) {
      const size_t mark = rec_.Size();
      Submit(s, "before");
      ASSERT_TRUE(
          rec_.WaitFor([](const base::Json& j) { return j.value("content", "") == "echo: before"; }, 20s, mark));
      ASSERT_TRUE(WaitUntil([&] { return !s->ChatSnapshot().running; }));
    }
    // Claude keeps transcripts in a folder named after the working folder.
    const std::string dir = home_ + "/.claude/projects/-some-project";
    std::filesystem::create_directories(dir);
    // The transcript is named after the session id and written only for rows that have one.
    if (*c.transcript) std::ofstream(dir + "/" + key + ".jsonl") << c.transcript << "\n";

    // Toggling speech forces a restart, whose arguments show whether it resumed.
    s->SetSpeak(true);
    ASSERT_TRUE(WaitUntil([&] { return Argvs().size() == 2 && s->ChatSnapshot().started; }));
    auto argv = Argvs()[1];
    // Either the restart resumes the id, or it starts afresh with --session-id set to the same id;
    // the session id never changes.
    EXPECT_EQ(ArgAfter(argv, "--resume"), c.resumes ? key : "");
    EXPECT_EQ(ArgAfter(argv, "--session-id"), c.resumes ? "" : key);
    EXPECT_EQ(s->ChatSnapshot().sess_id, key);
    const size_t mark = rec_.Size();
    Submit(s, "after");
    ASSERT_TRUE(rec_.WaitFor([](const base::Json& j) { return j.value("content", "") == "echo: after"; }, 20s, mark));
    ASSERT_TRUE(WaitUntil([&] { return !s->ChatSnapshot().running; }));

    // Once the agent answered, the next restart resumes.
    s->SetSpeak(false);
    ASSERT_TRUE(WaitUntil([&] { return Argvs().size() == 3 && s->ChatSnapshot().started; }));
    EXPECT_EQ(ArgAfter(Argvs()[2], "--resume"), key);
    mgr_->Kill(s->ID);
    // Removing the whole .claude folder keeps one row's transcript from being seen by the next.
    std::filesystem::remove_all(home_ + "/.claude");
  }
}

TEST_F(ChatCommandAgentTest, SpeakOnAnUnstartedChatOnlyStores) {
  // The scenario makes the imitation exit as soon as it starts, leaving a chat with no live agent.
  Scenario(R"({"on_start":[{"exit":0}]})");
  auto s = Chat();
  ASSERT_TRUE(rec_.WaitType("ready"));
  ASSERT_TRUE(WaitUntil([&] { return !s->HasLiveChatProcess(); }));
  // Without a live agent, SetSpeak only stores the value, and no second launch follows.
  s->SetSpeak(true);
  EXPECT_TRUE(s->GetMeta().Speak);
  EXPECT_EQ(Argvs().size(), 1u);
}

TEST_F(ChatCommandAgentTest, RenameRecordsAndReportsTheTitle) {
  auto s = Chat();
  // /rename sent as a typed prompt is handled as a command, not passed to the agent.
  Submit(s, "/rename x");
  ASSERT_TRUE(rec_.WaitType("info"));
  EXPECT_EQ(s->GetMeta().Name, "x");
  // The lock is held while titles_ is read, because OnTitle writes it under the same mutex.
  std::lock_guard<std::mutex> lock(titles_mu_);
  EXPECT_EQ(titles_, std::vector<std::string>{"x"});
  auto recs = store_->LoadSessions();
  ASSERT_EQ(recs.count(s->GetMeta().ClaudeUUID), 1u);
  // The new name is also saved in the stored session record, keyed by ClaudeUUID.
  EXPECT_EQ(recs[s->GetMeta().ClaudeUUID].Name, "x");
}

// A device that sends a command the moment a turn's `ready` reaches it finds
// the turn over, whichever agent ran it. The test's own thread sends the
// command as soon as the recording client sees the armed `ready`.
class CommandOnReadyTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    // The shell is set to /bin/sh for the agents started in this test.
    setenv("SHELL", "/bin/sh", 1);
    const std::string bin = root_ + "/bin";
    std::filesystem::create_directories(bin);
    const std::string support = std::string(QV_SOURCE_DIR) + "/tests/support/";
    // The codex imitation is linked as the codex binary; gemini and copilot both link to the same
    // acp imitation.
    ASSERT_EQ(0, ::symlink((support + "codex_imitation.py").c_str(), (bin + "/codex").c_str()));
    for (const char* name : {"gemini", "copilot"}) {
      ASSERT_EQ(0, ::symlink((support + "acp_imitation.py").c_str(), (bin + "/" + name).c_str()));
    }
    setenv("QV_IMITATION_LOG", (root_ + "/codex").c_str(), 1);
    setenv("QV_ACP_LOG", (root_ + "/acp").c_str(), 1);
    // Both scenario variables are removed, so a scenario from another test cannot carry over
    // through the process environment.
    unsetenv("QV_IMITATION_SCENARIO");
    unsetenv("QV_ACP_SCENARIO");
    // The manager is given the linked binary for each of the three tools and runs on the test
    // clock.
    mgr_ = session::Manager::New(
        store_, {{"codex", bin + "/codex"}, {"gemini", bin + "/gemini"}, {"copilot", bin + "/copilot"}}, "/bin/sh", 80,
        24, &clock_);
  }
  // Every chat is killed before the log variables are removed and the base teardown runs.
  void TearDown() override {
    for (auto& s : chats_) mgr_->Kill(s->ID);
    chats_.clear();
    unsetenv("QV_IMITATION_LOG");
    unsetenv("QV_ACP_LOG");
    SessionTest::TearDown();
  }
  // A client that records every event and notes an armed `ready`.
  session::Client Client() {
    session::Client c;
    c.ID = "device";
    c.Send = [this](std::string_view d) {
      rec_.Add(d);
      // Every event is recorded, but only a ready can fire the waiter.
      if (d.find(R"("type":"ready")") == std::string_view::npos) return;
      std::lock_guard<std::mutex> lock(mu_);
      // Only the first ready after Arm fires; later ones are ignored until the next Arm.
      if (!armed_) return;
      armed_ = false;
      fired_ = true;
      cv_.notify_all();
    };
    return c;
  }
  // Arm comes before each submit, so a ready from an earlier command cannot count as this turn's
  // end.
  void Arm() {
    std::lock_guard<std::mutex> lock(mu_);
    armed_ = true;
    fired_ = false;
  }
  bool WaitFired() {
    std::unique_lock<std::mutex> lock(mu_);
    // The wait gives up after 60 s and reports whether the armed ready was seen.
    return cv_.wait_for(lock, 60s, [&] { return fired_; });
  }
  Recorder rec_;
  std::vector<session::SessionPtr> chats_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false, fired_ = false;
};

TEST_F(CommandOnReadyTest, TheTurnIsOverWhenReadyArrives) {
  struct Case {
    std::string kind, command, answer;
  };
  // Each command's answer is a refusal for a reason other than a running turn. A "wait for the
  // current turn to finish" error would show up as a different answer.
  const Case cases[] = {
      {"codex", "fast", "/fast: not supported for codex"},
      {"gemini", "fast", "/fast: no fast model available"},
      {"copilot", "compact", "/compact: not supported for copilot"},
  };
  constexpr int kTurns = 5;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    session::CreateOpts o;
    o.Type = session::kTypeChat;
    o.ChatKind = c.kind;
    o.CWD = root_;
    auto r = mgr_->Create(o);
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto s = *r;
    chats_.push_back(s);
    const size_t mark = rec_.Size();
    s->AttachClient(Client());
    for (int turn = 0; turn < kTurns; ++turn) {
      Arm();
      base::Json j;
      j["text"] = "turn " + std::to_string(turn);
      j["clock"] = s->NextDraftClock();
      s->HandleChatSubmit(base::Marshal(j), mgr_->ChatBroadcast(s), nullptr);
      ASSERT_TRUE(WaitFired()) << base::Join(rec_.Events(), "\n");
      // The command is dispatched on the test's thread right after the armed ready has reached the
      // client.
      s->DispatchChatCommand(c.command, "", mgr_->ChatBroadcast(s));
    }
    std::vector<base::Json> events = rec_.Parsed();
    // Events from the earlier rows are removed, so only this kind's events are counted.
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(mark));
    std::vector<std::string> answers;
    for (const auto& e : events) {
      if (e.value("type", "") == "error" || e.value("type", "") == "info") answers.push_back(e.value("message", ""));
    }
    // Exactly one answer per turn, each the same expected refusal.
    EXPECT_EQ(answers, std::vector<std::string>(kTurns, c.answer));
    // Every turn was answered by the agent, each once.
    for (int turn = 0; turn < kTurns; ++turn) {
      const std::string echo = "echo: turn " + std::to_string(turn);
      int n = 0;
      for (const auto& e : events) {
        if (e.value("content", "") == echo) ++n;
      }
      EXPECT_EQ(n, 1) << echo;
    }
    // After the last turn and command, the agent is back to "idle".
    EXPECT_EQ(s->AgentState(), "idle");
  }
}

}  // namespace
}  // namespace sessiontest
