// The pinned agent programs run offline against the stand-in model service:
// each one's own print mode shows the stand-in's reply, and the stand-in
// records what the program asked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"
#include "support/agents.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets a fresh temporary root with empty "home" and "work" directories, so agents start
// with no prior state.
class Standin : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_{"qv-standin"};
  void SetUp() override {
    root_ = tmp_.path();
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "work");
  }

  // Runs an agent with a fresh home pointed at `standin`.
  base::RunResult RunAgent(const testsupport::ModelStandin& standin, std::vector<std::string> argv,
                           std::vector<std::string> extra_env = {}) {
    // Writes the agent home for the given port on every run. A failure is recorded, but the run
    // still goes ahead.
    EXPECT_FALSE(testsupport::PrepareAgentHome((root_ / "home").string(), standin.port()));
    base::SpawnOptions opts;
    opts.argv = std::move(argv);
    // The environment is built from scratch: a fixed PATH, then AgentEnv's variables for the port,
    // then the per-case extras.
    std::vector<std::string> env = {"HOME=" + (root_ / "home").string(), "PATH=/usr/bin:/bin", "TERM=dumb"};
    for (auto& e : testsupport::AgentEnv(standin.port())) env.push_back(e);
    for (auto& e : extra_env) env.push_back(e);
    opts.env = env;
    opts.dir = (root_ / "work").string();
    opts.new_process_group = true;
    opts.stdout_mode = base::StdioMode::kPipe;
    opts.stderr_mode = base::StdioMode::kPipe;
    // Each agent run is capped at 120 seconds.
    auto r = base::Run(opts, 120s);
    EXPECT_TRUE(r.ok());
    // A failed run returns an empty RunResult, so the caller's expectations fail and show the
    // output instead of dereferencing an error.
    return r.ok() ? *r : base::RunResult{};
  }

  fs::path root_;
};

struct PrintCase {
  const char* agent;
  std::vector<std::string> args;
  std::vector<std::string> env;
  const char* path_suffix;  // of the stand-in request that carried the prompt
};

TEST_F(Standin, EachAgentPrintsTheStandinsReply) {
  QV_REQUIRE_AGENTS();
  const PrintCase cases[] = {
      {"claude", {"-p", "greet me"}, {}, "/v1/messages"},
      {"codex", {"exec", "--skip-git-repo-check", "greet me"}, {}, "/v1/responses"},
      {"gemini", {"-p", "greet me"}, {"GEMINI_CLI_TRUST_WORKSPACE=true"}, ":streamGenerateContent"},
      {"copilot", {"-p", "greet me"}, {}, "/v1/messages"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    const base::Json scenario = base::Json::parse(
        R"({"turns": [{"when": "greet me", "replies": [{"text": ["Stand-in ", "says ", "hello."]}]}]})");
    // Starts a fresh ModelStandin per case with its own directory under root_, so Requests below
    // holds this case's traffic.
    auto standin = testsupport::ModelStandin::Start(scenario, (root_ / c.agent).string());
    ASSERT_TRUE(standin.ok()) << standin.error().message();
    std::vector<std::string> argv = {testsupport::AgentBin(c.agent)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = RunAgent(**standin, argv, c.env);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Stand-in says hello."), std::string::npos) << r.out << r.err;
    bool asked = false;
    for (const auto& req : (*standin)->Requests()) {
      const std::string path = req.value("path", "");
      // An ends-with test written by hand: a request counts only if its path ends with the case's
      // suffix and its body contains the prompt.
      if (path.size() >= std::string(c.path_suffix).size() &&
          path.compare(path.size() - std::string(c.path_suffix).size(), std::string::npos, c.path_suffix) == 0 &&
          req["body"].dump().find("greet me") != std::string::npos) {
        asked = true;
      }
    }
    EXPECT_TRUE(asked) << c.agent << " never sent the prompt to the stand-in";
  }
}

// A turn of two rounds: the stand-in asks for a Bash call, Claude runs it and
// sends the result back, and the stand-in's second reply ends the turn.
TEST_F(Standin, ToolRoundTripWithClaude) {
  QV_REQUIRE_AGENTS();
  const base::Json scenario = base::Json::parse(R"({"turns": [{"when": "please say hi", "replies": [
      {"tool": {"name": "Bash", "input": {"command": "echo hi-from-tool", "description": "Say hi"}}},
      {"text": ["Said ", "hi."]}]}]})");
  auto standin = testsupport::ModelStandin::Start(scenario, (root_ / "s").string());
  ASSERT_TRUE(standin.ok()) << standin.error().message();
  auto r = RunAgent(**standin, {testsupport::AgentBin("claude"), "-p", "please say hi", "--output-format",
                                "stream-json", "--verbose", "--dangerously-skip-permissions"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Said hi."), std::string::npos) << r.out;
  bool tool_result = false;
  for (const auto& req : (*standin)->Requests()) {
    // A request counts only if its serialised body holds both the echoed tool output as a content
    // string and a tool_result marker, which shows the second round carried the result back.
    if (req["body"].dump().find(R"("content":"hi-from-tool)") != std::string::npos &&
        req["body"].dump().find("tool_result") != std::string::npos) {
      tool_result = true;
    }
  }
  EXPECT_TRUE(tool_result) << "the tool's output never came back to the stand-in";
}

}  // namespace
