// The stash store on a real folder: blobs, the manifest file, the Lamport
// clock, tombstones, prefixes and pruning.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/json.h"
#include "base/strings.h"
#include "stash/manifest.h"
#include "stash/sha256.h"
#include "stash/store.h"
#include "stash/stash_test_util.h"

namespace {

namespace fs = std::filesystem;
using stash::BlobMeta;
using stash::Store;
using stashtest::LogCapture;
using stashtest::ReadAll;
using stashtest::TempDir;
using stashtest::WriteAll;
using stashtest::Upper;
using namespace std::chrono_literals;

constexpr int64_t kStart = 1767225600000;  // the fake wall clock's start, Unix ms
// Expected keys of the content "hello" and of the empty stream; the first test checks both.
const std::string kHello = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
const std::string kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Each test gets its own folder and a fake clock. Calling Open again reloads the store from disk,
// as a restart would.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void Open() {
    // The old store is released before a new one opens the same folder.
    store_.reset();
    auto s = Store::New(dir_.str(), &clock_);
    ASSERT_TRUE(s.ok()) << s.error().message();
    store_ = *s;
  }
  std::string Put(const std::string& name, const std::string& content, const std::string& origin = "local") {
    std::istringstream in(content);
    auto h = store_->Put(name, in, origin);
    EXPECT_TRUE(h.ok()) << h.error().message();
    return h.ok() ? *h : "";
  }
  fs::path Manifest() { return dir_ / "stash/manifest.json"; }
  // Reads the manifest file back and checks it matches memory.
  void ExpectManifestEqualsMemory() {
    // bare being false means the file was in the wrapped form, with lamport and entries.
    auto m = stash::DecodeManifest(ReadAll(Manifest()));
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_FALSE(m->bare);
    EXPECT_EQ(m->entries, store_->FullManifest());
    EXPECT_EQ(m->lamport, store_->Lamport());
  }
  // Two contents whose hashes share their first hex digit.
  std::pair<std::string, std::string> Twins() {
    std::map<char, std::string> seen;
    // Stops at the first repeated leading digit. There are only 16 hex digits, so at most 17
    // contents are hashed.
    for (int i = 0;; ++i) {
      std::string c = "twin-" + std::to_string(i);
      char first = stash::Sha256Hex(c)[0];
      if (seen.count(first)) return {seen[first], c};
      seen[first] = c;
    }
  }

  TempDir dir_;
  base::FakeClock clock_;
  std::shared_ptr<Store> store_;
};

// Put keys the content by its hash and writes the blob with mode 0600 into a blobs folder with
// mode 0755. It records the name, size, clock time, origin and stamp 1 from the store's Lamport
// clock. Get accepts a 6-character prefix.
TEST_F(StoreTest, PutStoresContentAndRecord) {
  clock_.Advance(5ms);
  const std::string h = Put("hello.txt", "hello", "client");
  EXPECT_EQ(h, kHello);
  EXPECT_EQ(ReadAll(store_->BlobPath(h)), "hello");
  struct stat st {};
  ASSERT_EQ(::stat(store_->BlobPath(h).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "stash/blobs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  BlobMeta m = store_->GetMetaOrDefault(h, "");
  // Field order: name, size, time, origin, deleted, deletedAt, kind, Lamport stamp.
  EXPECT_EQ(m, (BlobMeta{"hello.txt", 5, kStart + 5, "client", false, 0, "", 1}));
  auto got = store_->Get(h.substr(0, 6));
  ASSERT_TRUE(got.ok());
  std::stringstream ss;
  ss << got->reader->rdbuf();
  EXPECT_EQ(ss.str(), "hello");
  EXPECT_EQ(got->meta, m);

  // An empty stream is the blob of no bytes.
  const std::string e = Put("empty", "");
  EXPECT_EQ(e, kEmpty);
  EXPECT_TRUE(fs::exists(store_->BlobPath(e)));
  EXPECT_EQ(store_->GetMetaOrDefault(e, "").Size, 0);
  ExpectManifestEqualsMemory();
}

// Putting the same bytes again keeps the same file (same inode) but writes a new record with stamp
// 2 and no kind. After a delete with stamp 3 removes the file, a third put writes the file back
// and takes stamp 4.
TEST_F(StoreTest, RePutRenewsTheRecordAndRevivesATombstone) {
  std::istringstream in("hello");
  auto h = store_->PutKind("first.txt", "notes", in, "desk");
  ASSERT_TRUE(h.ok());
  struct stat before {};
  ASSERT_EQ(::stat(store_->BlobPath(*h).c_str(), &before), 0);

  // Re-put of live content: the file stays, the record is new (no kind).
  clock_.Advance(10ms);
  Put("second.txt", "hello", "client");
  struct stat after {};
  ASSERT_EQ(::stat(store_->BlobPath(*h).c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(store_->GetMetaOrDefault(*h, ""), (BlobMeta{"second.txt", 5, kStart + 10, "client", false, 0, "", 2}));

  // A tombstone comes back to life with a fresh record and its file.
  store_->SetHostName("desk");
  ASSERT_FALSE(store_->Delete(*h));
  EXPECT_FALSE(fs::exists(store_->BlobPath(*h)));
  EXPECT_TRUE(store_->GetMetaOrDefault(*h, "").Deleted);
  clock_.Advance(10ms);
  Put("third.txt", "hello", "local");
  EXPECT_EQ(store_->GetMetaOrDefault(*h, ""), (BlobMeta{"third.txt", 5, kStart + 20, "local", false, 0, "", 4}));
  EXPECT_EQ(ReadAll(store_->BlobPath(*h)), "hello");
  ExpectManifestEqualsMemory();
}

TEST_F(StoreTest, KeysResolveOnlyToOneEntry) {
  // The cases show what ResolveHash accepts: a full hash, even one of a tombstone, or a prefix
  // that is unique among all entries, tombstones included. It rejects an ambiguous prefix, the
  // empty key, upper case, path characters and anything longer than a hash.
  auto [a, b] = Twins();
  const std::string ha = Put("a", a);
  const std::string hb = Put("b", b);
  const std::string shared = ha.substr(0, 1);
  size_t common = 0;
  while (ha[common] == hb[common]) common++;
  const std::string own = ha.substr(0, common + 1);  // the shortest prefix only ha has
  ASSERT_EQ(shared, hb.substr(0, 1));
  store_->SetHostName("desk");
  ASSERT_FALSE(store_->Delete(hb));  // one live, one tombstone: still ambiguous

  struct Case {
    std::string key;
    std::string resolves;  // "" for none
  };
  const std::vector<Case> cases = {
      {ha, ha},
      {hb, hb},  // a tombstone's full hash resolves
      {own, ha},
      {shared, ""},  // ambiguous
      {"", ""},
      {base::ToLower(ha) == ha ? Upper(ha) : ha, ""},  // upper-case is no key
      {"../" + ha.substr(3), ""},
      {ha + "0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(store_->ResolveHash(c.key), c.resolves);
    // A key that resolves to nothing is also refused by Get, Delete and HasBlob.
    if (c.resolves.empty()) {
      EXPECT_EQ(store_->Get(c.key).error().message(), "stash: not found");
      EXPECT_EQ(store_->Delete(c.key).message(), "stash: not found");
      EXPECT_FALSE(store_->HasBlob(c.key));
    }
  }
  // Deleting a tombstone again stamps it again.
  const int64_t stamp = store_->GetMetaOrDefault(hb, "").Lamport;
  ASSERT_FALSE(store_->Delete(hb));
  EXPECT_GT(store_->GetMetaOrDefault(hb, "").Lamport, stamp);
}

// A tombstone answers not found. A live record without a file fails when the blob is opened, with
// a message that starts with "stash: open: ".
TEST_F(StoreTest, GetAnswersNotFoundOrOpenError) {
  const std::string gone = Put("gone", "gone");
  ASSERT_FALSE(store_->Delete(gone));
  EXPECT_EQ(store_->Get(gone).error().message(), "stash: not found");

  // A live record whose content has not arrived.
  BlobMeta m{"pending.bin", 3, kStart, "laptop", false, 0, "", 9};
  const std::string pending = stash::Sha256Hex("abc");
  store_->OverwriteMeta(pending, &m);
  EXPECT_EQ(store_->Lamport(), 9);  // observed, not incremented
  auto got = store_->Get(pending);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().rfind("stash: open: ", 0), 0u) << got.error().message();
  EXPECT_FALSE(store_->HasBlob(pending));
  // The pending record still shows in List.
  EXPECT_EQ(store_->List().count(pending), 1u);
}

// A remote delete takes effect only with a higher stamp, or with an equal stamp and an origin that
// sorts after the live entry's. Either way the clock moves up to the larger of the two stamps.
TEST_F(StoreTest, ApplyDeleteFollowsTheConflictRule) {
  struct Case {
    const char* what;
    int64_t stamp;
    std::string origin;
    bool applies;
  };
  // The live entry carries stamp 5 from "m-host".
  const std::vector<Case> cases = {
      {"lower stamp", 4, "z-host", false},
      {"equal stamp, smaller origin", 5, "a-host", false},
      {"equal stamp, same origin", 5, "m-host", false},
      {"equal stamp, greater origin", 5, "z-host", true},
      {"higher stamp", 6, "a-host", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh store for each case, so every delete meets the same live entry.
    TempDir dir;
    auto s = Store::New(dir.str(), &clock_);
    ASSERT_TRUE(s.ok());
    const std::string h = stash::Sha256Hex("doc");
    BlobMeta live{"doc.txt", 3, kStart, "m-host", false, 0, "notes", 5};
    std::istringstream in("doc");
    // PutBlob stores the entry with the stamp it already carries (5) and the origin m-host.
    ASSERT_FALSE((*s)->PutBlob(h, live, in));
    (*s)->ApplyDelete(h, kStart + 100, c.stamp, c.origin);
    BlobMeta got = (*s)->GetMetaOrDefault(h, "");
    // For example, stamp 4 leaves the clock at 5 and stamp 6 raises it to 6.
    EXPECT_EQ((*s)->Lamport(), std::max<int64_t>(5, c.stamp));
    if (c.applies) {
      // Changed in place: name, size, time and kind stay.
      EXPECT_EQ(got, (BlobMeta{"doc.txt", 3, kStart, c.origin, true, kStart + 100, "notes", c.stamp}));
      EXPECT_FALSE(fs::exists((*s)->BlobPath(h)));
    } else {
      EXPECT_EQ(got, live);
      EXPECT_TRUE(fs::exists((*s)->BlobPath(h)));
    }
  }
  // An unknown hash gets a nameless tombstone.
  const std::string unknown(64, 'a');
  store_->ApplyDelete(unknown, kStart, 3, "laptop");
  // Name, size and time stay zero. Only the origin, the deleted flag, deletedAt and the stamp are
  // set.
  EXPECT_EQ(store_->GetMetaOrDefault(unknown, ""), (BlobMeta{"", 0, 0, "laptop", true, kStart, "", 3}));
  // A hash that is not one is ignored.
  store_->ApplyDelete("../../x", kStart, 3, "laptop");
  // The cases used stores of their own, so the unknown hash's tombstone is the only entry here.
  EXPECT_EQ(store_->FullManifest().size(), 1u);
}

// The bytes of a blob arrive in pieces while manifests are merged: what
// the manifest holds when the blob is adopted stays, whatever record the
// receiver read when the transfer began.
TEST_F(StoreTest, IncomingBlobKeepsTheRecordMergedMeanwhile) {
  // The two records differ only in name and origin.
  const BlobMeta stale{"from-alpha", 6, kStart, "alpha", false, 0, "", 1};
  const BlobMeta newer{"from-beta", 6, kStart, "beta", false, 0, "", 1};
  struct Case {
    const char* what;
    const BlobMeta* merged;  // the record merged while the bytes arrive; null: none
    bool tombstone;
    BlobMeta want;
  } cases[] = {
      {"no record yet", nullptr, false, stale},
      {"a newer record", &newer, false, newer},
      {"a tombstone", nullptr, true, BlobMeta{"", 0, 0, "gamma", true, kStart, "", 5}},
  };
  // Each case begins an incoming blob, writes 4 bytes, changes the manifest, writes the rest, and
  // then adopts the blob with the stale record. A record merged in the meantime is kept, stale is
  // used only when no record exists, and a tombstone refuses the blob and leaves no file behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string content = std::string("pieces of ") + c.what;
    const std::string h = stash::Sha256Hex(content);
    auto blob = store_->BeginIncoming();
    ASSERT_TRUE(blob.ok());
    ASSERT_FALSE((*blob)->Write(content.substr(0, 4)));
    if (c.merged) store_->OverwriteMeta(h, c.merged);
    if (c.tombstone) store_->ApplyDelete(h, kStart, 5, "gamma");
    ASSERT_FALSE((*blob)->Write(content.substr(4)));
    auto err = store_->PutIncoming(h, stale, **blob);
    if (c.tombstone) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), "deleted on this host");
      EXPECT_FALSE(fs::exists(store_->BlobPath(h)));
    } else {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(ReadAll(store_->BlobPath(h)), content);
    }
    EXPECT_EQ(store_->GetMetaOrDefault(h, "gamma"), c.want);
  }
}

// PutBlob hashes the stream and refuses content whose hash differs from the given key, keeping
// neither a file nor a record. It also refuses a key that is not a hash.
TEST_F(StoreTest, PutBlobChecksTheContentAgainstItsName) {
  const std::string h = stash::Sha256Hex("remote");
  BlobMeta m{"r.bin", 6, kStart, "laptop", false, 0, "", 4};
  std::istringstream wrong("tampered");
  auto err = store_->PutBlob(h, m, wrong);
  EXPECT_TRUE(err);
  EXPECT_FALSE(fs::exists(store_->BlobPath(h)));
  EXPECT_TRUE(store_->FullManifest().empty());
  std::istringstream any("x");
  EXPECT_TRUE(store_->PutBlob("NOT-A-HASH", m, any));

  std::istringstream right("remote");
  ASSERT_FALSE(store_->PutBlob(h, m, right));
  EXPECT_EQ(ReadAll(store_->BlobPath(h)), "remote");
  EXPECT_EQ(store_->GetMetaOrDefault(h, ""), m);
  // The file is there: only the record changes; the stream is not read.
  BlobMeta newer = m;
  newer.Lamport = 8;
  newer.Name = "renamed.bin";
  std::istringstream unread("never read");
  ASSERT_FALSE(store_->PutBlob(h, newer, unread));
  // A read position of 0 shows the stream was never read.
  EXPECT_EQ(unread.tellg(), 0);
  EXPECT_EQ(store_->GetMetaOrDefault(h, ""), newer);
  // The incoming stamp 8 raises the store's clock.
  EXPECT_EQ(store_->Lamport(), 8);
}

// With a 720-hour limit only the 31-day tombstone is dropped. The 29-day one, the one with
// DeletedAt 0 and the live entry all stay.
TEST_F(StoreTest, PruningForgetsOldTombstonesOnly) {
  LogCapture logs;
  const int64_t now = store_->NowMs();
  const int64_t day = 24 * 3600 * 1000LL;
  const std::string old31(64, '1'), old29(64, '2'), never(64, '3');
  store_->ApplyDelete(old31, now - 31 * day, 1, "laptop");
  store_->ApplyDelete(old29, now - 29 * day, 2, "laptop");
  store_->ApplyDelete(never, 0, 3, "laptop");
  const std::string live = Put("live", "live");
  store_->PruneTombstones(std::chrono::hours(720));
  auto all = store_->FullManifest();
  EXPECT_EQ(all.count(old31), 0u);
  EXPECT_EQ(all.count(old29), 1u);
  EXPECT_EQ(all.count(never), 1u);
  EXPECT_EQ(all.count(live), 1u);
  EXPECT_EQ(logs.Count("stash: pruned 1 tombstones"), 1);
  ExpectManifestEqualsMemory();
  store_->PruneTombstones(std::chrono::hours(720));
  EXPECT_EQ(logs.Count("stash: pruned"), 1);  // nothing more to prune, nothing logged
}

TEST_F(StoreTest, ManifestIsWrittenByteForByte) {
  store_->SetHostName("desk");
  Put("a<b>&c.txt", "hello", "local");
  std::istringstream in("{}");
  ASSERT_TRUE(store_->PutKind("settings.blob", "settings", in, "desk").ok());
  // A remote tombstone with stamp 7 raises the clock from 2 to 7, which becomes the top-level
  // lamport.
  store_->ApplyDelete(std::string(32, 'a') + std::string(32, 'b'), kStart - 100, 7, "laptop");
  const std::string golden = R"({
  "lamport": 7,
  "entries": {
    "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824": {
      "name": "a\u003cb\u003e\u0026c.txt",
      "size": 5,
      "time": 1767225600000,
      "from": "local",
      "lamport": 1
    },
    "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a": {
      "name": "settings.blob",
      "size": 2,
      "time": 1767225600000,
      "from": "desk",
      "kind": "settings",
      "lamport": 2
    },
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaabbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb": {
      "name": "",
      "size": 0,
      "time": 0,
      "from": "laptop",
      "deleted": true,
      "deletedAt": 1767225599900,
      "lamport": 7
    }
  }
})";
  EXPECT_EQ(ReadAll(Manifest()), golden);
  struct stat st {};
  ASSERT_EQ(::stat(Manifest().c_str(), &st), 0);
  // The manifest gets mode 0644, while blobs get 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A restart reads it back as it was, and the clock goes on from 7.
  Open();
  EXPECT_EQ(store_->Lamport(), 7);
  // List leaves out the tombstone, so 2 of the 3 entries.
  EXPECT_EQ(store_->List().size(), 2u);
  Put("next", "next");
  EXPECT_EQ(store_->GetMetaOrDefault(stash::Sha256Hex("next"), "").Lamport, 8);
}

// A manifest that holds only the entries map still loads, with the clock taken from the highest
// stamp in it. It is rewritten in the wrapped form only at the next change.
TEST_F(StoreTest, TheBareFormLoadsAndIsRewrittenWrapped) {
  LogCapture logs;
  store_.reset();
  const std::string bare = R"({"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824":)"
                           R"({"name":"hello.txt","size":5,"time":1,"from":"local","lamport":4}})";
  WriteAll(Manifest(), bare);
  WriteAll(dir_ / "stash/blobs" / kHello, "hello");
  Open();
  EXPECT_EQ(store_->Lamport(), 4);  // raised to the highest stamp
  EXPECT_EQ(store_->List().size(), 1u);
  EXPECT_TRUE(logs.Has("stash: loaded 1 entries from manifest (lamport=4)"));
  EXPECT_EQ(ReadAll(Manifest()), bare);  // untouched until a change
  Put("x", "x");
  const std::string text = ReadAll(Manifest());
  // The rewrite opens with the wrapped header and lamport 5, one above the loaded 4.
  EXPECT_EQ(text.rfind("{\n  \"lamport\": 5,\n  \"entries\": {", 0), 0u) << text;
  ExpectManifestEqualsMemory();
}

// Each unreadable manifest is renamed to a file whose name starts with manifest.json.corrupt- and
// keeps the same bytes. The store opens empty and logs a load error.
TEST_F(StoreTest, AnUnreadableManifestIsKeptAsideAndTheStoreStartsEmpty) {
  struct Case {
    const char* what;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{\"lamport\": 3, \"entries\": {"},
      {"a record of the wrong shape", R"({"lamport":1,"entries":{")" + kHello + R"(":{"size":"five"}}})"},
      {"an array", "[1,2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    fs::create_directories(dir / "stash");
    WriteAll(dir / "stash/manifest.json", c.text);
    LogCapture logs;
    auto s = Store::New(dir.str(), &clock_);
    ASSERT_TRUE(s.ok());
    EXPECT_TRUE((*s)->FullManifest().empty());
    EXPECT_TRUE(logs.Has("stash: load manifest: ")) << logs.All();
    EXPECT_FALSE(fs::exists(dir / "stash/manifest.json"));
    int aside = 0;
    for (auto& e : fs::directory_iterator(dir / "stash")) {
      if (e.path().filename().string().rfind("manifest.json.corrupt-", 0) == 0) {
        aside++;
        EXPECT_EQ(ReadAll(e.path()), c.text);
      }
    }
    EXPECT_EQ(aside, 1);
  }
  // A missing manifest starts empty without a word.
  LogCapture logs;
  TempDir fresh;
  auto s = Store::New(fresh.str(), &clock_);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(logs.Count("stash:"), 0);
}

// A plain file where the stash folder should be makes New fail with a "create dirs" error.
TEST_F(StoreTest, NewFailsWhenTheFolderCannotBeMade) {
  TempDir dir;
  WriteAll(dir / "stash", "a plain file");
  auto s = Store::New(dir.str(), &clock_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message().rfind("stash: create dirs: ", 0), 0u) << s.error().message();
}

// Many threads putting and deleting the same few contents leave a manifest
// that equals memory, a file for every live entry and no temporary file.
TEST_F(StoreTest, ConcurrentPutsAndDeletesLeaveAConsistentStore) {
  store_->SetHostName("desk");
  // 50 threads, each doing 10 rounds over 6 contents. Each round puts or deletes a randomly chosen
  // content, with the generator seeded by the thread index.
  constexpr int kThreads = 50;
  constexpr int kRounds = 10;
  std::vector<std::string> contents;
  for (int i = 0; i < 6; ++i) contents.push_back("content-" + std::to_string(i));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int r = 0; r < kRounds; ++r) {
        const std::string& c = contents[rng() % contents.size()];
        if (rng() % 2) {
          std::istringstream in(c);
          if (!store_->Put("f", in, "local").ok()) failures++;
        } else {
          auto err = store_->Delete(stash::Sha256Hex(c));
          // Not found is accepted because a content may not have been put yet when its delete
          // runs.
          if (err && err.message() != "stash: not found") failures++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  ExpectManifestEqualsMemory();
  for (const auto& [hash, meta] : store_->FullManifest()) {
    SCOPED_TRACE(hash);
    // A file exists exactly for the entries that are live.
    EXPECT_EQ(fs::exists(store_->BlobPath(hash)), !meta.Deleted);
  }
  for (const auto& folder : {dir_ / "stash", dir_ / "stash/blobs"}) {
    for (auto& e : fs::directory_iterator(folder)) {
      // No name with .tmp in it is left in either folder.
      EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    }
  }
  // Every change took a stamp of its own.
  int64_t highest = 0;
  for (const auto& [hash, meta] : store_->FullManifest()) highest = std::max(highest, meta.Lamport);
  // The highest stamp on any entry equals the store's clock.
  EXPECT_EQ(highest, store_->Lamport());
}

// MetaNewer(a, b) is true when a wins over b. Any record beats null, then the higher stamp wins,
// and with equal stamps the greater origin wins; identical records give false and the deleted flag
// plays no part.
TEST(StashMeta, ConflictRuleAndKeys) {
  BlobMeta a{"", 0, 0, "b-host", false, 0, "", 3};
  BlobMeta b = a;
  EXPECT_FALSE(stash::MetaNewer(nullptr, &a));
  EXPECT_TRUE(stash::MetaNewer(&a, nullptr));
  EXPECT_FALSE(stash::MetaNewer(&a, &b));
  b.From = "a-host";
  EXPECT_TRUE(stash::MetaNewer(&a, &b));
  b.Lamport = 4;
  EXPECT_FALSE(stash::MetaNewer(&a, &b));
  b.Deleted = true;  // plays no part
  b.Lamport = 2;
  EXPECT_TRUE(stash::MetaNewer(&a, &b));
  EXPECT_TRUE(stash::IsHash(kHello));
  EXPECT_FALSE(stash::IsHash(kHello.substr(1)));
  // A hash needs its full length, and a prefix must be lower-case hex.
  EXPECT_FALSE(stash::IsHashPrefix("ABC"));
  EXPECT_TRUE(stash::IsHashPrefix("abc"));
}

}  // namespace

namespace {

// The hand-written manifest writer says exactly what the JSON writer says.
TEST(StashManifest, EncodingMatchesTheJSONWriter) {
  // Three tables: empty, one plain entry, and entries with characters that need escaping, invalid
  // UTF-8, a line separator, extreme integers and negative stamps.
  const std::vector<stash::Entries> tables = {
      {},
      {{std::string(64, 'a'), BlobMeta{"plain.txt", 1, 2, "local", false, 0, "", 0}}},
      {{std::string(64, 'b'), BlobMeta{"<&>\"\\\n\u2028 é \xff", -1, INT64_MAX, "client", true, INT64_MIN, "k\t", 9}},
       {std::string(64, '0'), BlobMeta{"", 0, 0, "", false, 5, "settings", -3}}},
  };
  for (const auto& entries : tables) {
    base::Json list = base::Json::object();
    for (const auto& [hash, meta] : entries) list[hash] = stash::ToJson(meta);
    // The reference text is the JSON writer's indented output for the same wrapped object.
    const std::string want = base::MarshalIndent(base::Json{{"lamport", 42}, {"entries", list}});
    EXPECT_EQ(stash::EncodeManifest(42, entries), want);
    auto back = stash::DecodeManifest(want);
    ASSERT_TRUE(back.ok());
    // Invalid UTF-8 is written as U+FFFD, so compare through one more round.
    EXPECT_EQ(stash::EncodeManifest(back->lamport, back->entries), want);
  }
}

}  // namespace
