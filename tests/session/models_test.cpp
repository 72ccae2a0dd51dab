// The model catalogue: built-in tables and overrides, the cached files, the
// Codex model query against a scripted app server, and the Claude defaults
// of session creation.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "session/models.h"
#include "testutil.h"

namespace sessiontest {
namespace {

using session::ModelOption;

class ModelsTest : public SessionTest {
 protected:
  // Overrides from SetRemoteOverrides stay in effect across calls, so they are reset here, before
  // the base teardown, to keep later tests on the built-in tables.
  void TearDown() override {
    session::SetRemoteOverrides({});
    SessionTest::TearDown();
  }
  // Writes the body as an executable file under root_ and returns its path. The std::ofstream
  // temporary is closed at the end of its statement, so the contents are flushed before chmod sets
  // mode 0755 and before any caller runs the file.
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = root_ + "/" + name;
    std::ofstream(path) << body;
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // Path of the cached list for one tool; for example, File("codex") is data_ +
  // "/models-codex.json".
  std::string File(const std::string& tool) { return data_ + "/models-" + tool + ".json"; }
};

// Each input maps to the newest model of its family from the built-in table. Case does not matter
// ("Claude-Haiku-3" still maps), the "[1m]" or "[1M]" suffix does not carry over by itself (sonnet
// loses it, fable gains it), and a non-Claude or empty name gives "".
TEST_F(ModelsTest, ClaudeFamiliesAndDefaults) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"claude-opus-4-7", "claude-opus-4-8"},
      {"claude-opus-4-7[1m]", "claude-opus-4-8[1m]"},
      {"claude-sonnet-4-5[1M]", "claude-sonnet-4-6"},
      {"claude-fable-5", "claude-fable-5[1m]"},
      {"Claude-Haiku-3", "claude-haiku-4-5-20251001"},
      {"gpt-5", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(session::LatestClaudeModelForFamily(in), want) << in;
  // The name holds two family words in mixed case; the expected answer is the lower-case "opus".
  EXPECT_EQ(session::ClaudeModelFamily("x-OPUS-sonnet"), "opus");
  EXPECT_EQ(session::DefaultClaudeModel(), "claude-fable-5[1m]");
  // Built-in sizes relied on below: Claude has 7 models and Codex none, because its models come
  // only from the query; Codex has 5 permissions and a non-agent has none.
  EXPECT_EQ(session::CurrentModels("claude").size(), 7u);
  EXPECT_TRUE(session::CurrentModels("codex").empty());
  EXPECT_EQ(session::CurrentPermissions("codex").size(), 5u);
  EXPECT_TRUE(session::CurrentPermissions("aider").empty());

  // An override replaces each list on its own: empty models keep the table.
  session::RemoteToolOverride o;
  o.Permissions = {{"full-auto", "Everything", true}};
  // The Claude override sets only permissions, so its 7 models stay and its permissions become the
  // single "Everything" entry. The Codex override gives models but an empty permission list, so
  // its 5 built-in permissions remain.
  session::SetRemoteOverrides({{"claude", o}, {"codex", {{{"gpt-x", "X", {}, true}}, {}}}});
  EXPECT_EQ(session::CurrentModels("claude").size(), 7u);
  ASSERT_EQ(session::CurrentPermissions("claude").size(), 1u);
  EXPECT_EQ(session::CurrentPermissions("claude")[0].Label, "Everything");
  EXPECT_EQ(session::CurrentPermissions("codex").size(), 5u);
}

// Load keeps only files that parse as a non-empty list with string values. Here "not json", an
// empty array and an entry whose value is a number are each skipped, which leaves copilot alone.
TEST_F(ModelsTest, LoadRefreshAndFiles) {
  std::ofstream(File("claude")) << "not json";
  std::ofstream(File("codex")) << "[]";
  std::ofstream(File("copilot")) << R"([{"value":"m","label":"M","efforts":["low"],"isDefault":true}])";
  std::ofstream(File("gemini")) << R"([{"value":5}])";
  CaptureLogs();
  auto cache = session::NewModelCache(data_);
  cache->Load();
  auto all = cache->AllConfigs();
  ASSERT_EQ(all.size(), 1u);
  // A loaded config pairs the file's models with the tool's built-in permissions: three for
  // copilot, with "yolo" as the default.
  EXPECT_EQ(base::Marshal(session::ToJson(all[0])),
            R"({"name":"copilot","models":[{"value":"m","label":"M","efforts":["low"],"isDefault":true}],"permissions":[{"value":"","label":"Ask Always"},{"value":"allow-all-tools","label":"Allow Tools"},{"value":"yolo","label":"YOLO","isDefault":true}]})");
  EXPECT_EQ(CountLogs("model-cache: loaded 1 models for copilot from " + File("copilot")), 1);

  // For Claude, Refresh needs no program path. It writes the built-in table of 7 models, default
  // first and Haiku last, and records the given version string.
  cache->Refresh("claude", "", "2.1.328 (Claude Code)");
  auto text = base::ReadFile(File("claude"));
  ASSERT_TRUE(text);
  auto j = base::Json::parse(*text);
  ASSERT_EQ(j.size(), 7u);
  EXPECT_EQ(j[0], base::Json::parse(R"J({"value":"claude-fable-5[1m]","label":"Fable 5 (1M)","efforts":["low","medium","high","max","auto"],"isDefault":true})J"));
  EXPECT_EQ(j[6], base::Json::parse(R"({"value":"claude-haiku-4-5-20251001","label":"Haiku 4.5"})"));
  EXPECT_EQ(CountLogs("model-cache: wrote 7 models for claude to " + File("claude")), 1);
  struct stat st {};
  ASSERT_EQ(::stat(File("claude").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  for (const auto& t : cache->AllConfigs()) {
    if (t.Name == "claude") {
      EXPECT_EQ(t.Version, "2.1.328 (Claude Code)");
    }
  }
  // A non-agent gets no config, so only copilot and claude are listed.
  cache->Refresh("aider", "", "");  // not an agent: nothing at all
  EXPECT_EQ(cache->AllConfigs().size(), 2u);

  // Refreshes of one agent at once leave one whole list in the file.
  std::vector<std::thread> ths;
  // Eight concurrent refreshes of one tool must leave a file that parses as one complete list of 4
  // entries, not interleaved writes.
  for (int i = 0; i < 8; ++i) ths.emplace_back([&] { cache->Refresh("gemini", "", "0.61.0"); });
  for (auto& t : ths) t.join();
  auto g = base::Json::parse(*base::ReadFile(File("gemini")));
  EXPECT_EQ(g.size(), 4u);
  // A new cache reads everything back from disk: copilot, claude and gemini. The codex file still
  // holds "[]" and is skipped.
  auto fresh = session::NewModelCache(data_);
  fresh->Load();
  EXPECT_EQ(fresh->AllConfigs().size(), 3u);
}

// Before it answers initialize, the script sends a notification and a response with a foreign id,
// so the query has to skip lines until the reply with id 1 arrives. In "silent" mode it stalls on
// model/list.
TEST_F(ModelsTest, CodexModelQueryAgainstAScriptedServer) {
  // A scripted app server: answers initialize, then model/list per mode.
  const std::string server = Script("codex", R"(#!/usr/bin/python3
import json, os, sys, time
mode = os.environ.get("QV_PROBE_MODE", "list")
with open(os.environ["QV_PROBE_PID"], "w") as f:
    f.write(str(os.getpid()))
assert sys.argv[1:] == ["app-server", "--listen", "stdio://"], sys.argv
for line in sys.stdin:
    msg = json.loads(line)
    if msg["method"] == "initialize":
        print(json.dumps({"method": "note"}))
        print(json.dumps({"id": "x", "result": {}}))
        print(json.dumps({"id": 1, "result": {}}), flush=True)
    elif msg["method"] == "model/list":
        if mode == "silent":
            time.sleep(60)
        print(json.dumps({"id": 2, "result": {"data": [
            {"id": "gpt-a", "displayName": "GPT A", "hidden": False, "isDefault": True,
             "supportedReasoningEfforts": [{"reasoningEffort": "low"}, {"reasoningEffort": "high"}]},
            {"id": "gpt-hidden", "displayName": "Hidden", "hidden": True},
            {"id": "gpt-b", "displayName": "", "supportedReasoningEfforts": []}]}}), flush=True)
)");
  // The script reads these variables when Refresh spawns it, so they are set first.
  const std::string pidfile = root_ + "/probe.pid";
  setenv("QV_PROBE_PID", pidfile.c_str(), 1);
  setenv("SHELL", "/bin/sh", 1);
  setenv("QV_PROBE_MODE", "list", 1);
  CaptureLogs();
  auto cache = session::NewModelCache(data_);
  // Each wait of the query is bounded; a long bound while the server answers
  // (a Python start on a crowded machine takes seconds), a short one below.
  session::CodexProbeLimits limits;
  limits.wait = std::chrono::seconds(60);
  cache->SetCodexLimitsForTest(limits);
  // Expected file: the hidden model is dropped, and gpt-b's empty displayName falls back to its id
  // for the label. The empty efforts list is omitted, and isDefault appears only where it is true.
  cache->Refresh("codex", server, "codex-cli 0.169.0");
  auto text = base::ReadFile(File("codex"));
  ASSERT_TRUE(text) << "no file";
  EXPECT_EQ(base::Marshal(base::Json::parse(*text)),
            R"([{"value":"gpt-a","label":"GPT A","efforts":["low","high"],"isDefault":true},{"value":"gpt-b","label":"gpt-b"}])");

  // True only when the script wrote a pid and kill with signal 0 fails, meaning that process no
  // longer exists. A missing or empty pid file gives false.
  auto probe_gone = [&] {
    std::string pid;
    std::ifstream(pidfile) >> pid;
    return !pid.empty() && ::kill(std::stoi(pid), 0) != 0;
  };
  EXPECT_TRUE(probe_gone());

  // A server that never answers model/list: the old entry and file stay.
  limits.wait = std::chrono::seconds(4);
  cache->SetCodexLimitsForTest(limits);
  setenv("QV_PROBE_MODE", "silent", 1);
  // Removing the file keeps probe_gone from passing on the first run's pid.
  std::filesystem::remove(pidfile);
  cache->Refresh("codex", server, "codex-cli 0.169.0");
  EXPECT_EQ(CountLogs("model-cache: refresh codex failed: timeout waiting for model/list"), 1);
  // A failed query leaves both the file and the cached entry of 2 models as they were.
  EXPECT_EQ(*base::ReadFile(File("codex")), *text);
  ASSERT_EQ(cache->AllConfigs().size(), 1u);
  EXPECT_EQ(cache->AllConfigs()[0].Models.size(), 2u);
  EXPECT_TRUE(probe_gone());

  // A program that cannot start.
  cache->Refresh("codex", root_ + "/missing", "");
  EXPECT_EQ(CountLogs("model-cache: refresh codex failed: start: "), 1);
  unsetenv("QV_PROBE_PID");
  unsetenv("QV_PROBE_MODE");
}

TEST_F(ModelsTest, VersionProbe) {
  EXPECT_EQ(session::DetectToolVersion("gemini", Script("v1", "#!/bin/sh\necho '  0.61.0 '\necho more\n")), "0.61.0");
  EXPECT_EQ(session::DetectToolVersion("gemini", Script("v2", "#!/bin/sh\necho 0.61.0\nexit 1\n")), "");
  EXPECT_EQ(session::DetectToolVersion("shell", Script("v3", "#!/bin/sh\necho 1\n")), "");
}

// One program file is asked once, however many ask at the same time; a
// changed file is asked again, and a failure is never kept.
TEST_F(ModelsTest, VersionProbeAsksEachProgramFileOnce) {
  const std::string runs = root_ + "/runs";
  // Each run appends one line to runs, then sleeps 0.3 seconds so that concurrent askers overlap
  // with the run in progress.
  auto program = [&](const std::string& version, int code) {
    return Script("agent", "#!/bin/sh\necho run >> '" + runs + "'\nsleep 0.3\necho " + version + "\nexit " +
                               std::to_string(code) + "\n");
  };
  auto count = [&] {
    auto text = base::ReadFile(runs);
    // Counts the runs of the program; the count is 0 before any run has created the file.
    return text.ok() ? std::count(text->begin(), text->end(), '\n') : 0;
  };
  std::string path = program("1.0", 0);
  std::vector<std::string> got(3);
  {
    std::vector<std::thread> askers;
    // Three askers at once, plus one more call after they finish, still leave only a single run.
    for (auto& g : got) askers.emplace_back([&] { g = session::DetectToolVersion("gemini", path); });
    for (auto& t : askers) t.join();
  }
  EXPECT_EQ(got, (std::vector<std::string>{"1.0", "1.0", "1.0"}));
  EXPECT_EQ(session::DetectToolVersion("gemini", path), "1.0");
  EXPECT_EQ(count(), 1);

  // Rewriting the script at the same path triggers a second run, raising the count to 2.
  path = program("2.0.1", 0);  // a new file at the same path
  EXPECT_EQ(session::DetectToolVersion("gemini", path), "2.0.1");
  EXPECT_EQ(count(), 2);

  // The exit code 1 result is not cached: both calls run the program, so the count goes from 2 to
  // 4.
  path = program("3.0", 1);
  EXPECT_EQ(session::DetectToolVersion("gemini", path), "");
  EXPECT_EQ(session::DetectToolVersion("gemini", path), "");
  EXPECT_EQ(count(), 4);
}

// The defaults are stored both on the session's Meta and in the settings keyed by its ClaudeUUID.
TEST_F(ModelsTest, ClaudeDefaultsAtCreation) {
  // A Claude terminal session: default model, "medium" and compact "80".
  auto s = Create([] {
    session::CreateOpts o;
    o.Type = session::kTypeClaude;
    return o;
  }());
  ASSERT_TRUE(s);
  auto m = s->GetMeta();
  EXPECT_EQ(m.Model, "claude-fable-5[1m]");
  EXPECT_EQ(m.Effort, "medium");
  EXPECT_EQ(m.Compact, "80");
  auto settings = store_->LoadSettings();
  ASSERT_EQ(settings.count(m.ClaudeUUID), 1u);
  EXPECT_EQ(settings[m.ClaudeUUID].Model, "claude-fable-5[1m]");
  EXPECT_EQ(settings[m.ClaudeUUID].Effort, "medium");
  EXPECT_EQ(settings[m.ClaudeUUID].Compact, "80");
  // Given values win.
  auto g = Create([] {
    session::CreateOpts o;
    o.Type = session::kTypeClaude;
    o.Model = "claude-opus-4-8";
    o.Effort = "high";
    o.Compact = "60";
    return o;
  }());
  ASSERT_TRUE(g);
  EXPECT_EQ(g->GetMeta().Model, "claude-opus-4-8");
  EXPECT_EQ(g->GetMeta().Effort, "high");
  EXPECT_EQ(g->GetMeta().Compact, "60");
}

}  // namespace
}  // namespace sessiontest
