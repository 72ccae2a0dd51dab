// The chat engine with Claude Code's stream format: the event record, the
// event log, the stream reader, the command line and control requests, and
// the agent process driven through the scripted imitation.
#include <dirent.h>
#include <signal.h>

#include <atomic>
#include <set>
#include <thread>

#include "base/strings.h"
#include "chat_util.h"

namespace sessiontest {
namespace {

using session::ChatEvent;

// ---- event record ----

TEST(ChatEventRecord, GoldenBytes) {
  // Each case builds one event and holds the exact bytes the encoder must give for it, so a change
  // to key order, to which members are omitted, or to escaping shows up as a byte difference.
  struct Case {
    const char* name;
    std::function<ChatEvent()> make;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"type only", [] { return session::TypeOnly("ready"); }, R"({"type":"ready"})"},
      {"key order and omissions",
       [] {
         ChatEvent e = session::TypeOnly("tool_start");
         // The members are set in a different order from the expected output, and the output has
         // type, seq, tool, toolId, parentId. Member order therefore comes from the encoder, not
         // from assignment order.
         e.Seq = 7;
         e.ParentID = "p";
         e.ToolID = "t1";
         e.Tool = "Bash";
         // IsError false and Cursor 0 are set but absent from the expected bytes, so false and
         // zero members are left out just like unset ones.
         e.IsError = false;
         e.Cursor = 0;
         return e;
       },
       R"({"type":"tool_start","seq":7,"tool":"Bash","toolId":"t1","parentId":"p"})"},
      {"html escapes",
       [] {
         ChatEvent e = session::TypeOnly("text");
         e.Content = "a<b>&c";
         return e;
       },
       R"({"type":"text","content":"a\u003cb\u003e\u0026c"})"},
      {"raw input compacted in its own order",
       [] {
         ChatEvent e = session::TypeOnly("tool_start");
         // Input holds JSON text, not a string value. It comes out as a nested object with its
         // spaces removed, and its keys stay in their written order "b","a" rather than being
         // sorted.
         e.Input = R"({ "b":1, "a":[1, 2] })";
         return e;
       },
       R"({"type":"tool_start","input":{"b":1,"a":[1,2]}})"},
      {"invalid utf-8 replaced",
       [] {
         ChatEvent e = session::TypeOnly("text");
         // The trailing 0xff is not valid UTF-8. The expected bytes put U+FFFD (EF BF BD) in its
         // place, so the encoder never emits invalid UTF-8.
         e.Content = std::string("ok\xff");
         return e;
       },
       "{\"type\":\"text\",\"content\":\"ok\xef\xbf\xbd\"}"},
      {"done figures",
       [] {
         ChatEvent e = session::TypeOnly("done");
         // Usage is JSON text like Input and is written as an object. Cost is a double and prints
         // as 0.25, and the two context figures print as plain integers.
         e.Usage = R"({"input_tokens":3})";
         e.Cost = 0.25;
         e.CtxUsed = 16;
         e.CtxMax = 200000;
         return e;
       },
       R"({"type":"done","usage":{"input_tokens":3},"cost":0.25,"ctxUsed":16,"ctxMax":200000})"},
      {"input line", [] {
         ChatEvent e = session::TypeOnly("input_line");
         e.Text = "hi";
         // Cursor 2 and Clock 5 are nonzero, so they appear here, unlike the zero Cursor in the
         // key-order case.
         e.Cursor = 2;
         e.Clock = 5;
         return e;
       },
       R"({"type":"input_line","text":"hi","cursor":2,"clock":5})"},
      {"queued items", [] {
         ChatEvent e = session::TypeOnly("queued");
         e.Items = {"a", "b"};
         return e;
       },
       R"({"type":"queued","items":["a","b"]})"},
      {"compaction", [] {
         ChatEvent e = session::TypeOnly("compacting");
         e.Compacting = true;
         e.CompactPercent = 40;
         return e;
       },
       R"({"type":"compacting","compacting":true,"compactPercent":40})"},
  };
  // Each case is checked in both directions. The encoding must equal the golden bytes, and
  // decoding the golden bytes then encoding again must give them back, so the decoder keeps every
  // member the encoder writes.
  for (const auto& c : cases) {
    EXPECT_EQ(session::EncodeChatEvent(c.make()), c.want) << c.name;
    auto back = session::DecodeChatEvent(c.want);
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(session::EncodeChatEvent(*back), c.want) << c.name << " (read back)";
  }
  // Lenient reading: a wrong-typed member reads as empty.
  auto lenient = session::DecodeChatEvent(R"({"type":"text","content":5,"seq":"x","items":[1,"a"]})");
  ASSERT_TRUE(lenient);
  EXPECT_EQ(session::EncodeChatEvent(*lenient), R"({"type":"text","items":["a"]})");
  // A top-level value that is not an object is refused.
  EXPECT_FALSE(session::DecodeChatEvent("[1]"));
  // An object without "type" is refused, even when its other members are well formed.
  EXPECT_FALSE(session::DecodeChatEvent(R"({"seq":1})"));
}

// ---- event log and stream reading on a session without an agent ----

class ChatLogTest : public SessionTest {
 protected:
  // Session 9 is a chat of the claude tool in structured mode, so HandleClaudeLine parses lines as
  // the agent's stream format. Two recorders attach as clients "a" and "b" so each test can tell
  // what reached every client and what reached only one.
  void SetUp() override {
    SessionTest::SetUp();
    session::Meta m;
    m.Type = session::kTypeChat;
    m.CWD = root_;
    s_ = std::make_shared<session::Session>(9, m);
    s_->WithChatLocked([](session::ChatState& c) {
      c.structured = true;
      c.tool = "claude";
    });
    a_ = std::make_unique<Recorder>();
    b_ = std::make_unique<Recorder>();
    s_->AttachClient(a_->AsClient("a"));
    s_->AttachClient(b_->AsClient("b"));
  }
  // The session is released before the base fixture tears down the directory and whatever else it
  // set up.
  void TearDown() override {
    s_.reset();
    SessionTest::TearDown();
  }
  // Feeds each line to the session as if it had been read from the agent's stdout, with no process
  // involved.
  void Lines(const std::vector<std::string>& lines) {
    for (const auto& l : lines) s_->HandleClaudeLine(l);
  }
  // Returns the encoded form of every history entry in order, seq included, which is what a client
  // would be sent for each one.
  std::vector<std::string> Kept() {
    std::vector<std::string> out;
    for (const auto& h : s_->ChatSnapshot().history) out.push_back(h.Data);
    return out;
  }
  // Replaced on each SetUp, so StreamTable can rebuild a fresh session for every case.
  session::SessionPtr s_;
  std::unique_ptr<Recorder> a_, b_;
};

TEST_F(ChatLogTest, AppendOperations) {
  // A synthetic event is numbered (seq 1), kept in history and sent to every attached client.
  s_->AppendSynthetic(session::TypeOnly("thinking"));
  ChatEvent ctx = session::TypeOnly("ctx");
  ctx.Seq = 44;
  ctx.CtxUsed = 5;
  // The seq of 44 set here is not what clients see. A transient event goes out without a seq and
  // is not kept, so numbering stays dense for kept events.
  s_->BroadcastTransient(ctx);
  // An error with an empty message still takes the next number (2) and is kept. It is delivered
  // only through the callback given here, which feeds recorder a alone.
  s_->BroadcastError("", [&](std::string_view d) { a_->Add(d); });
  EXPECT_EQ(a_->Events(), (std::vector<std::string>{R"({"type":"thinking","seq":1})", R"({"type":"ctx","ctxUsed":5})",
                                                   R"({"type":"error","seq":2})"}));
  EXPECT_EQ(b_->Events().size(), 2u);  // the error went only through the given broadcast
  // History holds the thinking and the error, but not the transient ctx.
  EXPECT_EQ(Kept(), (std::vector<std::string>{R"({"type":"thinking","seq":1})", R"({"type":"error","seq":2})"}));

  // While loading, events are numbered and kept but nobody receives them.
  s_->WithChatLocked([](session::ChatState& c) { c.loading = true; });
  // Both ready events below are numbered and kept while loading is set, which brings history to
  // four entries.
  s_->AppendNormalized(session::TypeOnly("ready"));
  s_->AppendSynthetic(session::TypeOnly("ready"));
  s_->BroadcastTransient(session::TypeOnly("ctx"));
  s_->WithChatLocked([](session::ChatState& c) { c.loading = false; });
  EXPECT_EQ(Kept().size(), 4u);
  // a has received nothing new except the fourth entry, the ctx sent by BroadcastTransient during
  // loading. So the transient path still reaches clients while the two kept ready events are
  // withheld.
  EXPECT_EQ(a_->Types(), (std::vector<std::string>{"thinking", "ctx", "error", "ctx"}));
}

TEST_F(ChatLogTest, RunningToolsAndPaths) {
  // The file is created in the session's working directory so that the path detector can resolve
  // notes.txt against it. nothing.txt is never created.
  std::ofstream(root_ + "/notes.txt") << "x";
  ChatEvent start = session::TypeOnly("tool_start");
  start.Tool = "Bash";
  start.ToolID = "t1";
  // A normalized tool_start with a ToolID records ToolID to tool name in running_tools.
  s_->AppendNormalized(start);
  ChatEvent nameless = session::TypeOnly("tool_start");
  nameless.Tool = "Read";
  // Without a ToolID there is no key to track the call by, so it is not recorded.
  s_->AppendNormalized(nameless);
  ChatEvent synthetic = start;
  synthetic.ToolID = "t9";
  // The synthetic copy carries ToolID t9, yet the map below holds only t1, so only the normalized
  // path tracks running tools.
  s_->AppendSynthetic(synthetic);
  EXPECT_EQ(s_->ChatSnapshot().running_tools, (std::map<std::string, std::string>{{"t1", "Bash"}}));
  ChatEvent end = session::TypeOnly("tool_end");
  end.ToolID = "t1";
  // A tool_end with the same ToolID removes the entry, leaving the map empty.
  s_->AppendNormalized(end);
  EXPECT_TRUE(s_->ChatSnapshot().running_tools.empty());

  ChatEvent text = session::TypeOnly("text");
  // Only notes.txt:3 is expected in paths. nothing.txt does not exist under the working directory,
  // so it is not listed even though it looks like a file name.
  text.Content = "see notes.txt:3 and nothing.txt";
  s_->AppendNormalized(text);
  auto last = base::Json::parse(Kept().back());
  ASSERT_TRUE(last.contains("paths")) << last.dump();
  ASSERT_EQ(last["paths"].size(), 1u);
  // The entry keeps the matched text, the absolute path resolved against the session's directory,
  // and the line number after the colon.
  EXPECT_EQ(last["paths"][0]["text"], "notes.txt:3");
  EXPECT_EQ(last["paths"][0]["resolved"], root_ + "/notes.txt");
  EXPECT_EQ(last["paths"][0]["line"], 3);
  ChatEvent plain = session::TypeOnly("text");
  plain.Content = "no files here";
  s_->AppendNormalized(plain);
  // With no path found the event has no paths member at all, not an empty list.
  EXPECT_FALSE(base::Json::parse(Kept().back()).contains("paths"));
}

TEST_F(ChatLogTest, ConcurrentAppendsKeepSeqOrder) {
  std::vector<std::thread> ths;
  // Four threads append 250 events each, with odd threads on the normalized path and even ones on
  // the synthetic path, for 1000 events in all.
  for (int t = 0; t < 4; ++t) {
    ths.emplace_back([&, t] {
      for (int i = 0; i < 250; ++i) {
        if (t % 2) {
          s_->AppendNormalized(session::TypeOnly("text_delta"));
        } else {
          s_->AppendSynthetic(session::TypeOnly("thinking"));
        }
      }
    });
  }
  for (auto& t : ths) t.join();
  auto hist = s_->ChatSnapshot().history;
  ASSERT_EQ(hist.size(), 1000u);
  // History order must match seq 1..1000 with no gaps. Numbering and appending therefore happen as
  // one step under the same lock for both paths, or two threads could store their events in the
  // opposite order to their numbers.
  for (size_t i = 0; i < hist.size(); ++i) EXPECT_EQ(hist[i].Seq, i + 1);
  // Every client receives every event once, in seq order.
  for (Recorder* r : {a_.get(), b_.get()}) {
    uint64_t last = 0;
    size_t n = 0;
    // Each recorder must see seq rise by exactly one every time, so delivery to a client keeps
    // numbering order even with four writers.
    for (const auto& j : r->Parsed()) {
      const uint64_t seq = j["seq"].get<uint64_t>();
      EXPECT_EQ(seq, last + 1);
      last = seq;
      ++n;
    }
    EXPECT_EQ(n, 1000u);
  }
}

TEST_F(ChatLogTest, StreamTable) {
  // Each case feeds agent stream lines to a fresh session and lists the events that end up kept.
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> want;  // kept events, seq removed
  };
  // Worked results: a thinking block inside an assistant message yields nothing, while text and
  // tool_use yield text and tool_start. stdout and stderr join with a newline into one
  // tool_output, text blocks join the same way, and the call ends in tool_end carrying is_error. A
  // compact_boundary gives chat_compact with the count from pre_compact_token_count or pre_tokens,
  // followed by a compacting event without the flag.
  const std::vector<Case> cases = {
      {"assistant text and tool",
       {R"({"type":"assistant","parent_tool_use_id":null,"message":{"content":[{"type":"thinking","thinking":"hm"},{"type":"text","text":"Hi"},{"type":"tool_use","id":"tu1","name":"Bash","input":{"command":"ls"}}]}})"},
       {R"({"type":"text","content":"Hi"})", R"({"type":"tool_start","tool":"Bash","toolId":"tu1","input":{"command":"ls"}})"}},
      {"tool result with stdout and blocks",
       {R"({"type":"user","tool_use_result":{"stdout":"out","stderr":"err"},"message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"tu1","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}],"is_error":true}]}})"},
       {R"({"type":"tool_output","toolId":"tu1","output":"out\nerr"})", R"({"type":"tool_output","toolId":"tu1","output":"a\nb"})",
        R"({"type":"tool_end","toolId":"tu1","is_error":true})"}},
      {"compaction",
       {R"({"type":"compacting","active":true,"percent":40})",
        R"({"type":"system","subtype":"compact_boundary","compact_metadata":{"trigger":"manual","pre_compact_token_count":12345}})"},
       {R"({"type":"compacting","compacting":true,"compactPercent":40})",
        R"({"type":"chat_compact","input":{"pre_token_count":12345,"trigger":"manual"}})", R"({"type":"compacting"})"}},
      {"compaction as Claude Code 2.1 reports it",
       {R"({"type":"system","subtype":"status","status":"compacting","session_id":"s","uuid":"u"})",
        R"({"type":"system","subtype":"compact_boundary","session_id":"s","uuid":"u2","compact_metadata":{"trigger":"manual","pre_tokens":12345}})",
        R"({"type":"system","subtype":"status","status":null,"compact_result":"success","session_id":"s","uuid":"u3"})"},
       {R"({"type":"compacting","compacting":true})", R"({"type":"chat_compact","input":{"pre_token_count":12345,"trigger":"manual"}})",
        R"({"type":"compacting"})"}},
      {"boundary without announcement",
       {R"({"type":"system","subtype":"compact_boundary","compact_metadata":{"trigger":"auto","pre_compact_token_count":9}})"},
       {R"({"type":"chat_compact","input":{"pre_token_count":9,"trigger":"auto"}})"}},
      {"interrupted result",
       {R"({"type":"result","subtype":"error_during_execution","is_error":true,"result":"Request interrupted by user"})"},
       {R"({"type":"done"})", R"({"type":"ready"})"}},
      {"failed result",
       {R"({"type":"result","subtype":"success","is_error":true,"result":" API Error: 400 bad ","total_cost_usd":1,"modelUsage":{"m":{"inputTokens":1,"cacheReadInputTokens":2,"cacheCreationInputTokens":3,"contextWindow":100}}})"},
       {R"({"type":"error","message":"API Error: 400 bad"})", R"({"type":"done","cost":1,"ctxUsed":6,"ctxMax":100})", R"({"type":"ready"})"}},
      {"echo makes nothing, subagent echo is a tool result",
       {R"({"type":"user","isReplay":true,"uuid":"x","message":{"role":"user","content":"<system-reminder>hi</system-reminder>"}})",
        R"({"type":"user","isReplay":true,"is_subagent":true,"message":{"content":[{"type":"tool_result","tool_use_id":"t","content":"r"}]}})"},
       {R"({"type":"tool_output","toolId":"t","output":"r"})", R"({"type":"tool_end","toolId":"t"})"}},
      {"deltas and block starts",
       {R"({"type":"content_block_start","content_block":{"type":"tool_use","name":"Read","id":"x"}})",
        R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"pi"}})",
        R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{"}})", R"({"type":"thinking"})"},
       {R"({"type":"tool_start","tool":"Read"})", R"({"type":"text_delta","content":"pi"})", R"({"type":"thinking"})"}},
      {"malformed and wrong-typed lines",
       {"not json", "[1,2]", R"({"type":5})", R"({"type":"assistant","message":{"content":"x"}})",
        R"({"type":"assistant","message":{"content":[{"type":"text","text":7}]}})", R"({"type":"user","isReplay":"yes"})",
        R"({"type":"user","message":[]})", R"({"type":"result","modelUsage":[],"usage":"u"})",
        R"({"type":"compacting","active":"x","percent":"y"})", R"({"type":"pty_chunk","data":"!!"})",
        R"({"type":"control_response","response":7})", R"({"type":"stream_event","event":[]})", R"({"type":"unknown"})"},
       {R"({"type":"done","usage":"u"})", R"({"type":"ready"})", R"({"type":"compacting"})"}},
  };
  // SetUp is called again for every case, so each runs on a new session and new recorders. The
  // fixture's first session, built before the loop, is replaced by the first call.
  for (const auto& c : cases) {
    SetUp();
    // Further outcomes from the table: an interrupted result gives done and ready but no error. A
    // failed result trims the message into an error, takes cost 1, and gives ctxUsed 1+2+3 = 6 and
    // ctxMax 100 from the model usage. A replayed system-reminder gives nothing, while a replayed
    // subagent tool_result becomes output plus end.
    Lines(c.lines);
    std::vector<std::string> got;
    // seq is removed before comparing because each case only cares about which events were kept
    // and in what order. The JSON is marshalled again so that it can be compared as text.
    for (auto& d : Kept()) {
      auto j = base::Json::parse(d);
      j.erase("seq");
      got.push_back(base::Marshal(j));
    }
    // In the malformed case, unparsable and wrong-typed lines add nothing and do not stop the
    // lines after them. The result line still gives done (with its usage string) and ready, and
    // the compacting line with wrong types gives a compacting event with no flag.
    EXPECT_EQ(got, c.want) << c.name;
    TearDown();
  }
}

TEST_F(ChatLogTest, SessionIDCaptureAndMeter) {
  std::vector<std::string> logs;
  std::mutex log_mu;
  // The log sink runs on whatever thread logs, so the captured lines are guarded by a mutex.
  base::SetLogSink([&](std::string_view l) {
    std::lock_guard<std::mutex> lock(log_mu);
    logs.emplace_back(l);
  });
  // The first init's session_id is kept for resuming, and a later, different one is only logged. A
  // resume therefore always uses the id first seen.
  Lines({R"({"type":"system","subtype":"init","session_id":"first"})", R"({"type":"system","subtype":"init","session_id":"other"})"});
  EXPECT_EQ(s_->ChatSnapshot().sess_id, "first");
  auto has = [&](const std::string& needle) {
    std::lock_guard<std::mutex> lock(log_mu);
    for (const auto& l : logs)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has("ignoring claude-reported session_id other (keeping first for resume)"));

  // message_start reports input 10 and output 1. The deltas report output tokens only.
  const std::string start = R"({"type":"stream_event","event":{"type":"message_start","message":{"usage":{"input_tokens":10,"output_tokens":1}}}})";
  const std::string delta50 = R"({"type":"stream_event","event":{"type":"message_delta","usage":{"output_tokens":50}}})";
  const std::string delta20 = R"({"type":"stream_event","event":{"type":"message_delta","usage":{"output_tokens":20}}})";
  Lines({start, delta50});
  // Usage is still followed before ctx_max is known, but no ctx event is sent until a context
  // window is set.
  EXPECT_EQ(a_->Size(), 0u) << "no ctx before a context window is known";
  s_->WithChatLocked([](session::ChatState& c) { c.ctx_max = 1000; });
  // Traced figures: the first delta20 reports outputTokens 50, so the lower 20 does not reduce the
  // 50 already counted. message_start then gives ctxUsed 10+1 = 11 and outputTokens 50+1 = 51, and
  // the last delta20 gives 50+20 = 70.
  Lines({delta20, start, delta20});
  auto evs = a_->Parsed();
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(base::Marshal(evs[0]), R"({"type":"ctx","ctxUsed":20,"ctxMax":1000,"outputTokens":50})");
  EXPECT_EQ(base::Marshal(evs[1]), R"({"type":"ctx","ctxUsed":11,"ctxMax":1000,"outputTokens":51})");
  EXPECT_EQ(base::Marshal(evs[2]), R"({"type":"ctx","ctxUsed":20,"ctxMax":1000,"outputTokens":70})");
  // ctx events are transient, so none is kept in history.
  EXPECT_TRUE(Kept().empty());
  base::SetLogSink(nullptr);
}

TEST_F(ChatLogTest, ControlReplies) {
  // pending_control maps a request id to the request's subtype. An id in silent_control has its
  // error reply withheld from the conversation.
  s_->WithChatLocked([](session::ChatState& c) {
    c.pending_control["quiet"] = "set_model";
    c.silent_control.insert("quiet");
  });
  // Three replies: an error for an id nobody is tracking, an error for the silent id, and a
  // success. Only the first becomes a kept event.
  Lines({R"({"type":"control_response","response":{"subtype":"error","request_id":"untracked","error":"bad"}})",
         R"({"type":"control_response","response":{"subtype":"error","request_id":"quiet","error":"hidden"}})",
         R"({"type":"control_response","response":{"subtype":"success","request_id":"x"}})"});
  ASSERT_EQ(Kept().size(), 1u);
  auto j = base::Json::parse(Kept()[0]);
  // The kept error's message is the reply's error text with "settings: " in front.
  EXPECT_EQ(j["message"], "settings: bad");
  // The silent id's entry is removed even though its error was not shown.
  EXPECT_TRUE(s_->ChatSnapshot().pending_control.empty());
  // A reply read again from the history file adds nothing.
  s_->WithChatLocked([](session::ChatState& c) { c.loading = true; });
  Lines({R"({"type":"control_response","response":{"subtype":"error","request_id":"untracked","error":"bad"}})"});
  EXPECT_EQ(Kept().size(), 1u);
}

// ---- command line ----

TEST_F(ChatLogTest, ClaudeCommandLine) {
  // Resets every Meta and ChatState field the command line depends on, then applies the case's
  // overrides, so each case starts from the same baseline. The bin table points "claude" at a
  // fixed path, which becomes the program.
  auto set = [&](std::function<void(session::Meta&)> fm, std::function<void(session::ChatState&)> fc) {
    s_->UpdateMeta([&](session::Meta& m) {
      m.Name = "";
      m.ClaudeUUID = "KEY";
      m.Resumed = false;
      m.UseBridge = false;
      m.PermissionMode = "";
      m.Effort = "";
      fm(m);
    });
    s_->WithChatLocked([&](session::ChatState& c) {
      c.model = "";
      c.sess_id = "";
      c.approval = nullptr;
      c.bins = session::AIBinTable{{"claude", "/opt/P/claude"}};
      fc(c);
    });
  };
  // The instructions file's text is appended as the system prompt, so the expected arguments are
  // built from whatever it currently holds.
  const std::string instr = session::ChatInstructionsFile(false);
  const std::string instr_text = *base::ReadFile(instr);
  // A socket for session 7 supplies the approval address that goes into the MCP configuration and
  // the environment it hands to the approval server.
  auto sock = approval::SessionSocket::New(7, nullptr);
  const std::string addr = sock->Addr();  // not listening: only its address is used
  // The expected MCP configuration names the session's own executable with the approval-mcp
  // subcommand. The socket address appears twice, once as an argument and once in the environment.
  const std::string mcp = std::string(R"({"mcpServers":{"bellwick":{"args":["approval-mcp","--socket",")") + addr +
                          R"("],"command":")" + session::SelfExecutable() + R"(","env":{"BELLWICK_APPROVAL_SOCKET":")" +
                          addr + R"("}}}})";
  set([](session::Meta& m) {
        // With this mode the expected arguments carry --settings asking before Bash, and no
        // --permission-mode or skip flag.
        m.PermissionMode = "quorvane";
        m.Effort = "E";
        m.Name = "N";
      },
      [&sock](session::ChatState& c) {
        c.model = "M";
        // A nonempty sess_id with Resumed false gives --session-id S. The restart case below gives
        // --resume instead.
        c.sess_id = "S";
        // With an approval socket set, the command gains --mcp-config, --permission-prompt-tool
        // and a --disallowed-tools list that holds the approval tool itself.
        c.approval = sock;
      });
  auto cmd = s_->BuildClaudeCommand();
  EXPECT_EQ(cmd.program, "/opt/P/claude");
  // The first nine arguments are the same for every configuration, which is why the cases below
  // compare only what follows them.
  const std::vector<std::string> head = {"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
                                         "--replay-user-messages", "--include-partial-messages",
                                         "--allow-dangerously-skip-permissions"};
  std::vector<std::string> want = head;
  for (const char* a : {"--model", "M", "--effort", "E", "--settings", R"({"permissions":{"ask":["Bash"]}})", "--session-id", "S",
                        "--mcp-config"})
    want.push_back(a);
  want.push_back(mcp);
  for (const char* a : {"--permission-prompt-tool", "mcp__bellwick__approve", "--disallowed-tools",
                        "AskUserQuestion,mcp__bellwick__approve", "--append-system-prompt"})
    want.push_back(a);
  // The system prompt is the last argument, after everything in want.
  ASSERT_GE(cmd.args.size(), want.size() + 1);
  EXPECT_EQ(std::vector<std::string>(cmd.args.begin(), cmd.args.begin() + want.size()), want);
  // With an approval socket the system prompt is the instructions text, a blank line, then text
  // directing the agent to the MCP tool for decisions.
  EXPECT_TRUE(base::HasPrefix(cmd.args.back(), instr_text + "\n\nWhen you need a decision or input from the user, call the MCP tool"));
  // The environment ends with the session id then the session name, both from Meta.
  EXPECT_EQ(cmd.env.back(), "QUORVANE_SESSION_NAME=N");
  EXPECT_EQ(cmd.env[cmd.env.size() - 2], "QUORVANE_SESSION_ID=KEY");

  struct Case {
    const char* name;
    std::function<void(session::Meta&)> meta;
    std::function<void(session::ChatState&)> chat;
    std::vector<std::string> tail;  // arguments after the fixed nine, before --append-system-prompt
  };
  // Worked mappings: full-auto gives --dangerously-skip-permissions, and so does
  // bypassPermissions. Full-auto through the bridge gives --permission-mode bypassPermissions
  // instead. auto-edit gives acceptEdits, and any other mode passes through unchanged. Resumed
  // with a sess_id gives --resume S, and resumed with an empty id gives no id flag. Empty model
  // and effort add nothing.
  const std::vector<Case> cases = {
      {"restart after full-auto", [](session::Meta& m) { m.PermissionMode = "full-auto"; m.Resumed = true; },
       [](session::ChatState& c) { c.sess_id = "S"; }, {"--dangerously-skip-permissions", "--resume", "S"}},
      {"bypassPermissions is full-auto", [](session::Meta& m) { m.PermissionMode = "bypassPermissions"; },
       [](session::ChatState&) {}, {"--dangerously-skip-permissions"}},
      {"bridge full-auto", [](session::Meta& m) { m.PermissionMode = "full-auto"; m.UseBridge = true; },
       [](session::ChatState&) {}, {"--permission-mode", "bypassPermissions"}},
      {"auto-edit", [](session::Meta& m) { m.PermissionMode = "auto-edit"; }, [](session::ChatState&) {},
       {"--permission-mode", "acceptEdits"}},
      {"other mode", [](session::Meta& m) { m.PermissionMode = "plan"; }, [](session::ChatState&) {},
       {"--permission-mode", "plan"}},
      {"empty id, resumed", [](session::Meta& m) { m.Resumed = true; }, [](session::ChatState&) {}, {}},
  };
  for (const auto& c : cases) {
    set(c.meta, c.chat);
    auto got = s_->BuildClaudeCommand();
    std::vector<std::string> w = head;
    w.insert(w.end(), c.tail.begin(), c.tail.end());
    w.push_back("--append-system-prompt");
    // Without an approval socket the system prompt is exactly the instructions text, with no MCP
    // paragraph.
    w.push_back(instr_text);
    EXPECT_EQ(got.args, w) << c.name;
    EXPECT_EQ(got.env.back(), "QUORVANE_SESSION_ID=KEY") << c.name << ": no name entry for an empty name";
  }
}

TEST(ChatEnv, DropsClaudeCodeMarkers) {
  // Only the exact names CLAUDECODE and CLAUDE_CODE_ENTRYPOINT are removed. CLAUDECODE_X stays, so
  // matching is on the whole variable name, and the other entries keep their order.
  EXPECT_EQ(session::FilterChatEnv({"A=1", "CLAUDECODE=1", "CLAUDECODE_X=1", "CLAUDE_CODE_ENTRYPOINT=cli", "B=2"}),
            (std::vector<std::string>{"A=1", "CLAUDECODE_X=1", "B=2"}));
}

// ---- the agent process, through the imitation ----

TEST_F(ChatProcessTest, StderrThenExit) {
  // The scenario makes the imitation write "oops" to stderr as soon as it starts, then exit with
  // status 2.
  Scenario(R"({"on_start":[{"stderr":"oops"},{"exit":2}]})");
  auto s = Chat();
  ASSERT_TRUE(rec_.WaitType("ready"));
  auto evs = rec_.Parsed();
  // A stderr line becomes a kept error, the exit becomes a second error giving its status, and a
  // ready follows. All three are numbered 1 to 3.
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(base::Marshal(evs[0]), R"({"type":"error","seq":1,"message":"oops"})");
  EXPECT_EQ(base::Marshal(evs[1]), R"({"type":"error","seq":2,"message":"process exited: exit status 2"})");
  EXPECT_EQ(base::Marshal(evs[2]), R"({"type":"ready","seq":3})");
}

TEST_F(ChatProcessTest, KillWithGrandchild) {
  // The imitation forks a child that sleeps for 300 seconds, so the kill must reach the whole
  // process group and not just the direct child.
  Scenario(R"({"on_start":[{"fork_sleeper":300}]})");
  auto s = Chat();
  // Polls for up to five seconds until the process is marked started.
  for (int i = 0; i < 500 && !s->ChatSnapshot().started; ++i) std::this_thread::sleep_for(10ms);
  const pid_t pid = s->ChatSnapshot().proc;
  ASSERT_GT(pid, 0);
  // A second start while one is running is refused, and the message names the running pid.
  EXPECT_EQ(s->StartPersistentProcess().message(), fmt::format("chat process already running (pid {})", pid));
  s->KillChatProc();
  EXPECT_TRUE(s->WaitChatExit(10s));
  ASSERT_TRUE(rec_.WaitType("ready"));
  // A kill requested by the host is not reported to clients as an error, unlike the unprompted
  // exit above.
  for (const auto& t : rec_.Types()) EXPECT_NE(t, "error");
  // The killed grandchild is reaped by init, a moment after the kill.
  for (int i = 0; i < 500 && ::kill(-pid, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
  // kill with a negative pid and signal 0 probes the process group whose id is pid. It failing
  // means the child led its own group and every member is gone.
  EXPECT_NE(0, ::kill(-pid, 0)) << "no process of the group is left";
  EXPECT_NE(0, ::kill(pid, 0)) << "no zombie";
  // proc returns to 0 once the exit has been handled.
  EXPECT_EQ(s->ChatSnapshot().proc, 0);
}

TEST_F(ChatProcessTest, UnknownKindAndMissingProgram) {
  session::Meta m;
  m.Type = session::kTypeChat;
  m.CWD = root_;
  // A bare session whose tool is "foo" has no launcher, so the start fails with the tool's name in
  // the message.
  auto bare = std::make_shared<session::Session>(3, m);
  bare->WithChatLocked([](session::ChatState& c) { c.tool = "foo"; });
  EXPECT_EQ(bare->StartPersistentProcess().message(), "unknown tool: foo");

  // The bin table points claude at a path that does not exist, so the start made on demand by
  // Submit fails.
  mgr_->SetAIBins({{"claude", root_ + "/nowhere/claude"}});
  auto s = Chat();
  Submit(s, "hi");
  ASSERT_TRUE(rec_.WaitType("error"));
  auto evs = rec_.Parsed();
  std::string msg;
  for (auto& j : evs)
    if (j["type"] == "error") msg = j["message"];
  // The failure reaches clients as an error whose message begins with the start step's prefix.
  EXPECT_TRUE(base::HasPrefix(msg, "start process: start: ")) << msg;
  // An input_line event still follows the failed submit.
  ASSERT_TRUE(rec_.WaitType("input_line"));
}

TEST_F(ChatProcessTest, TurnRestartAndLongLine) {
  // The imitation picks actions by prompt text. "big" writes a 2097152-byte line, then text and a
  // result. "die" exits with status 0. Any other prompt is answered with "echo: " and its text, as
  // the waits below rely on.
  Scenario(R"({"prompts":[{"when":"big","actions":[{"big_line":2097152},{"text":"after big"},{"result":{}}]},
                          {"when":"die","actions":[{"exit":0}]}]})");
  std::vector<std::string> logs;
  std::mutex log_mu;
  base::SetLogSink([&](std::string_view l) {
    std::lock_guard<std::mutex> lock(log_mu);
    logs.emplace_back(l);
  });
  auto s = Chat();
  // The cap is 1 MiB, so the 2 MiB line is over it and must be skipped without ending the stream.
  s->SetAgentLineCapForTest(1 << 20);
  Submit(s, "hi");
  ASSERT_TRUE(rec_.WaitType("ready"));
  auto types = rec_.Types();
  // The first turn's events in order: the prompt, the input line, busy, thinking, the echoed text,
  // done and ready.
  EXPECT_EQ(types, (std::vector<std::string>{"prompt", "input_line", "busy", "thinking", "text", "done", "ready"}));
  // The last line written to the agent's stdin for "hi" is a user message with its keys in the
  // order shown.
  EXPECT_EQ(ReadLinesOf(log_ + ".stdin").back(), R"({"message":{"content":"hi","role":"user"},"type":"user"})");

  Submit(s, "big");
  // The count argument waits for the second ready, the end of the "big" turn.
  ASSERT_TRUE(rec_.WaitType("ready", 2));
  // The text after the overlong line still arrives, so reading goes on after a skipped line.
  EXPECT_TRUE(rec_.WaitFor([](const base::Json& j) { return j.value("content", "") == "after big"; }, 1s));

  Submit(s, "die");
  ASSERT_TRUE(rec_.WaitType("ready", 3));
  // Waits up to five seconds for the exited process to be noticed before the next submit.
  for (int i = 0; i < 500 && s->HasLiveChatProcess(); ++i) std::this_thread::sleep_for(10ms);
  // The process has exited, so this submit must start a new one before the message can be written.
  Submit(s, "again");
  ASSERT_TRUE(rec_.WaitFor([](const base::Json& j) { return j.value("content", "") == "echo: again"; }));
  base::SetLogSink(nullptr);
  bool restarted = false, skipped = false;
  for (const auto& l : logs) {
    if (l.find("claude stdin nil, restarting chat process") != std::string::npos) restarted = true;
    // The skip is logged with the line's size, whose first digits are 2097.
    if (l.find("skipped claude stdout line of 2097") != std::string::npos) skipped = true;
  }
  EXPECT_TRUE(restarted);
  EXPECT_TRUE(skipped);
  // The restart resumed the conversation.
  auto argv = ReadLinesOf(log_ + ".argv");
  ASSERT_EQ(argv.size(), 2u);
  EXPECT_NE(argv[1].find("\"--resume\""), std::string::npos);
}

TEST_F(ChatProcessTest, StartKillCyclesLeaveNoPipes) {
  auto s = Chat();
  for (int i = 0; i < 500 && !s->ChatSnapshot().started; ++i) std::this_thread::sleep_for(10ms);
  s->KillChatProc();
  ASSERT_TRUE(s->WaitChatExit(10s));
  ASSERT_TRUE(rec_.WaitType("ready"));
  // The count of open pipes after the first full stop is the baseline, and 50 start and kill
  // cycles must not raise it.
  const size_t before = OpenPipes();
  for (int i = 0; i < 50; ++i) {
    // The start returns no error, which ASSERT_FALSE checks through its conversion to bool.
    ASSERT_FALSE(s->StartPersistentProcess()) << i;
    s->KillChatProc();
    ASSERT_TRUE(s->WaitChatExit(10s));
    // The first ready came before the loop, so cycle i waits for ready number i+2.
    ASSERT_TRUE(rec_.WaitType("ready", i + 2));
  }
  // Readers close their ends before the ready event; give them a moment.
  for (int i = 0; i < 100 && OpenPipes() > before; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_LE(OpenPipes(), before);
}

TEST_F(ChatProcessTest, WrapperControlRequests) {
  // PATH is saved so that each pass can put the wrapper's directory in front of it and then
  // restore it.
  const std::string old_path = getenv("PATH");
  for (bool wrapper_found : {false, true}) {
    SCOPED_TRACE(wrapper_found ? "wrapper on PATH" : "wrapper missing");
    std::filesystem::remove(log_ + ".stdin");
    std::filesystem::remove(log_ + ".argv");
    // With bin_ first on PATH the wrapper is found, which is what lets the session send the pty
    // control requests. Without it they must not be sent.
    setenv("PATH", ((wrapper_found ? bin_ + ":" : std::string()) + old_path).c_str(), 1);
    session::CreateOpts o;
    // Bridge with full-auto must give --permission-mode bypassPermissions, as the argv check below
    // confirms.
    o.UseBridge = true;
    o.PermissionMode = "full-auto";
    auto s = Chat(o);
    std::vector<std::string> chunks;
    std::mutex mu;
    // Collects what SendPTYInput hands to the chunk callback, so the first chunk can be compared
    // with the input sent.
    s->SetOnPTYChunk([&](std::string c) {
      std::lock_guard<std::mutex> lock(mu);
      chunks.push_back(c);
    });
    // The imitation may write its arguments before the session has taken
    // its input: wait for the start to be complete.
    for (int i = 0; i < 1000 && (ReadLinesOf(log_ + ".argv").empty() || !s->ChatSnapshot().started); ++i)
      std::this_thread::sleep_for(10ms);
    // PATH is restored once the start is complete, so the other pass and later tests see the
    // original value.
    setenv("PATH", old_path.c_str(), 1);
    auto argv = ReadLinesOf(log_ + ".argv");
    ASSERT_EQ(argv.size(), 1u);
    EXPECT_NE(argv[0].find(R"("--permission-mode", "bypassPermissions")"), std::string::npos) << argv[0];
    // A client without a size: the negotiation falls back to 200 x 50.
    s->AttachClient(session::Client{"sizeless", 0, 0, false, nullptr});
    s->ResizeClient("sizeless", 0, 0);
    s->SendPTYInput("ls\r");
    // A user message after them; the imitation logs each line it reads.
    Submit(s, "marker");
    ASSERT_TRUE(rec_.WaitFor([](const base::Json& j) { return j.value("content", "") == "echo: marker"; }));
    // The start's context-usage request is not one of the lines looked at.
    auto read_in = [&] {
      std::vector<std::string> lines = ReadLinesOf(log_ + ".stdin");
      std::erase_if(lines, [](const std::string& l) { return l.find("\"get_context_usage\"") != std::string::npos; });
      return lines;
    };
    // The resize goes out on a task of its own, so it may reach the agent
    // after the message: the lines are read once all that is expected came.
    const size_t expected = wrapper_found ? 3 : 1;
    std::vector<std::string> in = read_in();
    for (int i = 0; i < 1000 && in.size() < expected; ++i) {
      std::this_thread::sleep_for(10ms);
      in = read_in();
    }
    if (!wrapper_found) {
      // Plain claude would refuse both requests; none is sent (a late one
      // would show here).
      std::this_thread::sleep_for(200ms);
      in = read_in();
      ASSERT_EQ(in.size(), 1u) << testing::PrintToString(in);
      // The session, the test's chat list and the recorder are cleared so the next pass starts
      // clean.
      mgr_->Kill(s->ID);
      chats_.clear();
      rec_.Clear();
      continue;
    }
    ASSERT_EQ(in.size(), 3u) << testing::PrintToString(in);
    bool resize = false, input = false;
    for (const auto& l : in) {
      auto j = base::Json::parse(l);
      if (j["type"] != "control_request") continue;
      if (j["request"]["subtype"] == "pty_resize") {
        resize = true;
        // The resize line is compared as text with keys in sorted order. The request_id between
        // head and tail is 36 characters, the length of a UUID in text form.
        const std::string head = R"({"request":{"cols":200,"rows":50,"subtype":"pty_resize"},"request_id":")";
        EXPECT_EQ(l.substr(0, head.size()), head);
        EXPECT_EQ(j["request_id"].get<std::string>().size(), 36u);
        const std::string tail = R"(","type":"control_request"})";
        EXPECT_EQ(l.substr(l.size() - tail.size()), tail);
      }
      if (j["request"]["subtype"] == "pty_input") {
        input = true;
        // The pty bytes go out base64-encoded in the request's data member.
        EXPECT_EQ(j["request"]["data"], base::Base64Encode("ls\r"));
      }
    }
    EXPECT_TRUE(resize);
    EXPECT_TRUE(input);
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks[0], "ls\r");
  }
}

TEST_F(ChatProcessTest, ControlRequestsWithoutAgentAndConcurrent) {
  session::Meta m;
  m.Type = session::kTypeChat;
  auto bare = std::make_shared<session::Session>(4, m);
  // With no agent running, a control request sends nothing and returns an empty string.
  EXPECT_EQ(bare->SendClaudeControl("interrupt", base::Json::object()), "");
  // The tracked variant with no agent leaves no pending entry, so nothing waits for a reply that
  // cannot come.
  bare->SendClaudeControlTrackedSilent("get_context_usage", base::Json::object(), true);
  EXPECT_TRUE(bare->ChatSnapshot().pending_control.empty());

  auto s = Chat();
  for (int i = 0; i < 500 && !s->ChatSnapshot().started; ++i) std::this_thread::sleep_for(10ms);
  std::vector<std::thread> ths;
  // Two threads each send 500 control requests with a 3000-byte text, long enough that two writers
  // interleaving inside one line would corrupt it.
  for (int t = 0; t < 2; ++t) {
    ths.emplace_back([&] {
      base::Json f;
      f["text"] = std::string(3000, 'q');
      for (int i = 0; i < 500; ++i) s->SendClaudeControl("set_model", f);
    });
  }
  for (auto& t : ths) t.join();
  std::vector<std::string> in;
  // Polls for up to ten seconds until all 1000 lines reach the imitation's log, ignoring the
  // context-usage request sent at start.
  for (int i = 0; i < 1000; ++i) {
    in = ReadLinesOf(log_ + ".stdin");
    std::erase_if(in, [](const std::string& l) { return l.find("\"get_context_usage\"") != std::string::npos; });
    if (in.size() >= 1000) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(in.size(), 1000u);
  for (const auto& l : in) {
    auto j = base::Json::parse(l, nullptr, false);
    // Each line must parse as one JSON object, which proves no two requests were mixed within a
    // line.
    ASSERT_FALSE(j.is_discarded()) << l.substr(0, 100);
    EXPECT_EQ(j["request"]["subtype"], "set_model");
  }
}

TEST_F(ChatProcessTest, RegistryCreateResumeKill) {
  std::vector<std::string> order;
  std::mutex mu;
  // The two hooks record their order, and the kill must call OnKilling before OnDied.
  mgr_->OnKilling = [&](const session::SessionPtr&) {
    std::lock_guard<std::mutex> lock(mu);
    order.push_back("killing");
  };
  mgr_->OnDied = [&](const session::SessionPtr&) {
    std::lock_guard<std::mutex> lock(mu);
    order.push_back("died");
  };
  session::CreateOpts o;
  o.Model = "M";
  o.PermissionMode = "full-auto";
  auto s = Chat(o);
  EXPECT_EQ(s->ChatKind(), "claude");
  // Settings and the session list are keyed by the ClaudeUUID, and creating the chat stores its
  // model, its kind and an empty compaction setting there.
  auto settings = store_->LoadSettings();
  const std::string key = s->GetMeta().ClaudeUUID;
  ASSERT_TRUE(settings.count(key));
  EXPECT_EQ(settings[key].Compact, "");
  EXPECT_EQ(settings[key].Model, "M");
  EXPECT_EQ(store_->LoadSessions()[key].ChatKind, "claude");
  // Waits for the process to be live so the kill below has a pid to check.
  for (int i = 0; i < 500 && !s->HasLiveChatProcess(); ++i) std::this_thread::sleep_for(10ms);

  session::CreateOpts again;
  again.Type = session::kTypeChat;
  again.Resume = key;
  // Creating with Resume set to the key of a live chat gives back the same session rather than a
  // second one.
  auto same = mgr_->Create(again);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ((*same)->ID, s->ID);

  // Every agent kind runs as a chat; an unknown one is refused.
  for (const char* kind : {"foo", "claude-tavrin"}) {
    session::CreateOpts k;
    k.Type = session::kTypeChat;
    k.ChatKind = kind;
    auto r = mgr_->Create(k);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::HasPrefix(r.error().message(), "invalid create options: ")) << r.error().message();
  }

  const pid_t pid = s->ChatSnapshot().proc;
  mgr_->Kill(s->ID);
  EXPECT_EQ(mgr_->Get(s->ID), nullptr);
  // After Kill the registry no longer has the session, its process is gone and its state is
  // stopped.
  EXPECT_NE(0, ::kill(pid, 0));
  EXPECT_EQ(order, (std::vector<std::string>{"killing", "died"}));
  EXPECT_EQ(s->GetMeta().State, session::kStateStopped);
  // The test's list of chats is cleared because the session is already killed.
  chats_.clear();
}

}  // namespace
}  // namespace sessiontest

namespace sessiontest {
namespace {

// ---- history file ----

class ChatHistoryTest : public SessionTest {
 protected:
  // A Claude chat writing to the history file `path`.
  session::SessionPtr ClaudeChat(uint16_t id, const std::string& path, bool resumed) {
    // The session writes to path and is marked resumed, so loading treats the file as an earlier
    // conversation.
    session::Meta m;
    m.Type = session::kTypeChat;
    m.CWD = root_;
    m.HistFile = path;
    m.Resumed = resumed;
    auto s = std::make_shared<session::Session>(id, m);
    s->WithChatLocked([](session::ChatState& c) {
      c.structured = true;
      c.tool = "claude";
    });
    // The file path is taken by the engine's set-up; a bare session gets it
    // here.
    s->SetHistoryFileForTest(path);
    return s;
  }
  // Overwrites the shared history file with the content, then loads it into a new resumed session
  // 5. Loading may append to that same file, which later checks read back.
  session::SessionPtr Load(const std::string& content) {
    const std::string path = root_ + "/history-k";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    auto s = ClaudeChat(5, path, true);
    s->LoadHistoryFile();
    return s;
  }
  static std::vector<std::string> TypesKept(const session::SessionPtr& s) {
    std::vector<std::string> out;
    for (const auto& h : s->ChatSnapshot().history) out.push_back(base::Json::parse(h.Data).value("type", ""));
    return out;
  }
  // Wraps one event as a host record: the "s:" tag, the JSON and a newline. Lines tagged "r:" hold
  // raw agent lines instead.
  static std::string S(const std::string& json) { return "s:" + json + "\n"; }
};

TEST_F(ChatHistoryTest, BoundariesAndFullLoad) {
  std::string f;
  // 100 lines: raw compact_boundary lines at 10 and 90, a host chat_compact at 50, and prompts
  // everywhere else with text p<line> and a stored seq of 999.
  for (int line = 1; line <= 100; ++line) {
    if (line == 10 || line == 90) {
      f += R"(r:{"type":"system","subtype":"compact_boundary","compact_metadata":{"trigger":"auto","pre_tokens":5}})" "\n";
    } else if (line == 50) {
      f += S(R"({"type":"chat_compact","seq":3,"input":{"pre_token_count":1,"trigger":"manual"}})");
    } else {
      f += S(R"({"type":"prompt","seq":999,"text":"p)" + std::to_string(line) + R"("})");
    }
  }
  auto s = Load(f);
  auto hist = s->ChatSnapshot().history;
  ASSERT_FALSE(hist.empty());
  EXPECT_EQ(hist[0].Data, R"({"type":"chat_compact","seq":1,"input":{"skipped_lines":50,"trigger":"load_truncated"}})");
  EXPECT_EQ(base::Json::parse(hist[1].Data)["text"], "p51");
  // Loaded events are numbered again from 1, so the stored seq of 999 is ignored.
  EXPECT_EQ(hist[1].Seq, 2u);
  EXPECT_EQ(s->ChatSnapshot().prompts.front(), "p51");

  // The variable makes the load read the whole file, so the first kept event is prompt p1.
  setenv("QUORVANE_CHAT_FULL_LOAD", "1", 1);
  auto all = Load(f);
  unsetenv("QUORVANE_CHAT_FULL_LOAD");
  auto types = TypesKept(all);
  EXPECT_EQ(types.front(), "prompt");
  EXPECT_EQ(base::Json::parse(all->ChatSnapshot().history[0].Data)["text"], "p1");
  // 97 prompts, the host's compaction marker and two compactions read from
  // the agent's lines (each one chat_compact event).
  EXPECT_EQ(std::count(types.begin(), types.end(), "chat_compact"), 3);
  EXPECT_EQ(std::count(types.begin(), types.end(), "prompt"), 97);
}

TEST_F(ChatHistoryTest, MalformedRecordsAndLineEnds) {
  // Kept: the "a" prompt, the same record ending in CRLF, then "b" and "a". Dropped: the unknown
  // tag, the unparsable JSON, the bare colon, the empty line, the line with no tag, and the last
  // record, which has no newline.
  const std::string f = S(R"({"type":"prompt","text":"a"})") + "s:" R"({"type":"prompt","text":"a"})" "\r\n" +
                        "x:unknown tag\n" + "s:not json\n" + ":\n" + "\n" + "q\n" +
                        S(R"({"type":"prompt","text":"b"})") + S(R"({"type":"prompt","text":"a"})") +
                        R"(s:{"type":"text","content":"cut short)";
  auto s = Load(f);
  EXPECT_EQ(TypesKept(s), (std::vector<std::string>{"prompt", "prompt", "prompt", "prompt"}));
  // Four prompt events are kept, but the prompt list holds "a" once for the two adjacent "a"
  // records.
  EXPECT_EQ(s->ChatSnapshot().prompts, (std::vector<std::string>{"a", "b", "a"}));
}

TEST_F(ChatHistoryTest, UnfinishedTurnsAndOverlongRecords) {
  // A finished turn: the raw assistant line gives text and the raw result gives done and ready, on
  // top of the stored prompt and thinking.
  const std::string finished =
      S(R"({"type":"prompt","text":"hi"})") + S(R"({"type":"thinking"})") +
      R"(r:{"type":"assistant","message":{"content":[{"type":"text","text":"yo"}]}})" "\n"
      R"(r:{"type":"result","subtype":"success","is_error":false,"result":"yo"})" "\n";
  auto s = Load(finished);
  EXPECT_EQ(TypesKept(s), (std::vector<std::string>{"prompt", "thinking", "text", "done", "ready"}));
  // Loading it again adds nothing to the file.
  auto again = Load(*base::ReadFile(root_ + "/history-k"));
  EXPECT_EQ(TypesKept(again).size(), 5u);

  // The turn stops after a tool call with no result, as if the agent had died.
  const std::string in_tool =
      S(R"({"type":"prompt","text":"run"})") +
      R"(r:{"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Bash","input":{}}]}})" "\n";
  auto t = Load(in_tool);
  // Loading ends the unfinished turn with done and ready and writes them to the file as seq 3 and
  // 4. A second load then sees a finished turn and adds nothing more.
  EXPECT_EQ(TypesKept(t), (std::vector<std::string>{"prompt", "tool_start", "done", "ready"}));
  EXPECT_TRUE(t->ChatSnapshot().running_tools.empty()) << "the dead agent's call is not running";
  const std::string file = *base::ReadFile(root_ + "/history-k");
  EXPECT_TRUE(base::HasSuffix(file, "s:{\"type\":\"done\",\"seq\":3}\ns:{\"type\":\"ready\",\"seq\":4}\n")) << file;
  auto t2 = Load(file);
  EXPECT_EQ(TypesKept(t2).size(), 4u);

  // A record over the cap is skipped, and later ones load.
  session::Meta m;
  m.Type = session::kTypeChat;
  // A 3 MiB record is over the 1 MiB cap set below. It is skipped and the prompt after it still
  // loads.
  auto big = S(R"({"type":"text","content":")" + std::string(3 << 20, 'x') + R"("})") + S(R"({"type":"prompt","text":"later"})");
  const std::string path = root_ + "/history-big";
  std::ofstream(path) << big;
  auto b = std::make_shared<session::Session>(6, m);
  b->SetAgentLineCapForTest(1 << 20);
  b->SetHistoryFileForTest(path);
  b->LoadHistoryFile();
  EXPECT_EQ(TypesKept(b), (std::vector<std::string>{"prompt"}));
}

TEST_F(ChatHistoryTest, ConcurrentWritersKeepRecordsWhole) {
  const std::string path = root_ + "/history-w";
  session::Meta m;
  m.Type = session::kTypeChat;
  auto s = std::make_shared<session::Session>(7, m);
  s->SetHistoryFileForTest(path);
  std::vector<std::thread> ths;
  // Four threads write text events of 1000, 4000, 7000 and 10000 bytes, 200 each, while a fifth
  // writes 200 raw lines of about 5000 bytes, for 1000 lines in all.
  for (int t = 0; t < 4; ++t) {
    ths.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        ChatEvent e = session::TypeOnly("text");
        e.Content = std::string(1000 + t * 3000, 'a' + t);
        s->AppendSynthetic(e);
      }
    });
  }
  ths.emplace_back([&] {
    for (int i = 0; i < 200; ++i) s->AppendRawFileForTest(R"({"type":"thinking","pad":")" + std::string(5000, 'r') + "\"}");
  });
  for (auto& t : ths) t.join();
  auto lines = ReadLinesOf(path);
  ASSERT_EQ(lines.size(), 1000u);
  uint64_t last_seq = 0;
  for (const auto& l : lines) {
    // Each line must start with a tag and parse whole, so no two writes were interleaved inside a
    // line.
    ASSERT_TRUE(base::HasPrefix(l, "r:") || base::HasPrefix(l, "s:")) << l.substr(0, 40);
    const auto j = base::Json::parse(l.substr(2), nullptr, false);
    ASSERT_FALSE(j.is_discarded());
    if (l[0] != 's') continue;
    // The file holds the host's events in the order they were numbered, so
    // a reload gives the conversation as it was seen.
    const uint64_t seq = j.value("seq", uint64_t{0});
    EXPECT_GT(seq, last_seq) << "written out of order";
    last_seq = seq;
  }
  struct stat st {};
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  // The history file is created readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A host event numbered while an agent line is on its way (a prompt sent, a
// context report) is written where the conversation shows it, so a reload
// gives the same conversation.
TEST_F(ChatHistoryTest, HostEventsBetweenAnAgentLineAndItsEventsKeepTheirPlace) {
  const std::string path = root_ + "/history-order";
  auto s = ClaudeChat(8, path, false);
  // Builds a callback that appends a host event. TakeAgentLineForTest runs it while that agent
  // line is being handled.
  auto host_event = [&](const char* type) {
    return [&s, type] {
      ChatEvent e = session::TypeOnly(type);
      if (std::string(type) == "prompt") e.Text = "next";
      s->AppendSynthetic(e);
    };
  };
  // The first line makes events; the second none (a control reply) and a
  // context report comes while it is handled.
  s->TakeAgentLineForTest(
      "claude", R"({"type":"assistant","message":{"content":[{"type":"text","text":"yo"}]}})", host_event("prompt"));
  s->TakeAgentLineForTest("claude", R"({"type":"control_response","response":{"request_id":"x"}})",
                          host_event("ctx"));
  s->TakeAgentLineForTest("claude", R"({"type":"result","subtype":"success","is_error":false,"result":"yo"})", {});
  const auto live = TypesKept(s);
  ASSERT_EQ(live, (std::vector<std::string>{"prompt", "text", "ctx", "done", "ready"}));
  EXPECT_EQ(ReadLinesOf(path).size(), 5u) << "three agent lines, two host events";
  // Reloading the file must give the same order as the live history, so each host event was
  // written where it was numbered rather than after the agent line it came during.
  EXPECT_EQ(TypesKept(Load(*base::ReadFile(path))), live);
}

}  // namespace
}  // namespace sessiontest

namespace sessiontest {
namespace {

// ---- prompt echoes and the queue ----

TEST(ChatText, LineBoundariesAndWhiteSpace) {
  struct Case {
    const char* h;
    const char* n;
    bool want;
  };
  // Per the cases, a needle matches only as whole lines: "beta" as the last line, two final lines
  // together, or a last line after one with two "beta"s. "eta" inside a line, a needle longer than
  // the haystack, the empty needle and "beta" before CRLF do not match.
  for (const auto& c : std::vector<Case>{{"alpha\nbeta", "beta", true},
                                         {"alpha\nbeta", "eta", false},
                                         {"beta\r\nalpha", "beta", false},
                                         {"one\ntwo\nthree", "two\nthree", true},
                                         {"x", "", false},
                                         {"ab", "abc", false},
                                         {"beta beta\nbeta", "beta", true}}) {
    EXPECT_EQ(session::ContainsAtLineBoundary(c.h, c.n), c.want) << c.h << " / " << c.n;
  }
  // Runs of spaces, tabs, newlines and no-break spaces collapse to single spaces, and the ends are
  // trimmed.
  EXPECT_EQ(session::NormalizePromptWS("  a \t\n b\xc2\xa0\xc2\xa0" "c  "), "a b c");
  // An em space and a form feed are left as they are, so only some kinds of whitespace are
  // collapsed.
  EXPECT_EQ(session::NormalizePromptWS("a\xe2\x80\x83" "b\fc"), "a\xe2\x80\x83" "b\fc");
  // Invalid UTF-8 is replaced with U+FFFD, as in the event encoder.
  EXPECT_EQ(session::NormalizePromptWS("a\xff"), "a\xef\xbf\xbd");
  // Multi-byte Unicode spaces at both ends are trimmed along with ASCII spaces.
  EXPECT_EQ(std::string(base::TrimUnicodeSpace("\xc2\x85 hi \xe3\x80\x80")), "hi");
  // Meta content is recognized when a system-reminder tag appears anywhere in the text, and empty
  // text does not count.
  EXPECT_TRUE(session::IsClaudeMetaContent("hi <system-reminder>x</system-reminder>"));
  EXPECT_FALSE(session::IsClaudeMetaContent(""));
}

class ChatEchoTest : public ChatLogTest {
 protected:
  void SetUp() override {
    ChatLogTest::SetUp();
    // A fake clock lets the tests move time past the eager-prompt window without sleeping.
    s_->SetClockForTest(&fake_);
    base::SetLogSink([this](std::string_view l) {
      std::lock_guard<std::mutex> lock(log_mu_);
      logs_.emplace_back(l);
    });
  }
  void TearDown() override {
    base::SetLogSink(nullptr);
    ChatLogTest::TearDown();
  }
  bool Logged(const std::string& needle) {
    std::lock_guard<std::mutex> lock(log_mu_);
    for (const auto& l : logs_)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  // Builds a replayed user line. An empty uuid leaves out the uuid member, and empty content_json
  // leaves out content, for the non-string case.
  void Echo(const std::string& uuid, const std::string& content_json) {
    std::string line = R"({"type":"user","isReplay":true)";
    if (!uuid.empty()) line += R"(,"uuid":")" + uuid + "\"";
    line += R"(,"message":{"role":"user")";
    if (!content_json.empty()) line += R"(,"content":)" + content_json;
    line += "}}";
    s_->HandleClaudeLine(line);
  }
  // Replaces the three parallel queue vectors together, so index i of each belongs to the same
  // queued prompt.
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
  // Records an eager prompt stamped with the fake clock's current time.
  void Eager(const std::string& text) {
    s_->WithChatLocked([&](session::ChatState& c) { c.recent_eager.push_back({text, fake_.Now()}); });
  }
  std::vector<std::string> Prompts() {
    std::vector<std::string> out;
    for (const auto& h : s_->ChatSnapshot().history) {
      auto j = base::Json::parse(h.Data);
      if (j["type"] == "prompt") out.push_back(j.value("text", ""));
    }
    return out;
  }
  // Shared with the session through SetClockForTest, so Advance moves the session's notion of now.
  base::FakeClock fake_;
  std::mutex log_mu_;
  std::vector<std::string> logs_;
};

TEST_F(ChatEchoTest, EagerAndAlreadyRecorded) {
  s_->AppendSynthetic([] {
    ChatEvent e = session::TypeOnly("prompt");
    e.Text = "hi  there";
    return e;
  }());
  Eager("hi  there");
  Echo("u1", R"("hi  there")");
  EXPECT_EQ(Prompts().size(), 1u);
  // The echo matches the eager entry (case A), so no second prompt is recorded, and len is the
  // byte length 9.
  EXPECT_TRUE(Logged("replay case=A (eager) uuid=u1 len=9"));
  // 61 s later the eager entry is gone and the history test stops it.
  Eager("hi  there");
  fake_.Advance(std::chrono::seconds(61));
  logs_.clear();
  // The 61-second-old eager entry is past its window and is not used, so the match falls to the
  // history check and neither case A nor the orphan case D is logged.
  Echo("u2", R"("hi  there")");
  EXPECT_FALSE(Logged("case=A"));
  EXPECT_FALSE(Logged("case=D"));
  // Recorded with single spaces, echoed with two spaces and a line break.
  Echo("u3", R"("hi \n there")");
  EXPECT_EQ(Prompts().size(), 1u);
  // Two eager prompts with one text: the oldest is taken first; one older
  // than 60 s is skipped.
  s_->WithChatLocked([&](session::ChatState& c) { c.recent_eager.clear(); });
  Eager("same");
  fake_.Advance(std::chrono::seconds(61));
  Eager("same");
  fake_.Advance(std::chrono::seconds(10));
  Eager("same");
  // Traced: the entries sit at t0, t0+61 and t0+71. The t0 entry is older than 60 seconds and is
  // passed over, so the t0+61 entry is taken as the oldest one still in the window.
  Echo("", R"("same")");
  auto left = s_->ChatSnapshot().recent_eager;
  ASSERT_EQ(left.size(), 2u);
  // The remaining entries are the too-old one, now minus 71 seconds, and the newest.
  EXPECT_EQ(left[0].At, fake_.Now() - std::chrono::seconds(71));
  EXPECT_EQ(left[1].At, fake_.Now());
}

TEST_F(ChatEchoTest, SteeredByUUIDAndJoined) {
  Queue({{"Q1", true, "uq"}, {"other", false, ""}});
  // The echo's uuid matches the steered queue entry, so the prompt is recorded with the queued
  // text Q1 rather than the echoed text.
  Echo("uq", R"("Q1 but said differently")");
  EXPECT_EQ(Prompts(), (std::vector<std::string>{"Q1"}));
  EXPECT_TRUE(Logged("replay case=B (uuid) uuid=uq commits=1"));
  auto evs = a_->Parsed();
  ASSERT_GE(evs.size(), 2u);
  // Removing Q1 from the queue sends the shorter queue to clients before the prompt event.
  EXPECT_EQ(base::Marshal(evs[0]), R"({"type":"queued","items":["other"]})");
  EXPECT_EQ(evs[1]["type"], "prompt");

  Queue({{"P1", true, "u1"}, {"P2", false, ""}, {"P3", false, ""}});
  // The echo joins P1 and P3 on separate lines, so P3 is recovered as a sibling and committed too.
  // P2, which is not in the echo, stays queued.
  Echo("u1", R"("P1\nP3")");
  EXPECT_EQ(Prompts(), (std::vector<std::string>{"Q1", "P1", "P3"}));
  EXPECT_EQ(s_->ChatSnapshot().queued, (std::vector<std::string>{"P2"}));
  EXPECT_TRUE(Logged("joined-echo recovered 1 sibling prompts via uuid=u1"));

  Queue({{"P1", true, "u1"}, {"P2", false, ""}, {"P3", false, ""}});
  // Joined by a space instead of a line break, P3 is not at a line boundary and stays queued.
  Echo("u1", R"("P1 P3")");
  EXPECT_EQ(s_->ChatSnapshot().queued, (std::vector<std::string>{"P2", "P3"}));
}

TEST_F(ChatEchoTest, IgnoredAndOrphanEchoes) {
  // Content with a system-reminder and content given as a block array record no prompt.
  Echo("m", R"("note <system-reminder>x</system-reminder>")");
  Echo("arr", R"([{"type":"text","text":"x"}])");
  Echo("none", "");
  // An echo with no content at all is only logged as non-string, with a raw length of 0.
  EXPECT_TRUE(Logged(R"(replay echo non-string content uuid="none" rawLen=0)"));
  EXPECT_TRUE(Prompts().empty());
  // null content becomes an empty text that matches nothing, so it is recorded as an empty orphan
  // prompt.
  Echo("n", "null");  // the empty text: recorded as an orphan
  Echo("o", R"("fresh")");
  EXPECT_TRUE(Logged("replay case=D (orphan) uuid=o len=5 clearedExact=false sweptJoined=0"));
  EXPECT_EQ(Prompts(), (std::vector<std::string>{"", "fresh"}));
  // During a load nothing happens, not even a log line.
  s_->WithChatLocked([](session::ChatState& c) { c.loading = true; });
  logs_.clear();
  Echo("o2", R"("later")");
  // During a load an echo is ignored completely, so replaying history neither adds prompts nor
  // logs.
  EXPECT_TRUE(logs_.empty());
}

TEST_F(ChatEchoTest, StrandedSteeredPrompts) {
  // A real agent's input: a pipe whose far end this test reads.
  int p[2];
  ASSERT_EQ(0, ::pipe(p));
  // The session writes to the pipe's write end as its agent input, and the test reads what was
  // resubmitted from the other end.
  s_->WithChatLocked([&](session::ChatState& c) { c.input = std::make_shared<session::AgentInput>(p[1]); });
  Queue({{"S1", true, "a"}, {"W", false, ""}, {"S2", true, "b"}});
  // The interrupt marker is recorded as a prompt. The steered entries S1 and S2 are then recorded
  // and sent together as one new user message, and the unsteered W stays queued.
  Echo("x", R"("[Request interrupted by user]")");
  EXPECT_EQ(Prompts(), (std::vector<std::string>{"[Request interrupted by user]", "S1", "S2"}));
  EXPECT_EQ(s_->ChatSnapshot().queued, (std::vector<std::string>{"W"}));
  EXPECT_EQ(a_->Events().back(), R"({"type":"queued","items":["W"]})");
  char buf[4096];
  ssize_t n = ::read(p[0], buf, sizeof buf);
  ASSERT_GT(n, 0);
  auto line = base::Json::parse(std::string(buf, n));
  EXPECT_EQ(line["message"]["content"], "S1\nS2");
  // The resubmitted message has no priority member and carries a fresh 36-character uuid, and its
  // first keys are message then a key beginning with "t".
  EXPECT_FALSE(line.contains("priority"));
  EXPECT_EQ(line["uuid"].get<std::string>().size(), 36u);
  EXPECT_EQ(std::string(buf, n).substr(0, 48), R"({"message":{"content":"S1\nS2","role":"user"},"t)");
  EXPECT_TRUE(Logged("recovered 2 stranded steered prompt(s) after interrupt; resubmitted as new turn"));
  // A second interrupt later recovers too.
  Queue({{"S3", true, "c"}});
  Echo("y", R"("[Request interrupted by user]")");
  EXPECT_EQ(Prompts().back(), "S3");
  // Without an input they stay queued, unsteered, and make no prompt.
  s_->WithChatLocked([](session::ChatState& c) { c.input.reset(); });
  Queue({{"S4", true, "d"}, {"S5", true, "e"}});
  const size_t before = Prompts().size();
  Echo("z", R"("[Request interrupted by user]")");
  // Without an input nothing can be resubmitted: only the marker is recorded, and the steered
  // prompts stay queued with their steered flags cleared.
  EXPECT_EQ(Prompts().size(), before + 1);  // the marker only
  auto st = s_->ChatSnapshot();
  EXPECT_EQ(st.queued, (std::vector<std::string>{"S4", "S5"}));
  EXPECT_EQ(st.queued_steered, (std::vector<bool>{false, false}));
  ::close(p[0]);
}

TEST_F(ChatEchoTest, AssistantTextTest) {
  auto add = [&](const char* type, const char* field, const char* v) {
    ChatEvent e = session::TypeOnly(type);
    if (std::string(field) == "text") e.Text = v; else e.Content = v;
    s_->AppendNormalized(e);
  };
  add("prompt", "text", "p1");
  // The failed result's text equals the assistant text already shown in this turn, so no separate
  // error is added.
  add("text", "content", "Boom: it failed");
  const std::string fail = R"({"type":"result","is_error":true,"result":"Boom: it failed"})";
  s_->HandleClaudeLine(fail);
  auto types = [&] {
    std::vector<std::string> out;
    for (const auto& h : s_->ChatSnapshot().history) out.push_back(base::Json::parse(h.Data).value("type", ""));
    return out;
  };
  auto t1 = types();
  EXPECT_EQ(std::count(t1.begin(), t1.end(), "error"), 0);
  add("prompt", "text", "p2");
  // The same text arriving as three deltas counts too, since their joined content equals the
  // result text.
  for (const char* d : {"Boom: ", "it fa", "iled"}) add("text_delta", "content", d);
  s_->HandleClaudeLine(fail);
  auto t2 = types();
  EXPECT_EQ(std::count(t2.begin(), t2.end(), "error"), 0);
  add("prompt", "text", "p3");
  // No assistant text came after p3, so the failure text is shown as an error once.
  s_->HandleClaudeLine(fail);
  auto t3 = types();
  EXPECT_EQ(std::count(t3.begin(), t3.end(), "error"), 1);
}

}  // namespace
}  // namespace sessiontest
