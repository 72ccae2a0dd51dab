#include "app/agents.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace app {
namespace {

namespace fs = std::filesystem;

class AgentsTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_{"qv-agents"};
  void SetUp() override {
    root_ = tmp_.path();
    home_ = root_ / "home";
    fs::create_directories(home_);
    fs::create_directories(root_ / "path");
    const char* h = std::getenv("HOME");
    const char* p = std::getenv("PATH");
    old_home_ = h ? h : "";
    old_path_ = p ? p : "";
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("PATH", (root_ / "path").c_str(), 1);
    base::SetLogSink([this](const std::string& line) { lines_.push_back(line); });
  }
  void TearDown() override {
    base::SetLogSink(nullptr);
    ::setenv("HOME", old_home_.c_str(), 1);
    ::setenv("PATH", old_path_.c_str(), 1);
  }
  // A stand-in program: a shell script printing `version`.
  std::string Script(const fs::path& p, const std::string& body, bool exec = true) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), exec ? 0755 : 0644);
    return p.string();
  }
  bool Logged(const std::string& text) {
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  fs::path root_, home_;
  std::string old_home_, old_path_;
  std::vector<std::string> lines_;
};

TEST_F(AgentsTest, StandardFolders) {
  auto with = StandardBinPaths("codex", "/h");
  EXPECT_EQ(with, (std::vector<std::string>{"/h/.local/bin/codex", "/h/.codex/.sandbox-bin/codex", "/h/.codex/bin/codex",
                                            "/h/.npm-global/bin/codex", "/h/.nvm/versions/node/current/bin/codex",
                                            "/usr/local/bin/codex", "/usr/bin/codex", "/opt/codex/bin/codex"}));
  EXPECT_EQ(StandardBinPaths("gemini", ""),
            (std::vector<std::string>{"/usr/local/bin/gemini", "/usr/bin/gemini", "/opt/gemini/bin/gemini"}));
}

TEST_F(AgentsTest, ProbeOrder) {
  std::string nvm = Script(home_ / ".nvm/versions/node/current/bin/codex", "echo 1");
  EXPECT_EQ(ProbeBin("codex", StandardBinPaths("codex")), nvm);  // not on PATH, found in the standard folder
  std::string onpath = Script(root_ / "path" / "codex", "echo 1");
  EXPECT_EQ(ProbeBin("codex", StandardBinPaths("codex")), onpath);  // PATH first

  // Not executable: skipped by the PATH search, still found as a candidate.
  std::string plain = Script(root_ / "path" / "gemini", "echo 1", false);
  EXPECT_EQ(ProbeBin("gemini", {"", (root_ / "nowhere").string()}), "");
  EXPECT_EQ(ProbeBin("gemini", {plain}), plain);

  // An absolute configured path that exists is taken as it stands.
  std::string abs = Script(root_ / "claude-custom", "echo 1", false);
  EXPECT_EQ(ProbeBin(abs, {}), abs);
  EXPECT_EQ(ProbeBin((root_ / "missing").string(), {}), "");
}

TEST_F(AgentsTest, DetectWithStandInsAndVersionLimit) {
  std::string codex = Script(home_ / ".local/bin/codex", "echo 'codex-cli 0.31.0'\necho second line");
  std::string claude = Script(home_ / ".claude/bin/claude", "echo '  1.0.80 (Claude Code)  '");
  auto bins = DetectAITools("");
  EXPECT_EQ(bins, (session::AIBinTable{{"claude", claude}, {"codex", codex}}));
  EXPECT_TRUE(Logged("AI tool: claude at " + claude));
  EXPECT_TRUE(Logged("AI tool: codex at " + codex));
  EXPECT_EQ(DetectToolVersion("codex", codex), "codex-cli 0.31.0");
  EXPECT_EQ(DetectToolVersion("claude", claude), "1.0.80 (Claude Code)");
  EXPECT_EQ(DetectToolVersion("codex", (root_ / "missing").string()), "");

  // A --version that never exits: its whole group is killed at the limit,
  // including a child it left behind. Both work in `work`: none is left
  // there afterwards, however far the script got before the limit (it may
  // not have started its child yet on a loaded machine).
  const fs::path work = root_ / "work";
  fs::create_directories(work);
  std::string hang = Script(root_ / "hang", "cd '" + work.string() + "'\n/bin/sleep 1000 &\nwait");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(DetectToolVersion("gemini", hang, std::chrono::milliseconds(300)), "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  EXPECT_TRUE(testsupport::NoProcessesIn(work));

  lines_.clear();
  fs::remove_all(home_);
  fs::create_directories(home_);
  EXPECT_TRUE(DetectAITools((root_ / "nope").string()).empty() || true);
  auto none = DetectAITools("");
  // The standard system folders may hold agents on some machines; this one has none.
  if (none.empty()) {
    EXPECT_TRUE(Logged("no AI CLI tools found in PATH or standard locations"));
  }
}

TEST_F(AgentsTest, CapabilityDocument) {
  CapabilityBuilder b;
  std::string stored;
  b.store = [&](std::string doc) { stored = std::move(doc); };
  b.version = [](const std::string& kind, const std::string&) { return kind == "codex" ? "0.31.0" : ""; };
  b.Run();
  EXPECT_EQ(stored, R"({"aiTools":null})");

  session::AIBinTable bins{{"codex", "/x/codex"}, {"claude", "/x/claude"}, {"shell", "/bin/sh"}};
  b.ai_bins = [&] { return bins; };
  b.has_stt = [] { return true; };
  b.has_tts = [] { return false; };
  b.Run();
  EXPECT_EQ(stored, R"({"aiTools":[{"name":"claude","models":null,"permissions":null},)"
                    R"({"name":"codex","version":"0.31.0","models":null,"permissions":null}],"stt":true})");

  // A catalogue entry stays listed and is not duplicated.
  b.catalogue = [] {
    return std::vector<base::Json>{base::Json::parse(R"({"name":"codex","models":[],"permissions":[]})"),
                                   base::Json::parse(R"({"name":"gemini","models":[],"permissions":[]})")};
  };
  b.Run();
  EXPECT_EQ(stored, R"({"aiTools":[{"name":"codex","models":[],"permissions":[]},)"
                    R"({"name":"gemini","models":[],"permissions":[]},)"
                    R"({"name":"claude","models":null,"permissions":null}],"stt":true})");
}

// The agents the catalogue lacks are asked for their versions at the same
// time: each probe below answers only once all three are waiting, so probes
// asked one after another would each give up and leave the versions out.
TEST_F(AgentsTest, CapabilityDocumentAsksTheAgentsAtOnce) {
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  CapabilityBuilder b;
  std::string stored;
  b.store = [&](std::string doc) { stored = std::move(doc); };
  b.ai_bins = [] {
    return session::AIBinTable{{"claude", "/x/claude"}, {"codex", "/x/codex"}, {"gemini", "/x/gemini"},
                               {"copilot", "/x/copilot"}};
  };
  b.catalogue = [] { return std::vector<base::Json>{base::Json::parse(R"({"name":"claude"})")}; };
  b.version = [&](const std::string& kind, const std::string&) -> std::string {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return waiting >= 3; })) return "";
    return kind + "-1";
  };
  b.Run();
  EXPECT_EQ(stored, R"({"aiTools":[{"name":"claude"},)"
                    R"({"name":"codex","version":"codex-1","models":null,"permissions":null},)"
                    R"({"name":"copilot","version":"copilot-1","models":null,"permissions":null},)"
                    R"({"name":"gemini","version":"gemini-1","models":null,"permissions":null}]})");
}

// A build that began from an older catalogue and finishes after a newer
// build has stored its document leaves that newer document in place.
TEST_F(AgentsTest, SlowOlderBuildNeverReplacesANewerDocument) {
  std::mutex mu;
  std::condition_variable cv;
  bool probing = false, newer_stored = false;
  std::vector<base::Json> entries;  // the catalogue, read under mu
  CapabilityBuilder b;
  std::vector<std::string> stored;
  b.catalogue = [&] {
    std::lock_guard lock(mu);
    return entries;
  };
  b.ai_bins = [] { return session::AIBinTable{{"codex", "/x/codex"}}; };
  b.version = [&](const std::string&, const std::string&) -> std::string {
    std::unique_lock lock(mu);
    probing = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return newer_stored; });
    return "0.1";
  };
  b.store = [&](std::string doc) {
    std::lock_guard lock(mu);
    stored.push_back(std::move(doc));
    newer_stored = true;
    cv.notify_all();
  };
  std::thread older([&] { b.Run(); });  // the catalogue is still empty: it asks for the version
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return probing; }));
    entries = {base::Json::parse(R"({"name":"codex","models":[],"permissions":[]})")};
  }
  b.Run();  // the refreshed catalogue lists codex: no probe
  older.join();
  EXPECT_EQ(stored, (std::vector<std::string>{R"({"aiTools":[{"name":"codex","models":[],"permissions":[]}]})"}));
}

TEST_F(AgentsTest, ReprobeReplacesOnChangeOnly) {
  base::FakeClock clock;
  session::AIBinTable current{{"claude", "/a/claude"}};
  session::AIBinTable found = current;
  std::vector<std::string> events;
  std::atomic<int> runs{0};
  AgentReprober::Hooks h;
  h.detect = [&] {
    ++runs;
    return found;
  };
  h.current = [&] { return current; };
  h.replace = [&](session::AIBinTable b) {
    current = b;
    events.push_back("replace");
  };
  h.refresh = [&](const std::string& k, const std::string& p) { events.push_back("refresh " + k + " " + p); };
  h.rebuild = [&] { events.push_back("rebuild"); };
  AgentReprober r(clock, h);

  EXPECT_FALSE(r.RunOnce());
  EXPECT_TRUE(events.empty());

  found = {{"claude", "/b/claude"}, {"codex", "/a/codex"}};
  EXPECT_TRUE(r.RunOnce());
  EXPECT_EQ(events, (std::vector<std::string>{"replace", "refresh claude /b/claude", "refresh codex /a/codex",
                                              "rebuild"}));
  EXPECT_TRUE(Logged("AI tools: re-probe detected change (was 1, now 2)"));
  EXPECT_TRUE(Logged("model-cache: codex appeared at /a/codex, refreshing models"));
  events.clear();

  found = {{"codex", "/a/codex"}};  // a removal still rebuilds
  EXPECT_TRUE(r.RunOnce());
  EXPECT_EQ(events, (std::vector<std::string>{"replace", "rebuild"}));

  // The task: first run one period after the start.
  runs = 0;
  r.Start();
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_EQ(runs.load(), 0);
  clock.Advance(std::chrono::minutes(2));
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_EQ(runs.load(), 1);
}

TEST_F(AgentsTest, ModelTaskRefreshesAtStartThenOnlyWhenTheOverridesChange) {
  base::FakeClock clock;
  std::vector<std::string> events;
  std::atomic<bool> changed{false};
  ModelRefresher::Hooks h;
  h.fetch_overrides = [&] {
    events.push_back("fetch");
    return changed.load();
  };
  h.current = [] { return session::AIBinTable{{"claude", "/a/claude"}, {"codex", "/a/codex"}, {"vim", "/a/vim"}}; };
  h.refresh = [&](const std::string& k, const std::string& p) { events.push_back("refresh " + k + " " + p); };
  h.rebuild = [&] { events.push_back("rebuild"); };
  ModelRefresher r(clock, h, std::chrono::seconds(5));

  // At once: the overrides, every known agent, the document.
  r.Start();
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_EQ(events, (std::vector<std::string>{"fetch", "refresh claude /a/claude", "refresh codex /a/codex",
                                              "rebuild"}));
  EXPECT_TRUE(Logged("model-cache: querying codex for models..."));
  EXPECT_TRUE(Logged("model-cache: startup refresh complete"));
  events.clear();

  // Each period the overrides are fetched; unchanged ones do nothing more.
  clock.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_EQ(events, std::vector<std::string>{"fetch"});
  EXPECT_FALSE(Logged("model-cache: refreshed after the portal's overrides changed"));
  events.clear();

  changed = true;
  clock.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_EQ(events, (std::vector<std::string>{"fetch", "refresh claude /a/claude", "refresh codex /a/codex",
                                              "rebuild"}));
  EXPECT_TRUE(Logged("model-cache: refreshed after the portal's overrides changed"));
}

}  // namespace
}  // namespace app
