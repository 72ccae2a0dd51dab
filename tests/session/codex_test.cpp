// Codex chats: the item mapping and the line handler on a session without an
// agent, and the app-server protocol against a scripted imitation (what the
// real program cannot be made to do: refused handshakes, bad lines, crashes).
#include <signal.h>

#include "base/log.h"
#include "base/strings.h"
#include "chat_util.h"
#include "session/codex_state.h"

namespace sessiontest {
namespace {

class CodexLineTest : public ChatLinesTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    MakeChat(7, "codex");
  }
  // The events (seq removed) that the lines produce.
  std::vector<std::string> Run(const std::vector<std::string>& lines) {
    const size_t from = rec_.Size();
    for (const auto& l : lines) s_->HandleCodexLine(l);
    return SentSince(from);
  }
};

std::string Note(const std::string& method, const std::string& params) {
  return R"({"jsonrpc":"2.0","method":")" + method + R"(","params":)" + params + "}";
}

// Checks how a commandExecution item maps to a tool name and input. The "/bin/bash -lc '...'"
// wrapper is stripped with its quotes. One read action with a path becomes Read. Two actions, or a
// read with an empty path, fall back to Bash. A search becomes Grep, with path only when given. An
// unquoted argument after -lc is kept as written. Quotes without the wrapper stay. A lone quote
// after the wrapper is left as "'".
TEST(CodexText, CommandRuleCleaningAndFirstLine) {
  struct Case {
    std::string item, tool, input;
  };
  const Case cases[] = {
      {R"({"type":"commandExecution","id":"x","command":"/bin/bash -lc 'ls -la'"})", "Bash", R"({"command":"ls -la"})"},
      {R"({"command":"/bin/bash -lc 'ls'","commandActions":[{"type":"read","path":"/tmp/a.txt"}]})", "Read",
       R"({"file_path":"/tmp/a.txt"})"},
      {R"({"command":"/bin/bash -lc 'ls'","commandActions":[{"type":"read","path":"/tmp/a.txt"},{"type":"read","path":"/b"}]})",
       "Bash", R"({"command":"ls"})"},
      {R"({"command":"rg foo","commandActions":[{"type":"search","query":"foo"}]})", "Grep", R"({"pattern":"foo"})"},
      {R"({"command":"rg foo","commandActions":[{"type":"search","query":"foo","path":"src"}]})", "Grep",
       R"({"path":"src","pattern":"foo"})"},
      {R"({"command":"cat","commandActions":[{"type":"read","path":""}]})", "Bash", R"({"command":"cat"})"},
      {R"({"command":"/bin/bash -lc echo 'x'"})", "Bash", R"({"command":"echo 'x'"})"},
      {R"({"command":"'abc'"})", "Bash", R"({"command":"'abc'"})"},
      {R"({"command":"/bin/bash -lc '"})", "Bash", R"({"command":"'"})"},
  };
  for (const auto& c : cases) {
    auto [tool, input] = session::CodexCommandExecTool(base::Json::parse(c.item));
    EXPECT_EQ(tool, c.tool) << c.item;
    EXPECT_EQ(input, c.input) << c.item;
  }
  // Seventy characters, so a limit of 60 must cut it, while a limit of 0 must keep it whole.
  const std::string seventy(70, 'a');
  struct Short {
    std::string in;
    int max;
    std::string out;
  };
  // FirstLineOrShort keeps the first line, trims spaces including U+00A0, and cuts to max
  // characters plus an ellipsis U+2026. Seventy 'a' with max 60 gives 60 'a' and "…". The limit
  // counts characters, not bytes: "äöüß" with max 2 gives "äö…". Max 0 means no limit. A text
  // exactly as long as the limit ("abc", 3) gets no ellipsis.
  const Short shorts[] = {
      {"Fix the tests\nthen report", 60, "Fix the tests"},
      {"  padded \u00a0\nx", 60, "padded"},
      {seventy, 60, std::string(60, 'a') + "\u2026"},
      {"\u00e4\u00f6\u00fc\u00df", 2, "\u00e4\u00f6\u2026"},
      {seventy, 0, seventy},
      {"abc", 3, "abc"},
  };
  for (const auto& s : shorts) EXPECT_EQ(session::FirstLineOrShort(s.in, s.max), s.out) << s.in;
  // All five listed statuses count as terminal. The match is case-sensitive, so "Completed" does
  // not count, and neither does "running".
  for (const char* st : {"completed", "errored", "interrupted", "notFound", "shutdown"}) {
    EXPECT_TRUE(session::IsTerminalCollabStatus(st));
  }
  EXPECT_FALSE(session::IsTerminalCollabStatus("running"));
  EXPECT_FALSE(session::IsTerminalCollabStatus("Completed"));
}

// Every case feeds its lines in order and compares the exact events, with key order as sent. All
// cases run on the same session, so state left by one case, such as subagent threads, is present
// for the next.
TEST_F(CodexLineTest, ItemsAsEvents) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> events;
  };
  // The spawn prompt is these 70 'p' followed by "\nmore". The description becomes the first line
  // cut to 60 plus an ellipsis, while the prompt itself is passed on whole.
  const std::string seventy(70, 'p');
  // What the cases pin down. A streamed output delta is not repeated from aggregatedOutput at
  // completion. A command with no delta gets its output from the completion instead. Each file
  // change is its own tool with ids c7, c7#1 and c7#2: add becomes Write, update becomes Edit,
  // delete becomes "rm". After a spawn's completion names t2, t2's events carry parentId s1 until
  // a wait reports t2 completed. That wait ends s1, so the later t2 delta has no parent. Empty
  // deltas and reasoning deltas produce nothing.
  const Case cases[] = {
      {"user message",
       {Note("item/started", R"({"threadId":"t1","item":{"type":"userMessage","id":"u","text":"hi","content":[{"type":"text","text":"hi"}]}})")},
       {}},
      {"command with output delta, failing exit",
       {Note("item/started", R"({"threadId":"t1","item":{"type":"commandExecution","id":"c1","command":"/bin/bash -lc 'exit 3'"}})"),
        Note("item/commandExecution/outputDelta", R"({"delta":"out\n","itemId":"c1","threadId":"t1"})"),
        Note("item/completed", R"({"threadId":"t1","item":{"type":"commandExecution","id":"c1","status":"failed","exitCode":3,"aggregatedOutput":"out\n"}})")},
       {R"({"type":"tool_start","tool":"Bash","toolId":"c1","input":{"command":"exit 3"}})",
        R"({"type":"tool_output","toolId":"c1","output":"out\n"})", R"({"type":"tool_end","toolId":"c1","is_error":true})"}},
      {"fast command: the output comes with the completion",
       {Note("item/started", R"({"item":{"type":"commandExecution","id":"c2","command":"echo hi"}})"),
        Note("item/completed", R"({"item":{"type":"commandExecution","id":"c2","status":"completed","exitCode":0,"aggregatedOutput":"hi\n"}})")},
       {R"({"type":"tool_start","tool":"Bash","toolId":"c2","input":{"command":"echo hi"}})",
        R"({"type":"tool_output","toolId":"c2","output":"hi\n"})", R"({"type":"tool_end","toolId":"c2"})"}},
      {"declined command",
       {Note("item/completed", R"({"item":{"type":"commandExecution","id":"c3","status":"declined","aggregatedOutput":null,"exitCode":null}})")},
       {R"({"type":"tool_end","toolId":"c3","is_error":true})"}},
      {"file changes c7",
       {Note("item/started", R"({"item":{"type":"fileChange","id":"c7","changes":[
            {"path":"/tmp/n.txt","kind":{"type":"add"},"diff":"+n"},
            {"path":"/tmp/e.txt","kind":{"type":"update","move_path":null},"diff":"-a\n+b"},
            {"path":"/tmp/old.txt","kind":{"type":"delete"},"diff":""}]}})"),
        Note("item/completed", R"({"item":{"type":"fileChange","id":"c7","status":"completed","changes":[
            {"path":"/tmp/n.txt","kind":{"type":"add"},"diff":"+n"},
            {"path":"/tmp/e.txt","kind":{"type":"update"},"diff":"-a\n+b"},
            {"path":"/tmp/old.txt","kind":{"type":"delete"},"diff":""}]}})")},
       {R"({"type":"tool_start","tool":"Write","toolId":"c7","input":{"diff":"+n","file_path":"/tmp/n.txt"}})",
        R"({"type":"tool_start","tool":"Edit","toolId":"c7#1","input":{"diff":"-a\n+b","file_path":"/tmp/e.txt"}})",
        R"({"type":"tool_start","tool":"Bash","toolId":"c7#2","input":{"command":"rm /tmp/old.txt"}})",
        R"({"type":"tool_end","toolId":"c7"})", R"({"type":"tool_end","toolId":"c7#1"})",
        R"({"type":"tool_end","toolId":"c7#2"})"}},
      {"file change without changes", {Note("item/started", R"({"item":{"type":"fileChange","id":"c8","changes":[]}})")}, {}},
      {"web search",
       {Note("item/started", R"({"item":{"type":"webSearch","id":"w1","query":"weather"}})"),
        Note("item/completed", R"({"item":{"type":"webSearch","id":"w1","query":"weather"}})")},
       {R"({"type":"tool_start","tool":"WebSearch","toolId":"w1","input":{"query":"weather"}})",
        R"({"type":"tool_end","toolId":"w1"})"}},
      {"mcp tool: empty name and no arguments; arguments unchanged",
       {Note("item/started", R"({"item":{"type":"mcpToolCall","id":"m1","tool":"","server":"s"}})"),
        Note("item/started", R"({"item":{"type":"dynamicToolCall","id":"m2","tool":"lookup","arguments":{"z":1,"a":[2]}}})")},
       {R"({"type":"tool_start","tool":"Tool","toolId":"m1","input":{}})",
        R"({"type":"tool_start","tool":"lookup","toolId":"m2","input":{"z":1,"a":[2]}})"}},
      {"compaction", {Note("item/started", R"({"item":{"type":"contextCompaction","id":"k"}})")},
       {R"({"type":"chat_compact","input":{"trigger":"manual"}})"}},
      {"agent messages and reasoning",
       {Note("item/started", R"({"item":{"type":"agentMessage","id":"a"}})"),
        Note("item/agentMessage/delta", R"({"delta":"Hel","itemId":"a","threadId":"t1"})"),
        Note("item/agentMessage/delta", R"({"delta":"","itemId":"a"})"),
        Note("item/reasoning/textDelta", R"({"delta":"hmm","itemId":"r"})")},
       {R"({"type":"text_delta","content":"Hel"})"}},
      {"spawn, nested events, terminal state",
       {Note("item/started", R"({"threadId":"t1","item":{"type":"collabAgentToolCall","id":"s1","tool":"spawnAgent","prompt":")" +
                                 seventy + R"(\nmore","receiverThreadIds":[]}})"),
        Note("item/completed", R"({"threadId":"t1","item":{"type":"collabAgentToolCall","id":"s1","tool":"spawnAgent","receiverThreadIds":["t2"],"agentsStates":{"t2":{"status":"running"}}}})"),
        Note("item/agentMessage/delta", R"({"delta":"sub","itemId":"a2","threadId":"t2"})"),
        Note("item/started", R"({"threadId":"t2","item":{"type":"commandExecution","id":"c9","command":"ls"}})"),
        Note("item/completed", R"({"threadId":"t1","item":{"type":"collabAgentToolCall","id":"w2","tool":"wait","agentsStates":{"t2":{"status":"completed","message":null}}}})"),
        Note("item/agentMessage/delta", R"({"delta":"top","itemId":"a3","threadId":"t2"})")},
       {R"({"type":"tool_start","tool":"Agent","toolId":"s1","input":{"description":")" + std::string(60, 'p') +
            "\u2026" + R"(","prompt":")" + seventy + R"(\nmore"}})",
        R"({"type":"text_delta","content":"sub","parentId":"s1"})",
        R"({"type":"tool_start","tool":"Bash","toolId":"c9","parentId":"s1","input":{"command":"ls"}})",
        R"({"type":"tool_end","toolId":"s1"})", R"({"type":"text_delta","content":"top"})"}},
      {"spawn with a null prompt; errored state of an unregistered thread",
       {Note("item/started", R"({"item":{"type":"collabAgentToolCall","id":"s2","tool":"spawnAgent","prompt":null,"agentsStates":{"tx":{"status":"errored"}}}})")},
       {R"({"type":"tool_start","tool":"Agent","toolId":"s2","input":{"description":"","prompt":""}})"}},
      {"bad params give nothing",
       {Note("item/started", R"("text")"), Note("item/started", R"({"item":{"type":"commandExecution","id":5,"command":"ls"}})"),
        Note("item/completed", R"({"threadId":3,"item":{"type":"webSearch","id":"w"}})"),
        Note("item/agentMessage/delta", R"({"delta":7})"), Note("item/agentMessage/delta", R"([1])"),
        R"({"jsonrpc":"2.0","method":"item/started","params":{"item":{"type":"webSearch","id":"w","query":"q"}})",
        "not json", R"([1,2])"},
       {}},
  };
  // The order of the cases matters: the spawn case registers t2 and the same case's wait removes
  // it.
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c.lines), c.events) << c.name;
  }
  // The wait's completed state removed t2. The errored state of tx, a thread that was never
  // registered, added nothing, so no subagent entry is left.
  EXPECT_TRUE(s_->ChatSnapshot().codex.subagents.empty());
}

// ctxUsed is last.totalTokens when it is nonzero, otherwise total.totalTokens: 1200 in the first
// case, 5000 in the second. A context window of 0, or no window at all, gives no ctx event.
// turn/completed always gives done and ready, whatever its params; a failed turn adds an error
// prefixed "codex: ". A line with both id and method counts as a request, so its result's thread
// id "zzz" is not taken.
TEST_F(CodexLineTest, TurnsResponsesAndTokenUsage) {
  struct Case {
    const char* name;
    std::string line;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"usage from last", Note("thread/tokenUsage/updated", R"({"tokenUsage":{"last":{"totalTokens":1200},"total":{"totalTokens":5000},"modelContextWindow":200000}})"),
       {R"({"type":"ctx","ctxUsed":1200,"ctxMax":200000})"}},
      {"usage from total", Note("thread/tokenUsage/updated", R"({"tokenUsage":{"last":{"totalTokens":0},"total":{"totalTokens":5000},"modelContextWindow":200000}})"),
       {R"({"type":"ctx","ctxUsed":5000,"ctxMax":200000})"}},
      {"window 0", Note("thread/tokenUsage/updated", R"({"tokenUsage":{"total":{"totalTokens":5000},"modelContextWindow":0}})"), {}},
      {"no window", Note("thread/tokenUsage/updated", R"({"tokenUsage":{"total":{"totalTokens":5000}}})"), {}},
      {"turn started", Note("turn/started", R"({"turn":{"id":"turn-9"}})"), {}},
      {"turn completed", Note("turn/completed", R"({"whatever":1})"), {R"({"type":"done"})", R"({"type":"ready"})"}},
      {"failed turn", Note("turn/completed", R"({"turn":{"id":"x","status":"failed","error":{"message":"bad request"}}})"),
       {R"({"type":"error","message":"codex: bad request"})", R"({"type":"done"})", R"({"type":"ready"})"}},
      {"error reply", R"({"id":44,"jsonrpc":"2.0","error":{"code":-1,"message":"nope"}})",
       {R"({"type":"error","message":"codex: nope"})"}},
      {"request with result is a request", R"({"id":5,"method":"item/tool/requestUserInput","result":{"thread":{"id":"zzz"}}})", {}},
      {"unknown notification", Note("thread/started", R"({"thread":{"id":"zzz"}})"), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Run({c.line}), c.events) << c.name;
  // "turn-9" from turn/started was cleared by the turn/completed cases that followed it.
  EXPECT_EQ(s_->ChatSnapshot().codex.turn_id, "");
  // 5000 is from "usage from total". The window-less cases after it emit nothing and leave the
  // value as it was.
  EXPECT_EQ(s_->ChatSnapshot().ctx_used, 5000);
  Run({Note("turn/started", R"({"turn":{"id":"turn-10"}})")});
  EXPECT_EQ(s_->ChatSnapshot().codex.turn_id, "turn-10");

  // A thread id from any successful reply, saved once; none while loading.
  int saved = 0;
  // Counts the metadata-changed callbacks, so the test can tell whether the thread id was saved.
  s_->SetOnMetaChanged([&] { ++saved; });
  // A successful reply whose result has thread.id sets both the chat's thread and NativeID, and
  // runs the callback once.
  EXPECT_TRUE(Run({R"({"id":2,"jsonrpc":"2.0","result":{"thread":{"id":"thr-A"}}})"}).empty());
  EXPECT_EQ(s_->ChatSnapshot().codex.thread, "thr-A");
  EXPECT_EQ(s_->GetMeta().NativeID, "thr-A");
  EXPECT_EQ(saved, 1);
  // While loading, the reply still sets NativeID to "thr-B", but the callback does not run. The
  // later empty result {} does not clear the id.
  s_->WithChatLocked([](session::ChatState& c) { c.loading = true; });
  Run({R"({"id":3,"jsonrpc":"2.0","result":{"thread":{"id":"thr-B"}}})", R"({"id":4,"jsonrpc":"2.0","result":{}})"});
  s_->WithChatLocked([](session::ChatState& c) { c.loading = false; });
  EXPECT_EQ(s_->GetMeta().NativeID, "thr-B");
  EXPECT_EQ(saved, 1);
}

// Any mode not listed, including "" and "quorvane", gets the untrusted policy with full access.
// CodexSandboxPolicy turns the kebab-case sandbox name into {"type": camelCase name}.
TEST(CodexLines, PermissionModesAndTurnLine) {
  struct Case {
    std::string mode, policy, sandbox, type;
  };
  const Case cases[] = {
      {"read-only", "untrusted", "read-only", "readOnly"},
      {"workspace", "on-request", "workspace-write", "workspaceWrite"},
      {"full-auto", "never", "danger-full-access", "dangerFullAccess"},
      {"bypassPermissions", "never", "danger-full-access", "dangerFullAccess"},
      {"quorvane", "untrusted", "danger-full-access", "dangerFullAccess"},
      {"", "untrusted", "danger-full-access", "dangerFullAccess"},
      {"other", "untrusted", "danger-full-access", "dangerFullAccess"},
  };
  for (const auto& c : cases) {
    auto [policy, sandbox] = session::CodexPermissionConfig(c.mode);
    EXPECT_EQ(policy, c.policy) << c.mode;
    EXPECT_EQ(sandbox, c.sandbox) << c.mode;
    EXPECT_EQ(base::Marshal(session::CodexSandboxPolicy(sandbox)), R"({"type":")" + c.type + R"("})");
  }
  // AgentLine sorts keys at every depth, leaves "<&>" unescaped, and ends with a newline, so each
  // message is exactly one line.
  EXPECT_EQ(session::AgentLine(base::Json::parse(R"({"z":{"b":1,"a":[{"d":1,"c":2}]},"a":"<&>"})")),
            "{\"a\":\"<&>\",\"z\":{\"a\":[{\"c\":2,\"d\":1}],\"b\":1}}\n");
}

// ---- the protocol against the scripted imitation ----

class CodexProcessTest : public ImitationChatTest {
 protected:
  // Runs the scripted agent under the name "codex" from bin_ instead of the installed program, so
  // the tests can choose what it answers.
  void SetUp() override {
    SessionTest::SetUp();
    UseImitation(Codex());
    mgr_ = session::Manager::New(store_, {{"codex", bin_ + "/codex"}}, "/bin/sh", 80, 24, &clock_);
    CaptureLogs();
  }
  // A nonempty resume key rebuilds the chat from the stored session of that key.
  session::SessionPtr Chat(const std::string& mode = "workspace", const std::string& resume = "") {
    session::CreateOpts o;
    o.ChatKind = "codex";
    o.PermissionMode = mode;
    o.Resume = resume;
    o.CWD = root_;
    return OpenChat(std::move(o));
  }
  // The lines the scripted agent received on its standard input, across every process it ran, in
  // order.
  std::vector<std::string> Stdin() { return ReadLinesOf(log_ + ".stdin"); }
  // Events from index `from` on, with seq removed so they compare as fixed strings.
  std::vector<std::string> From(size_t from) { return WithoutSeq(rec_.Since(from)); }
};

// The agent's start-up stderr warning must not reach the clients as an error. The crash turn
// writes partial text, then a panic on stderr, then exits with code 101 mid-turn. After that, a
// restart resumes the same thread, and request ids keep counting across processes.
TEST_F(CodexProcessTest, HandshakeTurnAndRestartKeepIds) {
  Scenario(R"({"on_start":[{"stderr":"WARNING: proceeding, even though we could not update PATH"}],
               "turns":[{"when":"crash","actions":[{"text":"partial"},{"stderr":"panic: boom"},{"exit":101}]}]})");
  auto s = Chat();
  Submit(s, "hi");
  ASSERT_TRUE(rec_.WaitType("ready"));
  // The third event is taken from the recorder itself, so only its position is checked here, not
  // its content.
  EXPECT_EQ(From(0), (std::vector<std::string>{R"({"type":"prompt","text":"hi"})", R"({"type":"input_line","clock":1})",
                                               From(2)[0], R"({"type":"thinking"})",
                                               R"({"type":"text_delta","content":"echo: hi"})", R"({"type":"done"})",
                                               R"({"type":"ready"})"}));
  auto in = Stdin();
  ASSERT_EQ(in.size(), 3u);
  // Request ids begin at 1 with initialize, then 2 for thread/start and 3 for turn/start.
  EXPECT_EQ(in[0], R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientInfo":{"name":"quorvane","version":"1.0"}}})");
  auto start = base::Json::parse(in[1]);
  EXPECT_EQ(start["id"], 2);
  EXPECT_EQ(start["method"], "thread/start");
  EXPECT_EQ(start["params"]["approvalPolicy"], "on-request");
  EXPECT_EQ(start["params"]["approvalsReviewer"], "user");
  EXPECT_EQ(start["params"]["cwd"], root_);
  EXPECT_EQ(start["params"]["sandbox"], "workspace-write");
  EXPECT_FALSE(start["params"].value("developerInstructions", "").empty());
  // The whole turn/start line is compared. Keys are sorted, the approval settings are sent again
  // on every turn, and the thread id comes from the thread/start reply.
  EXPECT_EQ(in[2], R"({"id":3,"jsonrpc":"2.0","method":"turn/start","params":{"approvalPolicy":"on-request","approvalsReviewer":"user","input":[{"text":"hi","type":"text"}],"sandboxPolicy":{"type":"workspaceWrite"},"threadId":"thr-1"}})");
  EXPECT_TRUE(Logged("captured codex thread_id thr-1"));
  EXPECT_EQ(s->GetMeta().NativeID, "thr-1");
  EXPECT_EQ(store_->LoadSessions().at(s->GetMeta().ClaudeUUID).NativeID, "thr-1");
  // The start's warning was kept, not shown.
  for (const auto& t : rec_.Types()) EXPECT_NE(t, "error");

  // The agent crashes mid-turn: its kept warnings and the exit are shown.
  Submit(s, "crash now");
  ASSERT_TRUE(rec_.WaitType("ready", 2));
  // The exit is reported with its status, 101, in a message of its own.
  ASSERT_TRUE(rec_.WaitFor([](const base::Json& j) { return j.value("message", "") == "process exited: exit status 101"; }));
  bool warned = false;
  for (const auto& j : rec_.Parsed())
    if (j.value("type", "") == "error" && j.value("message", "").find("panic: boom") != std::string::npos) warned = true;
  EXPECT_TRUE(warned);
  // Waits up to 5 s for the crashed process to be gone, so the next prompt finds no live agent and
  // starts a new one.
  for (int i = 0; i < 500 && s->HasLiveChatProcess(); ++i) std::this_thread::sleep_for(10ms);

  // The next prompt restarts the agent, which resumes the thread; ids go on.
  Submit(s, "again");
  ASSERT_TRUE(rec_.WaitFor([](const base::Json& j) { return j.value("content", "") == "echo: again"; }));
  in = Stdin();
  // Seven lines: three from the first process, the crash turn's turn/start with id 4, then
  // initialize 5, thread/resume 6 and turn/start 7 from the restarted agent.
  ASSERT_EQ(in.size(), 7u);
  EXPECT_EQ(base::Json::parse(in[4])["id"], 5);
  EXPECT_EQ(base::Json::parse(in[4])["method"], "initialize");
  EXPECT_EQ(base::Json::parse(in[5])["method"], "thread/resume");
  EXPECT_EQ(base::Json::parse(in[5])["params"]["threadId"], "thr-1");
  EXPECT_EQ(base::Json::parse(in[6])["id"], 7);
  EXPECT_TRUE(Logged("resuming codex thread thr-1"));
}

// An error reply to initialize is shown as "codex: nope". The start still waits for a valid
// response until the handshake timer fires.
TEST_F(CodexProcessTest, RefusedHandshakeKillsTheAgent) {
  Scenario(R"({"initialize":{"error":{"code":-32600,"message":"nope"}}})");
  auto s = Chat();
  Submit(s, "hi");
  ASSERT_TRUE(rec_.WaitFor([](const base::Json& j) { return j.value("message", "") == "codex: nope"; }));
  // The handshake waits on the session's clock.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(10s);
  ASSERT_TRUE(rec_.WaitFor([](const base::Json& j) {
    return j.value("message", "") == "start process: codex init: timeout waiting for initialize response";
  }));
  for (int i = 0; i < 500 && s->HasLiveChatProcess(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(s->HasLiveChatProcess()) << "the half-started agent is gone";

  // A thread reply without a thread: a warning, and the start succeeds.
  Scenario(R"({"thread":{"result":{}}})");
  Submit(s, "second");
  ASSERT_TRUE(rec_.WaitFor([](const base::Json& j) { return j.value("content", "") == "echo: second"; }));
  EXPECT_TRUE(Logged("warning: no thread_id received from codex"));
  EXPECT_TRUE(Logged("restarting chat process"));
}

// The handshake waits no longer than the agent's output lasts: an agent that
// ends at once fails the start at once, and a chat closed while its agent
// has not answered closes without waiting for the time-out.
TEST_F(CodexProcessTest, HandshakeEndsWithTheAgentsOutput) {
  // The agent prints to stderr and exits with code 3 before answering. The start fails as soon as
  // its output ends, with no clock advance needed.
  Scenario(R"({"on_start":[{"stderr":"fatal: no config"},{"exit":3}]})");
  auto s = Chat();
  ASSERT_TRUE(s);
  Submit(s, "hi");
  ASSERT_TRUE(rec_.WaitFor([](const base::Json& j) {
    return j.value("message", "") == "start process: codex init: agent output ended during the handshake";
  })) << base::Join(rec_.Events(), "\n");
  // The time-out path was never taken: the session clock did not move.
  EXPECT_FALSE(Logged("timeout waiting"));

  // This agent never answers initialize. The loop waits up to 5 s until the initialize line has
  // been written, so the kill lands mid-handshake.
  Scenario(R"({"initialize":{"none":true}})");
  auto quiet = Chat();
  ASSERT_TRUE(quiet);
  for (int i = 0; i < 500 && Stdin().size() < 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(Stdin().empty());
  // No time passes on the session clock: only the agent's end ends the wait.
  mgr_->Kill(quiet->ID);
  chats_.pop_back();
  EXPECT_FALSE(quiet->HasLiveChatProcess());
  EXPECT_FALSE(Logged("timeout waiting"));
}

// A refused turn/start ends the turn with the reason, done and ready. The garbage turn then sends,
// in order: invalid JSON, a turn/started with a numeric id, an item with an array id, a request
// with the string id "str", and a 2 MiB line. The text after them shows the reader keeps going.
TEST_F(CodexProcessTest, RefusedTurnBadLinesAndGoneRollout) {
  Scenario(R"({"turns":[
      {"when":"refuse","reply":{"error":{"code":-32600,"message":"no such thread"}}},
      {"when":"garbage","actions":[{"line":"{not json"},{"line":{"jsonrpc":"2.0","method":"turn/started","params":{"turn":{"id":5}}}},
         {"line":{"jsonrpc":"2.0","method":"item/completed","params":{"item":{"type":"commandExecution","id":["x"]}}}},
         {"line":{"id":"str","jsonrpc":"2.0","method":"item/tool/requestUserInput","params":{}}},
         {"big_line":2097152},{"text":"still here"},{"complete":{}}]}]})");
  auto s = Chat();
  Submit(s, "refuse this");
  ASSERT_TRUE(rec_.WaitType("ready"));
  auto evs = From(0);
  EXPECT_EQ(std::vector<std::string>(evs.end() - 3, evs.end()),
            (std::vector<std::string>{R"({"type":"error","message":"codex: no such thread"})", R"({"type":"done"})",
                                      R"({"type":"ready"})"}));
  Submit(s, "garbage please");
  ASSERT_TRUE(rec_.WaitType("ready", 2));
  EXPECT_TRUE(rec_.WaitFor([](const base::Json& j) { return j.value("content", "") == "still here"; }));
  // The request of the agent got an error reply with its own id.
  ASSERT_TRUE(rec_.WaitType("ready", 2));
  // The error reply to "str" may be written after ready, so the stdin file is polled for up to 2
  // s.
  bool answered = false;
  for (int i = 0; i < 200 && !answered; ++i) {
    for (const auto& l : Stdin())
      if (l.find(R"("id":"str")") != std::string::npos && l.find(R"("error")") != std::string::npos) answered = true;
    if (!answered) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(answered);

  // A resumed chat whose rollout is gone goes on in a new thread.
  const std::string key = s->GetMeta().ClaudeUUID;
  mgr_->Kill(s->ID);
  chats_.clear();
  Scenario(R"({"resume":{"error":{"code":-32600,"message":"no rollout found for thread id thr-1"}},
               "thread":{"result":{"thread":{"id":"thr-2"}}}})");
  auto again = Chat("workspace", key);
  ASSERT_TRUE(again);
  Submit(again, "hello");
  ASSERT_TRUE(rec_.WaitFor([](const base::Json& j) { return j.value("content", "") == "echo: hello"; }));
  EXPECT_TRUE(Logged("cannot be resumed"));
  EXPECT_EQ(again->GetMeta().NativeID, "thr-2");
  auto in = Stdin();
  ASSERT_GE(in.size(), 3u);
  // The last three lines are the failed resume, the fallback start, and the turn on the new
  // thread.
  EXPECT_EQ(base::Json::parse(in[in.size() - 3])["method"], "thread/resume");
  EXPECT_EQ(base::Json::parse(in[in.size() - 2])["method"], "thread/start");
  EXPECT_EQ(base::Json::parse(in[in.size() - 1])["params"]["threadId"], "thr-2");
}

// The slow turn starts a command and stays open. The interrupt names the thread and the scripted
// agent's turn "turn-1", and the agent stays alive. A second interrupt with no turn open ends the
// process.
TEST_F(CodexProcessTest, InterruptAndHistoryReload) {
  Scenario(R"({"turns":[{"when":"slow","actions":[
      {"line":{"jsonrpc":"2.0","method":"item/started","params":{"threadId":"thr-1","item":{"type":"commandExecution","id":"c1","command":"/bin/bash -lc 'sleep 30'"}}}}]}]})");
  auto s = Chat("full-auto");
  Submit(s, "slow one");
  ASSERT_TRUE(rec_.WaitType("tool_start"));
  s->HandleChatInterrupt();
  ASSERT_TRUE(rec_.WaitType("ready"));
  auto in = Stdin();
  ASSERT_EQ(base::Json::parse(in.back())["method"], "turn/interrupt");
  EXPECT_EQ(base::Json::parse(in.back())["params"], base::Json::parse(R"({"threadId":"thr-1","turnId":"turn-1"})"));
  EXPECT_TRUE(s->HasLiveChatProcess());
  // Without a turn the interrupt ends the agent.
  s->HandleChatInterrupt();
  for (int i = 0; i < 500 && s->HasLiveChatProcess(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(s->HasLiveChatProcess());

  // The reader's last event comes after the process is gone.
  ASSERT_TRUE(rec_.WaitType("ready", 2));

  // A new session object built from the history file.
  const std::string key = s->GetMeta().ClaudeUUID;
  mgr_->Kill(s->ID);
  const auto kept = s->ChatSnapshot();
  chats_.clear();
  rec_.Clear();
  // The callback is set only after Chat returns. It counts saves made after the rebuild; a load
  // that finds "thr-1" must add none.
  int saved = 0;
  auto again = Chat("full-auto", key);
  ASSERT_TRUE(again);
  again->SetOnMetaChanged([&] { ++saved; });
  const auto loaded = again->ChatSnapshot();
  EXPECT_EQ(loaded.codex.thread, "thr-1");
  std::vector<std::string> a, b;
  for (const auto& h : kept.history) a.push_back(base::Json::parse(h.Data).value("type", ""));
  for (const auto& h : loaded.history) b.push_back(base::Json::parse(h.Data).value("type", ""));
  EXPECT_EQ(a, b);
  EXPECT_EQ(saved, 0);
}

// A prompt submitted during a Codex turn waits in the queue; the turn is cut
// short only while everything it runs is a command.
TEST_F(CodexProcessTest, PromptDuringATurnPreemptsOnlyRunningCommands) {
  // The turns stay open until they are interrupted.
  Scenario(R"({"turns":[
      {"when":"command","actions":[{"line":{"jsonrpc":"2.0","method":"item/started","params":{"threadId":"thr-1",
          "item":{"type":"commandExecution","id":"c1","command":"/bin/bash -lc 'sleep 30'"}}}}]},
      {"when":"search","actions":[
          {"line":{"jsonrpc":"2.0","method":"item/started","params":{"threadId":"thr-1",
              "item":{"type":"commandExecution","id":"c2","command":"/bin/bash -lc 'sleep 30'"}}}},
          {"line":{"jsonrpc":"2.0","method":"item/started","params":{"threadId":"thr-1",
              "item":{"type":"webSearch","id":"w1","query":"weather"}}}}]},
      {"when":"talk","actions":[{"text":"thinking aloud"}]}]})");
  // The three cases: a turn running only a command is cut short by the next submission itself. A
  // turn that also runs a web search, or only talks, keeps going until the explicit interrupt.
  struct Case {
    std::string prompt;
    size_t tools;  // tool_start events the turn shows before the next prompt
    bool preempt;
  };
  const Case cases[] = {{"command", 1, true}, {"search", 2, false}, {"talk", 0, false}};
  auto s = Chat("full-auto");
  ASSERT_TRUE(s);
  auto count = [](const std::vector<std::string>& lines, const std::string& method) {
    size_t n = 0;
    for (const auto& l : lines) n += base::Json::parse(l).value("method", "") == method;
    return n;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    const size_t mark = rec_.Size();
    Submit(s, c.prompt);
    ASSERT_TRUE(rec_.WaitFor(
        [&](const base::Json& j) {
          // With two tools, the wait is for the second one, w1, so both items are open before the
          // next prompt arrives.
          return c.tools ? j.value("type", "") == "tool_start" && j.value("toolId", "") == (c.tools == 1 ? "c1" : "w1")
                         : j.value("type", "") == "text_delta";
        },
        60s, mark))
        << base::Join(rec_.Events(), "\n");
    // The queued prompt carries the case index, e.g. "afterwards 1", so each case can find its own
    // echo.
    const std::string queued = "afterwards " + std::to_string(&c - cases);
    Submit(s, queued);
    ASSERT_TRUE(rec_.WaitFor([&](const base::Json& j) { return j.value("type", "") == "queued"; }, 60s, mark));
    // Only the cases that are not cut short need an interrupt; for the command case the submission
    // has already sent one.
    if (!c.preempt) s->HandleChatInterrupt();
    // The queue runs as the next turn once the agent has ended this one.
    ASSERT_TRUE(rec_.WaitFor(
        [&](const base::Json& j) {
          return j.value("type", "") == "text_delta" && j.value("content", "") == "echo: " + queued;
        },
        60s, mark))
        << base::Join(rec_.Events(), "\n");
    size_t echo = mark;
    for (const auto all = rec_.Parsed(); echo < all.size() && all[echo].value("content", "") != "echo: " + queued;)
      ++echo;
    // Waits for the ready that follows the queued turn's echo, not an earlier one from the cut
    // turn.
    ASSERT_TRUE(rec_.WaitFor([&](const base::Json& j) { return j.value("type", "") == "ready"; }, 60s, echo));
    // One interrupt per turn: written by the submission, or else by the
    // explicit interrupt.
    auto in = Stdin();
    std::vector<std::string> turn;
    // Walks back from the last line to the turn/start whose input holds the case's prompt in
    // quotes. That gives the lines [turn/start, turn/interrupt, queued turn/start]. The countdown
    // `i-- > 0` stops at 0 without unsigned wrap-around.
    for (size_t i = in.size(); i-- > 0;) {
      turn.insert(turn.begin(), in[i]);
      if (base::Json::parse(in[i])["params"].value("input", base::Json::array()).dump().find("\"" + c.prompt + "\"") !=
          std::string::npos)
        break;
    }
    ASSERT_GE(turn.size(), 3u) << base::Join(in, "\n");
    EXPECT_EQ(count(turn, "turn/interrupt"), 1u) << base::Join(turn, "\n");
    auto interrupt = base::Json::parse(turn[1]);
    EXPECT_EQ(interrupt["method"], "turn/interrupt") << base::Join(turn, "\n");
    // The interrupt is the very next request after its turn/start.
    EXPECT_EQ(interrupt["id"], base::Json::parse(turn[0])["id"].get<int64_t>() + 1);
    EXPECT_EQ(interrupt["params"]["threadId"], "thr-1");
    // Each case takes two turns, its own and the queued one, so case i's turn is turn-(2i+1):
    // turn-1, turn-3, turn-5.
    EXPECT_EQ(interrupt["params"]["turnId"], "turn-" + std::to_string(2 * (&c - cases) + 1));
    EXPECT_EQ(base::Json::parse(turn[2])["params"]["input"][0]["text"], queued);
  }
  // None of the three interrupts ended the agent.
  EXPECT_TRUE(s->HasLiveChatProcess());
}

// /clear during a Codex turn: the conversation starts over in a new thread and
// the ended turn is forgotten (an interrupt then has no turn to name).
TEST_F(CodexProcessTest, ClearStartsANewThread) {
  Scenario(R"({"turns":[{"when":"slow","actions":[{"line":{"jsonrpc":"2.0","method":"item/started","params":{
      "threadId":"thr-1","item":{"type":"commandExecution","id":"c1","command":"/bin/bash -lc 'sleep 30'"}}}}]}]})");
  auto s = Chat("full-auto");
  ASSERT_TRUE(s);
  Submit(s, "slow one");
  ASSERT_TRUE(rec_.WaitType("tool_start"));
  ASSERT_EQ(s->ChatSnapshot().codex.turn_id, "turn-1");
  const size_t before = Stdin().size();
  // The lines are read right after the dispatch returns, so the clear's new handshake has been
  // written by then. Its thread/start has no threadId, so it opens a new thread rather than
  // resuming the old one.
  s->DispatchChatCommand("clear", "", mgr_->ChatBroadcast(s));
  auto in = Stdin();
  ASSERT_GE(in.size(), before + 2) << base::Join(in, "\n");
  EXPECT_EQ(base::Json::parse(in[before])["method"], "initialize");
  EXPECT_EQ(base::Json::parse(in[before + 1])["method"], "thread/start");
  EXPECT_FALSE(base::Json::parse(in[before + 1])["params"].contains("threadId"));
  const auto snap = s->ChatSnapshot();
  // The cut turn is forgotten, so a later interrupt has no turn id to send.
  EXPECT_EQ(snap.codex.turn_id, "");
  EXPECT_EQ(snap.codex.thread, "thr-1");  // the new agent's thread

  // The next prompt runs in the new conversation.
  const size_t mark = rec_.Size();
  Submit(s, "after the clear");
  ASSERT_TRUE(rec_.WaitFor([](const base::Json& j) { return j.value("content", "") == "echo: after the clear"; },
                           60s, mark));
  in = Stdin();
  EXPECT_EQ(base::Json::parse(in.back())["method"], "turn/start");
}

// Sessions are built directly here, without the manager. Only a session marked Resumed that also
// has a NativeID sends thread/resume. A NativeID alone, or Resumed with an empty id, starts a new
// thread.
TEST_F(CodexProcessTest, OnlyAResumedSessionResumesItsThread) {
  struct Case {
    bool resumed;
    std::string native, method;
  };
  const Case cases[] = {{false, "old-thread", "thread/start"}, {true, "", "thread/start"}, {true, "old-thread", "thread/resume"}};
  uint16_t id = 20;
  for (const auto& c : cases) {
    // Removing the stdin record makes each case see only its own agent's lines.
    std::filesystem::remove(log_ + ".stdin");
    session::Meta m;
    m.Type = session::kTypeChat;
    m.CWD = root_;
    m.NativeID = c.native;
    m.Resumed = c.resumed;
    auto s = std::make_shared<session::Session>(id++, m);
    s->SetClockForTest(&clock_);
    s->WithChatLocked([](session::ChatState& st) {
      st.structured = true;
      st.tool = "codex";
    });
    s->SetChatBins({{"codex", root_ + "/bin/codex"}});
    ASSERT_FALSE(s->StartPersistentProcess());
    auto in = Stdin();
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(base::Json::parse(in[1])["method"], c.method) << c.resumed << " " << c.native;
    // Each new session counts its request ids from 1 again, so the thread request is always id 2.
    EXPECT_EQ(base::Json::parse(in[1])["id"], 2);
    // Ends each case's agent before the next session starts its own.
    s->StopChat();
  }
}

}  // namespace
}  // namespace sessiontest
