// Chats across a restart of the daemon: the manifest written at shutdown and
// the resumption at start, with the scripted Claude imitation.
#include <sys/stat.h>

#include <fstream>

#include "base/files.h"
#include "base/strings.h"
#include "session/titles.h"
#include "chat_util.h"

namespace sessiontest {
namespace {

// Chats run the scripted Claude imitation. A prompt containing "slow" prints "working" and then
// sleeps 60 s, which keeps the agent "running". second_ stands for the manager after a restart.
class ResumeTest : public ImitationChatTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    UseImitation(Claude());
    Scenario(R"({"prompts":[{"when":"slow","actions":[{"text":"working"},{"sleep_ms":60000}]}]})");
    mgr_ = NewManager();
  }
  void TearDown() override {
    // Sessions of both managers are killed before second_ is released and the base teardown runs.
    for (auto* m : {&mgr_, &second_}) {
      if (!*m) continue;
      for (auto& s : (*m)->List()) (*m)->Kill(s->ID);
    }
    second_.reset();
    ImitationChatTest::TearDown();
  }
  std::shared_ptr<session::Manager> NewManager() {
    // Only "claude" maps to the imitation binary, and the fake clock_ drives the manager's timers.
    auto m = session::Manager::New(store_, {{"claude", bin_ + "/claude"}}, "/bin/sh", 80, 24, &clock_);
    session::Manager::ResumeWaits w;
    m->SetResumeWaitsForTest(w);
    return m;
  }
  session::SessionPtr Chat(const std::string& name) {
    session::CreateOpts o;
    o.Type = session::kTypeChat;
    o.ChatKind = "claude";
    o.Name = name;
    o.CWD = root_;
    auto r = mgr_->Create(o);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : nullptr;
  }
  // Polls every 10 ms in real time, then checks once more after the deadline, so a predicate that
  // turns true at the last moment still counts.
  static bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }
  // The "clock" field goes with the text. A reply meant for this client alone reaches uni when one
  // is given; otherwise the send function stays empty.
  void Submit(const session::SessionPtr& s, const std::string& text, uint64_t clock, Recorder* uni = nullptr) {
    base::Json j;
    j["text"] = text;
    j["clock"] = clock;
    session::Session::SendFn u;
    if (uni) u = [uni](std::string_view d) { uni->Add(d); };
    s->HandleChatSubmit(base::Marshal(j), mgr_->ChatBroadcast(s), u);
  }
  // Counts the lines of the imitation's stdin log that contain needle, to see how often a text
  // reached the agent.
  int StdinCount(const std::string& needle) {
    int n = 0;
    for (const auto& l : ReadLinesOf(log_ + ".stdin")) n += l.find(needle) != std::string::npos;
    return n;
  }
  std::string Manifest() { return data_ + "/resume-manifest.json"; }
  std::shared_ptr<session::Manager> second_;
};

TEST_F(ResumeTest, SnapshotListsRunningChatsOnly) {
  CaptureLogs();
  // With no sessions the manifest is the JSON "null", written with mode 0600.
  mgr_->SnapshotResumeManifest();
  EXPECT_EQ(*base::ReadFile(Manifest()), "null");
  struct stat st {};
  ASSERT_EQ(::stat(Manifest().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(CountLogs("resume-manifest: snapshotted 0 live session(s)"), 1);

  auto shell = Create();  // a terminal session is never listed
  ASSERT_TRUE(shell);
  auto idle = Chat("idle one");
  // An empty name, so its entry is checked only by key and busy flag below.
  auto busy = Chat("");
  ASSERT_TRUE(WaitUntil([&] { return idle->HasLiveChatProcess() && busy->HasLiveChatProcess(); }));
  // "slow please" matches the scenario's "slow", so the agent stays running while the snapshot is
  // taken.
  Submit(busy, "slow please", 1);
  ASSERT_TRUE(WaitUntil([&] { return busy->AgentState() == "running"; }));
  mgr_->SnapshotResumeManifest();
  auto j = base::Json::parse(*base::ReadFile(Manifest()));
  ASSERT_EQ(j.size(), 2u);
  for (const auto& e : j) {
    if (e["claudeUuid"] == idle->GetMeta().ClaudeUUID) {
      // The idle entry is compared as exact JSON, so the field order and the busy flag are fixed
      // too.
      EXPECT_EQ(base::Marshal(e), R"({"claudeUuid":")" + idle->GetMeta().ClaudeUUID + R"(","name":"idle one","cwd":")" +
                                      root_ + R"(","busy":false})");
    } else {
      EXPECT_EQ(e["claudeUuid"], busy->GetMeta().ClaudeUUID);
      EXPECT_EQ(e["busy"], true);
    }
  }
  EXPECT_EQ(CountLogs("resume-manifest: snapshotted 2 live session(s)"), 1);
}

TEST_F(ResumeTest, ResumeAndContinue) {
  // Claude Code resumes only a conversation it has stored: a chat that never
  // had a prompt starts afresh under its id, as does one whose transcript
  // holds only a queued message.
  struct Case {
    const char* name;
    const char* transcript;  // what Claude Code stored under the key
    const char* flag;        // what the next start passes with the key
  } cases[] = {
      {"idle one", "", "--session-id"},
      {"queued one", R"({"type":"queue-operation","operation":"enqueue","content":"hi"})", "--session-id"},
      {"busy one",
       R"({"type":"queue-operation","operation":"enqueue","content":"slow please"})"
       "\n"
       R"({"parentUuid":null,"type":"user","message":{"role":"user","content":"slow please"}})",
       "--resume"},
  };
  std::map<std::string, std::string> keys;  // name -> key
  for (const auto& c : cases) {
    auto s = Chat(c.name);
    ASSERT_TRUE(s);
    keys[c.name] = s->GetMeta().ClaudeUUID;
  }
  session::SessionPtr busy;
  for (auto& s : mgr_->List()) {
    if (s->GetMeta().Name == "busy one") busy = s;
  }
  // Every chat's process must be up before submitting; a prompt sent earlier could be lost.
  ASSERT_TRUE(WaitUntil([&] {
    for (auto& s : mgr_->List()) {
      if (!s->HasLiveChatProcess()) return false;
    }
    return true;
  }));
  Submit(busy, "slow please", 1);
  ASSERT_TRUE(WaitUntil([&] { return busy->AgentState() == "running"; }));
  const std::string busy_key = keys["busy one"];
  // Snapshot before the kills: the manifest must list the chats while they still run.
  mgr_->SnapshotResumeManifest();
  for (auto& s : mgr_->List()) mgr_->Kill(s->ID);
  // Only the argv lines of the next start remain, so exactly three are expected.
  std::filesystem::remove(log_ + ".argv");
  const std::string projects = home_ + "/.claude/projects/" + session::ClaudeProjectFolder(root_);
  std::filesystem::create_directories(projects);
  for (const auto& c : cases) {
    // The idle chat gets no transcript file at all; the queued one gets a transcript holding only
    // a queue entry.
    if (*c.transcript) std::ofstream(projects + "/" + keys[c.name] + ".jsonl") << c.transcript << "\n";
  }

  // The next start.
  CaptureLogs();
  second_ = NewManager();
  second_->ResumeFromManifest();
  // The manifest is removed once read, so a later start does not resume the same chats again.
  EXPECT_FALSE(std::filesystem::exists(Manifest()));
  EXPECT_EQ(CountLogs("resume-manifest: resuming 3 session(s) from last shutdown"), 1);
  auto list = second_->List();
  ASSERT_EQ(list.size(), 3u);
  session::SessionPtr again;
  for (auto& s : list) {
    if (s->GetMeta().ClaudeUUID == busy_key) again = s;
  }
  ASSERT_TRUE(again);
  EXPECT_EQ(again->GetMeta().Name, "busy one");
  EXPECT_TRUE(again->GetMeta().Resumed);
  ASSERT_TRUE(WaitUntil([&] { return ReadLinesOf(log_ + ".argv").size() == 3; }));
  const auto argv = ReadLinesOf(log_ + ".argv");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The imitation logs each argument quoted, so the flag and key appear as the adjacent pair
    // "flag", "key".
    const std::string want = fmt::format(R"("{}", "{}")", c.flag, keys[c.name]);
    size_t found = 0;
    for (const auto& l : argv) found += l.find(want) != std::string::npos;
    EXPECT_EQ(found, 1u) << base::Join(argv, "\n");
    if (std::string(c.flag) == "--session-id") {
      EXPECT_EQ(CountLogs("resume: no stored conversation yet, starting afresh as " + keys[c.name]), 1);
    }
  }
  // The busy one is nudged once its agent is idle for a second (of the
  // session's clock).
  const std::string prompt_start = "This session was interrupted by a scheduled reboot";
  // Up to 400 steps of 250 ms give 100 s on the session's clock for the one-second idle wait. The
  // real sleep lets the imitation answer between steps.
  for (int i = 0; i < 400 && StdinCount(prompt_start) == 0; ++i) {
    clock_.Advance(250ms);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(StdinCount(prompt_start), 1);
  EXPECT_EQ(CountLogs("resume-manifest: nudged busy session " + std::to_string(again->ID) + " to continue after reboot"),
            1);
  // Twenty more fake seconds show that the nudge is sent only once.
  for (int i = 0; i < 20; ++i) clock_.Advance(1s);
  EXPECT_EQ(StdinCount(prompt_start), 1);
  // The host's submission took the next clock: a client's clock 2 is taken.
  ASSERT_TRUE(WaitUntil([&] { return again->AgentState() == "idle"; }));
  base::Json j;
  j["text"] = "after the restart";
  j["clock"] = 2;
  Recorder refused;
  again->HandleChatSubmit(base::Marshal(j), second_->ChatBroadcast(again),
                          [&](std::string_view d) { refused.Add(d); });
  // A refused submission would reach the client through its own send function. An empty recorder,
  // plus the text reaching stdin, shows clock 2 was accepted.
  EXPECT_EQ(refused.Size(), 0u);
  EXPECT_TRUE(WaitUntil([&] { return StdinCount("after the restart") == 1; }));
}

TEST_F(ResumeTest, BadFilesAndAgentsThatNeverSettle) {
  CaptureLogs();
  mgr_->ResumeFromManifest();  // no file: not a word
  EXPECT_EQ(CountLogs("resume-manifest:"), 0);
  std::ofstream(Manifest()) << "{broken";
  mgr_->ResumeFromManifest();
  EXPECT_EQ(CountLogs("resume-manifest: parse failed (ignoring): "), 1);
  // A manifest that fails to parse is deleted, so the next call finds no file and the count stays
  // at 1.
  EXPECT_FALSE(std::filesystem::exists(Manifest()));
  mgr_->ResumeFromManifest();
  EXPECT_EQ(CountLogs("resume-manifest: parse failed"), 1);

  // An entry without key is skipped; an agent that never starts is given up.
  second_ = session::Manager::New(store_, {{"claude", root_ + "/missing/claude"}}, "/bin/sh", 80, 24, &clock_);
  // Two entries are counted as resuming, but the one with an empty key creates no session, leaving
  // one in the list.
  std::ofstream(Manifest()) << R"([{"claudeUuid":"","busy":true},{"claudeUuid":"gone-1","busy":true}])";
  second_->ResumeFromManifest();
  EXPECT_EQ(CountLogs("resume-manifest: resuming 2 session(s)"), 1);
  ASSERT_EQ(second_->List().size(), 1u);
  const uint16_t id = second_->List()[0]->ID;
  // Up to 200 fake seconds, until the manager gives up waiting for the agent.
  for (int i = 0; i < 200 && CountLogs("not nudging") == 0; ++i) {
    clock_.Advance(1s);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(CountLogs("resume-manifest: session " + std::to_string(id) + " never came up; not nudging"), 1);
}

}  // namespace
}  // namespace sessiontest
