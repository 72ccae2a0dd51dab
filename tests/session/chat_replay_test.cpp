// What a client gets of a conversation it did not follow live: the folded
// history, the attach snapshot and the pages of older history.
#include <atomic>
#include <set>
#include <thread>

#include "chat_util.h"

namespace sessiontest {
namespace {

using session::ChatEvent;
using session::ChatHistoryItem;

// Log entries from JSON texts; the seq of each is the one written in it.
std::vector<ChatHistoryItem> LogOf(const std::vector<std::string>& events) {
  std::vector<ChatHistoryItem> out;
  // Entries with no readable seq take one more than the seq before them. After seq 1, "not json"
  // becomes 2 and a bare {"seq":3} keeps 3, so the seqs in the tables line up with what is written
  // in them.
  uint64_t next = 1;
  for (const auto& e : events) {
    // Parsing runs with exceptions off, so bad text gives a discarded value and does not throw;
    // such entries still go into the log.
    auto j = base::Json::parse(e, nullptr, false);
    uint64_t seq = next;
    // Only a parsed object that has a seq field replaces the running counter. Arrays, strings and
    // discarded values fall back to the counter.
    if (!j.is_discarded() && j.is_object() && j.contains("seq")) seq = j["seq"].get<uint64_t>();
    out.push_back({seq, e});
    // The counter continues from the last seq, explicit or not. After an entry written as seq 4, a
    // seqless one gets 5.
    next = seq + 1;
  }
  return out;
}

// Since seq 0 keeps every folded item, each table case compares the whole expansion of its log.
std::vector<std::string> Expand(const std::vector<std::string>& events) {
  auto items = session::FoldHistory(LogOf(events));
  return session::FoldedToLegacyEvents(items, 0);
}

TEST(ChatFold, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> log;
    std::vector<std::string> want;
  };
  // In the wanted lists, a run of deltas becomes one text at its first seq with the first delta's
  // parentId. A call's output and end come back at its start's seq. Entries that are undecodable,
  // meta prompts, queued and approval_request vanish and do not close the running text.
  const std::vector<Case> cases = {
      {"empty log", {}, {}},
      {"a run of deltas is one item with the first seq",
       {R"({"type":"text_delta","seq":4,"content":"Hel","parentId":"p"})", R"({"type":"text_delta","seq":5,"content":"lo"})",
        R"({"type":"text_delta","seq":6,"content":"!","parentId":"other"})"},
       {R"({"type":"text","seq":4,"content":"Hello!","parentId":"p"})"}},
      {"deltas then the full text are two items",
       {R"({"type":"text_delta","seq":1,"content":"a"})", R"({"type":"text_delta","seq":2,"content":"b"})",
        R"({"type":"text","seq":3,"content":"ab"})"},
       {R"({"type":"text","seq":1,"content":"ab"})", R"({"type":"text","seq":3,"content":"ab"})"}},
      {"thinking, ctx, tool output and end do not split deltas",
       {R"({"type":"tool_start","seq":1,"tool":"Bash","toolId":"t","input":{"command":"ls"}})",
        R"({"type":"text_delta","seq":2,"content":"a"})", R"({"type":"thinking","seq":3})",
        R"({"type":"ctx","seq":4,"ctxUsed":5})", R"({"type":"tool_output","seq":5,"toolId":"t","output":"x"})",
        R"({"type":"text_delta","seq":6,"content":"b"})", R"({"type":"tool_end","seq":7,"toolId":"t"})",
        R"({"type":"text_delta","seq":8,"content":"c"})", R"({"type":"done","seq":9})",
        R"({"type":"text_delta","seq":10,"content":"d"})"},
       {R"({"type":"tool_start","seq":1,"tool":"Bash","toolId":"t","input":{"command":"ls"}})",
        R"({"type":"tool_output","seq":1,"toolId":"t","output":"x"})", R"({"type":"tool_end","seq":1,"toolId":"t"})",
        R"({"type":"text","seq":2,"content":"abc"})", R"({"type":"text","seq":10,"content":"d"})"}},
      {"a meta prompt is skipped without a flush",
       {R"({"type":"text_delta","seq":1,"content":"a"})",
        R"({"type":"prompt","seq":2,"text":"<system-reminder>x</system-reminder>"})",
        R"({"type":"text_delta","seq":3,"content":"b"})", R"({"type":"prompt","seq":4,"text":"next"})"},
       {R"({"type":"text","seq":1,"content":"ab"})", R"({"type":"prompt","seq":4,"text":"next"})"}},
      {"a start without id is dropped with its output, output before its start is dropped",
       {R"({"type":"text_delta","seq":1,"content":"a"})", R"({"type":"tool_start","seq":2,"tool":"Read"})",
        R"({"type":"tool_output","seq":3,"toolId":"","output":"lost"})",
        R"({"type":"tool_output","seq":4,"toolId":"t2","output":"early"})", R"({"type":"text_delta","seq":5,"content":"b"})",
        R"({"type":"tool_start","seq":6,"tool":"Read","toolId":"t2"})",
        R"({"type":"tool_end","seq":7,"toolId":"t2","is_error":true})"},
       {R"({"type":"text","seq":1,"content":"ab"})", R"({"type":"tool_start","seq":6,"tool":"Read","toolId":"t2"})",
        R"({"type":"tool_end","seq":6,"toolId":"t2","is_error":true})"}},
      {"an unended call re-expands without its end",
       {R"({"type":"tool_start","seq":1,"tool":"Bash","toolId":"t","parentId":"agent"})",
        R"({"type":"tool_output","seq":2,"toolId":"t","output":"half","parentId":"agent"})"},
       {R"({"type":"tool_start","seq":1,"tool":"Bash","toolId":"t","parentId":"agent"})",
        R"({"type":"tool_output","seq":1,"toolId":"t","output":"half"})"}},
      {"clear and compaction close the open calls",
       {R"({"type":"tool_start","seq":1,"tool":"Bash","toolId":"t"})", R"({"type":"chat_clear","seq":2})",
        R"({"type":"tool_output","seq":3,"toolId":"t","output":"after"})",
        R"({"type":"tool_start","seq":4,"tool":"Bash","toolId":"u"})",
        R"({"type":"chat_compact","seq":5,"input":{"trigger":"manual","pre_token_count":7}})"},
       {R"({"type":"tool_start","seq":1,"tool":"Bash","toolId":"t"})",
        R"({"type":"tool_end","seq":1,"toolId":"t"})", R"({"type":"chat_clear","seq":2})",
        R"({"type":"tool_start","seq":4,"tool":"Bash","toolId":"u"})", R"({"type":"tool_end","seq":4,"toolId":"u"})",
        R"({"type":"chat_compact","seq":5,"input":{"trigger":"manual","pre_token_count":7}})"}},
      {"a second start with the same id takes the later output",
       {R"({"type":"tool_start","seq":1,"tool":"Bash","toolId":"t"})",
        R"({"type":"tool_output","seq":2,"toolId":"t","output":"one"})",
        R"({"type":"tool_start","seq":3,"tool":"Bash","toolId":"t"})",
        R"({"type":"tool_output","seq":4,"toolId":"t","output":"two"})", R"({"type":"tool_end","seq":5,"toolId":"t"})"},
       {R"({"type":"tool_start","seq":1,"tool":"Bash","toolId":"t"})",
        R"({"type":"tool_output","seq":1,"toolId":"t","output":"one"})", R"({"type":"tool_end","seq":1,"toolId":"t"})",
        R"({"type":"tool_start","seq":3,"tool":"Bash","toolId":"t"})",
        R"({"type":"tool_output","seq":3,"toolId":"t","output":"two"})", R"({"type":"tool_end","seq":3,"toolId":"t"})"}},
      {"undecodable entries are skipped without a flush; errors and infos are items",
       {R"({"type":"text_delta","seq":1,"content":"a"})", "not json", R"({"seq":3})",
        R"({"type":"text_delta","seq":4,"content":"b"})",
        R"({"type":"error","seq":5,"message":"bad","paths":[{"text":"x.go","resolved":"/w/x.go"}]})",
        R"({"type":"info","seq":6,"message":"note","paths":[{"text":"x.go","resolved":"/w/x.go"}]})",
        R"({"type":"queued","seq":7,"items":["q"]})", R"({"type":"approval_request","seq":8,"tool":"Bash"})"},
       {R"({"type":"text","seq":1,"content":"ab"})",
        R"({"type":"error","seq":5,"message":"bad","paths":[{"text":"x.go","resolved":"/w/x.go"}]})",
        R"({"type":"info","seq":6,"message":"note"})"}},
  };
  // Streaming the case name into the failure message makes a mismatch say which case failed.
  for (const auto& c : cases) {
    EXPECT_EQ(Expand(c.log), c.want) << c.name;
  }
}

TEST(ChatFold, ItemsAndSinceSeq) {
  auto items = session::FoldHistory(LogOf({R"({"type":"prompt","seq":3,"text":"hi"})",
                                           R"({"type":"text_delta","seq":4,"content":"a"})",
                                           R"({"type":"tool_start","seq":5,"tool":"Bash","toolId":"t"})"}));
  // The prompt folds to a user item and the delta to an assistant item whose ID is its seq. The
  // tool start has no end yet, so its item stays open.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].Kind, "user");
  EXPECT_EQ(items[1].Kind, "assistant");
  EXPECT_EQ(items[1].ID, 4u);
  EXPECT_TRUE(items[2].Open);
  // With since 4, only items whose first seq is above 4 are expanded, which leaves the tool start
  // at seq 5.
  EXPECT_EQ(session::FoldedToLegacyEvents(items, 4),
            (std::vector<std::string>{R"({"type":"tool_start","seq":5,"tool":"Bash","toolId":"t"})"}));
  EXPECT_TRUE(session::FoldedToLegacyEvents({}, 0).empty());

  // A call still running stays open; one that is not ends interrupted.
  auto two = session::FoldHistory(LogOf({R"({"type":"tool_start","seq":1,"tool":"Bash","toolId":"run"})",
                                         R"({"type":"tool_start","seq":2,"tool":"Bash","toolId":"dead"})",
                                         R"({"type":"tool_start","seq":3,"tool":"Bash","toolId":"half"})",
                                         R"({"type":"tool_output","seq":4,"toolId":"half","output":"so far"})"}));
  // Only "run" is listed as still running, so it keeps no end. "dead" gets an "(interrupted)"
  // output and an error end, while "half" keeps its own output and still gets an error end.
  // Everything comes back at each call's start seq.
  session::CloseOrphanedTools(two, {{"run", "Bash"}});
  EXPECT_EQ(session::FoldedToLegacyEvents(two, 0),
            (std::vector<std::string>{R"({"type":"tool_start","seq":1,"tool":"Bash","toolId":"run"})",
                                      R"({"type":"tool_start","seq":2,"tool":"Bash","toolId":"dead"})",
                                      R"j({"type":"tool_output","seq":2,"toolId":"dead","output":"(interrupted)"})j",
                                      R"({"type":"tool_end","seq":2,"toolId":"dead","is_error":true})",
                                      R"({"type":"tool_start","seq":3,"tool":"Bash","toolId":"half"})",
                                      R"({"type":"tool_output","seq":3,"toolId":"half","output":"so far"})",
                                      R"({"type":"tool_end","seq":3,"toolId":"half","is_error":true})"}));
}

// ---- the attach snapshot and pages on a session without an agent ----

class ChatReplayTest : public SessionTest {
 protected:
  // The fold variable is unset so every test starts folded, whatever the process environment
  // holds. Session 9 is made a structured claude chat before any event is appended.
  void SetUp() override {
    SessionTest::SetUp();
    unsetenv("QUORVANE_CHAT_FOLD");
    session::Meta m;
    m.Type = session::kTypeChat;
    m.CWD = root_;
    s_ = std::make_shared<session::Session>(9, m);
    s_->WithChatLocked([](session::ChatState& c) {
      c.structured = true;
      c.tool = "claude";
    });
  }
  void TearDown() override {
    // Tests set the variable with setenv, which is process-wide, so it is cleared again here
    // before the next test.
    unsetenv("QUORVANE_CHAT_FOLD");
    s_.reset();
    SessionTest::TearDown();
  }
  // Builds one event with at most one extra field. A toolId event is always a Bash call, and an
  // output event always belongs to call "t", so tests that pair them use "t".
  void Add(const std::string& type, const std::string& field = "", const std::string& value = "") {
    ChatEvent e = session::TypeOnly(type);
    if (field == "text") e.Text = value;
    if (field == "content") e.Content = value;
    if (field == "toolId") {
      e.Tool = "Bash";
      e.ToolID = value;
    }
    if (field == "output") {
      e.ToolID = "t";
      e.Output = value;
    }
    s_->AppendNormalized(e);
  }
  // since is the seq the client already holds. A tail of 0 sends all later history, while
  // Replay(0,5) sends only the newest five items.
  std::vector<std::string> Replay(uint64_t since, int tail) {
    std::vector<std::string> out;
    s_->ReplayChat(since, tail, [&](std::string_view d) { out.emplace_back(d); });
    return out;
  }
  // The payload is passed through raw, so tests can send malformed requests as well as proper
  // JSON.
  std::vector<std::string> Page(const std::string& payload) {
    std::vector<std::string> out;
    s_->HandleChatWindow(payload, [&](std::string_view d) { out.emplace_back(d); });
    return out;
  }
  // n prompts, seqs 1..n.
  void Prompts(int n) {
    // Each append takes the next seq, so on a fresh session this gives seqs 1..n; a second call
    // continues from there.
    for (int i = 1; i <= n; ++i) Add("prompt", "text", "p" + std::to_string(i));
  }
  session::SessionPtr s_;
};

TEST_F(ChatReplayTest, SnapshotPiecesInOrder) {
  Add("prompt", "text", "list files");
  Add("text_delta", "content", "Sure");
  Add("tool_start", "toolId", "t");  // still running
  Add("tool_output", "output", "a.txt\n");
  s_->WithChatLocked([](session::ChatState& c) {
    c.running = true;  // no start time recorded
    c.compacting = true;
    c.queued = {"next one"};
    c.queued_steered = {false};
    c.queued_uuids = {""};
    c.input_buf = "typed";
    c.input_pos = 5;
    c.draft_clock = 7;
    c.ctx_used = 1200;
    c.ctx_max = 200000;
    // The stored approval text is replayed verbatim, without a seq, after the busy piece.
    c.codex_pending["c1"] = session::CodexPending{nullptr, "1", nullptr,
                                                  R"({"type":"approval_request","tool":"shell","message":"c1"})"};
    c.acp_pending_events["a1"] = R"({"type":"approval_request","tool":"edit","message":"a1"})";
  });
  // The expected list fixes the order: begin, history, busy, codex then acp approvals, compacting,
  // queued, input line, ctx, done. busy shows turnStartedAt 0 because no start time is set.
  EXPECT_EQ(Replay(0, 0),
            (std::vector<std::string>{
                R"({"type":"chat_snapshot_begin"})",
                R"({"type":"prompt","seq":1,"text":"list files"})",
                R"({"type":"text","seq":2,"content":"Sure"})",
                R"({"type":"tool_start","seq":3,"tool":"Bash","toolId":"t"})",
                R"({"type":"tool_output","seq":3,"toolId":"t","output":"a.txt\n"})",
                R"({"turnStartedAt":0,"type":"busy"})",
                R"({"type":"approval_request","tool":"shell","message":"c1"})",
                R"({"type":"approval_request","tool":"edit","message":"a1"})",
                R"({"type":"compacting","compacting":true})",
                R"({"type":"queued","items":["next one"]})",
                R"({"type":"input_line","text":"typed","cursor":5,"clock":7})",
                R"({"type":"ctx","ctxUsed":1200,"ctxMax":200000})",
                R"({"type":"replay_done"})",
            }));

  // Idle, nothing pending, no context figures: the fixed pieces remain. The
  // call whose agent is gone ends interrupted; the log itself is unchanged.
  const auto before = s_->ChatSnapshot().history.size();
  // Clearing running_tools leaves call "t" with no live agent, so the snapshot must close it.
  // turn_started_at is set here but only shows once running is true again.
  s_->WithChatLocked([](session::ChatState& c) {
    c.running = false;
    c.compacting = false;
    c.queued.clear();
    c.queued_steered.clear();
    c.queued_uuids.clear();
    c.ctx_used = 0;
    c.running_tools.clear();
    c.codex_pending.clear();
    c.acp_pending_events.clear();
    c.turn_started_at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  });
  auto idle = Replay(0, 0);
  // The first four pieces (begin, prompt, text, tool start) are unchanged and skipped. ready
  // replaces busy, queued is sent even when empty, and compacting, approvals and a ctx with zero
  // used are left out.
  EXPECT_EQ(std::vector<std::string>(idle.begin() + 4, idle.end()),
            (std::vector<std::string>{
                R"({"type":"tool_output","seq":3,"toolId":"t","output":"a.txt\n"})",
                R"({"type":"tool_end","seq":3,"toolId":"t","is_error":true})",
                R"({"type":"ready"})",
                R"({"type":"queued"})",
                R"({"type":"input_line","text":"typed","cursor":5,"clock":7})",
                R"({"type":"replay_done"})",
            }));
  // The interrupted end exists only in what was sent; the stored history keeps the size it had.
  EXPECT_EQ(s_->ChatSnapshot().history.size(), before);
  s_->WithChatLocked([](session::ChatState& c) { c.running = true; });
  auto busy = Replay(0, 0);
  // The busy piece carries the start time in milliseconds exactly as stored.
  EXPECT_TRUE(std::count(busy.begin(), busy.end(), R"({"turnStartedAt":1700000000123,"type":"busy"})"));
}

TEST_F(ChatReplayTest, TailAndSinceSeq) {
  Prompts(8);
  auto tail = Replay(0, 5);
  // The count is begin, five prompts, the more marker, then ready, queued, input line and done.
  ASSERT_EQ(tail.size(), 1u + 5 + 1 + 4);
  EXPECT_EQ(base::Json::parse(tail[1])["text"], "p4");
  EXPECT_EQ(base::Json::parse(tail[5])["text"], "p8");
  // earliestId is the first seq sent, 4, which a client can pass back to page toward older items.
  EXPECT_EQ(tail[6], R"({"earliestId":4,"type":"chat_window_more"})");
  // Exactly as many items as the tail: no "more".
  auto exact = Replay(3, 5);
  EXPECT_EQ(base::Json::parse(exact[1])["text"], "p4");
  EXPECT_EQ(exact[6], R"({"type":"ready"})");

  // At the newest seq: no history but every other piece.
  EXPECT_EQ(Replay(8, 0), (std::vector<std::string>{R"({"type":"chat_snapshot_begin"})", R"({"type":"ready"})",
                                                    R"({"type":"queued"})", R"({"type":"input_line"})",
                                                    R"({"type":"replay_done"})"}));
  // A seq from before a host restart is above the current one: all of it.
  auto restart = Replay(500, 0);
  EXPECT_EQ(restart.size(), 8u + 5);
  EXPECT_EQ(base::Json::parse(restart[1])["text"], "p1");

  // Items go by their first seq: an answer that began at or before sinceSeq
  // is left out whole.
  Add("text_delta", "content", "a");  // 9
  Add("text_delta", "content", "b");  // 10
  Add("prompt", "text", "p11");
  // The assistant item starts at 9, so since 9 drops it whole, even though its second delta is seq
  // 10. The prompt at 11 is then the only history.
  auto since = Replay(9, 0);
  EXPECT_EQ(since[1], R"({"type":"prompt","seq":11,"text":"p11"})");
  EXPECT_EQ(since[2], R"({"type":"ready"})");
}

TEST_F(ChatReplayTest, LegacyModeOnlyForExactlyOff) {
  Prompts(2);
  Add("text_delta", "content", "a");
  Add("text_delta", "content", "b");
  Add("ready");
  // With the variable exactly "off", no snapshot begin is sent. Raw entries above seq 3 go out as
  // logged: two separate deltas, and ready as entry 5.
  setenv("QUORVANE_CHAT_FOLD", "off", 1);
  EXPECT_EQ(Replay(3, 1), (std::vector<std::string>{
                              R"({"type":"text_delta","seq":4,"content":"b"})",
                              R"({"type":"ready","seq":5})",
                              R"({"type":"queued"})",
                              R"({"type":"input_line"})",
                              R"({"type":"replay_done"})",
                          }));
  // Uppercase "OFF" does not match, so replay folds again. After begin and two prompts, the deltas
  // at 3 and 4 become one text at seq 3.
  setenv("QUORVANE_CHAT_FOLD", "OFF", 1);
  auto folded = Replay(0, 0);
  EXPECT_EQ(folded.front(), R"({"type":"chat_snapshot_begin"})");
  EXPECT_EQ(folded[3], R"({"type":"text","seq":3,"content":"ab"})");
}

TEST_F(ChatReplayTest, TaskSnapshotReadsTheTaskList) {
  std::vector<std::string> asked;
  s_->WithChatLocked([&](session::ChatState& c) {
    c.sess_id = "sess-1";
    // The first call returns only an id-less task; later calls add a task with an id. Every call
    // records the session id it was asked for.
    c.load_tasks = [&](const std::string& id) {
      asked.push_back(id);
      if (asked.size() == 1) return std::vector<session::SessionTask>{{"", "no id", "", "pending"}};
      return std::vector<session::SessionTask>{{"1", "Write it", "Writing it", "in_progress"},
                                               {"", "no id", "", "pending"}};
    };
  });
  auto first = Replay(0, 0);
  // With only an id-less task there is no tasks_snapshot, so ready follows begin directly.
  EXPECT_EQ(first[1], R"({"type":"ready"})");
  EXPECT_EQ(s_->ChatSnapshot().tasks.size(), 1u) << "tasks without an id are kept but not sent";
  auto second = Replay(0, 0);
  // Only the task with an id is sent, with its content, activeForm and status.
  EXPECT_EQ(second[1],
            R"({"type":"tasks_snapshot","tasks":[{"id":"1","content":"Write it","activeForm":"Writing it","status":"in_progress"}]})");
  EXPECT_EQ(asked, (std::vector<std::string>{"sess-1", "sess-1"}));
  setenv("QUORVANE_CHAT_FOLD", "off", 1);
  Replay(0, 0);
  // The count stays at two, so the legacy replay never called load_tasks.
  EXPECT_EQ(asked.size(), 2u) << "legacy mode reads no tasks";
}

TEST_F(ChatReplayTest, PagesWalkBackOverEveryItem) {
  // Exactly 30 items: one page, nothing more.
  Prompts(30);
  // An empty request asks for the default page. 30 prompts plus begin and end make 32 lines, and
  // earliestId 1 with hasMore false shows nothing is older.
  auto one = Page("{}");
  EXPECT_EQ(one.size(), 32u);
  EXPECT_EQ(one.back(), R"({"earliestId":1,"hasMore":false,"type":"chat_window_end"})");

  Prompts(45);  // 75 items
  // Each of these payloads falls back to the default: a missing body, non-JSON, a wrong-typed
  // beforeId with a negative limit, and an array. Every one gets the newest 30 of 75 items, seqs
  // 46..75.
  for (const std::string bad : {"{}", "", "not json", R"({"beforeId":"x","limit":-3})", "[1,2]"}) {
    auto page = Page(bad);
    ASSERT_EQ(page.size(), 32u) << bad;
    EXPECT_EQ(page.front(), R"({"type":"chat_window_begin"})");
    EXPECT_EQ(base::Json::parse(page[1])["seq"], 46) << bad;
    EXPECT_EQ(page.back(), R"({"earliestId":46,"hasMore":true,"type":"chat_window_end"})") << bad;
  }
  std::vector<uint64_t> seen;
  // A beforeId of 0 asks for the newest page; each later round passes the previous end's
  // earliestId.
  uint64_t before = 0;
  for (int round = 0; round < 10; ++round) {
    base::Json req;
    req["beforeId"] = before;
    req["limit"] = 20;
    auto page = Page(base::Marshal(req));
    // The first and last lines are the begin and end frames, so only the lines between them are
    // items.
    for (size_t i = 1; i + 1 < page.size(); ++i) seen.push_back(base::Json::parse(page[i])["seq"].get<uint64_t>());
    auto end = base::Json::parse(page.back());
    before = end["earliestId"].get<uint64_t>();
    if (!end["hasMore"].get<bool>()) break;
  }
  // After sorting, matching 1..75 shows every item came in exactly one page, with no gap or
  // overlap between pages of 20.
  std::sort(seen.begin(), seen.end());
  ASSERT_EQ(seen.size(), 75u);
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i + 1);

  // Nothing is older than seq 1, so the page is empty: earliestId is 0 and hasMore is false.
  EXPECT_EQ(Page(R"({"beforeId":1})"), (std::vector<std::string>{
                                            R"({"type":"chat_window_begin"})",
                                            R"({"earliestId":0,"hasMore":false,"type":"chat_window_end"})",
                                        }));
}

TEST_F(ChatReplayTest, AttachingWhileTheAgentStreams) {
  // Five clients attach at once while events are appended: each gets an
  // unbroken snapshot, then every later seq once, live, in order.
  Prompts(3);
  constexpr int kLive = 2000;
  std::atomic<bool> go{false};
  // The writer waits for go, then appends 2000 deltas, seqs 4..2003.
  std::thread writer([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < kLive; ++i) Add("text_delta", "content", "x");
  });
  std::vector<std::unique_ptr<Recorder>> recs;
  for (int i = 0; i < 5; ++i) recs.push_back(std::make_unique<Recorder>());
  std::vector<std::thread> attachers;
  for (int i = 0; i < 5; ++i) {
    attachers.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      // Attacher i yields 50*i times first, so the five attach at different points in the stream.
      for (int k = 0; k < 50 * i; ++k) std::this_thread::yield();
      Recorder* r = recs[i].get();
      // Since 0 and tail 0 ask for the full snapshot. The second callback is recorded as a
      // chat_sync marker, which must come right after replay_done.
      s_->AttachChatClient(
          r->AsClient("c" + std::to_string(i)), 0, 0, [r](std::string_view d) { r->Add(d); },
          [r] { r->Add(R"({"type":"chat_sync"})"); });
    });
  }
  go = true;
  writer.join();
  for (auto& t : attachers) t.join();
  // This is 2003: three prompts plus every delta.
  const uint64_t newest = 3 + kLive;
  for (auto& r : recs) {
    auto evs = r->Events();
    ASSERT_FALSE(evs.empty());
    ASSERT_EQ(evs.front(), R"({"type":"chat_snapshot_begin"})");
    auto done = std::find(evs.begin(), evs.end(), R"({"type":"replay_done"})");
    ASSERT_NE(done, evs.end());
    ASSERT_EQ(*(done + 1), R"({"type":"chat_sync"})");
    // The snapshot's newest seq: the start of its (single) assistant item
    // plus its length is not visible after folding, so count the live ones.
    uint64_t snapshot_deltas = 0;
    // All deltas sent in the snapshot fold into one text item of one "x" per delta, so its length
    // is how many deltas it covered. With none it stays 0.
    for (auto it = evs.begin(); it != done; ++it) {
      auto j = base::Json::parse(*it);
      if (j["type"] == "text") snapshot_deltas = j["content"].get<std::string>().size();
    }
    // The first live seq follows the snapshot. For example, 120 folded deltas cover seqs 4..123,
    // so live events must start at 124.
    uint64_t expect = 3 + snapshot_deltas + 1;
    for (auto it = done + 2; it != evs.end(); ++it) {
      auto j = base::Json::parse(*it);
      ASSERT_EQ(j["type"], "text_delta") << *it;
      ASSERT_EQ(j["seq"].get<uint64_t>(), expect) << "live seqs follow the snapshot without gap or repeat";
      ++expect;
    }
    // Ending at 2004 shows the last delta, 2003, came through exactly once.
    EXPECT_EQ(expect, newest + 1);
  }
}

TEST_F(ChatReplayTest, ToolsOfADeadAgentEndInterruptedAfterALoad) {
  const std::string path = root_ + "/history-k";
  // Each line is a prefix followed by a JSON record. The tool_use in the second record is loaded
  // as a Bash start for t1 that never got a result.
  std::ofstream(path) << "s:" R"({"type":"prompt","text":"sleep"})" "\n"
                      << "r:" R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"sleep 30"}}]}})"
                      << "\n";
  session::Meta m;
  m.Type = session::kTypeChat;
  m.CWD = root_;
  m.HistFile = path;
  m.Resumed = true;
  auto s = std::make_shared<session::Session>(5, m);
  s->WithChatLocked([](session::ChatState& c) {
    c.structured = true;
    c.tool = "claude";
  });
  s->SetHistoryFileForTest(path);
  // Loading fills the log from the file: the prompt becomes seq 1 and the tool start seq 2.
  s->LoadHistoryFile();
  std::vector<std::string> out;
  s->ReplayChat(0, 0, [&](std::string_view d) { out.emplace_back(d); });
  // Nothing marks t1 as running, so the snapshot ends it as interrupted at its start seq, 2, just
  // before ready.
  EXPECT_EQ(std::vector<std::string>(out.begin(), out.begin() + 6),
            (std::vector<std::string>{
                R"({"type":"chat_snapshot_begin"})",
                R"({"type":"prompt","seq":1,"text":"sleep"})",
                R"({"type":"tool_start","seq":2,"tool":"Bash","toolId":"t1","input":{"command":"sleep 30"}})",
                R"j({"type":"tool_output","seq":2,"toolId":"t1","output":"(interrupted)"})j",
                R"({"type":"tool_end","seq":2,"toolId":"t1","is_error":true})",
                R"({"type":"ready"})",
            }));
}

}  // namespace
}  // namespace sessiontest
