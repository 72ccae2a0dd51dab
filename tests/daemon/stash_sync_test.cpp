// The stash kept in step by three real daemons linked through one stand-in
// portal: a host that was away catches up, concurrent changes settle on one
// winner everywhere, and the `stash` command used as a user would across two
// hosts.
#include "hosts_fixture.h"
#include "stash/manifest.h"
#include "stash/sha256.h"

namespace {

using namespace daemontest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class StashHosts : public HostsRun {
 protected:
  struct Entry {
    bool deleted = false;
    int64_t lamport = 0;
    std::string from;
    bool operator==(const Entry&) const = default;
  };
  using Table = std::map<std::string, Entry>;

  static fs::path StashDir(const Node& n) { return n.home / ".quorvane" / "stash"; }
  static Table Manifest(const Node& n) {
    Table out;
    auto text = base::ReadFile((StashDir(n) / "manifest.json").string());
    if (!text.ok()) return out;
    auto m = stash::DecodeManifest(*text);
    if (!m.ok()) return out;
    for (const auto& [hash, meta] : m->entries) out[hash] = Entry{meta.Deleted, meta.Lamport, meta.From};
    return out;
  }
  // Every live entry's blob is there with the right content and nothing
  // else lies in the blob folder.
  static std::string BlobProblems(const Node& n) {
    std::string problems;
    const Table t = Manifest(n);
    for (const auto& [hash, e] : t) {
      if (e.deleted) continue;
      auto bytes = base::ReadFile((StashDir(n) / "blobs" / hash).string());
      if (!bytes.ok() || stash::Sha256Hex(*bytes) != hash) problems += n.name + ": blob " + hash + " missing or wrong\n";
    }
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(StashDir(n) / "blobs", ec)) {
      const std::string name = f.path().filename().string();
      if (!t.count(name) || t.at(name).deleted) problems += n.name + ": stray file " + name + "\n";
    }
    return problems;
  }
  // Waits until the three hosts hold the same manifest and their blobs.
  ::testing::AssertionResult Converged(size_t live, std::chrono::seconds limit = 60s) {
    auto until = std::chrono::steady_clock::now() + limit;
    std::string why;
    while (std::chrono::steady_clock::now() < until) {
      const Table ta = Manifest(a_), tb = Manifest(b_), tc = Manifest(c_);
      size_t n = 0;
      for (const auto& [h, e] : ta) n += !e.deleted;
      why = "alpha " + std::to_string(ta.size()) + ", beta " + std::to_string(tb.size()) + ", gamma " +
            std::to_string(tc.size()) + " entries, alpha live " + std::to_string(n);
      if (ta == tb && tb == tc && n == live) {
        std::string problems = BlobProblems(a_) + BlobProblems(b_) + BlobProblems(c_);
        if (problems.empty()) return ::testing::AssertionSuccess();
        why += "\n" + problems;
      }
      std::this_thread::sleep_for(100ms);
    }
    return ::testing::AssertionFailure() << why;
  }
  void StartThree() {
    StartPortal();
    StartNode(a_);
    StartNode(b_);
    StartNode(c_);
    for (Node* n : {&a_, &b_, &c_}) {
      for (Node* o : {&a_, &b_, &c_}) {
        if (n != o) {
          ASSERT_TRUE(WaitLog(n->log, "p2p: data channel open to " + o->name, 60s)) << Log(n->log);
        }
      }
    }
  }
  std::string Handles(const Node& n) {
    auto r = Sh(n, "$Q stash ls | tail -n +2 | cut -c1-12 | sort");
    return r.out;
  }
};

TEST_F(StashHosts, AHostThatWasAwayCatchesUpAndConflictsSettle) {
  StartThree();
  StopNode(c_);
  const std::string dir = short_.string();
  // Alpha stores three files and beta two; beta removes one of alpha's.
  auto put = Sh(a_, "cd " + dir + " && for i in 1 2 3; do head -c $((i * 50000)) /dev/urandom > a$i; "
                    "$Q stash put a$i | cut -c1-12; done");
  ASSERT_EQ(put.code, 0) << put.err;
  ASSERT_EQ(std::count(put.out.begin(), put.out.end(), '\n'), 3) << put.out << put.err;
  const std::string first = put.out.substr(0, 12);
  ASSERT_EQ(Sh(b_, "cd " + dir + " && printf 'b one' > b1 && head -c 300000 /dev/urandom > b2 && "
                   "$Q stash put b1 && $Q stash put b2").code,
            0);
  // Beta hears of alpha's files before it removes one.
  for (int i = 0; i < 600 && Handles(b_).find(first) == std::string::npos; i++) std::this_thread::sleep_for(100ms);
  auto rm = Sh(b_, "$Q stash rm " + first);
  ASSERT_EQ(rm.code, 0) << rm.err;
  EXPECT_EQ(rm.out, "deleted\n");

  // Gamma comes back and catches up.
  fs::remove(c_.log);
  StartNode(c_);
  ASSERT_TRUE(Converged(4, 90s)) << Log(c_.log);
  EXPECT_EQ(Handles(a_), Handles(c_));
  EXPECT_EQ(Handles(b_), Handles(c_));
  EXPECT_TRUE(WaitLog(c_.log, "stash: received blob")) << Log(c_.log);

  // Alpha and beta store and then remove the same content at the same moment.
  auto both = Sh(a_, "cd " + dir + " && printf 'same bytes' > s && { "
                     "HOME=" + a_.home.string() + " $Q stash put s > pa & "
                     "HOME=" + b_.home.string() + " $Q stash put s > pb; wait; } && cat pa pb");
  ASSERT_EQ(both.code, 0) << both.err;
  ASSERT_TRUE(Converged(5)) << Log(a_.log);
  const std::string same = both.out.substr(0, 12);
  auto gone = Sh(a_, "{ HOME=" + a_.home.string() + " $Q stash rm " + same + " & HOME=" + b_.home.string() +
                         " $Q stash rm " + same + "; wait; }");
  EXPECT_EQ(gone.code, 0) << gone.err;
  ASSERT_TRUE(Converged(4)) << Log(a_.log);
}

// As a new user would try it: a file put on one host is listed, fetched and
// removed on another.
TEST_F(StashHosts, TheCommandAcrossHosts) {
  StartPortal();
  StartNode(a_);
  StartNode(b_);
  ASSERT_TRUE(WaitLog(a_.log, "p2p: data channel open to beta", 60s)) << Log(a_.log);
  ASSERT_TRUE(WaitLog(b_.log, "p2p: data channel open to alpha", 60s)) << Log(b_.log);
  const std::string dir = short_.string();
  auto put = Sh(a_, "cd " + dir + " && head -c 123456 /dev/urandom > f && $Q stash put f");
  ASSERT_EQ(put.code, 0) << put.err;
  const std::string handle = put.out.substr(0, 12);
  ShResult ls;
  for (int i = 0; i < 600; i++) {
    ls = Sh(b_, "$Q stash ls");
    if (ls.out.find(handle) != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(ls.out.find(handle + "  f "), std::string::npos) << ls.out;
  // The content may still be on its way when the entry is listed.
  ShResult get;
  for (int i = 0; i < 600; i++) {
    get = Sh(b_, "cd " + dir + " && $Q stash get " + handle + " out && cmp f out && echo same");
    if (get.code == 0) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(get.code, 0) << get.err;
  EXPECT_TRUE(get.out.ends_with("same\n")) << get.out;
  auto rm = Sh(b_, "$Q stash rm " + handle);
  EXPECT_EQ(rm.out, "deleted\n") << rm.err;
  ShResult after;
  for (int i = 0; i < 600; i++) {
    after = Sh(a_, "$Q stash ls");
    if (after.out.find(handle) == std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(after.out.find(handle), std::string::npos) << after.out;
  EXPECT_EQ(after.out, "(empty)\n");
}

}  // namespace
