// The Codex model query against the pinned Codex app-server (loopback-only
// namespace, the stand-in model service as its provider): the cached file
// holds exactly the visible models of the program's own answer.
#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "session/models.h"
#include "support/agents.h"
#include "testutil.h"

namespace sessiontest {
namespace {

// Asks the app server itself, without the host's code: initialize, then
// model/list; prints the model/list answer's result.
constexpr char kAsk[] = R"(
import json, subprocess, sys
p = subprocess.Popen([sys.argv[1], "app-server", "--listen", "stdio://"], stdin=subprocess.PIPE,
                     stdout=subprocess.PIPE, text=True)
def send(m):
    p.stdin.write(json.dumps(m) + "\n"); p.stdin.flush()
def answer(i):
    for line in p.stdout:
        m = json.loads(line)
        if m.get("id") == i:
            return m
send({"id": 1, "jsonrpc": "2.0", "method": "initialize", "params": {"clientInfo": {"name": "t", "version": "1"}}})
answer(1)
send({"id": 2, "jsonrpc": "2.0", "method": "model/list", "params": {}})
print(json.dumps(answer(2)["result"]))
p.kill(); p.wait()
)";

class CodexModelProbeTest : public SessionTest {};

TEST_F(CodexModelProbeTest, FileHoldsTheVisibleModelsOfTheRealAnswer) {
  QV_REQUIRE_AGENTS();
  auto standin = testsupport::ModelStandin::Start(base::Json::parse(R"({"turns": []})"), root_ + "/standin");
  ASSERT_TRUE(standin.ok()) << standin.error().message();
  ASSERT_FALSE(testsupport::PrepareAgentHome(home_, (*standin)->port()));
  for (const auto& e : testsupport::AgentEnv((*standin)->port())) {
    auto eq = e.find('=');
    setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
  }
  setenv("SHELL", "/bin/sh", 1);
  const std::string codex = testsupport::AgentBin("codex");

  ASSERT_FALSE(base::WriteFileAtomic(root_ + "/ask.py", kAsk, 0644));
  base::SpawnOptions ask;
  ask.argv = {"/usr/bin/python3", root_ + "/ask.py", codex};
  ask.stdout_mode = base::StdioMode::kPipe;
  auto raw = base::Run(ask, std::chrono::milliseconds(60000));
  ASSERT_TRUE(raw.ok() && raw->exit_code == 0) << (raw.ok() ? raw->err : raw.error().message());
  const base::Json answer = base::Json::parse(raw->out);
  base::Json want = base::Json::array();
  int defaults = 0;
  for (const auto& m : answer["data"]) {
    if (m.value("hidden", false)) continue;
    base::Json o;
    o["value"] = m["id"];
    const std::string label = m.value("displayName", "");
    o["label"] = label.empty() ? m["id"].get<std::string>() : label;
    base::Json efforts = base::Json::array();
    for (const auto& e : m.value("supportedReasoningEfforts", base::Json::array())) efforts.push_back(e["reasoningEffort"]);
    if (!efforts.empty()) o["efforts"] = efforts;
    if (m.value("isDefault", false)) {
      o["isDefault"] = true;
      ++defaults;
    }
    want.push_back(o);
  }
  ASSERT_FALSE(want.empty()) << raw->out;
  EXPECT_EQ(defaults, 1) << raw->out;

  CaptureLogs();
  auto cache = session::NewModelCache(data_);
  // The real Codex starts slowly on a crowded machine: a generous limit for
  // its version and its model query, as the road tests give the daemon.
  cache->SetProbeLimit(std::chrono::seconds(120));
  cache->RefreshDetected("codex", codex);
  const std::string file = data_ + "/models-codex.json";
  auto text = base::ReadFile(file);
  ASSERT_TRUE(text) << "no file";
  EXPECT_EQ(base::Json::parse(*text), want);
  EXPECT_EQ(CountLogs("model-cache: wrote " + std::to_string(want.size()) + " models for codex to " + file), 1);
  auto all = cache->AllConfigs();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Models.size(), want.size());
  EXPECT_EQ(all[0].Version, "codex-cli 0.169.0");
  testsupport::KillProcessesUnder(root_);
}

}  // namespace
}  // namespace sessiontest
