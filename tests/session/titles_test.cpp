// Names and native ids of terminal sessions: the readers of the agents'
// files (tables over files the tests write), the shell's "#rename" line and
// the watchers of each agent kind, on the test's clock.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "session/homes.h"
#include "session/titles.h"
#include "testutil.h"

namespace sessiontest {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void Append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

void SetMTime(const std::string& path, Clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ns / 1000000000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

std::string DayFolder(Clock::time_point t) {
  const time_t tt = Clock::to_time_t(t);
  struct tm local {};
  localtime_r(&tt, &local);
  char day[32];
  std::snprintf(day, sizeof day, "%04d/%02d/%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  return day;
}

TEST(TitleText, TrimTitle) {
  const std::string fifty(50, 'x');
  const std::string thirtynine(39, 'a');
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  fix the build\nmore text", "fix the build"},
      {"\t spaced  \n", "spaced"},
      {"", ""},
      {fifty, std::string(40, 'x') + "\u2026"},
      {std::string(40, 'y'), std::string(40, 'y')},
      // The cut counts bytes: the two-byte letter loses its second byte.
      {thirtynine + "\u00e9t\u00e9", thirtynine + "\xc3" + "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(session::TrimTitle(c.in), c.want) << c.in;

  // A name cut inside a character reaches clients as U+FFFD.
  session::Meta m;
  m.Name = session::TrimTitle(thirtynine + "\u00e9t\u00e9");
  const std::string wire = base::Marshal(session::ToJson(m));
  EXPECT_NE(wire.find(thirtynine + "\ufffd\u2026"), std::string::npos) << wire;
}

TEST(TitleText, ShellRenameLine) {
  struct Case {
    std::string screen;
    std::optional<std::string> want;
  } cases[] = {
      {"$ echo hi\nhi\n$ ", std::nullopt},
      {"#rename build\n$ ", "build"},
      {"  #rename   build it  \n", "build it"},
      {"$ ls #rename build\n", "build"},
      // The word alone (its blank trimmed away) is passed over: the line above decides.
      {"#rename first\n#rename   \n$ ", "first"},
      {"#renamebuild\n$ ", std::nullopt},
      // The lowest line decides.
      {"#rename old\n#rename new\n", "new"},
  };
  for (const auto& c : cases) EXPECT_EQ(session::FindShellRename(c.screen), c.want) << c.screen;
}

TEST(TitleText, ClaudeProjectFolders) {
  const struct {
    std::string cwd, folder;
  } cases[] = {
      {"/home/user/src", "-home-user-src"},
      {"/tmp/speech_exp/proj/a_b.c", "-tmp-speech-exp-proj-a-b-c"},
      {"/srv/my project/v1.2~x", "-srv-my-project-v1-2-x"},
      {"/home/\xc3\xa9t\xc3\xa9", "-home--t-"},          // two-byte letters: one "-" each
      {"/d/\xe6\x97\xa5", "-d--"},                          // three bytes, one unit
      {"/d/\xf0\x9f\x98\x80", "-d---"},                    // beyond the basic plane: two units
      {std::string("/d/\xff\xfe", 5), "-d---"},            // bytes that start no character
  };
  for (const auto& c : cases) EXPECT_EQ(session::ClaudeProjectFolder(c.cwd), c.folder) << c.cwd;
}

class TitleFilesTest : public SessionTest {};

TEST_F(TitleFilesTest, ClaudeTranscriptTitle) {
  const std::string cwd = root_ + "/proj";
  const std::string path = session::ClaudeTranscriptPath(cwd, "k1");
  EXPECT_EQ(path, home_ + "/.claude/projects/" + session::ClaudeProjectFolder(cwd) + "/k1.jsonl");
  EXPECT_EQ(session::ReadClaudeTitle(cwd, "k1"), "");  // no file
  EXPECT_EQ(session::ClaudeTranscriptPath(cwd, ""), "");

  const std::string pad = R"({"type":"assistant","message":")" + std::string(200, 'p') + "\"}\n";
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"custom title wins over later slugs",
       R"({"slug":"old-slug"})" "\n" R"({"type":"custom-title","customTitle":"fix the build"})" "\n"
       R"({"type":"user","slug":"newer-slug"})" "\n",
       "fix the build"},
      {"newest custom title", R"({"type":"custom-title","customTitle":"a"})" "\n"
                              R"({"type":"custom-title","customTitle":"b"})" "\n",
       "b"},
      {"empty custom title is passed over", R"({"slug":"s1"})" "\n" R"({"type":"custom-title","customTitle":""})" "\n",
       "s1"},
      {"newest slug", R"({"slug":"s1"})" "\n" R"({"slug":"s2"})" "\n\n  \n", "s2"},
      {"unparsable lines", "{\"slug\":\n{\"type\":\"custom-title\",\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(path, c.text);
    EXPECT_EQ(session::ReadClaudeTitle(cwd, "k1"), c.want);
  }

  // A custom title more than 16 KiB before the end is not seen: the newest
  // slug of the tail is, or nothing.
  std::string big = R"({"type":"custom-title","customTitle":"far away"})" "\n" R"({"slug":"early"})" "\n";
  while (big.size() < 17000) big += pad;
  Write(path, big);
  EXPECT_EQ(session::ReadClaudeTitle(cwd, "k1"), "");
  Write(path, big + R"({"slug":"tail-slug"})" "\n" + pad + R"({"slug":"newest-slug"})" "\n" + pad);
  EXPECT_EQ(session::ReadClaudeTitle(cwd, "k1"), "newest-slug");
}

TEST_F(TitleFilesTest, CodexRolloutAndIndex) {
  const std::string sessions = home_ + "/.codex/sessions";
  const auto start = Clock::now();
  const std::string day = sessions + "/" + DayFolder(start);
  const std::string id = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  EXPECT_EQ(session::FindCodexSessionFile(sessions, start), "");  // no folder

  // Passed over: too old, a folder, a short name, dashes in the wrong place.
  Write(day + "/rollout-2026-01-01T00-00-00-11111111-2222-3333-4444-555555555555.jsonl", "{}");
  SetMTime(day + "/rollout-2026-01-01T00-00-00-11111111-2222-3333-4444-555555555555.jsonl", start - std::chrono::seconds(6));
  fs::create_directories(day + "/rollout-a-22222222-2222-3333-4444-555555555555.jsonl");
  Write(day + "/rollout-b-short.jsonl", "{}");
  Write(day + "/rollout-c-3333333333333-3333-4444-555555555555.jsonl", "{}");
  Write(day + "/other-44444444-2222-3333-4444-555555555555.jsonl", "{}");
  EXPECT_EQ(session::FindCodexSessionFile(sessions, start), "");
  // Just inside the 5 s allowance.
  Write(day + "/rollout-2026-01-01T00-00-01-" + id + ".jsonl", "{}");
  SetMTime(day + "/rollout-2026-01-01T00-00-01-" + id + ".jsonl", start - std::chrono::seconds(4));
  EXPECT_EQ(session::FindCodexSessionFile(sessions, start), id);

  const std::string index = home_ + "/.codex/session_index.jsonl";
  EXPECT_EQ(session::ReadCodexThreadName(index, id), "");
  Write(index, "{\"id\":\"" + id + "\",\"thread_name\":\"first\"}\n"
               "not json\n\n"
               "{\"id\":\"other\",\"thread_name\":\"theirs\"}\n"
               "{\"id\":\"" + id + "\",\"thread_name\":\"second\"}\n"
               "{\"id\":\"" + id + "\",\"thread_name\":\"\"}\n");
  EXPECT_EQ(session::ReadCodexThreadName(index, id), "second");
  EXPECT_EQ(session::ReadCodexThreadName(index, "nobody"), "");
}

TEST_F(TitleFilesTest, GeminiChatFilesOfBothForms) {
  const std::string chats = home_ + "/.gemini/tmp/proj/chats";
  const auto start = Clock::now();
  EXPECT_EQ(session::FindGeminiChatFile(chats, start), "");

  // The documented form: one object.
  Write(chats + "/session-1.json",
        R"({"sessionId":"g-1","messages":[{"role":"model","content":[{"text":"hi"}]},)"
        R"({"role":"user","content":[{"text":""},{"text":"fix the tests please"}]}]})");
  // Gemini CLI 0.61's form: records a line, the session context first.
  Write(chats + "/session-2.jsonl",
        R"({"sessionId":"g-2","projectHash":"x","startTime":"2026-12-13T00:00:00Z"})" "\n"
        R"({"$set":{"messages":[{"type":"user","content":[{"text":"<session_context>\nfolder\n</session_context>"}]}]}})" "\n"
        R"({"type":"gemini","content":[{"text":"hello"}]})" "\n"
        R"({"type":"user","content":[{"text":"greet me"}]})" "\n"
        R"({"type":"user","content":[{"text":"again"}]})" "\n");
  Write(chats + "/session-0-old.json", R"({"sessionId":"old"})");
  SetMTime(chats + "/session-0-old.json", start - std::chrono::seconds(10));
  Write(chats + "/notes.json", R"({"sessionId":"no"})");
  SetMTime(chats + "/session-1.json", start);
  SetMTime(chats + "/session-2.jsonl", start + std::chrono::seconds(1));
  EXPECT_EQ(session::FindGeminiChatFile(chats, start), chats + "/session-2.jsonl");

  auto one = session::ReadGeminiChat(chats + "/session-1.json");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->session_id, "g-1");
  EXPECT_EQ(one->first_user_text, "fix the tests please");
  auto two = session::ReadGeminiChat(chats + "/session-2.jsonl");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->session_id, "g-2");
  EXPECT_EQ(two->first_user_text, "greet me");

  // Written before the first user message: the id, no text.
  Write(chats + "/session-3.jsonl", R"({"sessionId":"g-3"})" "\n");
  auto three = session::ReadGeminiChat(chats + "/session-3.jsonl");
  ASSERT_TRUE(three);
  EXPECT_EQ(three->session_id, "g-3");
  EXPECT_EQ(three->first_user_text, "");
  Write(chats + "/session-4.json", "{not json");
  EXPECT_FALSE(session::ReadGeminiChat(chats + "/session-4.json"));
  EXPECT_FALSE(session::ReadGeminiChat(chats + "/session-missing.json"));
}

TEST_F(TitleFilesTest, CopilotFirstPrompt) {
  const std::string events = root_ + "/events.jsonl";
  EXPECT_FALSE(session::ReadCopilotFirstPrompt(events));
  Write(events, R"({"type":"session.start","data":{}})" "\n");
  EXPECT_EQ(session::ReadCopilotFirstPrompt(events), "");
  Append(events, "garbage\n" R"({"type":"user.message","data":{"content":""}})" "\n"
                 R"({"type":"user.message","data":{"content":"  deploy the app\nnow"}})" "\n"
                 R"({"type":"user.message","data":{"content":"later"}})" "\n");
  EXPECT_EQ(session::ReadCopilotFirstPrompt(events), "  deploy the app\nnow");
}

// Terminal sessions whose agent is a stub that exits at once (the session's
// bash takes over), watched on the test's clock.
class TitleWatchTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    stub_ = root_ + "/stub-agent";
    ASSERT_FALSE(base::WriteFileAtomic(stub_, "#!/bin/sh\nexit 0\n", 0755));
    clock_.SetWall(Clock::now());
    mgr_->SetAIBins({{"claude", stub_}, {"codex", stub_}, {"gemini", stub_}, {"copilot", stub_}});
    mgr_->OnTitle = [this](const session::SessionPtr& s, const std::string& name) {
      std::lock_guard<std::mutex> lock(titles_mu_);
      titles_.push_back(std::to_string(s->ID) + ":" + name);
    };
    CaptureLogs();
  }
  session::SessionPtr Make(const std::string& type, const std::string& name = "given", const std::string& resume = "") {
    session::CreateOpts o;
    o.Type = type;
    o.Name = name;
    o.CWD = root_;
    o.Resume = resume;
    return Create(o);
  }
  std::vector<std::string> Titles() {
    std::lock_guard<std::mutex> lock(titles_mu_);
    return titles_;
  }
  std::string StoredName(const session::SessionPtr& s) { return store_->LoadSessions()[s->GetMeta().ClaudeUUID].Name; }
  // Moves the clock in steps until pred holds (the watch may run on another
  // thread); false after ten real seconds.
  template <typename Pred>
  bool AdvanceUntil(base::Duration step, Pred pred) {
    for (int i = 0; i < 500; ++i) {
      if (pred()) return true;
      clock_.Advance(step);
      std::this_thread::sleep_for(20ms);
    }
    return pred();
  }
  // Waits (really) until the session's screen text holds `text`.
  bool WaitScreenText(const session::SessionPtr& s, const std::string& text) {
    for (int i = 0; i < 500; ++i) {
      if (s->ScreenText().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string stub_;
  std::mutex titles_mu_;
  std::vector<std::string> titles_;
};

TEST_F(TitleWatchTest, ShellRenameAfterQuietOutput) {
  auto s = Make("shell", "start");
  ASSERT_TRUE(s);
  // cat keeps the shell from printing its prompt after the line: the line
  // is the last output.
  ASSERT_FALSE(s->WritePTY("printf '%s\\n' '#rename build'; cat\r"));
  ASSERT_TRUE(WaitScreenText(s, "#rename build ")) << s->ScreenText();
  clock_.Advance(299ms);
  EXPECT_EQ(s->GetMeta().Name, "start");
  clock_.Advance(1ms);
  EXPECT_EQ(s->GetMeta().Name, "build");
  EXPECT_EQ(CountLogs("session[" + std::to_string(s->ID) + "]: shell renamed to \"build\""), 1);
  EXPECT_EQ(StoredName(s), "build");
  EXPECT_EQ(Titles(), std::vector<std::string>{std::to_string(s->ID) + ":build"});

  // The same name again changes nothing.
  // (Typed only once the shell prompts again: an interrupt drops the input
  // typed ahead.)
  ASSERT_FALSE(s->WritePTY("\x03"));
  bool prompted = false;
  for (int i = 0; i < 500 && !prompted; ++i) {
    const std::string t = s->ScreenText();
    const size_t at = t.find("^C");
    prompted = at != std::string::npos && t.find("\n#", at) != std::string::npos;
    if (!prompted) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(prompted) << s->ScreenText();
  ASSERT_FALSE(s->WritePTY("echo done-$((1+1))\r"));
  ASSERT_TRUE(WaitScreenText(s, "done-2")) << s->ScreenText();
  clock_.Advance(300ms);
  EXPECT_EQ(Titles().size(), 1u);

  // A Claude terminal session never takes a name from the line.
  auto c = Make("claude", "mine");
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->WritePTY("printf '%s\\n' '#rename build'\r"));
  ASSERT_TRUE(WaitScreenText(c, "#rename build "));
  clock_.Advance(1s);
  EXPECT_EQ(c->GetMeta().Name, "mine");
}

TEST_F(TitleWatchTest, CodexNativeIdThenIndexName) {
  const std::string id = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  auto s = Make("codex");
  ASSERT_TRUE(s);
  const std::string day = home_ + "/.codex/sessions/" + DayFolder(clock_.WallNow());
  clock_.Advance(2s);
  EXPECT_EQ(s->GetMeta().NativeID, "");
  Write(day + "/rollout-2026-12-13T00-00-00-" + id + ".jsonl", "{}\n");
  clock_.Advance(2s);
  EXPECT_EQ(s->GetMeta().NativeID, id);
  EXPECT_EQ(store_->LoadSessions()[s->GetMeta().ClaudeUUID].NativeID, id);
  EXPECT_EQ(CountLogs("session[" + std::to_string(s->ID) + "]: codex native ID captured: " + id), 1);

  // The index's first size is only a baseline; its next change names the
  // session.
  const std::string index = home_ + "/.codex/session_index.jsonl";
  Write(index, "{\"id\":\"" + id + "\",\"thread_name\":\"first name\"}\n");
  clock_.Advance(2s);
  clock_.Advance(2s);
  EXPECT_EQ(s->GetMeta().Name, "given");
  Append(index, "{\"id\":\"" + id + "\",\"thread_name\":\"fix the build\"}\n");
  clock_.Advance(2s);
  EXPECT_EQ(s->GetMeta().Name, "fix the build");
  EXPECT_EQ(StoredName(s), "fix the build");
  EXPECT_EQ(CountLogs("codex renamed to \"fix the build\""), 1);
  EXPECT_EQ(Titles(), std::vector<std::string>{std::to_string(s->ID) + ":fix the build"});
}

TEST_F(TitleWatchTest, GeminiIdAndTitleThenTheWatchEnds) {
  auto s = Make("gemini");
  ASSERT_TRUE(s);
  const std::string chats = home_ + "/.gemini/tmp/" + session::GeminiProjectSlug(root_) + "/chats";
  Write(chats + "/session-2026-12-13T00-00-g1.jsonl",
        R"({"sessionId":"g-1"})" "\n" R"({"type":"user","content":[{"text":"  write the docs\nplease"}]})" "\n");
  clock_.Advance(2s);
  EXPECT_EQ(s->GetMeta().NativeID, "g-1");
  EXPECT_EQ(s->GetMeta().Name, "write the docs");
  EXPECT_EQ(CountLogs("gemini session id captured: g-1"), 1);
  EXPECT_EQ(CountLogs("gemini title seeded: \"write the docs\""), 1);
  auto rec = store_->LoadSessions()[s->GetMeta().ClaudeUUID];
  EXPECT_EQ(rec.NativeID, "g-1");
  EXPECT_EQ(rec.Name, "write the docs");
  // Id and name are known: the next tick ends the watch.
  Write(chats + "/session-2026-12-13T00-01-g2.jsonl",
        R"({"sessionId":"g-2"})" "\n" R"({"type":"user","content":[{"text":"other"}]})" "\n");
  clock_.Advance(2s);
  clock_.Advance(2s);
  EXPECT_EQ(s->GetMeta().NativeID, "g-1");
  EXPECT_EQ(s->GetMeta().Name, "write the docs");
}

TEST_F(TitleWatchTest, CopilotFirstPromptSeedsTheTitleOnce) {
  auto s = Make("copilot");
  ASSERT_TRUE(s);
  const std::string key = s->GetMeta().ClaudeUUID;
  const std::string events = session::CopilotHomeDir(key) + "/session-state/" + key + "/events.jsonl";
  clock_.Advance(2s);
  Write(events, R"({"type":"session.start","data":{}})" "\n");
  clock_.Advance(2s);
  EXPECT_EQ(s->GetMeta().Name, "given");
  Append(events, R"({"type":"user.message","data":{"content":"deploy the app"}})" "\n");
  clock_.Advance(2s);
  EXPECT_EQ(s->GetMeta().Name, "deploy the app");
  EXPECT_EQ(CountLogs("copilot title seeded: \"deploy the app\""), 1);
  // Later prompts never rename it.
  ASSERT_TRUE(mgr_->RenameSession(s->ID, "client name"));
  Write(events, R"({"type":"user.message","data":{"content":"something else"}})" "\n");
  clock_.Advance(2s);
  clock_.Advance(2s);
  EXPECT_EQ(s->GetMeta().Name, "client name");
}

TEST_F(TitleWatchTest, ClaudeTranscriptTitleAndResumedName) {
  // A resumed Claude session created without a name starts with the title
  // Claude Code stored.
  const std::string key = "6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f";
  const std::string path = session::ClaudeTranscriptPath(root_, key);
  Write(path, R"({"type":"custom-title","customTitle":"old work"})" "\n");
  auto s = Make("claude", "", key);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->GetMeta().Name, "old work");

  // The watch follows later titles, 500 ms after the last change (the
  // file is touched until the watch, set up on its own thread, has seen it).
  Append(path, R"({"type":"custom-title","customTitle":"fix the build"})" "\n");
  int polls = 0;
  EXPECT_TRUE(AdvanceUntil(100ms, [&] {
    if (polls++ % 10 == 0) Append(path, "\n");  // quiet long enough for the debounce in between
    return s->GetMeta().Name == "fix the build";
  }));
  EXPECT_EQ(CountLogs("session[" + std::to_string(s->ID) + "]: claude title changed to \"fix the build\""), 1);
  EXPECT_EQ(StoredName(s), "fix the build");
  EXPECT_EQ(Titles(), std::vector<std::string>{std::to_string(s->ID) + ":fix the build"});

  // After a client's rename the name stays until the agent's title changes.
  ASSERT_TRUE(mgr_->RenameSession(s->ID, "client name"));
  Append(path, R"({"type":"user","slug":"a-slug"})" "\n");
  clock_.Advance(1s);
  std::this_thread::sleep_for(100ms);
  clock_.Advance(1s);
  EXPECT_EQ(s->GetMeta().Name, "client name");
  Append(path, R"({"type":"custom-title","customTitle":"next title"})" "\n");
  polls = 0;
  EXPECT_TRUE(AdvanceUntil(100ms, [&] {
    if (polls++ % 10 == 0) Append(path, "\n");
    return s->GetMeta().Name == "next title";
  }));
}

}  // namespace
}  // namespace sessiontest
