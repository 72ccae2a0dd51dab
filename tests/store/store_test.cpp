/*
 * Exercises the file-backed Store, which keeps session records, per-session settings and
 * hidden-entry times as pretty-printed JSON files in one directory. The fixture gives each test a
 * fresh temporary directory, and its Read and Write helpers let a test place or inspect files
 * directly. The tests then check exact bytes, file modes, the set of files left behind and what
 * the Load calls return. They cover saves that leave no temporaries, missing and corrupt files,
 * fields of the wrong type, conversion of an older hidden-file form, concurrent load-modify-save
 * cycles from several processes, and save errors.
 */
#include "store/store.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "support/temp_dir.h"

namespace store {
namespace {

using ::testing::HasSubstr;

// tmp_ is declared first, so it is constructed before SetUp copies its path into dir_.
class StoreTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_;
  void SetUp() override {
    dir_ = tmp_.path();
  }
  void TearDown() override {
    // Some tests install a log sink that captures local variables; clearing it here keeps later
    // log lines from reaching a lambda whose captures are gone.
    base::SetLogSink(nullptr);
  }
  std::string Read(const std::string& name) {
    base::Result<std::string> r = base::ReadFile(dir_ + "/" + name);
    // A missing or unreadable file reads as "<missing>", so a test can compare its absence like
    // any other content.
    return r.ok() ? *r : "<missing>";
  }
  void Write(const std::string& name, const std::string& data) {
    // WriteFileAtomic returns an error value; ASSERT_FALSE requires that no error occurred.
    ASSERT_FALSE(base::WriteFileAtomic(dir_ + "/" + name, data, 0644));
  }
  // Lists every entry except . and .., sorted so that comparisons do not depend on readdir order.
  std::vector<std::string> Files() {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir_.c_str());
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string dir_;
};

// Every field is set, so the saved form shows every key the store can write.
SessionRecord FullRecord() {
  SessionRecord r;
  r.ID = "k1";
  r.Type = "chat";
  r.Name = "fix <build> & run";
  r.CWD = "/home/u/p";
  r.Model = "opus";
  r.Effort = "high";
  r.PermissionMode = "plan";
  r.Compact = "80";
  r.Shell = "/bin/zsh";
  r.ClaudeUUID = "k1";
  r.NativeID = "thread-9";
  r.ChatKind = "codex";
  r.CreatedAt = 1700000000123;
  r.Activity = 1700000005000;
  r.Speak = true;
  r.UseBridge = true;
  return r;
}

// Keys are written sorted ("a" before "b", although "b" was listed first) with two-space
// indentation. The record "b" shows that id, type, name, cwd, createdAt and activity are written
// even when empty or negative, while other empty strings and false flags are left out.
TEST_F(StoreTest, SessionsFileBytesExactly) {
  Store st(dir_);
  SessionRecord bare;
  bare.ID = "b";
  bare.Type = "shell";
  bare.Name = "";
  bare.CWD = "/";
  bare.CreatedAt = 5;
  bare.Activity = -1;
  SessionTable t{{"b", bare}, {"a", FullRecord()}};
  ASSERT_FALSE(st.SaveSessions(t));
  const std::string expected =
      "{\n"
      "  \"a\": {\n"
      "    \"id\": \"k1\",\n"
      "    \"type\": \"chat\",\n"
      "    \"name\": \"fix \\u003cbuild\\u003e \\u0026 run\",\n"
      "    \"cwd\": \"/home/u/p\",\n"
      "    \"model\": \"opus\",\n"
      "    \"effort\": \"high\",\n"
      "    \"permissionMode\": \"plan\",\n"
      "    \"compact\": \"80\",\n"
      "    \"shell\": \"/bin/zsh\",\n"
      "    \"claudeUuid\": \"k1\",\n"
      "    \"nativeId\": \"thread-9\",\n"
      "    \"chatKind\": \"codex\",\n"
      "    \"createdAt\": 1700000000123,\n"
      "    \"activity\": 1700000005000,\n"
      "    \"speak\": true,\n"
      "    \"useBridge\": true\n"
      "  },\n"
      "  \"b\": {\n"
      "    \"id\": \"b\",\n"
      "    \"type\": \"shell\",\n"
      "    \"name\": \"\",\n"
      "    \"cwd\": \"/\",\n"
      "    \"createdAt\": 5,\n"
      "    \"activity\": -1\n"
      "  }\n"
      "}";
  EXPECT_EQ(Read("sessions.json"), expected);
  struct stat sb {};
  ASSERT_EQ(::stat((dir_ + "/sessions.json").c_str(), &sb), 0);
  // Only the permission bits are compared: the sessions file is saved readable and writable by its
  // owner alone.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_EQ(st.LoadSessions(), t);
}

TEST_F(StoreTest, SettingsHiddenAndEmptyTables) {
  Store st(dir_);
  // An empty table is written as "{}" with no line breaks.
  ASSERT_FALSE(st.SaveSessions({}));
  EXPECT_EQ(Read("sessions.json"), "{}");
  // "z" holds only default settings; it is saved as an empty object but keeps its key, and the
  // empty fields of "k" are dropped.
  SettingsTable s{{"z", {}}, {"k", SessionSettings{"m", "", "auto", ""}}};
  ASSERT_FALSE(st.SaveSettings(s));
  EXPECT_EQ(Read("session-settings.json"),
            "{\n  \"k\": {\n    \"model\": \"m\",\n    \"permissionMode\": \"auto\"\n  },\n  \"z\": {}\n}");
  EXPECT_EQ(st.LoadSettings(), s);
  // The hidden table is saved sorted by key, whatever order the entries were given in.
  ASSERT_FALSE(st.SaveHidden({{"k2", 20}, {"k1", 10}}));
  EXPECT_EQ(Read("hidden.json"), "{\n  \"k1\": 10,\n  \"k2\": 20\n}");
  EXPECT_EQ(st.LoadHidden(), (HiddenTable{{"k1", 10}, {"k2", 20}}));
}

TEST_F(StoreTest, SavesLeaveNoTemporaryFiles) {
  Store st(dir_);
  SessionRecord r = FullRecord();
  ASSERT_FALSE(st.SaveSessions({{"one", r}}));
  r.Name = "second";
  ASSERT_FALSE(st.SaveSessions({{"two", r}}));
  EXPECT_EQ(Files(), std::vector<std::string>{"sessions.json"});
  EXPECT_EQ(st.LoadSessions(), (SessionTable{{"two", r}}));
}

TEST_F(StoreTest, MissingFilesLoadEmptyAndWriteNothing) {
  // Constructing the store creates the nested directory at once, before anything is loaded or
  // saved.
  Store st(dir_ + "/sub/data");
  EXPECT_TRUE(base::FileExists(dir_ + "/sub/data"));
  EXPECT_TRUE(st.LoadSessions().empty());
  EXPECT_TRUE(st.LoadSettings().empty());
  EXPECT_TRUE(st.LoadHidden().empty());
  base::Json j;
  EXPECT_FALSE(st.Load("usage-current.json", &j));
  // Loading missing files gives empty tables and Load returns false, and none of these calls
  // creates a file, so "sub" is the only entry.
  EXPECT_EQ(Files(), std::vector<std::string>{"sub"});
}

TEST_F(StoreTest, CorruptFileIsMovedAsideAndLogged) {
  std::vector<std::string> lines;
  base::SetLogSink([&lines](const std::string& l) { lines.push_back(l); });
  // A truncated document and a top-level array where an object belongs are both treated as
  // corrupt.
  Write("sessions.json", "{\"a\": {\"id\": ");
  Write("session-settings.json", "[1, 2]");
  Store st(dir_);
  EXPECT_TRUE(st.LoadSessions().empty());
  EXPECT_TRUE(st.LoadSettings().empty());
  std::vector<std::string> files = Files();
  // Each corrupt file is renamed to its name plus ".corrupt-" and a suffix, keeping its bytes; the
  // two copies sort settings first.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_THAT(files[0], ::testing::StartsWith("session-settings.json.corrupt-"));
  EXPECT_THAT(files[1], ::testing::StartsWith("sessions.json.corrupt-"));
  EXPECT_EQ(Read(files[1]), "{\"a\": {\"id\": ");
  // One log line per moved file, naming the new file, in the order the loads ran (sessions first).
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr(files[1]));
  EXPECT_THAT(lines[1], HasSubstr(files[0]));
  // The next save writes a fresh file; the kept copy stays.
  ASSERT_FALSE(st.SaveSessions({{"n", FullRecord()}}));
  // The two kept copies plus the newly written sessions.json.
  EXPECT_EQ(Files().size(), 3u);
}

// The document parses, but several fields have the wrong type. The strict FromJson reports failure
// for it, while LoadSessions keeps the record and leaves only the bad fields at their defaults.
TEST_F(StoreTest, WrongTypesKeepTheRestOfTheRecord) {
  Write("sessions.json",
        R"({"k": {"id": "k", "type": 7, "name": "n", "cwd": "/c", "createdAt": 1.5, "activity": 9,)"
        R"( "speak": "yes", "extra": {"x": 1}, "model": null}})");
  Store st(dir_);
  base::Json doc;
  EXPECT_TRUE(st.Load("sessions.json", &doc));
  SessionTable t;
  EXPECT_FALSE(FromJson(doc, &t));
  SessionTable loaded = st.LoadSessions();
  ASSERT_EQ(loaded.size(), 1u);
  const SessionRecord& r = loaded["k"];
  EXPECT_EQ(r.ID, "k");
  EXPECT_EQ(r.Type, "");
  EXPECT_EQ(r.Name, "n");
  EXPECT_EQ(r.CWD, "/c");
  // createdAt 1.5 is not truncated to 1; a non-integer number counts as the wrong type and leaves
  // 0.
  EXPECT_EQ(r.CreatedAt, 0);
  EXPECT_EQ(r.Activity, 9);
  EXPECT_FALSE(r.Speak);
  // A parsable file is not moved aside.
  EXPECT_EQ(Files(), std::vector<std::string>{"sessions.json"});
}

// In the older form each key maps to a bool. true becomes the store's current time and false drops
// the entry, and the file is then rewritten in the numeric form. A file already in numeric form is
// left byte for byte as it was.
TEST_F(StoreTest, HiddenOlderFormIsConverted) {
  struct Case {
    const char* file;
    HiddenTable want;
    const char* rewritten;  // nullptr: the file stays as it was
  };
  const std::vector<Case> cases = {
      {R"({"k1": true, "k2": false})", {{"k1", 1234}}, "{\n  \"k1\": 1234\n}"},
      {R"({"k1": 55})", {{"k1", 55}}, nullptr},
      {R"({})", {}, nullptr},
      {R"({"k2": false})", {}, "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Write("hidden.json", c.file);
    Store st(dir_);
    // The injected clock makes "now" 1234, which is the value a converted entry receives.
    st.SetNowForTest([] { return int64_t{1234}; });
    EXPECT_EQ(st.LoadHidden(), c.want);
    EXPECT_EQ(Read("hidden.json"), c.rewritten ? c.rewritten : c.file);
  }
}

// UpdateHidden loads the older form, converting "old": true to the injected time 77, applies the
// mutation and saves both entries.
TEST_F(StoreTest, UpdateKeepsOlderFormAndOtherEntries) {
  Write("hidden.json", R"({"old": true})");
  Store st(dir_);
  st.SetNowForTest([] { return int64_t{77}; });
  ASSERT_FALSE(st.UpdateHidden([](HiddenTable& h) { h["new"] = 88; }));
  EXPECT_EQ(st.LoadHidden(), (HiddenTable{{"new", 88}, {"old", 77}}));
}

// Builds a record whose fields all follow from id and n, so a record read back after the
// concurrent writes can be compared exactly.
SessionRecord Numbered(const std::string& id, int n) {
  SessionRecord r;
  r.ID = r.ClaudeUUID = id;
  r.Type = "claude";
  r.Name = "rec " + std::to_string(n);
  r.CWD = "/w";
  r.CreatedAt = n;
  r.Activity = n;
  return r;
}

// Several processes and threads each add their own records through
// load-modify-save cycles on the same file; none may be lost.
TEST_F(StoreTest, ConcurrentWritersLoseNothing) {
  // 4 processes × 2 threads × 25 updates give 200 distinct ids.
  constexpr int kProcs = 4;
  constexpr int kThreads = 2;
  constexpr int kEach = 25;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    // Each child is forked before it starts any thread, so it copies only the test's single
    // thread.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::vector<std::thread> threads;
      bool ok = true;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          Store st(dir_);  // each writer has its own store, as separate programs do
          for (int i = 0; i < kEach; ++i) {
            std::string id = "p" + std::to_string(p) + "-t" + std::to_string(t) + "-" + std::to_string(i);
            // A truthy result from UpdateSessions means the update failed; the child then exits
            // with 1, which the parent reports.
            if (st.UpdateSessions([&](SessionTable& table) { table[id] = Numbered(id, i); })) ok = false;
          }
        });
      }
      for (auto& th : threads) th.join();
      ::_exit(ok ? 0 : 1);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) {
    int status = 0;
    // The parent reaps every child and requires a normal exit with status 0.
    ASSERT_EQ(::waitpid(k, &status, 0), k);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  Store st(dir_);
  SessionTable all = st.LoadSessions();
  // All 200 records are present only if no writer's save overwrote another writer's update.
  EXPECT_EQ(all.size(), static_cast<size_t>(kProcs * kThreads * kEach));
  EXPECT_EQ(all["p3-t1-24"], Numbered("p3-t1-24", 24));
  for (const std::string& f : Files()) {
    // Besides the data file, only the lock file named sessions.json.lock may remain.
    EXPECT_TRUE(f == "sessions.json" || f == "sessions.json.lock") << f;
  }
}

TEST_F(StoreTest, SaveErrorsAreReturned) {
  Store st(dir_ + "/missing-parent-file/x");
  // A plain file where the folder should be: the directory cannot exist.
  Write("blocker", "x");
  // The store's directory would have to sit under a plain file, so it cannot be created.
  Store blocked(dir_ + "/blocker/data");
  // SaveSessions reports failure as a truthy base::Error, and UpdateSessions as a result whose
  // ok() is false.
  base::Error err = blocked.SaveSessions({});
  EXPECT_TRUE(err);
  EXPECT_FALSE(blocked.UpdateSessions([](SessionTable&) {}).ok());
}

}  // namespace
}  // namespace store
