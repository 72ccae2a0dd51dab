// Shared documents over a real stash in a temporary folder.
#include "sharedblobs/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/clock.h"
#include "stash/manager.h"
#include "stash/sha256.h"
#include "stash/stash_test_util.h"
#include "usersettings/settings.h"

namespace {

using sharedblobs::Store;
using stashtest::LogCapture;
using stashtest::TempDir;
using namespace std::chrono_literals;

class DocsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stash::Manager::Options o;
    o.clock = &clock_;
    auto m = stash::Manager::New(dir_.str(), stash::TransportFuncs{}, o);
    ASSERT_TRUE(m.ok()) << m.error().message();
    mgr_ = *m;
    mgr_->store().SetHostName("desk");
    docs_ = Store::New(mgr_, "desk");
  }
  std::vector<std::string> LiveOf(const std::string& kind) {
    std::vector<std::string> out;
    for (const auto& [h, m] : mgr_->store().FindByKind(kind)) out.push_back(h);
    return out;
  }

  TempDir dir_;
  base::FakeClock clock_;
  std::shared_ptr<stash::Manager> mgr_;
  std::shared_ptr<Store> docs_;
};

TEST_F(DocsTest, ReplaceComparesAndReplaces) {
  LogCapture logs;
  std::vector<std::string> heard;
  docs_->Subscribe("notes", [&](const std::string& body) { heard.push_back(body); });
  EXPECT_EQ(docs_->Get("notes").hash, "");
  EXPECT_TRUE(docs_->Names().empty());
  EXPECT_TRUE(heard.empty());  // subscribing calls nothing

  EXPECT_EQ(docs_->Replace("", "", "x").error().message(), "empty name");
  auto v1 = docs_->Replace("notes", "", "one");
  ASSERT_TRUE(v1.ok());
  EXPECT_EQ(*v1, stash::Sha256Hex("one"));
  EXPECT_EQ(heard, std::vector<std::string>{"one"});  // called before Replace returned
  EXPECT_EQ(docs_->Get("notes").body, "one");
  EXPECT_EQ(docs_->Names(), std::vector<std::string>{"notes"});
  EXPECT_TRUE(logs.Has("sharedblobs[notes]: active = " + v1->substr(0, 12) + " (3 bytes)")) << logs.All();
  auto meta = mgr_->store().GetMetaOrDefault(*v1, "");
  EXPECT_EQ(meta.Name, "notes.blob");
  EXPECT_EQ(meta.Kind, "notes");
  EXPECT_EQ(meta.From, "desk");

  clock_.Advance(1ms);
  auto v2 = docs_->Replace("notes", *v1, "two");
  ASSERT_TRUE(v2.ok());
  EXPECT_EQ(LiveOf("notes"), std::vector<std::string>{*v2});  // the old version is tombstoned

  // A stale base names both hashes' first 12 characters.
  auto stale = docs_->Replace("notes", *v1, "three");
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().message(), "stale base (have " + v2->substr(0, 12) + ", client had " + v1->substr(0, 12) + ")");
  EXPECT_EQ(docs_->Replace("other", "abc", "x").error().message(), "stale base (have , client had abc)");
  EXPECT_EQ(docs_->Get("notes").body, "two");

  // An empty base replaces whatever is active; an empty body is a version too.
  clock_.Advance(1ms);
  auto v3 = docs_->Replace("notes", "", "");
  ASSERT_TRUE(v3.ok());
  EXPECT_EQ(docs_->Get("notes").hash, *v3);
  EXPECT_EQ(heard, (std::vector<std::string>{"one", "two", ""}));
}

TEST_F(DocsTest, SameBodyKeepsItsHashAndOldBodiesComeBack) {
  std::vector<std::string> heard;
  docs_->Subscribe("notes", [&](const std::string& body) { heard.push_back(body); });
  // An older version beside the active one, as if both arrived from hosts.
  ASSERT_TRUE(mgr_->PutKind("notes.blob", "notes", "older", "laptop").ok());
  clock_.Advance(1ms);
  auto active = mgr_->PutKind("notes.blob", "notes", "current", "tower");
  ASSERT_TRUE(active.ok());
  ASSERT_EQ(docs_->Get("notes").hash, *active);
  ASSERT_EQ(LiveOf("notes").size(), 2u);
  heard.clear();

  clock_.Advance(1ms);
  auto same = docs_->Replace("notes", *active, "current");
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, *active);
  EXPECT_TRUE(heard.empty());  // the active hash did not change
  EXPECT_EQ(LiveOf("notes"), std::vector<std::string>{*active});  // the other version is tombstoned
  EXPECT_EQ(mgr_->store().GetMetaOrDefault(*active, "").From, "desk");  // stored again from here

  // The body of a tombstoned version comes back as the newest.
  clock_.Advance(1ms);
  auto revived = docs_->Replace("notes", *active, "older");
  ASSERT_TRUE(revived.ok());
  EXPECT_EQ(*revived, stash::Sha256Hex("older"));
  EXPECT_EQ(LiveOf("notes"), std::vector<std::string>{*revived});
  EXPECT_EQ(docs_->Get("notes").body, "older");
  EXPECT_EQ(heard, std::vector<std::string>{"older"});
}

TEST_F(DocsTest, VersionsFromElsewhereAndClearing) {
  LogCapture logs;
  // A kind only seen through the stash (another host's document) appears.
  ASSERT_TRUE(mgr_->PutKind("layout.blob", "layout", "{\"a\":1}", "laptop").ok());
  EXPECT_EQ(docs_->Names(), std::vector<std::string>{"layout"});
  EXPECT_EQ(docs_->Get("layout").body, "{\"a\":1}");
  // A blob without a kind concerns no document.
  std::istringstream in("plain");
  ASSERT_TRUE(mgr_->Put("plain.txt", in, "local").ok());
  EXPECT_EQ(docs_->Names().size(), 1u);

  // Every version deleted (stash rm): the entry stays until the next
  // recompute, which clears it and tells the subscribers with no body.
  std::vector<std::string> heard;
  docs_->Subscribe("layout", [&](const std::string& body) { heard.push_back("[" + body + "]"); });
  ASSERT_FALSE(mgr_->Delete(docs_->Get("layout").hash));
  EXPECT_EQ(docs_->Names().size(), 1u);
  docs_->Bootstrap();  // "layout" is tracked since the subscription
  EXPECT_TRUE(docs_->Names().empty());
  EXPECT_EQ(heard, std::vector<std::string>{"[]"});
  EXPECT_TRUE(logs.Has("sharedblobs[layout]: cleared"));
  docs_->Bootstrap();
  EXPECT_EQ(heard.size(), 1u);
}

TEST_F(DocsTest, BootstrapRebuildsTrackedNamesAfterARestart) {
  ASSERT_TRUE(docs_->Replace("settings", "", R"({"theme":"dark"})").ok());
  auto fresh = Store::New(mgr_, "desk");
  std::vector<std::string> heard;
  fresh->Subscribe("settings", [&](const std::string& body) { heard.push_back(body); });
  fresh->Track("allowlist");
  fresh->Bootstrap();
  EXPECT_EQ(heard, std::vector<std::string>{R"({"theme":"dark"})"});
  EXPECT_EQ(fresh->Names(), std::vector<std::string>{"settings"});  // no "allowlist" version: no entry
}

TEST_F(DocsTest, SettingsCacheFollowsTheDocument) {
  auto cache = std::make_shared<usersettings::Cache>();
  usersettings::DistStore settings(docs_, cache);
  docs_->Track("settings");
  docs_->Bootstrap();
  ASSERT_FALSE(settings.Bootstrap());
  EXPECT_EQ(cache->Get().Theme, "");
  auto v = docs_->Replace("settings", "", R"({"theme":"dark","notifyMutedUntil":1999999999})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(cache->Get().Theme, "dark");  // already when Replace returned
  EXPECT_EQ(cache->Get().NotifyMutedUntil, 1999999999);
  clock_.Advance(1ms);
  ASSERT_TRUE(docs_->Replace("settings", *v, "").ok());
  EXPECT_EQ(cache->Get().Theme, "");
}

// Of many replaces on one base at the same time exactly one succeeds.
TEST_F(DocsTest, ConcurrentReplacesOnOneBase) {
  auto base_hash = docs_->Replace("notes", "", "base");
  ASSERT_TRUE(base_hash.ok());
  constexpr int kThreads = 12;
  std::atomic<int> ok{0}, stale{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto r = docs_->Replace("notes", *base_hash, "edit " + std::to_string(i));
      if (r.ok()) {
        ok++;
      } else if (r.error().message().rfind("stale base (have ", 0) == 0) {
        stale++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(stale.load(), kThreads - 1);
  EXPECT_EQ(LiveOf("notes").size(), 1u);
}

}  // namespace
