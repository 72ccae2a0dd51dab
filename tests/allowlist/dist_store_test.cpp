// The current rule set, allowlist.txt and the replicated document, over a
// real stash in a temporary data folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "allowlist/current.h"
#include "allowlist/dist_store.h"
#include "base/clock.h"
#include "sharedblobs/store.h"
#include "stash/manager.h"
#include "stash/stash_test_util.h"

namespace {

namespace fs = std::filesystem;
using stashtest::LogCapture;
using stashtest::ReadAll;
using stashtest::TempDir;
using stashtest::WriteAll;
using namespace std::chrono_literals;

// Collects the Source text of each rule in the process-wide current set, in order, so tests
// compare installed rules as plain strings.
std::vector<std::string> Sources() {
  std::vector<std::string> out;
  for (const auto& r : allowlist::Current().Rules) out.push_back(r.Source);
  return out;
}

// One "daemon start": the stash, the documents and the allow-list store over
// the data folder, started in the daemon's order.
struct Host {
  // Steps run in a fixed order: the file is loaded into the current set before the stash exists,
  // and the documents bootstrap only after the store has subscribed and "allowlist" is tracked, so
  // the subscriber is in place before any version is applied. With load_file false the file step
  // is skipped and load_err stays default-constructed.
  explicit Host(const TempDir& dir, base::Clock* clock, bool load_file = true) : data(dir.str()) {
    if (load_file) load_err = allowlist::LoadFromDataDir(data);
    stash::Manager::Options o;
    // The fake clock lets a test advance time between versions, as the stale-base case does.
    o.clock = clock;
    mgr = *stash::Manager::New(data, stash::TransportFuncs{}, o);
    mgr->store().SetHostName("desk");
    docs = sharedblobs::Store::New(mgr, "desk");
    store = allowlist::DistStore::New(docs, data);
    // Records every text the store announces, so tests can check how often subscribers were told
    // and with what.
    store->Subscribe([this](const std::string& text) { told.push_back(text); });
    docs->Track("allowlist");
    docs->Bootstrap();
    // Every Host expects the store's own bootstrap to report no error.
    EXPECT_FALSE(store->Bootstrap());
  }
  // Reads back allowlist.txt as the store left it in the data folder.
  std::string File() { return ReadAll(fs::path(data) / "allowlist.txt"); }

  std::string data;
  base::Error load_err;
  std::shared_ptr<stash::Manager> mgr;
  std::shared_ptr<sharedblobs::Store> docs;
  std::shared_ptr<allowlist::DistStore> store;
  std::vector<std::string> told;
};

class AllowlistStore : public ::testing::Test {
 protected:
  // The current rule set is process-wide and outlives each Host, so it is emptied before every
  // test.
  void SetUp() override { allowlist::SetCurrent({}); }
  TempDir dir_;
  base::FakeClock clock_;
};

TEST_F(AllowlistStore, NoFileAndNoDocument) {
  // A non-empty set goes in first, so the test shows that starting with no file replaces it with
  // the empty set instead of keeping it.
  allowlist::SetCurrent(allowlist::ParseRules(std::string_view("Bash(ls)")).first);  // replaced by the empty set
  LogCapture logs;
  Host h(dir_, &clock_);
  EXPECT_FALSE(h.load_err);
  EXPECT_TRUE(Sources().empty());
  EXPECT_TRUE(logs.Has("allowlist: no file at " + allowlist::FilePath(dir_.str()) + " — auto-approval disabled"));
  // Without a file nothing is seeded: no document is created and no file is written.
  EXPECT_TRUE(h.docs->Names().empty());  // nothing seeded
  EXPECT_FALSE(fs::exists(dir_ / "allowlist.txt"));
  EXPECT_EQ(h.store->CurrentText().hash, "");
}

TEST_F(AllowlistStore, TheFileSeedsTheDocument) {
  LogCapture logs;
  const std::string text = "Bash(git status)\nBash(ls:*)\n";
  // On a first start the file's text becomes the document's first version; the body, the store's
  // text and the installed rules all come from it.
  WriteAll(dir_ / "allowlist.txt", text);
  Host h(dir_, &clock_);
  EXPECT_TRUE(logs.Has("allowlist: loaded 2 rules from " + allowlist::FilePath(dir_.str())));
  auto doc = h.docs->Get("allowlist");
  EXPECT_EQ(doc.body, text);
  EXPECT_EQ(h.store->CurrentText().text, text);
  EXPECT_EQ(h.store->CurrentText().hash, doc.hash);
  EXPECT_EQ(Sources(), (std::vector<std::string>{"Bash(git status)", "Bash(ls:*)"}));
  // 28 is the text's byte length: 17 for "Bash(git status)\n" plus 11 for "Bash(ls:*)\n".
  EXPECT_TRUE(logs.Has("allowlist: seeded from " + allowlist::FilePath(dir_.str()) + " (28 bytes)")) << logs.All();
  // The log names a version by the first 12 characters of its hash, with the rule count.
  EXPECT_TRUE(logs.Has("allowlist: active set = " + doc.hash.substr(0, 12) + " (2 rules)"));
  EXPECT_EQ(h.File(), text);
  // The file written back has mode 0644.
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "allowlist.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(AllowlistStore, TheDocumentOverwritesTheFile) {
  {
    // Scoped so this Host is gone before the hand edit; an empty base creates the first version.
    Host first(dir_, &clock_);
    ASSERT_TRUE(first.store->Replace("", "Bash(make test)\n").ok());
  }
  WriteAll(dir_ / "allowlist.txt", "Bash(rm -rf /)\n");  // edited by hand meanwhile
  LogCapture logs;
  // On restart the existing document wins over the file: the file is rewritten from it, the rules
  // follow it, and no seeding happens.
  Host second(dir_, &clock_);  // a restart
  EXPECT_EQ(second.File(), "Bash(make test)\n");
  EXPECT_EQ(Sources(), std::vector<std::string>{"Bash(make test)"});
  EXPECT_FALSE(logs.Has("allowlist: seeded"));
}

TEST_F(AllowlistStore, ABadLineRefusesTheWholeReplacement) {
  Host h(dir_, &clock_);
  // Replace through the store checks every line first; one bad line refuses the whole text,
  // leaving the version, rules, file and subscribers as they were.
  auto v1 = h.store->Replace("", "Bash(ls)\n");
  ASSERT_TRUE(v1.ok());
  // Cleared so only announcements after the first version are counted.
  h.told.clear();
  auto bad = h.store->Replace(*v1, "Bash(git status)\nRead(/etc/hosts)\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "parse: line 2: unsupported tool \"Read\" (only Bash rules apply to shell approval)");
  EXPECT_EQ(h.docs->Get("allowlist").hash, *v1);
  EXPECT_EQ(Sources(), std::vector<std::string>{"Bash(ls)"});
  EXPECT_EQ(h.File(), "Bash(ls)\n");
  EXPECT_TRUE(h.told.empty());
  // A stale base is the store's refusal; an empty base replaces.
  clock_.Advance(1ms);
  auto other = h.store->Replace("", "Bash(pwd)\n");
  ASSERT_TRUE(other.ok());
  // Once "other" is current, a Replace based on v1 is refused, and the message gives both short
  // hashes.
  EXPECT_EQ(h.store->Replace(*v1, "Bash(id)\n").error().message(),
            "stale base (have " + other->substr(0, 12) + ", client had " + v1->substr(0, 12) + ")");
  // Only the successful Replace was announced; the refused bad and stale attempts were not.
  EXPECT_EQ(h.told, std::vector<std::string>{"Bash(pwd)\n"});  // told before Replace returned
}

TEST_F(AllowlistStore, AVersionWithABadLineInstallsTheGoodRules) {
  LogCapture logs;
  Host h(dir_, &clock_);
  // As it would arrive from another host: straight into the documents.
  const std::string text = "Bash(ls)\nbash(oops)\nBash(pwd)\n";
  // Written straight into the documents, the text skips the store's check: the good lines are
  // installed, the file gets the full text with its bad line, and the parse error is only logged.
  auto v = h.docs->Replace("allowlist", "", text);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(Sources(), (std::vector<std::string>{"Bash(ls)", "Bash(pwd)"}));
  EXPECT_EQ(h.File(), text);
  EXPECT_TRUE(logs.Has("allowlist: parse LWW winner " + v->substr(0, 12) + ": line 2: ")) << logs.All();
  EXPECT_EQ(h.told, std::vector<std::string>{text});
}

TEST_F(AllowlistStore, TheSameVersionAppliedTwice) {
  Host h(dir_, &clock_);
  auto v = h.store->Replace("", "Bash(ls)\n");
  ASSERT_TRUE(v.ok());
  LogCapture logs;
  // Removing the file makes the rewrite visible.
  fs::remove(dir_ / "allowlist.txt");
  h.told.clear();
  // Applying the same active version again rewrites the missing file but neither tells subscribers
  // nor logs a new "active set" line.
  ASSERT_FALSE(h.store->Bootstrap());  // applies the active version again
  EXPECT_EQ(h.File(), "Bash(ls)\n");    // written again
  EXPECT_TRUE(h.told.empty());          // subscribers told once only
  EXPECT_EQ(logs.Count("allowlist: active set"), 0);
}

TEST_F(AllowlistStore, AClearedDocument) {
  Host h(dir_, &clock_);
  auto v = h.store->Replace("", "Bash(ls)\n");
  ASSERT_TRUE(v.ok());
  h.told.clear();
  // Deleting the version's blob from the stash and bootstrapping the documents again leaves no
  // version: the set empties, subscribers are told the empty text, and the file is not touched.
  ASSERT_FALSE(h.mgr->Delete(*v));
  h.docs->Bootstrap();
  EXPECT_TRUE(Sources().empty());
  EXPECT_EQ(h.File(), "Bash(ls)\n");  // left as it is
  EXPECT_EQ(h.told, std::vector<std::string>{""});
  EXPECT_EQ(h.store->CurrentText().hash, "");
}

TEST_F(AllowlistStore, AnUnreadableFileKeepsTheCurrentSet) {
  allowlist::SetCurrent(allowlist::ParseRules(std::string_view("Bash(ls)")).first);
  // A directory at the file's path makes reading fail; the error is returned and the current set
  // is kept.
  fs::create_directories(dir_ / "allowlist.txt");  // a folder: cannot be read
  auto err = allowlist::LoadFromDataDir(dir_.str());
  EXPECT_TRUE(err);
  EXPECT_EQ(Sources(), std::vector<std::string>{"Bash(ls)"});
  // A partly bad file installs its good rules and reports the bad lines.
  fs::remove(dir_ / "allowlist.txt");
  WriteAll(dir_ / "allowlist.txt", "Bash(pwd)\nBash(\n");
  err = allowlist::LoadFromDataDir(dir_.str());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("line 2: ", 0), 0u) << err.message();
  EXPECT_EQ(Sources(), std::vector<std::string>{"Bash(pwd)"});
}

}  // namespace
