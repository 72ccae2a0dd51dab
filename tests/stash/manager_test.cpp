// The stash manager over a real store: announcements at the synchroniser's
// seam, observers, the newest blob of a kind, the listing and the pruning
// task on the fake clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/clock.h"
#include "base/json.h"
#include "stash/manager.h"
#include "stash/sha256.h"
#include "stash/stash_test_util.h"

namespace {

namespace fs = std::filesystem;
using stash::BlobMeta;
using stash::Manager;
using stashtest::LogCapture;
using stashtest::TempDir;
using namespace std::chrono_literals;

// Records what the manager hands to the synchroniser.
class RecordingSyncer : public stash::SyncerInterface {
 public:
  // One call the manager made to the synchroniser, recorded in call order.
  struct Announced {
    std::string what;  // "blob" or "delete"
    std::string hash;
    BlobMeta meta;     // blob: the record; delete: DeletedAt, Lamport, From
  };
  void AnnounceBlob(const std::string& hash, const BlobMeta& meta) override { log.push_back({"blob", hash, meta}); }
  void AnnounceDelete(const std::string& hash, int64_t deleted_at, int64_t stamp, const std::string& origin) override {
    BlobMeta m;
    m.DeletedAt = deleted_at;
    m.Lamport = stamp;
    m.From = origin;
    log.push_back({"delete", hash, m});
  }
  void HandleMessage(const std::string& host, std::string_view message) override {
    messages.push_back(host + ":" + std::string(message));
  }
  void SyncWith(const std::string& host) override { synced.push_back(host); }

  std::vector<Announced> log;
  std::vector<std::string> messages;
  std::vector<std::string> synced;
  stash::BlobReceived received;  // what the synchroniser calls when content arrives
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    syncer_ = std::make_shared<RecordingSyncer>();
    Manager::Options o;
    o.clock = &clock_;
    auto syncer = syncer_;
    // The factory returns the single recording syncer and keeps the BlobReceived callback the
    // manager passes in. Calling received then plays content arriving from a peer.
    o.new_syncer = [syncer](std::shared_ptr<stash::Store>, stash::TransportFuncs, stash::BlobReceived received) {
      syncer->received = std::move(received);
      return syncer;
    };
    // The transport functions are empty because the recording syncer sends nothing.
    auto m = Manager::New(dir_.str(), stash::TransportFuncs{}, o);
    ASSERT_TRUE(m.ok()) << m.error().message();
    mgr_ = *m;
    // The host name is what local deletes record as their origin, which the check on From further
    // down expects.
    mgr_->store().SetHostName("desk");
  }
  // A failed put is reported but returns an empty hash, so the test can go on.
  std::string Put(const std::string& name, const std::string& content, const std::string& origin = "local") {
    std::istringstream in(content);
    auto h = mgr_->Put(name, in, origin);
    EXPECT_TRUE(h.ok()) << h.error().message();
    return h.ok() ? *h : "";
  }

  TempDir dir_;
  base::FakeClock clock_;
  std::shared_ptr<RecordingSyncer> syncer_;
  std::shared_ptr<Manager> mgr_;
};

// Each local change reaches the syncer once, in call order. Two puts of the same bytes give two
// blob announcements; the second carries its new name and origin and stamp 2. Then come the kind
// put and a delete by an 8-character prefix, which is announced under the full hash with the
// tombstone's own time and stamp.
TEST_F(ManagerTest, LocalChangesAreAnnouncedAtTheSeam) {
  LogCapture logs;
  std::vector<std::string> observed;
  mgr_->OnBlobReceived([&](const std::string& hash, const BlobMeta& m) { observed.push_back(hash + "/" + m.Kind); });

  const std::string h = Put("a.txt", "aaa");
  clock_.Advance(1ms);
  Put("again.txt", "aaa", "client");  // already stored: announced and logged again
  auto k = mgr_->PutKind("doc.blob", "doc", "body", "desk");
  ASSERT_TRUE(k.ok());
  // Delete returns an empty error when it succeeds.
  ASSERT_FALSE(mgr_->Delete(h.substr(0, 8)));

  ASSERT_EQ(syncer_->log.size(), 4u);
  EXPECT_EQ(syncer_->log[0].what, "blob");
  EXPECT_EQ(syncer_->log[0].meta.Name, "a.txt");
  EXPECT_EQ(syncer_->log[1].meta.Name, "again.txt");
  EXPECT_EQ(syncer_->log[1].meta.From, "client");
  EXPECT_EQ(syncer_->log[1].meta.Lamport, 2);
  EXPECT_EQ(syncer_->log[2].meta.Kind, "doc");
  EXPECT_EQ(syncer_->log[3].what, "delete");
  EXPECT_EQ(syncer_->log[3].hash, h);
  BlobMeta tomb = mgr_->store().GetMetaOrDefault(h, "");
  EXPECT_EQ(syncer_->log[3].meta.DeletedAt, tomb.DeletedAt);
  EXPECT_EQ(syncer_->log[3].meta.Lamport, tomb.Lamport);
  EXPECT_EQ(syncer_->log[3].meta.From, "desk");
  // Log lines show the first 12 hex digits of the hash. A count of 1 for each name shows the
  // re-put is logged under its own name.
  EXPECT_EQ(logs.Count("stash: put " + h.substr(0, 12) + " \"a.txt\" (3 bytes)"), 1) << logs.All();
  EXPECT_EQ(logs.Count("stash: put " + h.substr(0, 12) + " \"again.txt\" (3 bytes)"), 1);
  EXPECT_EQ(logs.Count("stash: put " + k->substr(0, 12) + " kind=doc \"doc.blob\" (4 bytes)"), 1);
  EXPECT_EQ(logs.Count("stash: deleted " + h.substr(0, 12)), 1);
  // Observers hear of PutKind only, on this thread, before it returned.
  EXPECT_EQ(observed, std::vector<std::string>{*k + "/doc"});

  // Unknown keys announce nothing.
  EXPECT_EQ(mgr_->Delete("ffffffff").message(), "stash: not found");
  EXPECT_EQ(syncer_->log.size(), 4u);

  // Messages and host changes pass through to the synchroniser.
  mgr_->HandleMessage("laptop", R"({"stash":true})");
  // Each host in the new list is passed to SyncWith, in list order.
  mgr_->OnHostsChanged({"laptop", "tower"});
  EXPECT_EQ(syncer_->messages, std::vector<std::string>{R"(laptop:{"stash":true})"});
  EXPECT_EQ(syncer_->synced, (std::vector<std::string>{"laptop", "tower"}));

  // Content that arrives through the synchroniser reaches the observers;
  // an observer registered afterwards hears only later ones.
  syncer_->received(std::string(64, 'c'), BlobMeta{"r", 1, 1, "laptop", false, 0, "remote", 3});
  std::vector<std::string> late;
  mgr_->OnBlobReceived([&](const std::string& hash, const BlobMeta&) { late.push_back(hash); });
  EXPECT_EQ(observed.back(), std::string(64, 'c') + "/remote");
  EXPECT_TRUE(late.empty());
}

// Hashes the contents x0, x1, ... until two hashes share their first hex digit, so a one-character
// key matches two entries. Delete then answers not found and announces nothing.
TEST_F(ManagerTest, AmbiguousDeleteAnnouncesNothing) {
  std::map<char, std::string> seen;
  std::string a, b;
  for (int i = 0; a.empty(); ++i) {
    std::string c = "x" + std::to_string(i);
    char first = stash::Sha256Hex(c)[0];
    if (seen.count(first)) {
      a = seen[first];
      b = c;
    }
    seen[first] = c;
  }
  const std::string ha = Put("a", a);
  Put("b", b);
  syncer_->log.clear();
  EXPECT_EQ(mgr_->Delete(ha.substr(0, 1)).message(), "stash: not found");
  EXPECT_TRUE(syncer_->log.empty());
}

// Picks by time, then by the greater hash when times are equal, and only among entries of exactly
// the requested kind.
TEST_F(ManagerTest, LatestByKindTakesTheNewestReadableVersion) {
  EXPECT_FALSE(mgr_->LatestByKind("doc"));
  auto a = mgr_->PutKind("doc.blob", "doc", "version a", "desk");
  auto b = mgr_->PutKind("doc.blob", "doc", "version b", "desk");  // same millisecond
  ASSERT_TRUE(a.ok() && b.ok());
  auto latest = mgr_->LatestByKind("doc");
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->hash, std::max(*a, *b));  // equal times: the greater hash
  EXPECT_EQ(latest->bytes, *a > *b ? "version a" : "version b");

  clock_.Advance(1ms);
  auto c = mgr_->PutKind("doc.blob", "doc", "version c", "desk");
  ASSERT_TRUE(c.ok());
  latest = mgr_->LatestByKind("doc");
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->hash, *c);
  EXPECT_EQ(latest->meta.Kind, "doc");

  // The newest announced but not arrived: not found, no older fall-back.
  clock_.Advance(1ms);
  // A record with a later time but no file becomes the newest entry of the kind, so the lookup
  // fails instead of falling back to c.
  BlobMeta pending{"doc.blob", 9, mgr_->store().NowMs(), "laptop", false, 0, "doc", 40};
  mgr_->store().OverwriteMeta(stash::Sha256Hex("not here"), &pending);
  EXPECT_FALSE(mgr_->LatestByKind("doc"));
  // Another kind is not mixed in.
  EXPECT_FALSE(mgr_->LatestByKind("do"));
}

TEST_F(ManagerTest, ListingAndDownloads) {
  EXPECT_EQ(*mgr_->IPCListJSON(), "[]");
  const std::string old = Put("old.txt", "old");
  clock_.Advance(5ms);
  const std::string gone = Put("gone.txt", "gone");
  clock_.Advance(5ms);
  const std::string fresh = Put("new<1>.txt", "fresh", "client");
  ASSERT_FALSE(mgr_->Delete(gone));
  clock_.Advance(5ms);
  BlobMeta pending{"pending.bin", 7, mgr_->store().NowMs(), "laptop", false, 0, "", 30};
  const std::string pending_hash = stash::Sha256Hex("pending");
  mgr_->store().OverwriteMeta(pending_hash, &pending);

  auto list = base::ParseJSON(*mgr_->IPCListJSON());
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0]["hash"], pending_hash);  // listed before its content arrived
  // The time is the fake clock's start plus the 10 ms advanced before fresh was put. For a plain
  // put the object has exactly these five fields, with no kind or stamp.
  EXPECT_EQ((*list)[1], (base::Json{{"hash", fresh},
                                    {"name", "new<1>.txt"},
                                    {"size", 5},
                                    {"time", 1767225600010},
                                    {"from", "client"}}));
  EXPECT_EQ((*list)[2]["hash"], old);
  EXPECT_NE(mgr_->IPCListJSON()->find("new\\u003c1\\u003e.txt"), std::string::npos);

  // DCGet resolves a 10-character prefix and gives the name, size and a reader on the content. For
  // a tombstone's full hash, both DCGet and IPCGet answer not found.
  auto blob = mgr_->DCGet(fresh.substr(0, 10));
  ASSERT_TRUE(blob.ok());
  EXPECT_EQ(blob->name, "new<1>.txt");
  EXPECT_EQ(blob->size, 5);
  std::stringstream ss;
  ss << blob->reader->rdbuf();
  EXPECT_EQ(ss.str(), "fresh");
  EXPECT_EQ(mgr_->DCGet(gone).error().message(), "stash: not found");
  auto r = mgr_->IPCGet(old);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(mgr_->IPCGet(gone).error().message(), "stash: not found");
  // A blob's path is the data folder, then stash/blobs, then the full hash.
  EXPECT_EQ(mgr_->BlobPath(fresh), (fs::path(dir_.str()) / "stash/blobs" / fresh).string());
}

// The pruning task first runs an hour after the manager is made and then every hour, dropping
// tombstones more than 30 days old. The 31-day one goes at the 60-minute run. The other starts at
// 30 days less 90 minutes, is 30 days less 30 minutes at that run, and goes at 120 minutes.
TEST_F(ManagerTest, TombstonesArePrunedHourly) {
  LogCapture logs;
  const int64_t day = 24 * 3600 * 1000LL;
  const int64_t now = mgr_->store().NowMs();
  mgr_->store().ApplyDelete(std::string(64, '1'), now - 30 * day + 90 * 60 * 1000, 1, "laptop");  // 30 days less 90 minutes old
  mgr_->store().ApplyDelete(std::string(64, '2'), now - 31 * day, 2, "laptop");
  clock_.Advance(59min);
  EXPECT_EQ(mgr_->store().FullManifest().size(), 2u);  // the first run is an hour after start
  clock_.Advance(1min);
  EXPECT_EQ(mgr_->store().FullManifest().size(), 1u);
  EXPECT_EQ(logs.Count("stash: pruned 1 tombstones"), 1);
  clock_.Advance(1h);  // the first one is now past 30 days
  EXPECT_TRUE(mgr_->store().FullManifest().empty());
  EXPECT_EQ(logs.Count("stash: pruned 1 tombstones"), 2);
  EXPECT_EQ(clock_.Pending(), 1u);  // re-armed
}

}  // namespace
