// The stash synchroniser: its wire form, the announce and manifest rules
// over a real store with the messages it sends captured, and hosts joined by
// in-process links (ordered delivery with drop, duplicate and alteration) on
// which blobs, deletions and shared documents travel, faults included.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "base/clock.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "relay/wire.h"
#include "sharedblobs/store.h"
#include "stash/manager.h"
#include "stash/sha256.h"
#include "stash/stash_test_util.h"
#include "stash/syncer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using stash::BlobMeta;
using stash::Manager;
using stashtest::LogCapture;
using stashtest::TempDir;
using stashtest::Upper;

// Builds a repeatable n-byte string whose bytes run over the 26 char values from seed upward: byte
// i is seed + (i*7 + i/251) % 26, so with seed 'a' byte 0 is 'a', byte 1 is 'h' and byte 4 is 'c'.
// The i/251 term shifts the plain period-26 pattern every 251 bytes, so the 32 KiB chunks of a
// long blob do not repeat one another.
std::string Bytes(size_t n, char seed = 'a') {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(seed + (i * 7 + i / 251) % 26);
  return s;
}

// Files in a stash folder other than the manifest: blobs and temporaries.
std::vector<std::string> BlobFiles(const TempDir& dir) {
  std::vector<std::string> out;
  fs::path blobs = dir / "stash/blobs";
  // A host that has stored nothing may have no blobs folder yet, and directory_iterator throws on
  // a missing path, so an empty list is returned instead.
  if (!fs::exists(blobs)) return out;
  for (const auto& e : fs::directory_iterator(blobs)) out.push_back(e.path().filename().string());
  // Directory order is unspecified; sorting lets two listings be compared with ==.
  std::sort(out.begin(), out.end());
  return out;
}

// Lists every path under the host's folder, sorted, so a before/after comparison catches any file
// created, removed or renamed anywhere in the tree.
std::vector<std::string> TreeFiles(const TempDir& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(fs::path(dir.str()))) out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

// One host: a stash manager with its own synchroniser, on the shared clock.
struct Node {
  std::string name;
  TempDir dir;
  std::shared_ptr<Manager> mgr;
  // Set by the new_syncer hook that MakeNode installs, so tests can read Pending() and Transfers()
  // straight from the synchroniser.
  std::shared_ptr<stash::Syncer> syncer;

  // Stores the bytes under the given name with origin "local" and returns their hash; on failure
  // it records a test failure and returns an empty string, so the caller carries on with a hash
  // that matches nothing.
  std::string Put(const std::string& file, const std::string& bytes) {
    std::istringstream in(bytes);
    auto h = mgr->Put(file, in, "local");
    EXPECT_TRUE(h.ok()) << h.error().message();
    return h.ok() ? *h : "";
  }
  BlobMeta Meta(const std::string& hash) { return mgr->store().GetMetaOrDefault(hash, "<none>"); }
};

// Creates a manager rooted in the node's temporary folder on the shared fake clock, with a syncer
// factory that wraps the transport funcs in a RelayTransport, builds the Syncer on that same clock
// and keeps it in the node.
std::shared_ptr<Node> MakeNode(const std::string& name, base::FakeClock* clock, stash::TransportFuncs funcs) {
  auto n = std::make_shared<Node>();
  n->name = name;
  Manager::Options o;
  o.clock = clock;
  // A raw pointer keeps the factory lambda from holding a shared reference to the node that owns
  // the manager.
  Node* raw = n.get();
  o.new_syncer = [raw, clock](std::shared_ptr<stash::Store> store, stash::TransportFuncs f,
                              stash::BlobReceived received) -> std::shared_ptr<stash::SyncerInterface> {
    stash::SyncerOptions so;
    so.clock = clock;
    raw->syncer = stash::Syncer::New(std::move(store), std::make_shared<stash::RelayTransport>(std::move(f)),
                                     std::move(received), so);
    return raw->syncer;
  };
  auto m = Manager::New(n->dir.str(), std::move(funcs), o);
  EXPECT_TRUE(m.ok()) << m.error().message();
  n->mgr = *m;
  // Sets the store's host name to this node's name.
  n->mgr->store().SetHostName(name);
  return n;
}

// ---- the wire form ----

TEST(StashWire, MessagesAsTheyTravel) {
  // The wrapped form lists its keys in the order data, stash, type, and a null payload stays a
  // literal null.
  EXPECT_EQ(stash::WrapMessage({"manifest-req", "null"}), R"({"data":null,"stash":true,"type":"manifest-req"})");
  EXPECT_EQ(stash::WrapMessage({"request", R"({"hash":"ab"})"}), R"({"data":{"hash":"ab"},"stash":true,"type":"request"})");
  // A manifest too large for one message goes as several, each a manifest.
  stash::Entries entries;
  // Two thousand entries are enough to exceed one message, so ManifestMessages must split them.
  for (int i = 0; i < 2000; i++) {
    BlobMeta m;
    m.Name = "file-" + std::to_string(i) + ".txt";
    m.Size = i;
    m.Time = 1700000000000 + i;
    m.From = "alpha";
    m.Lamport = i + 1;
    entries[stash::Sha256Hex(std::to_string(i))] = m;
  }
  auto msgs = stash::ManifestMessages(entries);
  ASSERT_GT(msgs.size(), 1u);
  stash::Entries joined;
  for (const auto& msg : msgs) {
    const std::string wire = stash::WrapMessage(msg);
    // Every part, once wrapped, stays within kManifestMessageMax bytes.
    EXPECT_LE(wire.size(), stash::kManifestMessageMax);
    auto j = base::ParseJSON(wire);
    ASSERT_TRUE(j.ok());
    EXPECT_EQ((*j)["type"], "manifest");
    // Each part's entries are merged into one map; equality with the original shows no entry was
    // lost or changed by the split.
    for (auto it = (*j)["data"]["entries"].begin(); it != (*j)["data"]["entries"].end(); ++it) {
      joined[it.key()] = *stash::MetaFromJson(*it);
    }
  }
  EXPECT_EQ(joined, entries);
  // An empty store still produces exactly one manifest with an empty entries object, so a peer
  // always receives a manifest.
  auto empty = stash::ManifestMessages({});
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(stash::WrapMessage(empty[0]), R"({"data":{"entries":{}},"stash":true,"type":"manifest"})");
}

// One host whose sent messages are captured.
class SyncerTest : public ::testing::Test {
 protected:
  // One captured outgoing message: the host it was sent to and its parsed JSON.
  struct Sent {
    std::string host;
    base::Json msg;
  };
  void SetUp() override {
    stash::TransportFuncs f;
    // Each send is parsed and its raw text kept; when its type equals fail_type_ the send returns
    // a connection error and is left out of sent_, so raw_ holds every attempt and sent_ only the
    // successes.
    f.SendFunc = [this](const std::string& host, std::string_view data) -> base::Error {
      auto j = base::ParseJSON(data);
      EXPECT_TRUE(j.ok());
      std::lock_guard<std::mutex> lock(mu_);
      raw_.emplace_back(data);
      if (j.ok() && fail_type_ == (*j)["type"]) return base::Errorf("no P2P connection to {}", host);
      sent_.push_back({host, *j});
      return {};
    };
    // The host always reports beta and gamma as online, which decides who gets announces.
    f.OnlineFunc = [] { return std::vector<std::string>{"beta", "gamma"}; };
    node_ = MakeNode("alpha", &clock_, f);
  }
  // Returns the captured messages of one type, or all of them when type is empty, then clears both
  // buffers, so messages of other types are discarded too.
  std::vector<Sent> Take(const std::string& type = "") {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Sent> out;
    for (auto& s : sent_) {
      if (type.empty() || s.msg["type"] == type) out.push_back(s);
    }
    sent_.clear();
    raw_.clear();
    return out;
  }
  // Builds the same envelope WrapMessage produces and hands it to the manager as if it arrived
  // from host.
  void Feed(const std::string& host, const std::string& type, const base::Json& data) {
    node_->mgr->HandleMessage(host, base::Marshal(base::Json{{"data", data}, {"stash", true}, {"type", type}}));
  }
  // A live record is "f.txt", 5 bytes, with a fixed time; a tombstone has an empty name, zero size
  // and time, and a DeletedAt stamp, the same shape the store sends for a delete.
  static base::Json MetaJson(int64_t lamport, const std::string& from, bool deleted = false) {
    BlobMeta m;
    m.Name = deleted ? "" : "f.txt";
    m.Size = deleted ? 0 : 5;
    m.Time = deleted ? 0 : 1700000000000;
    m.From = from;
    m.Deleted = deleted;
    m.DeletedAt = deleted ? 1700000001000 : 0;
    m.Lamport = lamport;
    return stash::ToJson(m);
  }

  base::FakeClock clock_;
  // Guards sent_ and raw_, which the send callback and the test both touch.
  std::mutex mu_;
  std::vector<Sent> sent_;
  std::vector<std::string> raw_;
  // Message type whose sends fail; left empty, it matches no real message type.
  std::string fail_type_;
  std::shared_ptr<Node> node_;
};

TEST_F(SyncerTest, SyncAndServeOnTheWire) {
  LogCapture log;
  // Seeing beta come online sends this host's manifest first, empty since nothing is stored, and
  // then asks for beta's.
  node_->mgr->OnHostsChanged({"beta"});
  {
    std::lock_guard<std::mutex> lock(mu_);
    ASSERT_EQ(raw_.size(), 2u);
    EXPECT_EQ(raw_[0], R"({"data":{"entries":{}},"stash":true,"type":"manifest"})");
    EXPECT_EQ(raw_[1], R"({"data":null,"stash":true,"type":"manifest-req"})");
  }
  EXPECT_TRUE(log.Has("stash: syncing with beta"));
  // Clears the handshake so that later Take calls see only what each step sends.
  Take();

  // Blobs of several sizes served in 32 KiB chunks with a closing empty one.
  struct Case {
    size_t size;
    std::vector<int64_t> offsets;
  };
  // Blobs go out in 32768-byte chunks, each at its start offset, followed by a final message with
  // a null chunk at offset equal to the size: 100000 bytes give chunks at 0, 32768, 65536 and
  // 98304 (the last one 1696 bytes long), then the final message at 100000; an empty blob sends
  // only the final message at 0.
  const std::vector<Case> cases = {
      {0, {0}}, {1, {0, 1}}, {32768, {0, 32768}}, {32769, {0, 32768, 32769}}, {100000, {0, 32768, 65536, 98304, 100000}}};
  for (const auto& c : cases) {
    const std::string bytes = Bytes(c.size, 'c');
    const std::string hash = node_->Put("b" + std::to_string(c.size), bytes);
    // Drops the announces that Put sent, so only the data messages remain.
    Take();
    Feed("beta", "request", {{"hash", hash}});
    auto data = Take("data");
    ASSERT_EQ(data.size(), c.offsets.size()) << c.size;
    std::string joined;
    for (size_t i = 0; i < data.size(); i++) {
      const base::Json& d = data[i].msg["data"];
      EXPECT_EQ(data[i].host, "beta");
      EXPECT_EQ(d["hash"], hash);
      EXPECT_EQ(d["offset"], c.offsets[i]) << c.size << " #" << i;
      const bool last = i + 1 == data.size();
      EXPECT_EQ(d["final"], last);
      if (last) {
        // The final message carries no bytes; only the earlier chunks are decoded and joined.
        EXPECT_TRUE(d["chunk"].is_null());
      } else {
        joined += *base::Base64Decode(d["chunk"].get<std::string>());
      }
    }
    EXPECT_EQ(joined, bytes) << c.size;
  }
  EXPECT_TRUE(log.Has("stash: sending blob"));

  // Unknown, deleted and malformed requests get no answer.
  const std::string gone = node_->Put("gone", "gone");
  // Delete returns an empty error on success, leaving a tombstone for this hash.
  ASSERT_FALSE(node_->mgr->Delete(gone));
  Take();
  // A tombstoned hash and a well-formed but unknown hash are both treated as unknown and get no
  // reply; a path-like name fails hash validation before any lookup.
  Feed("beta", "request", {{"hash", gone}});
  Feed("beta", "request", {{"hash", std::string(64, 'e')}});
  Feed("beta", "request", {{"hash", "../../x"}});
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(log.Count("stash: request for unknown blob " + gone.substr(0, 12) + " from beta"), 1);
  EXPECT_TRUE(log.Has("stash: invalid request from beta: invalid hash"));

  // Types are exact; broken messages are logged and dropped.
  Feed("beta", "Announce", {{"hash", gone}});
  EXPECT_TRUE(log.Has("stash: unknown message type \"Announce\" from beta"));
  // Truncated JSON, a top-level array and a numeric type each fail unmarshalling and each writes
  // one line.
  node_->mgr->HandleMessage("beta", "{\"stash\":true");
  node_->mgr->HandleMessage("beta", "[1,2]");
  node_->mgr->HandleMessage("beta", R"({"stash":true,"type":7})");
  EXPECT_EQ(log.Count("stash: unmarshal from beta: "), 3);
  Feed("beta", "manifest-req", nullptr);
  auto manifest = Take("manifest");
  ASSERT_EQ(manifest.size(), 1u);
  // Five blobs of sizes 0, 1, 32768, 32769 and 100000, plus the tombstone left by deleting "gone".
  EXPECT_EQ(manifest[0].msg["data"]["entries"].size(), 6u);  // five blobs and a tombstone
  EXPECT_TRUE(log.Has("stash: sent manifest (6 entries) to beta"));

  // Local changes reach every online host.
  const std::string h = node_->Put("new", "new content");
  auto ann = Take("announce");
  ASSERT_EQ(ann.size(), 2u);
  EXPECT_EQ(ann[0].host, "beta");
  EXPECT_EQ(ann[1].host, "gamma");
  EXPECT_EQ(ann[0].msg["data"]["hash"], h);
  EXPECT_EQ(ann[0].msg["data"]["meta"]["name"], "new");
  ASSERT_FALSE(node_->mgr->Delete(h));
  ann = Take("announce");
  ASSERT_EQ(ann.size(), 2u);
  const base::Json& tomb = ann[0].msg["data"]["meta"];
  // The tombstone keeps only the origin, the deletion stamp and the Lamport value; deletedAt and
  // lamport are copied from the message itself because they depend on the clock and the store's
  // counter.
  EXPECT_EQ(base::Marshal(tomb), base::Marshal(base::Json{{"name", ""},
                                                          {"size", 0},
                                                          {"time", 0},
                                                          {"from", "alpha"},
                                                          {"deleted", true},
                                                          {"deletedAt", tomb["deletedAt"]},
                                                          {"lamport", tomb["lamport"]}}));
}

// How an announce meets the local entry.
TEST_F(SyncerTest, AnnounceTable) {
  // kMissingFile is a record whose blob file was never written; kTombstone is a record deleted
  // locally.
  enum Local { kNone, kPresent, kMissingFile, kTombstone };
  struct Case {
    std::string what;
    Local local;
    int64_t local_lamport;
    std::string local_from;
    base::Json meta;
    bool requests;
    std::string line;         // a log line the case writes
    int64_t lamport_after;    // the store's clock after, -1: not checked
  };
  // The rule being tested: the higher Lamport stamp wins, and on equal stamps the origin that
  // compares greater wins ("beta" > "alpha", but not "zeta"). The clock becomes the larger of the
  // two stamps, and a losing entry whose file is missing is still fetched.
  const std::vector<Case> cases = {
      {"new hash", kNone, 0, "", MetaJson(5, "beta"), true, "requesting", 5},
      {"newer than the present file", kPresent, 3, "alpha", MetaJson(5, "beta"), false, "", 5},
      {"loses with file present", kPresent, 9, "alpha", MetaJson(4, "beta"), false, "already have", -1},
      {"loses to a higher local stamp, observes", kPresent, 30, "zeta", MetaJson(25, "beta"), false, "already have",
       30},
      {"equal stamp, greater origin wins", kPresent, 7, "alpha", MetaJson(7, "beta"), false, "", 7},
      {"equal stamp, smaller origin loses", kPresent, 7, "zeta", MetaJson(7, "beta"), false, "already have", 7},
      {"loses, file missing: requests", kMissingFile, 9, "zeta", MetaJson(4, "beta"), true, "requesting", 9},
      {"tombstone", kPresent, 3, "alpha", MetaJson(8, "beta", true), false, "applied delete", 8},
      {"losing tombstone still logs", kPresent, 30, "alpha", MetaJson(8, "beta", true), false, "applied delete", 30},
      {"loses to a local tombstone: not fetched", kTombstone, 40, "alpha", MetaJson(4, "beta"), false, "", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Rebuilds node_ so that each row starts from a fresh store and folder; the fake clock and the
    // capture buffers carry over, and Take clears the buffers.
    TearDown();
    SetUp();
    LogCapture log;
    const std::string content = "hello";
    // For rows without a file the announce still names the hash the content would have.
    std::string hash = stash::Sha256Hex(content);
    if (c.local == kPresent || c.local == kTombstone) {
      hash = node_->Put("f.txt", content);
    }
    if (c.local != kNone) {
      // For kMissingFile, Meta returns the default record and OverwriteMeta creates an entry with
      // no file behind it.
      BlobMeta m = node_->Meta(hash);
      m.Name = "f.txt";
      m.Lamport = c.local_lamport;
      m.From = c.local_from;
      node_->mgr->store().OverwriteMeta(hash, &m);
    }
    // Delete stamps the tombstone with the store's own clock, so the row's stamp is written back
    // to make local_lamport the value compared.
    if (c.local == kTombstone) {
      ASSERT_FALSE(node_->mgr->Delete(hash));
      BlobMeta m = node_->Meta(hash);
      m.Lamport = c.local_lamport;
      node_->mgr->store().OverwriteMeta(hash, &m);
    }
    Take();
    Feed("beta", "announce", {{"hash", hash}, {"meta", c.meta}});
    auto req = Take("request");
    EXPECT_EQ(req.size(), c.requests ? 1u : 0u) << log.All();
    if (!c.line.empty()) {
      EXPECT_TRUE(log.Has(c.line)) << log.All();
    }
    // Every announce logs the first 12 hex digits of the hash and its deleted flag, whatever the
    // outcome.
    EXPECT_TRUE(log.Has("stash: announce " + hash.substr(0, 12) + " from beta deleted=" +
                        (c.meta.value("deleted", false) ? "true" : "false")))
        << log.All();
    if (c.lamport_after >= 0) {
      EXPECT_EQ(node_->mgr->store().Lamport(), c.lamport_after);
    }
    // The winner is the record kept.
    const BlobMeta kept = node_->Meta(hash);
    // Recomputes the winner by the same rule: for example, a local record at 7 from "zeta" beats
    // an incoming 7 from "beta", so "zeta" is kept.
    if (c.meta["lamport"].get<int64_t>() > c.local_lamport ||
        (c.meta["lamport"].get<int64_t>() == c.local_lamport && "beta" > c.local_from) || c.local == kNone) {
      EXPECT_EQ(kept.From, "beta");
    } else {
      EXPECT_EQ(kept.From, c.local_from);
    }
  }
}

// An entry that loses while its file is missing is fetched, from an announce
// and from a manifest alike; a hash already pending is not asked for twice.
TEST_F(SyncerTest, LosingEntriesWithoutTheirFileAreFetched) {
  // The local entry is at stamp 10 with no file; the announce at 9 loses, yet it is requested
  // because the file is missing, and the record stays "zeta".
  const std::string hash = stash::Sha256Hex("x");
  BlobMeta local;
  local.Name = "x";
  local.From = "zeta";
  local.Lamport = 10;
  node_->mgr->store().OverwriteMeta(hash, &local);  // no file
  Feed("beta", "announce", {{"hash", hash}, {"meta", MetaJson(9, "beta")}});
  EXPECT_EQ(Take("request").size(), 1u);
  EXPECT_EQ(node_->Meta(hash).From, "zeta");
  // The file is still missing: the manifest entry loses, observes, requests
  // (the hash is pending already: counted, not sent again).
  LogCapture log;
  // The same entry now comes in a manifest; the hash is still pending, so it counts toward
  // "requested 1" without a second request being sent.
  Feed("beta", "manifest", {{"entries", {{hash, MetaJson(9, "beta")}}}});
  EXPECT_TRUE(Take("request").empty());
  EXPECT_TRUE(log.Has("stash: received manifest from beta (1 entries, requested 1 blobs)")) << log.All();
}

TEST_F(SyncerTest, ManifestTable) {
  LogCapture log;
  // Present entries that are not newer request nothing.
  const std::string a = node_->Put("a", "aaa");
  const std::string b = node_->Put("b", "bbb");
  // After the two puts, b's stamp equals the store's clock; older manifest entries must leave the
  // clock there.
  const int64_t stamp = node_->Meta(b).Lamport;
  base::Json entries = {{a, MetaJson(1, "beta")}, {b, MetaJson(1, "beta")}};
  Take();
  Feed("beta", "manifest", {{"entries", entries}});
  EXPECT_TRUE(Take("request").empty());
  EXPECT_TRUE(log.Has("stash: received manifest from beta (2 entries, requested 0 blobs)")) << log.All();
  EXPECT_EQ(node_->mgr->store().Lamport(), stamp);

  // New entries are requested once; a hash already pending counts without a
  // second request; tombstones apply without a line of their own; a losing
  // entry raises the clock; keys that are no hash are skipped.
  const std::string n1 = stash::Sha256Hex("n1");
  const std::string n2 = stash::Sha256Hex("n2");
  Feed("beta", "manifest", {{"entries", {{n1, MetaJson(50, "beta")}}}});
  ASSERT_EQ(Take("request").size(), 1u);
  // Outcome: n1 is pending and only counted, n2 is new and sent, the tombstone at 60 beats a's
  // stamp and deletes it, and the path-like key and the upper-case key are skipped, giving 5
  // entries, 2 requested and 2 skipped.
  base::Json second = {{n1, MetaJson(50, "beta")},
                       {n2, MetaJson(51, "beta")},
                       {a, MetaJson(60, "beta", true)},
                       {"../../x", MetaJson(1, "beta")},
                       {std::string(64, 'A'), MetaJson(1, "beta")}};
  Feed("beta", "manifest", {{"entries", second}});
  auto req = Take("request");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].msg["data"]["hash"], n2);
  EXPECT_TRUE(log.Has("stash: received manifest from beta (5 entries, requested 2 blobs)")) << log.All();
  EXPECT_TRUE(log.Has("skipped 2 entries without a valid hash"));
  EXPECT_FALSE(log.Has("applied delete"));
  EXPECT_TRUE(node_->Meta(a).Deleted);
  EXPECT_FALSE(fs::exists(node_->mgr->BlobPath(a)));
  // The clock takes the highest stamp seen, the tombstone's 60, above n2's 51.
  EXPECT_EQ(node_->mgr->store().Lamport(), 60);
  // A record of the wrong shape refuses the whole manifest.
  Feed("beta", "manifest", {{"entries", {{stash::Sha256Hex("n3"), {{"size", "big"}}}}}});
  EXPECT_TRUE(log.Has("stash: invalid manifest from beta: "));
  EXPECT_TRUE(Take("request").empty());
}

TEST_F(SyncerTest, FailedRequestSendClearsTheMark) {
  LogCapture log;
  const std::string h = stash::Sha256Hex("later");
  // Every request send now fails with the callback's error text.
  fail_type_ = "request";
  Feed("beta", "announce", {{"hash", h}, {"meta", MetaJson(5, "beta")}});
  EXPECT_TRUE(log.Has("stash: request blob " + h.substr(0, 12) + " from beta: no P2P connection to beta"));
  // The failed send leaves nothing pending; if the hash stayed pending, the retried announce would
  // only be counted and not sent again.
  EXPECT_TRUE(node_->syncer->Pending().empty());
  fail_type_.clear();
  Feed("beta", "announce", {{"hash", h}, {"meta", MetaJson(5, "beta")}});
  EXPECT_EQ(Take("request").size(), 1u);
  EXPECT_EQ(node_->syncer->Pending(), std::vector<std::string>{h});
}

// Names that are not a hash never reach the disk.
TEST_F(SyncerTest, HashesOtherThanLowerCaseHexChangeNothing) {
  LogCapture log;
  node_->Put("keep", "keep");
  const auto before = TreeFiles(node_->dir);
  const std::string upper = Upper(stash::Sha256Hex("keep"));
  // The upper-case name is the stored blob's own hash in upper case, and the empty string is
  // included too; every name is tried as a live announce, as a tombstone announce and as a data
  // chunk.
  for (const std::string& bad : {std::string("../../x"), upper, std::string("../manifest.json"), std::string("")}) {
    Feed("beta", "announce", {{"hash", bad}, {"meta", MetaJson(5, "beta")}});
    Feed("beta", "announce", {{"hash", bad}, {"meta", MetaJson(9, "beta", true)}});
    Feed("beta", "data", {{"hash", bad}, {"offset", 0}, {"chunk", base::Base64Encode("x")}, {"final", true}});
  }
  // Four names times two announces give eight refusals, and four refused data chunks.
  EXPECT_EQ(log.Count("stash: invalid announce from beta"), 8) << log.All();
  EXPECT_EQ(log.Count("stash: invalid data chunk from beta"), 4);
  // The tree and the single manifest entry are unchanged, so no bad name touched "keep" or created
  // a file.
  EXPECT_EQ(TreeFiles(node_->dir), before);
  EXPECT_EQ(node_->mgr->store().FullManifest().size(), 1u);
  EXPECT_TRUE(Take("request").empty());
}

// ---- hosts joined by in-process links ----

class SyncMesh : public ::testing::Test {
 protected:
  // Creates one Wire for each ordered pair of hosts, labelled with its sender. A host's sends go
  // to the wire toward the named host, and sending to a host with no wire returns a connection
  // error. A host's online list holds the peers it has a wire to that are also in online_.
  void Start(const std::vector<std::string>& names) {
    for (const auto& n : names) {
      for (const auto& m : names) {
        if (n != m) wires_[{n, m}] = std::make_unique<relaytest::Wire>(n);
      }
    }
    for (const auto& n : names) {
      stash::TransportFuncs f;
      f.SendFunc = [this, n](const std::string& host, std::string_view data) -> base::Error {
        auto it = wires_.find({n, host});
        if (it == wires_.end()) return base::Errorf("no P2P connection to {}", host);
        return it->second->Send(data);
      };
      f.OnlineFunc = [this, n] {
        std::vector<std::string> out;
        for (const auto& [k, w] : wires_) {
          if (k.first == n && online_.count(k.second)) out.push_back(k.second);
        }
        return out;
      };
      nodes_[n] = MakeNode(n, &clock_, f);
      online_.insert(n);
    }
    // Targets are attached only after all nodes exist; each wire delivers into the receiving
    // node's HandleMessage, tagged with its sender.
    for (auto& [k, w] : wires_) {
      auto to = nodes_[k.second];
      w->SetTarget([to](const std::string& from, const std::string& msg) { to->mgr->HandleMessage(from, msg); });
    }
  }
  // Stops every link; BrokenTransfersAreNotStored also calls it by hand before clearing the maps.
  void TearDown() override {
    for (auto& [k, w] : wires_) w->Stop();
  }
  // at() throws on an unknown pair, so a misspelt host name stops the test instead of creating a
  // new link.
  relaytest::Wire& W(const std::string& from, const std::string& to) { return *wires_.at({from, to}); }
  Node& N(const std::string& name) { return *nodes_.at(name); }
  // Waits until no link has a message on its way (a message may cause more).
  void Settle() {
    // Each round notes whether any link still had messages queued, then drains all of them; a
    // delivery can queue replies on other links, so only a round that began with every link empty
    // ends the wait. After 50 busy rounds it returns without failing.
    for (int round = 0; round < 50; round++) {
      bool idle = true;
      for (auto& [k, w] : wires_) {
        if (w->Queued() > 0) idle = false;
        ASSERT_TRUE(w->Drain(std::chrono::seconds(120)));
      }
      if (idle) return;
    }
  }
  // Tells every host that all the others are online, which starts the manifest exchange in both
  // directions, then waits for it to finish.
  void SyncAll() {
    for (auto& [name, node] : nodes_) {
      std::vector<std::string> others;
      for (auto& [o, _] : nodes_) {
        if (o != name) others.push_back(o);
      }
      node->mgr->OnHostsChanged(others);
    }
    Settle();
  }
  // Checks every host against the first host's manifest for the same hashes, deleted flags, stamps
  // and origins; names are not compared. Each live entry needs a file whose SHA-256 is its hash,
  // and the blobs folder may hold nothing but hash-named files, so leftover temporaries fail the
  // check.
  void ExpectSame() {
    auto first = nodes_.begin()->second->mgr->store().FullManifest();
    for (auto& [name, node] : nodes_) {
      auto m = node->mgr->store().FullManifest();
      ASSERT_EQ(m.size(), first.size()) << name;
      for (const auto& [hash, meta] : first) {
        ASSERT_TRUE(m.count(hash)) << name;
        EXPECT_EQ(m[hash].Deleted, meta.Deleted) << name << " " << hash;
        EXPECT_EQ(m[hash].Lamport, meta.Lamport) << name << " " << hash;
        EXPECT_EQ(m[hash].From, meta.From) << name << " " << hash;
        if (!meta.Deleted) {
          EXPECT_EQ(stash::Sha256Hex(*base::ReadFile(node->mgr->BlobPath(hash))), hash) << name;
        }
      }
      for (const auto& f : BlobFiles(node->dir)) {
        EXPECT_TRUE(stash::IsHash(f)) << name << ": left " << f;
      }
    }
  }

  base::FakeClock clock_;
  // Keyed by (sender, receiver).
  std::map<std::pair<std::string, std::string>, std::unique_ptr<relaytest::Wire>> wires_;
  std::map<std::string, std::shared_ptr<Node>> nodes_;
  // Hosts that OnlineFunc may report; Start adds every host.
  std::set<std::string> online_;
};

TEST_F(SyncMesh, PutsDeletesAndCatchingUp) {
  Start({"alpha", "beta", "gamma"});
  // Gamma is away: its links are down.
  online_.erase("gamma");
  for (const char* h : {"alpha", "beta"}) {
    W(h, "gamma").SetDown(true);
    W("gamma", h).SetDown(true);
  }
  std::vector<std::string> alpha_hashes;
  // Three blobs of about 40000 bytes each, so every transfer needs two chunks and a final message.
  for (int i = 0; i < 3; i++) alpha_hashes.push_back(N("alpha").Put("a" + std::to_string(i), Bytes(40000 + i, 'a')));
  N("beta").Put("b0", "beta zero");
  N("beta").Put("b1", Bytes(70000, 'q'));
  Settle();
  ASSERT_FALSE(N("beta").mgr->Delete(alpha_hashes[1]));
  Settle();
  // Five puts minus the one deleted leave four listed entries; List does not count the tombstone.
  EXPECT_EQ(N("alpha").mgr->List().size(), 4u);
  EXPECT_EQ(N("beta").mgr->List().size(), 4u);
  EXPECT_TRUE(N("alpha").Meta(alpha_hashes[1]).Deleted);
  EXPECT_EQ(N("gamma").mgr->List().size(), 0u);

  // Gamma comes back.
  online_.insert("gamma");
  for (const char* h : {"alpha", "beta"}) {
    W(h, "gamma").SetDown(false);
    W("gamma", h).SetDown(false);
  }
  // Gamma has received no announces, so it catches up only through the manifests that SyncAll
  // exchanges.
  SyncAll();
  EXPECT_EQ(N("gamma").mgr->List().size(), 4u);
  ExpectSame();
  for (auto& [name, node] : nodes_) {
    EXPECT_TRUE(node->syncer->Pending().empty()) << name;
  }
}

TEST_F(SyncMesh, SimultaneousPutAndDeleteSettleOnOneWinner) {
  Start({"alpha", "beta", "gamma"});
  const std::string content = "the same content on two hosts";
  for (int round = 0; round < 3; round++) {
    // Both store and remove the same content while their links hold back.
    for (auto& [k, w] : wires_) w->SetDown(true);
    // Both hosts store the same content under different names, so they hold rival records for one
    // hash.
    const std::string h = N("alpha").Put("from-alpha", content);
    N("beta").Put("from-beta", content);
    // Round 0 has no delete; in round 1 alpha deletes, and in round 2 beta deletes.
    if (round == 1) {
      ASSERT_FALSE(N("alpha").mgr->Delete(h));
    }
    if (round == 2) {
      ASSERT_FALSE(N("beta").mgr->Delete(h));
    }
    for (auto& [k, w] : wires_) w->SetDown(false);
    SyncAll();
    ExpectSame();
    const BlobMeta winner = N("alpha").Meta(h);
    // Every host, gamma included, must agree: the record is live in round 0 and deleted in rounds
    // 1 and 2.
    EXPECT_EQ(N("gamma").Meta(h).Deleted, round != 0);
    EXPECT_EQ(winner.Deleted, round != 0);
    if (!winner.Deleted) {
      EXPECT_EQ(N("gamma").Meta(h).Name, winner.Name);
    }
  }
}

// A transfer broken on the way ends in "hash mismatch" with nothing stored;
// the next request brings the blob whole.
TEST_F(SyncMesh, BrokenTransfersAreNotStored) {
  struct Case {
    std::string what;
    relaytest::Wire::Options opts;
  };
  std::vector<Case> cases(3);
  cases[0].what = "a flipped byte";
  // `"offset":32768,"chunk":"` is 24 characters long, so at+24 is the first base64 character of
  // the second chunk; swapping it between A and B, or setting any other character to A, changes
  // the decoded bytes.
  cases[0].opts.alter = [](size_t, std::string& msg) {
    auto at = msg.find("\"offset\":32768,\"chunk\":\"");
    if (at == std::string::npos) return;
    char& c = msg[at + 24];
    c = c == 'A' ? 'B' : 'A';
  };
  cases[1].what = "a duplicated chunk";
  // Delivers the second chunk twice, so the receiver gets extra bytes.
  cases[1].opts.duplicate = [](size_t, const std::string& msg) {
    return msg.find("\"offset\":32768,\"chunk\":\"") != std::string::npos;
  };
  cases[2].what = "a wrong offset";
  cases[2].opts.alter = [](size_t, std::string& msg) {
    auto at = msg.find("\"offset\":65536,");
    // `"offset":65536,` is 15 characters long; the replacement moves the third chunk by one byte.
    if (at != std::string::npos) msg.replace(at, 15, "\"offset\":65537,");
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Stops the old links before the maps are cleared, so each case starts with a fresh pair of
    // hosts.
    TearDown();
    wires_.clear();
    nodes_.clear();
    online_.clear();
    Start({"alpha", "beta"});
    LogCapture log;
    W("alpha", "beta").SetOptions(c.opts);
    const std::string bytes = Bytes(100000, 'k');
    const std::string h = N("alpha").Put("big", bytes);
    Settle();
    EXPECT_TRUE(log.Has("stash: blob " + h.substr(0, 12) + " from alpha: hash mismatch")) << log.All();
    // The receiver stores nothing, leaves no temporary file and forgets both the pending request
    // and the transfer.
    EXPECT_FALSE(N("beta").mgr->store().HasBlob(h));
    EXPECT_TRUE(BlobFiles(N("beta").dir).empty());
    EXPECT_TRUE(N("beta").syncer->Pending().empty());
    EXPECT_EQ(N("beta").syncer->Transfers(), 0u);
    // With the link repaired, the manifest exchange in SyncAll makes beta request the blob again,
    // and it arrives whole.
    W("alpha", "beta").SetOptions({});
    SyncAll();
    EXPECT_EQ(*base::ReadFile(N("beta").mgr->BlobPath(h)), bytes);
    ExpectSame();
  }
}

// A request nobody answers expires after a minute; the next manifest asks
// again. A lost link drops what was asked of it.
TEST_F(SyncMesh, UnansweredRequestsExpire) {
  Start({"alpha", "beta"});
  LogCapture log;
  // Beta lists an entry whose file it lost.
  const std::string h = stash::Sha256Hex("lost");
  BlobMeta m;
  m.Name = "lost";
  m.Size = 4;
  m.From = "beta";
  m.Lamport = 3;
  // Beta holds a record with no file, so a request for this hash will get no answer.
  N("beta").mgr->store().OverwriteMeta(h, &m);
  // Beta's manifest makes alpha request the hash, which beta logs as unknown.
  N("beta").mgr->OnHostsChanged({"alpha"});
  Settle();
  EXPECT_TRUE(log.Has("stash: request for unknown blob " + h.substr(0, 12) + " from alpha"));
  EXPECT_EQ(N("alpha").syncer->Pending(), std::vector<std::string>{h});
  // Still pending: a later manifest does not ask again.
  N("beta").mgr->OnHostsChanged({"alpha"});
  Settle();
  EXPECT_EQ(log.Count("stash: request for unknown blob " + h.substr(0, 12) + " from alpha"), 1);
  // At 59 seconds the request is still pending; at 61 it has expired and is logged.
  clock_.Advance(59s);
  EXPECT_EQ(N("alpha").syncer->Pending().size(), 1u);
  clock_.Advance(2s);
  EXPECT_TRUE(N("alpha").syncer->Pending().empty());
  EXPECT_TRUE(log.Has("stash: request for " + h.substr(0, 12) + " from beta expired"));
  // With nothing pending, the next manifest asks again, making it the second unknown request.
  N("beta").mgr->OnHostsChanged({"alpha"});
  Settle();
  EXPECT_EQ(log.Count("stash: request for unknown blob " + h.substr(0, 12) + " from alpha"), 2);
  // The link goes: the request is dropped at once.
  N("alpha").mgr->OnLinkLost("beta");
  EXPECT_TRUE(N("alpha").syncer->Pending().empty());
}

TEST_F(SyncMesh, SharedDocumentsFollow) {
  Start({"alpha", "beta"});
  auto da = sharedblobs::Store::New(N("alpha").mgr, "alpha");
  auto db = sharedblobs::Store::New(N("beta").mgr, "beta");
  da->Track("settings");
  db->Track("settings");
  // Both hosts write while their links are down; the one-second step puts beta's write later on
  // the shared clock, and both end with beta's body.
  for (auto& [k, w] : wires_) w->SetDown(true);
  ASSERT_TRUE(da->Replace("settings", "", R"({"theme":"alpha"})").ok());
  clock_.Advance(1s);
  ASSERT_TRUE(db->Replace("settings", "", R"({"theme":"beta"})").ok());
  // A document only beta wrote, which alpha must also receive.
  ASSERT_TRUE(db->Replace("beta-only", "", "just beta").ok());
  for (auto& [k, w] : wires_) w->SetDown(false);
  SyncAll();
  EXPECT_EQ(da->Body("settings"), R"({"theme":"beta"})");
  EXPECT_EQ(db->Body("settings"), R"({"theme":"beta"})");
  auto names = da->Names();
  EXPECT_NE(std::find(names.begin(), names.end(), "beta-only"), names.end());
  EXPECT_EQ(da->Body("beta-only"), "just beta");
}

TEST_F(SyncMesh, TwoThousandFilesEverywhere) {
  Start({"alpha", "beta"});
  for (auto& [k, w] : wires_) w->SetDown(true);
  // Seeded straight into alpha's store: 2,000 puts would write the growing
  // manifest 2,000 times.
  stash::Store& store = N("alpha").mgr->store();
  for (int i = 0; i < 2000; i++) {
    const std::string bytes = "content " + std::to_string(i);
    const std::string hash = stash::Sha256Hex(bytes);
    // Writes the blob file straight to its final path; the unnamed stream flushes and closes at
    // the end of the statement.
    std::ofstream(store.BlobPath(hash), std::ios::binary) << bytes;
    BlobMeta m;
    m.Name = "f" + std::to_string(i);
    m.Size = static_cast<int64_t>(bytes.size());
    m.Time = 1700000000000 + i;
    m.From = "local";
    m.Lamport = i + 1;
    // kSoon defers saving the manifest, which is what keeps 2,000 seeded entries from each
    // rewriting it.
    store.OverwriteMeta(hash, &m, stash::Store::Save::kSoon);
  }
  for (auto& [k, w] : wires_) w->SetDown(false);
  LogCapture log;
  SyncAll();
  EXPECT_EQ(N("beta").mgr->List().size(), 2000u);
  ExpectSame();
  // Even unsplit, alpha's manifest reaches beta twice, once when alpha sees beta and once in
  // answer to beta's manifest-req, so more than two receipts means it was split.
  EXPECT_GT(log.Count("stash: received manifest from alpha"), 2);  // sent in parts
}

}  // namespace
