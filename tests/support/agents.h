// The real agent programs in tests: where scripts/install-agents put them, a
// loopback-only network namespace to run them in, and the stand-in model
// service they talk to.
//
//   int main() { testsupport::AgentTestMain(argc, argv); }   (agents_main.cpp)
//   TEST(X, Y) {
//     QV_REQUIRE_AGENTS();                 // skips with the reason when unusable
//     auto standin = testsupport::ModelStandin::Start(scenarioJson, dir);
//     testsupport::PrepareAgentHome(home, standin->port());
//     env += testsupport::AgentEnv(standin->port());
//     ... testsupport::AgentBin("claude") ...
//   }
//
// Settings that run the pinned CLIs offline against the stand-in (all set by
// PrepareAgentHome and AgentEnv):
//   Claude Code 2.1.328: ANTHROPIC_BASE_URL, any ANTHROPIC_API_KEY,
//     CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1, DISABLE_TELEMETRY=1; for its
//     terminal interface ~/.claude.json with "hasCompletedOnboarding": true
//     (else it looks for its vendor and quits); as root it refuses its bypass
//     flags unless IS_SANDBOX=1 (tests only, the daemon never sets it).
//   Codex 0.169.0: ~/.codex/config.toml with model_provider "standin", its
//     base_url the stand-in's /v1, wire_api "responses", no retries, env_key.
//   Gemini CLI 0.61.0: GEMINI_API_KEY, GOOGLE_GEMINI_BASE_URL,
//     ~/.gemini/settings.json selecting the API-key login.
//     Without a trusted folder its print mode also wants
//     GEMINI_CLI_TRUST_WORKSPACE=true.
//   Copilot CLI 1.0.102: COPILOT_OFFLINE=true, COPILOT_PROVIDER_BASE_URL (the
//     stand-in's root), COPILOT_PROVIDER_TYPE=anthropic, any
//     COPILOT_PROVIDER_API_KEY, COPILOT_MODEL; it then speaks the Anthropic API.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace testsupport {

// The folder scripts/install-agents installs into: $QV_AGENTS_DIR when set,
// else the build tree's "agents" folder.
std::string AgentsDir();
// The executable of an agent ("claude", "codex", "gemini", "copilot").
std::string AgentBin(const std::string& name);
// Why the agent programs cannot run here ("" when they can): the install's
// failure, a missing install, or a process not inside a loopback-only network
// namespace.
std::string AgentsUnavailable();

// Moves this process into a new network namespace whose only interface is
// loopback (up). Call before any thread starts: every child inherits it.
base::Error EnterLoopbackNetns();
// True when the only network interface visible is "lo".
bool InLoopbackOnlyNetns();
// gtest main of test binaries that run agents: enters the namespace (a
// failure is kept as the skip reason), then runs the tests.
int AgentTestMain(int argc, char** argv);

// The stand-in model service (model_standin.py; see it for the scenario).
class ModelStandin {
 public:
  // `scenario`: the scenario document; `dir`: a folder for its files.
  static base::Result<std::unique_ptr<ModelStandin>> Start(const base::Json& scenario, const std::string& dir);
  ~ModelStandin();
  ModelStandin(const ModelStandin&) = delete;
  ModelStandin& operator=(const ModelStandin&) = delete;

  int port() const { return port_; }
  std::string url() const;  // http://127.0.0.1:<port>
  // Every request so far: {"method","path","query","body"}.
  std::vector<base::Json> Requests() const;
  // Whether a request after the first `since` carries every one of `texts`
  // in its body. The agents send side requests (titles, token counts) of
  // their own around a turn, so the last request need not be the turn's.
  bool SomeRequestSinceHolds(size_t since, const std::vector<std::string>& texts) const;
  // The path and body size of each request after the first `since`, one a
  // line: what a failed expectation prints.
  std::string Summary(size_t since) const;

 private:
  ModelStandin() = default;
  pid_t pid_ = -1;
  int in_ = -1;
  int port_ = 0;
  std::string record_;
};

// Ends (SIGKILL, by process id) every process whose executable or working
// folder lies under `dir`: what the agents of a test left running there
// (Codex starts a background app-server from a copy in its home).
void KillProcessesUnder(const std::string& dir);

// Writes the agents' own settings into `home` for a stand-in on `port`.
base::Error PrepareAgentHome(const std::string& home, int port);
// Environment entries that point the agents at a stand-in on `port`.
std::vector<std::string> AgentEnv(int port);

}  // namespace testsupport

#define QV_REQUIRE_AGENTS()                                                     \
  do {                                                                          \
    std::string qv_agents_why = ::testsupport::AgentsUnavailable();              \
    if (!qv_agents_why.empty()) GTEST_SKIP() << qv_agents_why;                  \
  } while (0)
