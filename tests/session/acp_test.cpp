// Chats with Agent Client Protocol agents: the command line and environment,
// diffs, option choice, context windows, the line handling on a bare session,
// and whole chats against the scripted ACP agent (linked as "gemini" and
// "copilot").
#include <unistd.h>

#include <fstream>

#include "allowlist/current.h"
#include "base/strings.h"
#include "chat_util.h"
#include "session/acp.h"

namespace sessiontest {
namespace {

using session::ACPArgs;

// ---- pure pieces ----

TEST(ACPCommand, ArgumentsPerAgentAndSetting) {
  // Each row gives the tool, model, effort and permission mode, and the argv expected from
  // ACPArgs. For "gemini" the effort is dropped, and "plan" and "auto_edit" become
  // --approval-mode, while "default" and "allow-all-tools" add nothing. For "copilot", model and
  // effort are passed on, and "plan" adds nothing. "yolo" gives --yolo for both tools.
  struct Case {
    std::string tool, model, effort, mode;
    std::vector<std::string> want;
  } cases[] = {
      {"gemini", "", "", "plan", {"--acp", "--approval-mode", "plan"}},
      {"gemini", "gemini-2.5-flash", "high", "plan",
       {"--acp", "--model", "gemini-2.5-flash", "--approval-mode", "plan"}},
      {"gemini", "", "", "auto_edit", {"--acp", "--approval-mode", "auto_edit"}},
      {"gemini", "", "", "yolo", {"--acp", "--yolo"}},
      {"gemini", "", "", "default", {"--acp"}},
      {"gemini", "", "", "allow-all-tools", {"--acp"}},
      {"copilot", "gpt-5", "high", "allow-all-tools",
       {"--acp", "--model", "gpt-5", "--effort", "high", "--allow-all-tools", "--allow-all-paths", "--allow-all-urls",
        "--no-ask-user"}},
      {"copilot", "", "", "yolo", {"--acp", "--yolo"}},
      {"copilot", "", "", "plan", {"--acp"}},
  };
  // "--acp" comes first in every row; the model follows it, then any mode flags.
  for (const auto& c : cases) {
    EXPECT_EQ(ACPArgs(c.tool, c.model, c.effort, c.mode), c.want) << c.tool << " " << c.mode;
  }
}

// ACPEnvExtra asks each callback in ACPEnvSources for a value and turns it into a NAME=value
// entry. Callbacks taking a string receive the key, here "K", so copilot_home gives "/h/K".
TEST(ACPCommand, EnvironmentEntriesLeaveOutEmptyOnes) {
  session::ACPEnvSources src;
  src.copilot_home = [](const std::string& k) { return "/h/" + k; };
  src.copilot_instructions = [] { return std::string("/ci"); };
  src.ai_instructions = [] { return std::string("/ai.md"); };
  src.gemini_settings = [](const std::string& k) { return "/g/" + k + ".json"; };
  EXPECT_EQ(session::ACPEnvExtra("copilot", "K", src),
            (std::vector<std::string>{"COPILOT_HOME=/h/K", "COPILOT_CUSTOM_INSTRUCTIONS_DIRS=/ci"}));
  EXPECT_EQ(session::ACPEnvExtra("gemini", "K", src),
            (std::vector<std::string>{"GEMINI_SYSTEM_MD=/ai.md", "GEMINI_CLI_SYSTEM_SETTINGS_PATH=/g/K.json"}));
  // An empty result leaves its entry out completely, rather than producing "COPILOT_HOME=".
  auto empty_home = src;
  empty_home.copilot_home = [](const std::string&) { return std::string(); };
  EXPECT_EQ(session::ACPEnvExtra("copilot", "K", empty_home),
            (std::vector<std::string>{"COPILOT_CUSTOM_INSTRUCTIONS_DIRS=/ci"}));
  auto empty_md = src;
  empty_md.ai_instructions = [] { return std::string(); };
  EXPECT_EQ(session::ACPEnvExtra("gemini", "K", empty_md),
            (std::vector<std::string>{"GEMINI_CLI_SYSTEM_SETTINGS_PATH=/g/K.json"}));
  // A tool other than "copilot" or "gemini" gets no extra environment entries.
  EXPECT_TRUE(session::ACPEnvExtra("claude", "K", src).empty());
}

// FormatACPDiff does not match lines between the two texts. When one side is empty, only the other
// side's lines are given, prefixed "+" or "-" and joined without a final newline ("a\nb\n" gives
// "+a\n+b"). Otherwise every old line and then every new line end in a newline, so "same" appears
// both removed and added. Two empty texts give "-\n+\n".
TEST(ACPText, DiffsAndContent) {
  struct Case {
    std::string old_text, new_text, want;
  } cases[] = {
      {"", "a\nb\n", "+a\n+b"},
      {"a\nb\n", "", "-a\n-b"},
      {"x\n", "y\n", "-x\n+y\n"},
      {"", "", "-\n+\n"},
      {"same\nold", "same\nnew", "-same\n-old\n+same\n+new\n"},
      {"", "one", "+one"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session::FormatACPDiff(c.old_text, c.new_text), c.want) << c.old_text << "|" << c.new_text;
  }
  // Parts are joined with "\n"; the empty text and the terminal item add nothing. The diff of "a"
  // to "b" is "-a\n+b\n", which is why a blank line comes before "last".
  const auto content = base::Json::parse(R"([
    {"type":"content","content":{"type":"text","text":"first"}},
    {"type":"content","content":{"type":"text","text":""}},
    {"type":"diff","path":"/p","oldText":"a","newText":"b"},
    {"type":"terminal","terminalId":"t"},
    {"type":"content","content":{"type":"text","text":"last"}}])");
  EXPECT_EQ(session::ExtractACPToolContent(content), "first\n-a\n+b\n\nlast");
  // Input that is not an array gives an empty string.
  EXPECT_EQ(session::ExtractACPToolContent(base::Json::parse("{}")), "");
}

// ChooseACPOptions picks the option id used to allow and the one used to refuse. When has_deny is
// false, deny is empty in every row, including the empty list.
TEST(ACPOptions, AllowAndDenyChoice) {
  struct Case {
    const char* name;
    std::string options;  // option ids
    std::string allow, deny;
    bool has_deny;
  } cases[] = {
      {"always before once in the list: once wins", R"(["proceed_always","proceed_once","cancel"])", "proceed_once",
       "cancel", true},
      {"copilot's options", R"(["allow_once","allow_always","reject_once","reject_always"])", "allow_once",
       "reject_once", true},
      {"only always", R"(["Allow_Always","deny"])", "Allow_Always", "deny", true},
      {"no words: first allows, last refuses", R"(["a","b","c"])", "a", "c", true},
      {"one plain option serves both", R"(["ok"])", "ok", "ok", true},
      {"allow without once or always: first-option rule", R"(["allow","x"])", "allow", "x", true},
      {"a refusal never allows: the last option allows", R"(["x","proceed_always"])", "proceed_always", "", false},
      {"a single allowing option: refusal is cancelled", R"(["allow_once"])", "allow_once", "", false},
      {"no options", R"([])", "", "", false},
  };
  for (const auto& c : cases) {
    base::Json opts = base::Json::array();
    // Every option gets the same kind "x", so the choice in each row depends only on the optionId
    // words.
    for (const auto& id : base::Json::parse(c.options)) opts.push_back({{"optionId", id}, {"kind", "x"}});
    auto got = session::ChooseACPOptions(opts);
    EXPECT_EQ(got.allow, c.allow) << c.name;
    EXPECT_EQ(got.deny, c.deny) << c.name;
    EXPECT_EQ(got.has_deny, c.has_deny) << c.name;
  }
}

// With "gemini" the window is 1048576 whatever the model is named. With "copilot" it is 128000 for
// gpt-4.1 and 200000 for every other model here, including an empty one and "Gemini-2.5".
TEST(ACPContext, WindowTable) {
  struct Case {
    std::string tool, model;
    int64_t want;
  } cases[] = {
      {"copilot", "claude-sonnet-4.5", 200000}, {"gemini", "", 1048576},     {"copilot", "gpt-4.1", 128000},
      {"gemini", "gpt-5-o3", 1048576},          {"copilot", "", 200000},     {"copilot", "o4-mini", 200000},
      {"gemini", "gemini-3-pro", 1048576},      {"copilot", "Gemini-2.5", 200000},
  };
  for (const auto& c : cases) EXPECT_EQ(session::ACPContextWindow(c.tool, c.model), c.want) << c.model;
}

// RawJSONMember gives the value of a top-level member exactly as its source bytes, without parsing
// and reprinting it.
TEST(ACPRawMember, KeepsTheBytes) {
  EXPECT_EQ(session::RawJSONMember(R"({"id":"r-1","method":"x"})", "id"), R"("r-1")");
  // The number stays "5.0", and the spaces around the colon and value are trimmed.
  EXPECT_EQ(session::RawJSONMember(R"({"method":"x", "id" : 5.0 })", "id"), "5.0");
  EXPECT_EQ(session::RawJSONMember(R"({"a":{"id":1},"id":"\u0041"})", "id"), R"("\u0041")");
  // The braces and escaped quote inside the string "}\"{" do not end the scan early, and the whole
  // array is returned.
  EXPECT_EQ(session::RawJSONMember(R"({"a":"}\"{","id":[1,{"b":2}]})", "id"), R"([1,{"b":2}])");
  EXPECT_EQ(session::RawJSONMember(R"({"id":null})", "id"), "null");
  // A missing key, a top-level array and a truncated value all give no result.
  EXPECT_FALSE(session::RawJSONMember(R"({"a":1})", "id"));
  EXPECT_FALSE(session::RawJSONMember(R"([1])", "id"));
  EXPECT_FALSE(session::RawJSONMember(R"({"id":)", "id"));
}

// ---- line handling on a session without an agent ----

class ACPLineTest : public ChatLinesTest {
 protected:
  // Session 3 has no agent process; lines are fed directly to HandleACPLine and the events it
  // sends are read from rec_.
  void SetUp() override {
    SessionTest::SetUp();
    MakeChat(3, "gemini");
    // The model is set on the chat state directly, outside any ACP reply.
    s_->WithChatLocked([](session::ChatState& c) { c.model = "gpt-4.1"; });
    // Counts the meta-change callbacks, which tells apart a real change from a repeated value.
    s_->SetOnMetaChanged([this] { ++meta_changes_; });
  }
  void Lines(const std::vector<std::string>& lines) {
    for (const auto& l : lines) s_->HandleACPLine(l);
  }
  std::vector<std::string> Sent() { return SentSince(0); }
  // Wraps one update object in a session/update notification for session "S", the form the agent
  // sends.
  static std::string Update(const std::string& u) {
    return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"S","update":)" + u + "}}";
  }
  std::atomic<int> meta_changes_{0};
};

// A tool_call or tool_call_update becomes tool_start, tool_output and tool_end events. From
// rawInput only "command" or "path" is kept; the description is dropped. A failed call takes its
// output from rawOutput.content and ends with is_error. A diff becomes input {diff, file_path}. A
// terminal item gives a start with no input. A call with no status sends nothing.
TEST_F(ACPLineTest, ToolCallRules) {
  struct Case {
    const char* name;
    std::vector<std::string> updates;
    std::vector<std::string> want;
  } cases[] = {
      {"pending command, then completed with text",
       {R"({"sessionUpdate":"tool_call","toolCallId":"t1","status":"pending","title":"Run ls","rawInput":{"command":"ls","description":"d"}})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed","content":[{"type":"content","content":{"type":"text","text":"a b"}}]})"},
       {R"({"type":"tool_start","tool":"Run ls","toolId":"t1","input":{"command":"ls"}})",
        R"({"type":"tool_output","toolId":"t1","output":"a b"})", R"({"type":"tool_end","toolId":"t1"})"}},
      {"completed without output: only the end",
       {R"({"sessionUpdate":"tool_call","toolCallId":"t2","status":"completed","title":"x"})"},
       {R"({"type":"tool_end","toolId":"t2"})"}},
      {"failed: an error end",
       {R"({"sessionUpdate":"tool_call","toolCallId":"t3","status":"failed","rawOutput":{"content":"boom"}})"},
       {R"({"type":"tool_output","toolId":"t3","output":"boom"})", R"({"type":"tool_end","toolId":"t3","is_error":true})"}},
      {"in-progress update with text: output only",
       {R"({"sessionUpdate":"tool_call_update","toolCallId":"t4","status":"in_progress","content":[{"type":"content","content":{"type":"text","text":"part"}}]})"},
       {R"({"type":"tool_output","toolId":"t4","output":"part"})"}},
      {"path input, diff input, inner text input, other content",
       {R"({"sessionUpdate":"tool_call","toolCallId":"p","status":"in_progress","title":"Read","rawInput":{"path":"/f"}})",
        R"({"sessionUpdate":"tool_call","toolCallId":"d","status":"pending","title":"Edit","content":[{"type":"diff","path":"/f","oldText":"","newText":"n\n"}]})",
        R"({"sessionUpdate":"tool_call","toolCallId":"c","status":"pending","title":"Sh","content":[{"type":"content","content":{"type":"text","text":""}}]})",
        R"({"sessionUpdate":"tool_call","toolCallId":"o","status":"pending","title":"T","content":[{"type":"terminal"}]})",
        R"({"sessionUpdate":"tool_call","toolCallId":"z","title":"no status"})"},
       {R"({"type":"tool_start","tool":"Read","toolId":"p","input":{"path":"/f"}})",
        R"({"type":"tool_start","tool":"Edit","toolId":"d","input":{"diff":"+n","file_path":"/f"}})",
        R"({"type":"tool_start","tool":"Sh","toolId":"c","input":{"command":""}})",
        R"({"type":"tool_start","tool":"T","toolId":"o"})"}},
  };
  // rec_ is cleared for each case, so Sent(), which reads from index 0, holds only that case's
  // events.
  for (const auto& c : cases) {
    rec_.Clear();
    for (const auto& u : c.updates) s_->HandleACPLine(Update(u));
    EXPECT_EQ(Sent(), c.want) << c.name;
  }
}

// In this sequence, lines that are not JSON, or have neither id nor method, or carry an unknown
// method, send nothing. An empty message chunk sends nothing, and a user_message_chunk is not
// echoed. A thought chunk is sent as a text_delta, the same as message text.
TEST_F(ACPLineTest, RepliesNotificationsAndTitles) {
  Lines({
      // The session reply: id, models, the stored conversation id.
      R"({"jsonrpc":"2.0","id":2,"result":{"sessionId":"S1","models":{"availableModels":[{"modelId":"a"},{"modelId":"b"},{"modelId":"c"}]}}})",
      // Not JSON, no id and no method, unknown notifications: dropped.
      "not json", R"({"jsonrpc":"2.0"})", R"({"jsonrpc":"2.0","method":"other/thing","params":{}})",
      Update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":""}})"),
      Update(R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hmm "}})"),
      Update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hello"}})"),
      Update(R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"me"}})"),
      Update(R"({"sessionUpdate":"session_info_update","title":"A title"})"),
      Update(R"({"sessionUpdate":"session_info_update","title":"A title"})"),
  });
  auto st = s_->ChatSnapshot();
  EXPECT_EQ(st.acp.session_id, "S1");
  EXPECT_EQ(st.acp.models, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(s_->GetMeta().NativeID, "S1");
  EXPECT_EQ(s_->GetMeta().Name, "A title");
  // The first sessionId and the first title each change the meta; the repeated title does not call
  // the callback again.
  EXPECT_EQ(meta_changes_.load(), 2) << "the id once, the title once";
  EXPECT_EQ(Sent(), (std::vector<std::string>{R"({"type":"text_delta","content":"hmm "})",
                                             R"({"type":"text_delta","content":"hello"})"}));

  // A later id does not replace the stored one.
  Lines({R"({"jsonrpc":"2.0","id":9,"result":{"sessionId":"S2"}})"});
  // NativeID keeps the first session id, while acp.session_id follows the latest reply.
  EXPECT_EQ(s_->GetMeta().NativeID, "S1");
  EXPECT_EQ(s_->ChatSnapshot().acp.session_id, "S2");

  // Prompt replies: token counts, none, an error; a stale id does nothing.
  struct Case {
    std::string reply;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"result":{"stopReason":"end_turn","_meta":{"quota":{"token_count":{"output_tokens":900,"input_tokens":50000}}}}})",
       {R"({"type":"done","usage":{"input_tokens":50000,"output_tokens":900},"ctxUsed":50000,"ctxMax":128000})",
        R"({"type":"ready"})"}},
      {R"({"jsonrpc":"2.0","id":7,"result":{"stopReason":"end_turn"}})", {R"({"type":"done"})", R"({"type":"ready"})"}},
      {R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"Internal error"}})",
       {R"x({"type":"error","message":"ACP error: Internal error (code -32603)"})x", R"({"type":"done"})",
        R"({"type":"ready"})"}},
      {R"({"jsonrpc":"2.0","id":7})", {R"({"type":"ready"})"}},
  };
  for (const auto& c : cases) {
    rec_.Clear();
    // A matching reply sets prompt_req_id back to 0, as checked below, so it is set to 7 again for
    // each case.
    s_->WithChatLocked([](session::ChatState& cs) { cs.acp.prompt_req_id = 7; });
    Lines({c.reply});
    EXPECT_EQ(Sent(), c.want) << c.reply;
    EXPECT_EQ(s_->ChatSnapshot().acp.prompt_req_id, 0);
  }
  rec_.Clear();
  // With no prompt pending, replies to ids 7 and 8, result or error, send no event.
  Lines({R"({"jsonrpc":"2.0","id":7,"result":{}})", R"({"jsonrpc":"2.0","id":8,"error":{"code":1,"message":"m"}})"});
  EXPECT_TRUE(rec_.Events().empty());
}

TEST_F(ACPLineTest, RequestsWithoutAnAgent) {
  std::vector<std::string> logs;
  std::mutex mu;
  // The sink appends under a lock; the test reads logs only after the sink is removed.
  base::SetLogSink([&](std::string_view l) {
    std::lock_guard<std::mutex> lock(mu);
    logs.emplace_back(l);
  });
  // Another method: an error reply echoing the id (logged whole with
  // QUORVANE_DEBUG=1; no agent input).
  setenv("QUORVANE_DEBUG", "1", 1);
  // The agent asks for a method the host does not serve; the -32601 reply with the echoed id
  // appears in the debug log, because no agent process is there to receive it.
  Lines({R"({"jsonrpc":"2.0","id":"r-1","method":"fs/read_text_file","params":{"path":"/etc/passwd"}})"});
  // A safe chain is allowed at once, with nothing shown.
  Lines({R"({"jsonrpc":"2.0","id":4,"method":"session/request_permission","params":{"sessionId":"S","toolCall":{"toolCallId":"t9","title":"Sleep","rawInput":{"command":"sleep 1"}},"options":[{"optionId":"allow_once","kind":"allow_once","name":"Allow"},{"optionId":"reject_once","kind":"reject_once","name":"No"}]}})"});
  unsetenv("QUORVANE_DEBUG");
  // Sent after QUORVANE_DEBUG is unset, so this line is logged only as a preview.
  Lines({Update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"a long line of text that goes on and on and on past the preview of eighty bytes"}})")});
  base::SetLogSink(nullptr);
  auto has = [&](const std::string& s) {
    return std::any_of(logs.begin(), logs.end(), [&](const std::string& l) { return l.find(s) != std::string::npos; });
  };
  EXPECT_TRUE(has(R"(error":{"code":-32601,"message":"method not found: fs/read_text_file"},"id":"r-1","jsonrpc":"2.0"})"))
      << base::Join(logs, "\n");
  EXPECT_TRUE(has("session 3: ACP auto-allow builtin-safe: sleep 1"));
  // Without it only the length and the first 80 bytes.
  EXPECT_TRUE(has(R"(ACP rx: len=234 preview="{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":{\"sessionId\":\"S\",\"update\":{\"")"))
      << base::Join(logs, "\n");
  // Text beyond the first 80 bytes is never logged.
  EXPECT_FALSE(has("past the preview"));
  // The permission's call had not been reported: it is shown first.
  EXPECT_EQ(Sent()[0], R"({"type":"tool_start","tool":"Sleep","toolId":"t9","input":{"command":"sleep 1"}})");
}

// ---- history replay ----

TEST_F(ACPLineTest, HistoryReplayKeepsTextAndToolsOnly) {
  // Each line starts with "s:" or "r:". The "s:" prompt comes back as a prompt event, and each
  // "r:" line is handled as an agent line again.
  const std::string path = root_ + "/history-k";
  std::ofstream(path) << "s:" R"({"type":"prompt","seq":1,"text":"hi"})" "\n"
                      << "r:" R"({"jsonrpc":"2.0","id":2,"result":{"sessionId":"S1"}})" "\n"
                      << "r:" << Update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"yo"}})") << "\n"
                      << "r:" << Update(R"({"sessionUpdate":"tool_call","toolCallId":"t","status":"pending","title":"T"})") << "\n"
                      << "r:" R"({"jsonrpc":"2.0","id":"p","method":"session/request_permission","params":{"toolCall":{"toolCallId":"t2","title":"Ask","rawInput":{"command":"rm x"}},"options":[{"optionId":"allow_once"}]}})" "\n"
                      << "r:" << Update(R"({"sessionUpdate":"tool_call_update","toolCallId":"t","status":"completed"})") << "\n"
                      << "r:" R"({"jsonrpc":"2.0","id":3,"result":{"stopReason":"end_turn"}})" "\n";
  session::Meta m;
  m.Type = session::kTypeChat;
  m.CWD = root_;
  m.HistFile = path;
  m.Resumed = true;
  auto s = std::make_shared<session::Session>(4, m);
  s->WithChatLocked([](session::ChatState& c) {
    c.structured = true;
    c.tool = "copilot";
  });
  s->SetHistoryFileForTest(path);
  // The load yields, in order: the prompt, "yo" as text_delta, a tool_start for t, a tool_start
  // for t2 from the permission request, and a tool_end when t completes. The results for ids 2 and
  // 3 add no events, but id 2 sets session_id.
  s->LoadHistoryFile();
  std::vector<std::string> types;
  for (const auto& h : s->ChatSnapshot().history) types.push_back(base::Json::parse(h.Data).value("type", ""));
  // The permission request is not asked again; its call is shown as it was.
  EXPECT_EQ(types, (std::vector<std::string>{"prompt", "text_delta", "tool_start", "tool_start", "tool_end"}));
  EXPECT_EQ(s->ChatSnapshot().acp.session_id, "S1");
  // The permission request replayed from history leaves nothing waiting for an answer.
  EXPECT_TRUE(s->ChatSnapshot().acp.pending.empty());
}

// ---- whole chats with the scripted agent ----

class ACPChatTest : public ImitationChatTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    // Both chat kinds run the same scripted ACP agent from bin_; the chat kind selects only the
    // argv and environment.
    UseImitation(ACP());
    mgr_ = session::Manager::New(store_, {{"gemini", bin_ + "/gemini"}, {"copilot", bin_ + "/copilot"}}, "/bin/sh",
                                 80, 24, &clock_);
    // Log lines are collected so that Logged() can wait for them.
    CaptureLogs();
  }
  session::SessionPtr Chat(const std::string& kind, session::CreateOpts o = {}) {
    o.ChatKind = kind;
    o.CWD = root_;
    return OpenChat(std::move(o));
  }
  // The lines the host wrote to the agent's start number `start` (1-based).
  std::vector<std::string> Stdin(int start) {
    std::vector<std::string> out;
    int at = 0;
    // The stdin log marks each agent start with a "--- start N" line; atoi reads N after the
    // 10-character prefix. Lines are returned only while the latest marker equals start.
    for (const auto& l : ReadLinesOf(log_ + ".stdin")) {
      if (base::HasPrefix(l, "--- start ")) {
        at = std::atoi(l.c_str() + 10);
        continue;
      }
      if (at == start) out.push_back(l);
    }
    return out;
  }
  bool WaitStarted(const session::SessionPtr& s) {
    // Polls for up to 1000 × 10 ms = 10 s.
    for (int i = 0; i < 1000; ++i) {
      if (s->ChatSnapshot().started) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // A chat of `kind` that answered "hi" once and was then killed: the
  // options that resume it (the recorder cleared).
  session::CreateOpts AfterOneTurnAndAKill(const std::string& kind) {
    auto s = Chat(kind);
    EXPECT_TRUE(WaitStarted(s));
    Submit(s, "hi");
    EXPECT_TRUE(rec_.WaitType("ready"));
    session::CreateOpts o;
    o.Resume = s->GetMeta().ClaudeUUID;
    mgr_->Kill(s->ID);
    chats_.clear();
    rec_.Clear();
    return o;
  }
  // A loaded chat starts once the agent has been quiet after its answer.
  // Once `updates` replayed updates have come, none follows: the clock is
  // moved on until the start is over.
  bool SettleLoad(const session::SessionPtr& s, int updates) {
    // First waits up to about 10 s for the replay count to reach updates. Then it moves the test
    // clock on by 1 s every 10 ms until the chat has started, for at most 1000 steps.
    for (int i = 0; i < 1000 && s->ChatSnapshot().acp.replayed_updates < updates; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(s->ChatSnapshot().acp.replayed_updates, updates) << "updates skipped as the replay";
    for (int i = 0; i < 1000; ++i) {
      if (s->ChatSnapshot().started) return true;
      clock_.Advance(1s);
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

// The scripted agent answers session/new with S-77 and two models, then answers "hi" with two
// chunks, a stderr line and a reply carrying token counts.
TEST_F(ACPChatTest, TurnAndExactSetupLines) {
  Scenario(R"({"new":{"sessionId":"S-77","models":["m1","m2"]},
    "prompts":[{"when":"hi","actions":[
      {"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hel"}}},
      {"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"lo"}}},
      {"stderr":"a warning"},
      {"reply":{"result":{"stopReason":"end_turn","_meta":{"quota":{"token_count":{"input_tokens":1200,"output_tokens":7}}}}}}]}]})");
  session::CreateOpts o;
  o.Model = "gemini-2.5-flash";
  o.PermissionMode = "plan";
  auto s = Chat("gemini", o);
  ASSERT_TRUE(WaitStarted(s));
  Submit(s, "hi");
  ASSERT_TRUE(rec_.WaitType("ready"));
  // The order checked is prompt, input_line, busy, thinking, two text_deltas, done, ready; the
  // stderr line adds no event.
  auto types = rec_.Types();
  EXPECT_EQ(types, (std::vector<std::string>{"prompt", "input_line", "busy", "thinking", "text_delta", "text_delta",
                                            "done", "ready"}))
      << base::Join(rec_.Events(), "\n");
  auto evs = rec_.Parsed();
  // Index 6 is the done event in the order above.
  EXPECT_EQ(evs[6]["usage"].dump(), R"({"input_tokens":1200,"output_tokens":7})");
  EXPECT_EQ(evs[6]["ctxUsed"], 1200);
  EXPECT_EQ(evs[6]["ctxMax"], 1048576);
  const std::string cwd = root_;
  // Each request's JSON is written with keys sorted (id, jsonrpc, method, params). Ids count up 1,
  // 2, 3 across initialize, session/new and the prompt.
  EXPECT_EQ(Stdin(1), (std::vector<std::string>{
                          R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":{},"clientInfo":{"name":"quorvane","version":"1.0"},"protocolVersion":1}})",
                          R"({"id":2,"jsonrpc":"2.0","method":"session/new","params":{"cwd":")" + cwd +
                              R"(","mcpServers":[]}})",
                          R"({"id":3,"jsonrpc":"2.0","method":"session/prompt","params":{"prompt":[{"text":"hi","type":"text"}],"sessionId":"S-77"}})"}));
  auto argv = base::Json::parse(ReadLinesOf(log_ + ".argv").at(0));
  EXPECT_EQ(argv["argv"], base::Json::parse(R"(["--acp","--model","gemini-2.5-flash","--approval-mode","plan"])"));
  EXPECT_TRUE(argv["env"].contains("GEMINI_SYSTEM_MD"));
  EXPECT_TRUE(argv["env"].contains("GEMINI_CLI_SYSTEM_SETTINGS_PATH"));
  // Gemini trusts the chat's folder, so the mode applies.
  auto trusted = base::Json::parse(*base::ReadFile(home_ + "/.gemini/trustedFolders.json"));
  EXPECT_EQ(trusted[cwd], "TRUST_FOLDER");
  EXPECT_EQ(s->GetMeta().NativeID, "S-77");
  EXPECT_EQ(s->ChatSnapshot().acp.models, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(mgr_->Store().LoadSessions()[s->GetMeta().ClaudeUUID].NativeID, "S-77");
  // The warning was kept, not shown.
  EXPECT_TRUE(Logged("stderr: a warning", 5s));
  EXPECT_TRUE(Logged("ACP rx: len="));
  // Settings and cancel reach the agent.
  s->SendACPSetModel("m2");
  s->SendACPSetMode("yolo");
  s->SendACPCancel();
  // Waits up to 5 s for the three extra lines.
  for (int i = 0; i < 500 && Stdin(1).size() < 6; ++i) std::this_thread::sleep_for(10ms);
  auto lines = Stdin(1);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[3], R"({"id":4,"jsonrpc":"2.0","method":"session/set_model","params":{"modelId":"m2","sessionId":"S-77"}})");
  EXPECT_EQ(lines[4], R"({"id":5,"jsonrpc":"2.0","method":"session/set_mode","params":{"modeId":"yolo","sessionId":"S-77"}})");
  EXPECT_EQ(lines[5], R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"S-77"}})");
}

TEST_F(ACPChatTest, SetupTimeoutsAndFailures) {
  // Each case makes the agent's set-up fail in one way. The error is not sent on its own; it
  // appears at the first prompt, with the prefix "start process".
  struct Case {
    const char* name;
    std::string scenario;
    std::string want;      // the error shown at the first prompt
    std::string wait_log;  // the wait that is let run out after this line
  } cases[] = {
      {"initialize unanswered", R"({"initialize":"none"})",
       "start process: ACP init: timeout waiting for ACP initialize response", "ACP tx: initialize (id=1)"},
      {"session/new unanswered", R"({"new":{"none":true}})",
       "start process: ACP init: timeout waiting for ACP session response", "ACP tx: session/new (id=2)"},
      {"session/new refused", R"({"new":{"error":{"code":-32000,"message":"Authentication required"}}})",
       "start process: ACP init: session/new failed: Authentication required (code -32000)", ""},
      {"agent ends during set-up", R"({"on_start":[{"stderr":"cannot start"},{"exit":3}]})",
       "start process: ACP init: agent output ended during set-up", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec_.Clear();
    {
      std::lock_guard<std::mutex> lock(logs_mu_);
      logs_.clear();
    }
    Scenario(c.scenario);
    auto s = Chat("copilot");
    if (!c.wait_log.empty()) {
      // Log lines carry the prefix "session <id>: ". The request must be logged before the timeout
      // can be made to expire.
      ASSERT_TRUE(Logged(fmt::format("session {}: {}", s->ID, c.wait_log), 30s));
      // Waits until the timeout timer is armed; advancing the clock before that would not expire
      // it.
      ASSERT_TRUE(clock_.WaitForTimers(1));
      clock_.Advance(30s);
    }
    Submit(s, "hi");
    ASSERT_TRUE(rec_.WaitFor([](const base::Json& j) { return j.value("type", "") == "error" &&
                                                              base::HasPrefix(j.value("message", ""), "start process"); }));
    bool found = false;
    for (const auto& j : rec_.Parsed()) {
      if (j.value("message", "") == c.want) found = true;
    }
    EXPECT_TRUE(found) << base::Join(rec_.Events(), "\n");
    // The half set-up agent is gone.
    for (int i = 0; i < 500 && s->HasLiveChatProcess(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(s->HasLiveChatProcess());
    mgr_->Kill(s->ID);
  }
  // The kept standard error was shown when the set-up failed.
  EXPECT_TRUE(rec_.WaitFor([](const base::Json& j) { return j.value("message", "") == "cannot start"; }, 5s));
}

TEST_F(ACPChatTest, ResumeLoadsFallsBackAndSkipsReplayedUpdates) {
  // A load the agent answers with {} (no id) after replaying the
  // conversation: nothing is shown twice, no waiting.
  Scenario(R"({"new":{"sessionId":"OLD"},
    "load":{"result":{},"replay":[{"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"hi"}},
                                  {"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"echo: hi"}}]}})");
  // AfterOneTurnAndAKill leaves a stored session "OLD" whose conversation holds "hi" and "echo:
  // hi".
  session::CreateOpts o = AfterOneTurnAndAKill("copilot");
  const std::string key = o.Resume;
  auto r = Chat("copilot", o);
  // Two replayed updates, the user chunk and the agent chunk, are counted and then ignored.
  ASSERT_TRUE(SettleLoad(r, 2));
  EXPECT_TRUE(Logged("ACP session/load replayed 2 updates (ignored)"));
  EXPECT_EQ(r->ChatSnapshot().acp.session_id, "OLD");
  // The second start wrote only initialize and session/load, and the load names the stored id
  // "OLD".
  auto lines = Stdin(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(R"("method":"session/load","params":{"cwd":")"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("sessionId":"OLD")"), std::string::npos);
  // The history file does not hold the replay.
  size_t echoes = 0;
  for (const auto& l : ReadLinesOf(r->GetMeta().HistFile)) echoes += l.find("echo: hi") != std::string::npos;
  // The single "echo: hi" comes from the first turn; the replay adds no copy to the history file.
  EXPECT_EQ(echoes, 1u);
  size_t deltas = 0;
  for (const auto& t : rec_.Types()) deltas += t == "text_delta";
  EXPECT_EQ(deltas, 0u);
  mgr_->Kill(r->ID);
  chats_.clear();

  // A load error: the fallback session/new (id 3) and a new stored id.
  Scenario(R"({"new":{"sessionId":"NEW"},"load":{"error":{"code":-32603,"message":"Invalid session identifier"}}})");
  auto g = Chat("copilot", o);
  ASSERT_TRUE(WaitStarted(g));
  EXPECT_TRUE(Logged("ACP session/load failed, falling back to session/new"));
  lines = Stdin(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], R"({"id":3,"jsonrpc":"2.0","method":"session/new","params":{"cwd":")" + root_ +
                          R"(","mcpServers":[]}})");
  EXPECT_EQ(g->GetMeta().NativeID, "NEW");
  // The new id replaces the old one both in the meta and in the store, under the same resume key.
  EXPECT_EQ(mgr_->Store().LoadSessions()[key].NativeID, "NEW");
  Submit(g, "again");
  // With no prompt entry in the scenario, the scripted agent answers "echo: " followed by the
  // prompt text.
  ASSERT_TRUE(rec_.WaitFor([](const base::Json& j) { return j.value("content", "") == "echo: again"; }));
}

TEST_F(ACPChatTest, ReplayAfterTheLoadAnswerIsNeverTheNewReply) {
  // Gemini answers session/load at once and replays the conversation after
  // its answer. A prompt submitted meanwhile waits until the agent has been
  // quiet; nothing of the replay reaches a client or the history.
  Scenario(R"({"new":{"sessionId":"OLD"},
    "load":{"result":{},"replay":[{"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"hi"}}],
            "replay_after":[{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"echo: hi"}},
                            {"sessionUpdate":"tool_call","toolCallId":"c1","status":"completed","title":"ls","content":[]},
                            {"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"old words"}},
                            {"sessionUpdate":"available_commands_update","availableCommands":[]}]}})");
  // The load is answered after one replayed update and followed by four more, five in all,
  // counting the available_commands_update.
  session::CreateOpts o = AfterOneTurnAndAKill("gemini");
  auto r = Chat("gemini", o);
  Submit(r, "again");
  for (int i = 0; i < 1000 && r->ChatSnapshot().acp.replayed_updates < 5; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(r->ChatSnapshot().acp.replayed_updates, 5);
  // Still settling: the prompt has not been written.
  auto lines = Stdin(2);
  // While the chat is settling, the prompt is held back; only initialize and session/load have
  // been written.
  ASSERT_EQ(lines.size(), 2u) << base::Join(lines, "\n");
  EXPECT_NE(lines[1].find(R"("method":"session/load")"), std::string::npos);
  EXPECT_FALSE(r->ChatSnapshot().started);
  ASSERT_TRUE(SettleLoad(r, 5));
  ASSERT_TRUE(rec_.WaitType("ready"));
  EXPECT_TRUE(Logged("ACP session/load replayed 5 updates (ignored)"));
  lines = Stdin(2);
  ASSERT_EQ(lines.size(), 3u);
  // The prompt is written as the third line only once the chat has started.
  EXPECT_NE(lines[2].find(R"("method":"session/prompt")"), std::string::npos);
  std::string text;
  for (const auto& j : rec_.Parsed()) {
    const std::string type = j.value("type", "");
    EXPECT_NE(type, "tool_start") << j.dump();
    if (type == "text_delta") text += j.value("content", "");
  }
  // Only the new answer reaches the client: neither "old words" nor the c1 tool call is sent.
  EXPECT_EQ(text, "echo: again");
  size_t old_text = 0;
  for (const auto& l : ReadLinesOf(r->GetMeta().HistFile)) {
    old_text += l.find("old words") != std::string::npos || l.find("\"c1\"") != std::string::npos;
  }
  EXPECT_EQ(old_text, 0u);
}

TEST_F(ACPChatTest, PermissionsAskedAnsweredAndTimedOut) {
  // The options list allow_always before allow_once; allow_once is the one answered, as in the
  // ChooseACPOptions table.
  const std::string perm = R"({"request":{"id":"p-1","method":"session/request_permission","params":{"sessionId":"S1",
      "toolCall":{"toolCallId":"c1","title":"rm","rawInput":{"command":"rm -rf build"}},
      "options":[{"optionId":"allow_always","kind":"allow_always","name":"Always"},{"optionId":"allow_once","kind":"allow_once","name":"Once"},
                 {"optionId":"reject_once","kind":"reject_once","name":"No"}]}},"await":true})";
  Scenario(R"({"prompts":[{"when":"ask","actions":[)" + perm + R"(,{"reply":{"result":{"stopReason":"end_turn"}}}]},
    {"when":"edit","actions":[{"request":{"id":9,"method":"session/request_permission","params":{"toolCall":{"title":"Edit",
      "content":[{"type":"diff","path":"/f","oldText":"a","newText":"b"}]},"options":[{"optionId":"proceed_once"}]}},"await":true},
      {"reply":{"result":{"stopReason":"end_turn"}}}]},
    {"when":"read","actions":[{"request":{"id":"r-1","method":"fs/read_text_file","params":{"path":"/x"}},"await":true},
      {"reply":{"result":{}}}]}]})");
  auto s = Chat("copilot");
  ASSERT_TRUE(WaitStarted(s));
  // The approval id is "acp-<session id>-" followed by the request id's raw JSON, so the string id
  // keeps its quotes here, while id 9 below gives "acp-<id>-9".
  const std::string approval = fmt::format("acp-{}-\"p-1\"", s->ID);
  struct Case {
    const char* decision;  // "" for the time-out
    std::string want_outcome;
  } cases[] = {
      {"allow", R"({"outcome":{"optionId":"allow_once","outcome":"selected"}})"},
      {"deny", R"({"outcome":{"optionId":"reject_once","outcome":"selected"}})"},
      {"", R"({"outcome":{"optionId":"reject_once","outcome":"selected"}})"},
  };
  int turns = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decision);
    const size_t mark = rec_.Size();
    Submit(s, "ask");
    ASSERT_TRUE(rec_.WaitFor([](const base::Json& j) { return j.value("type", "") == "approval_request"; }, 60s, mark));
    base::Json req;
    for (const auto& j : rec_.Parsed()) {
      if (j.value("type", "") == "approval_request") req = j;
    }
    // content is the command, tool is the call's title, input is its rawInput, and message is the
    // approval id.
    EXPECT_EQ(req.dump(), R"({"type":"approval_request","content":"rm -rf build","tool":"rm","input":{"command":"rm -rf build"},"message":)" +
                              base::Json(approval).dump() + "}");
    EXPECT_EQ(s->ChatSnapshot().acp_pending_events.count(approval), 1u);
    // The agent state stays "running" while the request waits.
    EXPECT_EQ(s->AgentState(), "running") << "ACP requests do not make the agent ask";
    if (*c.decision) {
      EXPECT_TRUE(s->ResolveACPApproval(approval, c.decision));
    } else {
      ASSERT_TRUE(clock_.WaitForTimers(1));
      // With no answer, the 300 s wait runs out and the request is refused with reject_once.
      clock_.Advance(300s);
    }
    ASSERT_TRUE(rec_.WaitType("ready", ++turns));
    auto lines = Stdin(1);
    // The response is the last line written to the agent, and it echoes the id "p-1" exactly as
    // sent.
    EXPECT_EQ(lines[lines.size() - 1], R"({"id":"p-1","jsonrpc":"2.0","result":)" + c.want_outcome + "}");
    ASSERT_TRUE(rec_.WaitFor([&](const base::Json& j) { return j.value("type", "") == "approval_resolved"; }, 5s, mark));
    auto after = rec_.Parsed();
    for (size_t i = mark; i < after.size(); ++i) {
      const auto& j = after[i];
      if (j.value("type", "") == "approval_resolved") {
        EXPECT_EQ(j["message"], approval);
        // A time-out is reported as "deny".
        EXPECT_EQ(j["content"], std::string(*c.decision ? c.decision : "deny"));
      }
    }
    EXPECT_TRUE(s->ChatSnapshot().acp_pending_events.empty());
    // Once answered, the id is no longer pending, so a second answer returns false.
    EXPECT_FALSE(s->ResolveACPApproval(approval, "allow")) << "nothing waits any more";
  }
  // An edit is never allowed by itself; its description names the file.
  size_t mark = rec_.Size();
  Submit(s, "edit");
  ASSERT_TRUE(rec_.WaitFor([](const base::Json& j) { return j.value("type", "") == "approval_request"; }, 60s, mark));
  auto evs = rec_.Parsed();
  base::Json req;
  for (size_t i = mark; i < evs.size(); ++i) {
    if (evs[i].value("type", "") == "approval_request") req = evs[i];
  }
  // The description is "edit " plus the path, and the diff of "a" to "b" is given in full.
  EXPECT_EQ(req["content"], "edit /f");
  EXPECT_EQ(req["input"].dump(), R"({"diff":"-a\n+b\n","file_path":"/f"})");
  EXPECT_TRUE(s->ResolveACPApproval(fmt::format("acp-{}-9", s->ID), "allow"));
  ASSERT_TRUE(rec_.WaitType("ready", ++turns));
  // The only option, proceed_once, is the one used to allow.
  EXPECT_EQ(Stdin(1).back(), R"({"id":9,"jsonrpc":"2.0","result":{"outcome":{"optionId":"proceed_once","outcome":"selected"}}})");
  // Other requests: method not found, the string id echoed.
  Submit(s, "read");
  ASSERT_TRUE(rec_.WaitType("ready", ++turns));
  // The request is answered with -32601, and the string id "r-1" is echoed as it was sent.
  EXPECT_EQ(Stdin(1).back(), R"({"error":{"code":-32601,"message":"method not found: fs/read_text_file"},"id":"r-1","jsonrpc":"2.0"})");
}

TEST_F(ACPChatTest, AllowListRuleAllowsAtOnce) {
  auto [rules, err] = allowlist::ParseRules(std::string_view("git status\n"));
  ASSERT_FALSE(err) << err.message();
  // The rule set is installed before the chat starts and emptied once the turn is over, so later
  // tests do not see it.
  allowlist::SetCurrent(rules);
  Scenario(R"({"prompts":[{"when":"go","actions":[{"request":{"id":5,"method":"session/request_permission","params":{
      "toolCall":{"toolCallId":"g","title":"git","rawInput":{"command":"git status"}},"options":[{"optionId":"allow_once"},{"optionId":"reject_once"}]}},"await":true},
      {"reply":{"result":{"stopReason":"end_turn"}}}]}]})");
  auto s = Chat("gemini");
  ASSERT_TRUE(WaitStarted(s));
  Submit(s, "go");
  ASSERT_TRUE(rec_.WaitType("ready"));
  allowlist::SetCurrent(allowlist::RuleSet{});
  // The matching command is answered with allow_once at once; no approval_request is sent.
  EXPECT_EQ(Stdin(1).back(), R"({"id":5,"jsonrpc":"2.0","result":{"outcome":{"optionId":"allow_once","outcome":"selected"}}})");
  EXPECT_TRUE(Logged("ACP auto-allow rule \"git status\": git status"));
  for (const auto& t : rec_.Types()) EXPECT_NE(t, "approval_request");
}

TEST_F(ACPChatTest, CrashWithPendingPermissionAndLongLine) {
  // 2 << 20 bytes of 'x' make one chunk of text 2 MiB long.
  const std::string big(2u << 20, 'x');
  Scenario(R"({"prompts":[
    {"when":"big","actions":[{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")" + big + R"("}}},
                             {"big_line":100},
                             {"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"after big"}}},
                             {"reply":{"result":{"stopReason":"end_turn"}}}]},
    {"when":"crash","actions":[{"request":{"id":"p-1","method":"session/request_permission","params":{"toolCall":{"title":"x","rawInput":{"command":"rm x"}},
       "options":[{"optionId":"allow_once"},{"optionId":"reject_once"}]}}},{"stderr":"fatal: boom"},{"sleep_ms":200},{"exit":3}]}]})");
  auto s = Chat("copilot");
  ASSERT_TRUE(WaitStarted(s));
  Submit(s, "big");
  ASSERT_TRUE(rec_.WaitType("ready"));
  // A 2 MiB line is one event; a line that is not JSON is dropped.
  EXPECT_TRUE(rec_.WaitFor([&](const base::Json& j) { return j.value("content", "") == big; }, 1s));
  EXPECT_TRUE(rec_.WaitFor([](const base::Json& j) { return j.value("content", "") == "after big"; }, 1s));

  const size_t mark = rec_.Size();
  Submit(s, "crash");
  // The agent's exit resolves the open request; the resolution is reported as a denial.
  ASSERT_TRUE(rec_.WaitFor([](const base::Json& j) { return j.value("type", "") == "approval_resolved"; }, 60s, mark));
  const std::string approval = fmt::format("acp-{}-\"p-1\"", s->ID);
  base::Json resolved;
  std::vector<std::string> messages;
  for (const auto& j : rec_.Parsed()) {
    if (j.value("type", "") == "approval_resolved") resolved = j;
    if (j.value("type", "") == "error") messages.push_back(j.value("message", ""));
  }
  EXPECT_EQ(resolved["message"], approval);
  EXPECT_EQ(resolved["content"], "deny");
  // The second ready is the one for the crash turn.
  ASSERT_TRUE(rec_.WaitType("ready", 2));
  // The kept warning, then the exit.
  messages.clear();
  for (const auto& j : rec_.Parsed()) {
    if (j.value("type", "") == "error") messages.push_back(j.value("message", ""));
  }
  // The stderr line comes first, then the exit status.
  EXPECT_EQ(messages, (std::vector<std::string>{"fatal: boom", "process exited: exit status 3"}));
  // A late decision finds nothing; the next agent hears nothing of it.
  EXPECT_FALSE(s->ResolveACPApproval(approval, "allow"));
  // The next prompt starts a new agent; its stdin, read as start 2, never mentions p-1.
  Submit(s, "hello");
  ASSERT_TRUE(rec_.WaitFor([](const base::Json& j) { return j.value("content", "") == "echo: hello"; }));
  for (const auto& l : Stdin(2)) EXPECT_EQ(l.find("p-1"), std::string::npos) << l;
}

}  // namespace
}  // namespace sessiontest
