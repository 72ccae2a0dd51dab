// The notifier over a capturing sender, the fake clock and real files and
// sessions: what each push carries, when it is held back, and how a question
// waits for its answer.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "notify/notifier.h"
#include "notify/text.h"
#include "session/manager.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every envelope the notifier hands to the portal, and the error it gets back.
class Capture {
 public:
  // When a failure text is set, each send returns it as the error and records nothing, so failed
  // pushes never show up in Count() or Sent(). The lambda captures this, so the Capture must
  // outlive any notifier using it (the fixture declares cap_ before n_, so n_ is destroyed first).
  notify::SendFunc Func() {
    return [this](const signaling::Envelope& env) -> base::Error {
      std::lock_guard<std::mutex> lock(mu_);
      if (!fail_.empty()) return base::Error(fail_);
      sent_.push_back(env);
      cv_.notify_all();
      return {};
    };
  }
  // An empty text turns failure off again.
  void Fail(std::string text) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_ = std::move(text);
  }
  std::vector<signaling::Envelope> Sent() {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }
  size_t Count() { return Sent().size(); }
  // The payload of push n; waits (really) until it was sent.
  base::Json Payload(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return sent_.size() > n; });
    if (sent_.size() <= n) return base::Json();
    EXPECT_EQ(sent_[n].type, "push");
    EXPECT_TRUE(sent_[n].from.empty() && sent_[n].to.empty());
    auto j = base::ParseJSON(sent_[n].payload);
    return j.ok() ? *j : base::Json();
  }
  // Goes through Payload so it waits the same way, then returns the payload bytes exactly as they
  // were sent.
  std::string Raw(size_t n) {
    Payload(n);
    std::lock_guard<std::mutex> lock(mu_);
    return n < sent_.size() ? sent_[n].payload : "";
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<signaling::Envelope> sent_;
  std::string fail_;
};

class NotifierTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_;
  // HOME points at the temp dir for everything the test runs. The notifier gets no session manager
  // and the host name "alpha", which payloads show as hostName and as the default title.
  void SetUp() override {
    root_ = tmp_.path();
    ::setenv("HOME", root_.c_str(), 1);
    clock_.SetWall(std::chrono::system_clock::now());
    settings_ = std::make_shared<usersettings::Cache>();
    n_ = notify::Notifier::New(cap_.Func(), nullptr, "alpha", &clock_);
    n_->SetSettingsCache(settings_);
  }
  void TearDown() override {
    // Removes the tool files of every key the test made, wherever ToolFilePath puts them.
    for (const auto& key : keys_) fs::remove(notify::ToolFilePath(key));
  }
  // A session key of this test whose tool file is removed afterwards.
  std::string Key(const std::string& name) {
    // The process id makes the keys, and so the tool file paths, differ between concurrent test
    // processes.
    std::string key = "qvtest-" + std::to_string(::getpid()) + "-" + name;
    keys_.push_back(key);
    fs::remove(notify::ToolFilePath(key));
    return key;
  }
  // A tool file written `age` before the fake wall clock's now.
  void WriteToolFile(const std::string& key, const std::string& text, std::chrono::seconds age) {
    std::string path = notify::ToolFilePath(key);
    std::ofstream(path) << text;
    SetAge(path, age);
  }
  // Sets both the access and the modification time to the fake wall clock's now minus age, in
  // whole seconds, without following a symlink.
  void SetAge(const std::string& path, std::chrono::seconds age) {
    auto t = std::chrono::duration_cast<std::chrono::seconds>((clock_.WallNow() - age).time_since_epoch()).count();
    timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
  session::SessionPtr Session(uint16_t id, const std::string& name, const std::string& key) {
    session::Meta m;
    m.Name = name;
    m.ClaudeUUID = key;
    return std::make_shared<session::Session>(id, m);
  }
  // NotifyMutedUntil is -1 for always muted, 0 for not muted, and otherwise a Unix time in seconds
  // until which pushes are held back.
  void Mute(int64_t until) {
    usersettings::Settings s;
    s.NotifyMutedUntil = until;
    settings_->Set(s);
  }
  int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch()).count();
  }
  // The payload with its notify id checked and replaced by "N".
  std::string Golden(size_t n) {
    auto j = base::ParseJSON(cap_.Raw(n));
    if (!j.ok()) return "";
    if (j->contains("notifyId")) {
      EXPECT_TRUE(RE2::FullMatch((*j)["notifyId"].get<std::string>(), "n-[0-9a-f]{16}")) << (*j)["notifyId"];
      (*j)["notifyId"] = "N";
    }
    return base::Marshal(*j);
  }

  std::string root_;
  base::FakeClock clock_;
  Capture cap_;
  std::shared_ptr<usersettings::Cache> settings_;
  std::shared_ptr<notify::Notifier> n_;
  std::vector<std::string> keys_;
};

TEST_F(NotifierTest, GoldenPayloadsOfTheFourKinds) {
  auto s = Session(7, "build", Key("golden"));
  std::string key = s->GetMeta().ClaudeUUID;
  session::PromptInfo prompt{"yn", "Continue? (Y/n)", "y", "n"};
  // A prompt push carries yesKey/noKey and the thread "quorvane-" plus the session number; an
  // approval's detail is trimmed and it adds approvalId and tool.
  n_->Notify(s, &prompt);
  n_->NotifyApproval(s, "ap-1", "Bash", "  rm -rf /tmp/x  ");
  ASSERT_TRUE(n_->NotifyAdhoc("", "<b>done</b> & dusted", "").ok());
  // An ad hoc body of 250 characters is cut to 197 characters plus "...", 200 in all; its thread
  // is "quorvane-" plus the given key, or "quorvane-notify" without one.
  ASSERT_TRUE(n_->NotifyAdhoc("", std::string(250, 'a') + "", "k-1").ok());
  // A cut that splits a two-byte character leaves U+FFFD in its place.
  ASSERT_TRUE(n_->NotifyAdhoc("T", std::string(196, 'a') + "\u00e9\u00e9\u00e9", "").ok());
  std::promise<base::Result<std::string>> asked;
  // NotifyAsk blocks until it is answered, so it runs on its own thread; Payload(5) waits until
  // the question was pushed before it is answered.
  std::thread t([&] { asked.set_value(n_->NotifyAsk("Deploy", "ship it?", "k-q", 30min)); });
  auto q = cap_.Payload(5);
  ASSERT_TRUE(n_->ResolveNotifyAsk(q["notifyId"], "yes"));
  t.join();

  std::string a250(197, 'a');
  const char* want[] = {
      R"j({"title":"build","body":"Continue? (Y/n)","sessionId":")j",
      R"j({"title":"build","body":"rm -rf /tmp/x","sessionId":")j",
      R"j({"title":"alpha","body":"\u003cb\u003edone\u003c/b\u003e \u0026 dusted","sessionId":"","hostName":"alpha","threadId":"quorvane-notify","notifyId":"N"})j",
      nullptr,
      nullptr,
      R"j({"title":"Deploy","body":"ship it?","sessionId":"k-q","hostName":"alpha","threadId":"quorvane-k-q","notifyId":"N","notifyAsk":true})j",
  };
  EXPECT_EQ(Golden(0), std::string(want[0]) + key +
                           R"j(","hostName":"alpha","yesKey":"y","noKey":"n","threadId":"quorvane-7"})j");
  EXPECT_EQ(Golden(1), std::string(want[1]) + key +
                           R"j(","hostName":"alpha","threadId":"quorvane-7","approvalId":"ap-1","tool":"Bash"})j");
  EXPECT_EQ(Golden(2), want[2]);
  EXPECT_EQ(Golden(3), R"j({"title":"alpha","body":")j" + a250 +
                           R"j(...","sessionId":"k-1","hostName":"alpha","threadId":"quorvane-k-1","notifyId":"N"})j");
  EXPECT_EQ(Golden(4), R"j({"title":"T","body":")j" + std::string(196, 'a') +
                           "\ufffd...\",\"sessionId\":\"\",\"hostName\":\"alpha\",\"threadId\":\"quorvane-notify\",\"notifyId\":\"N\"}");
  EXPECT_EQ(Golden(5), want[5]);
  EXPECT_EQ(cap_.Count(), 6u);
}

TEST_F(NotifierTest, SamePromptIsPushedOnceUntilItClears) {
  auto s = Session(3, "sh", Key("dedup"));
  auto other = Session(4, "sh2", Key("dedup2"));
  session::PromptInfo p{"yn", "Continue? (Y/n)", "y", "n"};
  session::PromptInfo changed{"yn", "Overwrite? (y/N)", "y", "n"};
  // The second push of the same prompt to the same session is dropped, while the other session
  // gets its own; Notify with no prompt pushes nothing, so the count is 2.
  n_->Notify(s, &p);
  n_->Notify(s, &p);
  n_->Notify(other, &p);  // another session has its own record
  n_->Notify(s, nullptr);
  EXPECT_EQ(cap_.Count(), 2u);
  // After ResetDedup for session 3 the same prompt goes out again (3), and a changed text goes out
  // without a reset (4).
  n_->ResetDedup(3);
  n_->Notify(s, &p);
  EXPECT_EQ(cap_.Count(), 3u);
  n_->Notify(s, &changed);
  EXPECT_EQ(cap_.Count(), 4u);
  EXPECT_EQ(cap_.Payload(3)["body"], "Overwrite? (y/N)");
  // A push that could not be sent still counts as pushed.
  cap_.Fail("not connected");
  n_->ResetDedup(4);
  n_->Notify(other, &p);
  cap_.Fail("");
  n_->Notify(other, &p);
  EXPECT_EQ(cap_.Count(), 4u);
}

TEST_F(NotifierTest, ToolFileSuppliesTheBodyOnlyWhenFreshAndOurs) {
  session::PromptInfo p{"yn", "Edit file · Esc to cancel\nsecond line", "y", "n"};
  std::string long_text(200, 'x');
  struct Case {
    const char* name;
    std::string content;
    int age;
    const char* kind;  // "file", "link", "foreign", "dir", "none"
    std::string body;
  } cases[] = {
      {"young", "  Bash: make test \n", 29, "file", "Bash: make test"},
      {"old", "Bash: make test", 31, "file", "Edit file"},
      {"long", long_text, 0, "file", std::string(147, 'x') + "..."},
      {"blank", " \n\t", 0, "file", "Edit file"},
      {"link", "Bash: planted", 0, "link", "Edit file"},
      {"foreign", "Bash: other user", 0, "foreign", "Edit file"},
      {"dir", "", 0, "dir", "Edit file"},
      {"none", "", 0, "none", "Edit file"},
  };
  uint16_t id = 10;
  for (const auto& c : cases) {
    std::string key = Key(c.name);
    std::string path = notify::ToolFilePath(key);
    std::string kind = c.kind;
    if (kind == "file" || kind == "foreign") {
      WriteToolFile(key, c.content, std::chrono::seconds(c.age));
      if (kind == "foreign") {
        // Giving the file to uid 65534 needs the privilege to chown, which this assertion requires
        // of the test run.
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
      }
    } else if (kind == "link") {
      std::string target = root_ + "/target.txt";
      std::ofstream(target) << c.content;
      fs::create_symlink(target, path);
    } else if (kind == "dir") {
      fs::create_directory(path);
    }
    auto s = Session(id++, "agent", key);
    size_t before = cap_.Count();
    n_->Notify(s, &p);
    ASSERT_EQ(cap_.Count(), before + 1) << c.name;
    EXPECT_EQ(cap_.Payload(before)["body"], c.body) << c.name;
    // remove_all also removes the directory case before the next key.
    fs::remove_all(path);
  }
  // Without a session key no file is looked at.
  WriteToolFile(Key(""), "Bash: keyless", 0s);
  // The session key is empty, so the file written for the key with an empty name is never read.
  n_->Notify(Session(99, "nokey", ""), &p);
  EXPECT_EQ(cap_.Payload(cap_.Count() - 1)["body"], "Edit file");
}

TEST_F(NotifierTest, PromptTextIsCleaned) {
  struct Case {
    const char* desc;
    const char* want;
  } cases[] = {
      {"Do you want to proceed?", ""},
      {"Edit file · Esc to cancel", "Edit file"},
      {"  Run   tests\tnow?  \nDo you want to proceed?", "Run tests now?"},
      {"Tab to amend ctrl+e to explain Apply patch", "Apply patch"},
      {"first\nsecond\nthird", "first"},
  };
  for (const auto& c : cases) EXPECT_EQ(notify::CleanPromptDesc(c.desc), c.want) << c.desc;
  // A cleaned prompt of 130 characters is cut to 117 plus "...", 120 in all.
  EXPECT_EQ(notify::CleanPromptDesc(std::string(130, 'z')), std::string(117, 'z') + "...");
  // An empty cleaned prompt pushes "Needs input".
  session::PromptInfo p{"yn", "Do you want to proceed?\n 1. Yes", "1", "3"};
  n_->Notify(Session(1, "agent", ""), &p);
  EXPECT_EQ(cap_.Payload(0)["body"], "Needs input");
}

TEST_F(NotifierTest, MuteHoldsBackEveryKind) {
  struct Case {
    const char* name;
    int64_t until;  // relative to now for positive offsets, else as is
    bool relative;
    bool muted;
  } cases[] = {
      {"forever", -1, false, true},
      {"off", 0, false, false},
      {"one second ahead", 1, true, true},
      {"one second ago", -1, true, false},
  };
  uint16_t id = 1;
  for (const auto& c : cases) {
    Mute(c.relative ? Now() + c.until : c.until);
    auto s = Session(id, "s", "");
    session::PromptInfo p{"yn", "Continue? (Y/n)", "y", "n"};
    size_t before = cap_.Count();
    n_->Notify(s, &p);
    n_->NotifyApproval(s, "ap-" + std::to_string(id), "Bash", "x");
    auto adhoc = n_->NotifyAdhoc("", "hi", "");
    ASSERT_TRUE(adhoc.ok());
    // NotifyAdhoc answers "muted" when it held the push back and "" when it sent it.
    EXPECT_EQ(*adhoc, c.muted ? "muted" : "") << c.name;
    if (c.muted) {
      // A muted question returns at once: nothing waits on the clock.
      auto ask = n_->NotifyAsk("", "ok?", "", 30min);
      ASSERT_TRUE(ask.ok());
      EXPECT_EQ(*ask, "muted");
      EXPECT_EQ(clock_.Pending(), 0u);
      EXPECT_EQ(cap_.Count(), before) << c.name;
    } else {
      EXPECT_EQ(cap_.Count(), before + 3) << c.name;
    }
    // Nothing was recorded for a muted push: unmuted, it goes out.
    Mute(0);
    n_->Notify(s, &p);
    n_->NotifyApproval(s, "ap-" + std::to_string(id), "Bash", "x");
    EXPECT_EQ(cap_.Count(), c.muted ? before + 2 : before + 3) << c.name;
    ++id;
  }
  // Without a settings cache nothing is muted.
  auto bare = notify::Notifier::New(cap_.Func(), nullptr, "alpha", &clock_);
  size_t before = cap_.Count();
  EXPECT_EQ(*bare->NotifyAdhoc("", "hi", ""), "");
  EXPECT_EQ(cap_.Count(), before + 1);
}

TEST_F(NotifierTest, ApprovalIsPushedOncePerID) {
  auto s = Session(5, "chat", "k5");
  // A blank detail makes the body "<tool> wants permission"; a second push with the same id and a
  // push with no id send nothing.
  n_->NotifyApproval(s, "a1", "Write", " \n ");
  n_->NotifyApproval(s, "a1", "Write", "other text");
  n_->NotifyApproval(s, "", "Write", "no id");
  ASSERT_EQ(cap_.Count(), 1u);
  EXPECT_EQ(cap_.Payload(0)["body"], "Write wants permission");
  n_->NotifyApproval(s, "a2", "Bash", std::string(160, 'd'));
  EXPECT_EQ(cap_.Payload(1)["body"], std::string(147, 'd') + "...");
  // ResolveApproval forgets the id, so "a1" is pushed again with its new detail.
  n_->ResolveApproval("a1");
  n_->NotifyApproval(s, "a1", "Write", "again");
  ASSERT_EQ(cap_.Count(), 3u);
  EXPECT_EQ(cap_.Payload(2)["body"], "again");
}

TEST_F(NotifierTest, StashTokenBecomesTheAttachment) {
  struct Case {
    const char* body;
    const char* want;
    const char* hash;
    const char* name;
  } cases[] = {
      {"see [stash:0123456789ab:Report.PDF] now", "see \U0001F4C4 Report.PDF now", "0123456789ab", "Report.PDF"},
      {"  [stash:abcdefabcdef:pic.png]  ", "\U0001F5BC pic.png", "abcdefabcdef", "pic.png"},
      {"[stash:0123456789AB:x.png] upper", "[stash:0123456789AB:x.png] upper", "", ""},
      {"[stash:0123456789a:x.png] short", "[stash:0123456789a:x.png] short", "", ""},
      {"[stash:aaaaaaaaaaaa:a.csv] and [stash:bbbbbbbbbbbb:b.txt]",
       "\U0001F4CA a.csv and [stash:bbbbbbbbbbbb:b.txt]", "aaaaaaaaaaaa", "a.csv"},
      {"[stash:cccccccccccc:notes] plain", "\U0001F4CE notes plain", "cccccccccccc", "notes"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    ASSERT_TRUE(n_->NotifyAdhoc("", c.body, "").ok());
    auto p = cap_.Payload(i);
    EXPECT_EQ(p["body"], c.want) << c.body;
    EXPECT_EQ(p.value("stashHash", ""), c.hash) << c.body;
    EXPECT_EQ(p.value("stashName", ""), c.name) << c.body;
  }
  struct Emoji {
    const char* name;
    const char* emoji;
  } emojis[] = {
      {"a.JPEG", "\U0001F5BC"}, {"b.xlsx", "\U0001F4CA"}, {"c.webm", "\U0001F3AC"}, {"d.flac", "\U0001F3B5"},
      {"e.tar", "\U0001F5DC"},  {"f.log", "\U0001F4C3"},  {"g.yml", "\u2699\uFE0F"}, {"h.ps1", "\U0001F4DC"},
      {"dir.d/x", "\U0001F4CE"}, {".bashrc", "\U0001F4CE"}, {"i.docx", "\U0001F4CE"},
  };
  for (const auto& e : emojis) EXPECT_EQ(notify::FileEmoji(e.name), e.emoji) << e.name;
}

TEST_F(NotifierTest, NotifyIDsAreFreshHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string id = notify::Notifier::NewNotifyID();
    EXPECT_TRUE(RE2::FullMatch(id, "n-[0-9a-f]{16}")) << id;
    seen.insert(id);
  }
  // 50 ids, all distinct.
  EXPECT_EQ(seen.size(), 50u);
}

TEST_F(NotifierTest, FailedSendIsReportedForNoticesAndQuestions) {
  cap_.Fail("not connected");
  auto adhoc = n_->NotifyAdhoc("", "hi", "");
  ASSERT_FALSE(adhoc.ok());
  EXPECT_EQ(adhoc.error().message(), "not connected");
  // The question is not left waiting: no timer, no pending entry.
  auto ask = n_->NotifyAsk("", "ok?", "", 30min);
  ASSERT_FALSE(ask.ok());
  EXPECT_EQ(ask.error().message(), "not connected");
  EXPECT_EQ(clock_.Pending(), 0u);
  // Prompt and approval pushes shrug it off.
  auto s = Session(1, "s", "");
  session::PromptInfo p{"yn", "Continue? (Y/n)", "y", "n"};
  // Prompt and approval pushes swallow the send error; nothing was captured because the capture
  // records only successful sends.
  n_->Notify(s, &p);
  n_->NotifyApproval(s, "x", "Bash", "d");
  EXPECT_EQ(cap_.Count(), 0u);
}

// Questions against a real session manager with a real shell session, so the
// asking mark is the session's own.
class QuestionTest : public NotifierTest {
 protected:
  void SetUp() override {
    NotifierTest::SetUp();
    // The sessions' own timers (a shell's quiet-output checks) run on a clock
    // of their own, so the notifier's clock holds only the questions' timers.
    mgr_ = session::Manager::New(store::New(root_ + "/data"), {}, "/bin/sh", 80, 24, &session_clock_);
    auto s = mgr_->Create(session::CreateOpts{});
    ASSERT_TRUE(s.ok()) << s.error().message();
    s_ = *s;
    s_->SetOnAgentStateChanged([this] { ++state_changes_; });
    key_ = s_->GetMeta().ClaudeUUID;
    ASSERT_FALSE(key_.empty());
    n_ = notify::Notifier::New(cap_.Func(), mgr_, "alpha", &clock_);
    n_->SetSettingsCache(settings_);
    n_->SetSessionListBroadcaster([this] { ++broadcasts_; });
  }
  // The shell is killed and waited for before the manager is dropped.
  void TearDown() override {
    if (s_) {
      s_->KillPTY();
      s_->WaitEnded(10s);
    }
    mgr_.reset();
    NotifierTest::TearDown();
  }
  // Starts a question on another thread; returns once its push went out.
  std::future<base::Result<std::string>> Ask(std::shared_ptr<base::CancelToken> hung_up = nullptr) {
    size_t n = cap_.Count();
    auto f = std::async(std::launch::async,
                        [this, hung_up] { return n_->NotifyAsk("Deploy", "ship it?", key_, 30min, hung_up); });
    id_ = cap_.Payload(n)["notifyId"];
    return f;
  }
  base::FakeClock session_clock_;
  std::shared_ptr<session::Manager> mgr_;
  session::SessionPtr s_;
  std::string key_, id_;
  // Atomic because the callbacks run on the asking thread, not on the test's thread.
  std::atomic<int> state_changes_{0}, broadcasts_{0};
};

TEST_F(QuestionTest, AnswerFromAnotherThreadIsReturnedOnce) {
  auto f = Ask();
  // Marking the session as asking changes its agent state once, before any answer.
  EXPECT_EQ(state_changes_, 1);  // marked asking
  EXPECT_EQ(cap_.Payload(0)["sessionId"], key_);
  EXPECT_EQ(cap_.Payload(0)["threadId"], "quorvane-" + key_);
  ASSERT_TRUE(n_->ResolveNotifyAsk(id_, "yes"));
  // A question takes only its first answer; later answers and unknown ids return false.
  EXPECT_FALSE(n_->ResolveNotifyAsk(id_, "no"));  // the slot holds one answer
  auto r = f.get();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "yes");
  // Ending the question unmarks the session (a second state change) and broadcasts the session
  // list once.
  EXPECT_EQ(state_changes_, 2);  // unmarked
  EXPECT_EQ(broadcasts_, 1);
  EXPECT_FALSE(n_->ResolveNotifyAsk(id_, "late"));
  EXPECT_FALSE(n_->ResolveNotifyAsk("n-0000000000000000", "yes"));
  // Any answer text is passed on as it came.
  f = Ask();
  ASSERT_TRUE(n_->ResolveNotifyAsk(id_, "maybe later"));
  EXPECT_EQ(*f.get(), "maybe later");
}

TEST_F(QuestionTest, UnansweredQuestionEndsAtItsTimeOut) {
  auto f = Ask();
  // Waiting for the question's timer first makes sure the advances below can fire it.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(30min - 1s);
  // One second short of 30 minutes the question is still open; 50 ms of real time is enough to see
  // that it hasn't returned.
  EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout);
  clock_.Advance(1s);
  auto r = f.get();
  ASSERT_TRUE(r.ok());
  // A question that times out returns an empty answer and can't be answered afterwards.
  EXPECT_EQ(*r, "");
  EXPECT_FALSE(n_->ResolveNotifyAsk(id_, "yes"));
  EXPECT_EQ(state_changes_, 2);
  EXPECT_EQ(broadcasts_, 1);
}

TEST_F(QuestionTest, AskerHangingUpEndsTheQuestionAtOnce) {
  auto hung_up = std::make_shared<base::CancelToken>();
  auto f = Ask(hung_up);
  EXPECT_EQ(state_changes_, 1);
  // Cancelling ends the question with an empty answer without any clock movement, and leaves no
  // timer pending.
  hung_up->Cancel();  // no clock movement at all
  auto r = f.get();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "");
  EXPECT_EQ(state_changes_, 2);
  EXPECT_EQ(broadcasts_, 1);
  EXPECT_FALSE(n_->ResolveNotifyAsk(id_, "yes"));
  EXPECT_EQ(clock_.Pending(), 0u);
  // A question without a live session of its key has no mark to set.
  auto g = std::async(std::launch::async, [this] { return n_->NotifyAsk("", "q", "nobody", 30min); });
  auto p = cap_.Payload(1);
  ASSERT_TRUE(n_->ResolveNotifyAsk(p["notifyId"], "no"));
  EXPECT_EQ(*g.get(), "no");
  EXPECT_EQ(state_changes_, 2);
  EXPECT_EQ(broadcasts_, 1);
}

}  // namespace
