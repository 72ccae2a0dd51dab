// Records, renaming, hiding and the seven-day purge, on real files.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "testutil.h"

namespace sessiontest {
namespace {

// Builds a session with the given meta but no started process; CreatedAt is 1000 + id, so id 8
// gives 1008.
session::SessionPtr Offline(uint16_t id, const std::string& key, const std::string& name = "n") {
  session::Meta m;
  m.Type = "shell";
  m.Name = name;
  m.ClaudeUUID = key;
  m.CreatedAt = 1000 + id;
  m.State = "running";
  return std::make_shared<session::Session>(id, m);
}

int64_t WallSeconds(base::Clock& c) {
  return std::chrono::duration_cast<std::chrono::seconds>(c.WallNow().time_since_epoch()).count();
}

// Thread i records key "key-i" with id i + 1, so "key-7" has CreatedAt 1000 + 8 = 1008.
TEST_F(SessionTest, FiftyThreadsRecordFiftySessions) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 50; ++i) {
    threads.emplace_back([this, i] { mgr_->RecordSession(Offline(i + 1, "key-" + std::to_string(i))); });
  }
  for (auto& t : threads) t.join();
  auto table = store_->LoadSessions();
  EXPECT_EQ(table.size(), 50u);
  EXPECT_EQ(table["key-7"].CreatedAt, 1008);
  // An empty key is never written.
  mgr_->RecordSession(Offline(60, ""));
  EXPECT_EQ(store_->LoadSessions().size(), 50u);
}

// 604800 is seven days in seconds. "edge", hidden exactly seven days ago, survives, while "old" at
// one second more loses its record and its replay file, and the "orphan" hidden entry with no
// record is dropped. StoredSessions leaves out the hidden "edge", so only "kept" is listed.
TEST_F(SessionTest, PurgeBoundaryIsExactlySevenDays) {
  mgr_->RecordSession(Offline(1, "edge"));
  mgr_->RecordSession(Offline(2, "old"));
  mgr_->RecordSession(Offline(3, "kept"));
  const int64_t now = WallSeconds(clock_);
  ASSERT_FALSE(store_->SaveHidden({{"edge", now - 604800}, {"old", now - 604801}, {"orphan", now - 604801}}));
  ASSERT_FALSE(base::WriteFileAtomic(data_ + "/replay-old.bin", "bytes", 0600));
  auto stored = mgr_->StoredSessions();
  EXPECT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored.count("kept"));
  auto hidden = store_->LoadHidden();
  EXPECT_EQ(hidden.size(), 1u);
  EXPECT_TRUE(hidden.count("edge"));
  auto records = store_->LoadSessions();
  EXPECT_TRUE(records.count("edge"));
  EXPECT_FALSE(records.count("old"));
  EXPECT_FALSE(std::filesystem::exists(data_ + "/replay-old.bin"));
  auto deleted = mgr_->DeletedSessions();
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted["edge"].DeletedAt, now - 604800);
  // One more second puts "edge" past the boundary, so the sweep removes both its hidden entry and
  // its record.
  clock_.Advance(1s);
  mgr_->SweepDeletes();
  EXPECT_TRUE(store_->LoadHidden().empty());
  EXPECT_FALSE(store_->LoadSessions().count("edge"));
}

TEST_F(SessionTest, HideUnhideAndRename) {
  std::vector<std::string> titles;
  mgr_->OnTitle = [&](const session::SessionPtr&, const std::string& t) { titles.push_back(t); };
  // Hiding a key with no record still writes hidden.json, but the key does not show as a deleted
  // session.
  mgr_->HideSession("no-record");
  EXPECT_TRUE(store_->LoadHidden().count("no-record"));
  EXPECT_TRUE(mgr_->DeletedSessions().empty());
  mgr_->UnhideSession("no-record");
  EXPECT_TRUE(store_->LoadHidden().empty());
  // Unhiding what is not hidden does not write the file.
  std::filesystem::remove(data_ + "/hidden.json");
  mgr_->UnhideSession("never");
  EXPECT_FALSE(std::filesystem::exists(data_ + "/hidden.json"));
  mgr_->HideSession("");
  EXPECT_FALSE(std::filesystem::exists(data_ + "/hidden.json"));

  // Renaming fails for an unknown id and for an empty name. A successful rename updates the stored
  // record and fires OnTitle exactly once.
  EXPECT_FALSE(mgr_->RenameSession(77, "x"));
  auto s = Create();
  ASSERT_TRUE(s);
  EXPECT_FALSE(mgr_->RenameSession(s->ID, ""));
  EXPECT_TRUE(mgr_->RenameSession(s->ID, "build box"));
  EXPECT_EQ(store_->LoadSessions()[s->GetMeta().ClaudeUUID].Name, "build box");
  EXPECT_EQ(titles, std::vector<std::string>{"build box"});
}

TEST_F(SessionTest, ReplayFileIsPrivate) {
  auto s = Offline(5, "priv");
  s->Ring().Write("earlier output\r\n");
  mgr_->SaveReplayBuffer(s);
  struct stat st {};
  ASSERT_EQ(::stat((data_ + "/replay-priv.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Loading consumes the replay file: the second load returns "".
  EXPECT_EQ(mgr_->LoadReplayBuffer("priv"), "earlier output\r\n");
  EXPECT_EQ(mgr_->LoadReplayBuffer("priv"), "");
}

TEST_F(SessionTest, CorruptSessionsFileIsMovedAsideNotOverwritten) {
  {
    std::ofstream(data_ + "/sessions.json") << "{not json";
  }
  // A sessions file that cannot be parsed is renamed with the "sessions.json.corrupt-" prefix, and
  // a fresh file holding just the new record is written.
  mgr_->RecordSession(Offline(1, "fresh"));
  bool aside = false;
  for (const auto& e : std::filesystem::directory_iterator(data_)) {
    aside = aside || e.path().filename().string().rfind("sessions.json.corrupt-", 0) == 0;
  }
  EXPECT_TRUE(aside);
  EXPECT_EQ(store_->LoadSessions().size(), 1u);
}

}  // namespace
}  // namespace sessiontest
