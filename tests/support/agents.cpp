#include "agents.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;

// Claude Code asks about a key it has not seen approved (by its last 20
// characters) in ~/.claude.json.
constexpr char kAnthropicKey[] = "sk-ant-standin-0123456789abcdefghij";

std::string g_netns_error = "the test binary did not enter a loopback-only network namespace";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string AgentsDir() {
  if (const char* dir = std::getenv("QV_AGENTS_DIR"); dir && *dir) return dir;
  return QV_AGENTS_DIR;
}

std::string AgentBin(const std::string& name) { return AgentsDir() + "/node_modules/.bin/" + name; }

std::string AgentsUnavailable() {
  const std::string dir = AgentsDir();
  std::string err = ReadAll(dir + "/install-error.txt");
  if (!err.empty()) {
    while (!err.empty() && err.back() == '\n') err.pop_back();
    return "agent programs not installed: " + err;
  }
  for (const char* name : {"claude", "codex", "gemini", "copilot"}) {
    if (::access(AgentBin(name).c_str(), X_OK) != 0) {
      return "agent programs not installed in " + dir + " (" + name + " missing; run scripts/install-agents)";
    }
  }
  if (!InLoopbackOnlyNetns()) return g_netns_error;
  return "";
}

base::Error EnterLoopbackNetns() {
  if (::unshare(CLONE_NEWNET) != 0) return base::Errorf("unshare(CLONE_NEWNET): {}", std::strerror(errno));
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("socket: {}", std::strerror(errno));
  ifreq req{};
  std::snprintf(req.ifr_name, sizeof req.ifr_name, "lo");
  int rc = ::ioctl(fd, SIOCGIFFLAGS, &req);
  if (rc == 0) {
    req.ifr_flags |= IFF_UP;
    rc = ::ioctl(fd, SIOCSIFFLAGS, &req);
  }
  int e = errno;
  ::close(fd);
  if (rc != 0) return base::Errorf("bring lo up: {}", std::strerror(e));
  return {};
}

bool InLoopbackOnlyNetns() {
  // The kernel's view of this process's own namespace (sysfs may show another).
  std::istringstream lines(ReadAll("/proc/self/net/dev"));
  std::string line;
  int ifaces = 0;
  bool only_lo = true;
  for (int n = 0; std::getline(lines, line); ++n) {
    auto colon = line.find(':');
    if (n < 2 || colon == std::string::npos) continue;
    ++ifaces;
    if (base::TrimSpace(std::string_view(line).substr(0, colon)) != "lo") only_lo = false;
  }
  return ifaces > 0 && only_lo;
}

int AgentTestMain(int argc, char** argv) {
  // Listing the tests needs no namespace (and must work without the right to
  // make one).
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
  if (!listing) {
    if (auto err = EnterLoopbackNetns()) {
      g_netns_error = "cannot make a loopback-only network namespace: " + err.message();
    }
  }
  // The agents' terminal interfaces turn non-interactive when they see a CI
  // service's variables (Gemini CLI then waits for a prompt on standard input
  // and exits); a user's terminal has none of them.
  ::unsetenv("CI");
  ::unsetenv("CONTINUOUS_INTEGRATION");
  std::vector<std::string> ci_names;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    if (entry.rfind("CI_", 0) == 0) ci_names.emplace_back(entry.substr(0, entry.find('=')));
  }
  for (const auto& name : ci_names) ::unsetenv(name.c_str());
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

base::Result<std::unique_ptr<ModelStandin>> ModelStandin::Start(const base::Json& scenario, const std::string& dir) {
  base::IgnoreSigpipe();
  std::error_code ec;
  fs::create_directories(dir, ec);
  const std::string scenario_path = base::JoinPath(dir, "scenario.json");
  if (auto err = base::WriteFileAtomic(scenario_path, scenario.dump(), 0644)) return err.Wrap("write scenario");
  std::unique_ptr<ModelStandin> s(new ModelStandin());
  s->record_ = base::JoinPath(dir, "requests.jsonl");
  base::SpawnOptions opts;
  opts.argv = {"/usr/bin/python3", std::string(QV_TESTSUPPORT_DIR) + "/model_standin.py", "--scenario",
               scenario_path, "--record", s->record_};
  opts.new_process_group = true;
  opts.stdin_mode = base::StdioMode::kPipe;
  opts.stdout_mode = base::StdioMode::kPipe;
  auto child = base::Spawn(opts);
  if (!child) return child.error().Wrap("start model stand-in");
  s->pid_ = child->pid;
  s->in_ = child->stdin_fd;
  std::string out;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(child->stdout_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.find('\n') != std::string::npos) break;
  }
  ::close(child->stdout_fd);
  if (!base::HasPrefix(out, "PORT ")) return base::Errorf("model stand-in did not start: {}", base::Quote(out));
  s->port_ = std::atoi(out.c_str() + 5);
  return s;
}

ModelStandin::~ModelStandin() {
  if (in_ >= 0) ::close(in_);  // it ends when its standard input closes
  if (pid_ > 0) {
    for (int i = 0; i < 100 && !base::TryWait(pid_); ++i) ::usleep(20000);
    base::KillGroup(pid_, SIGKILL);
    base::WaitExit(pid_);
  }
}

std::string ModelStandin::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<base::Json> ModelStandin::Requests() const {
  std::vector<base::Json> out;
  std::istringstream lines(ReadAll(record_));
  std::string line;
  while (std::getline(lines, line)) {
    auto j = base::ParseJSON(line);
    if (j) out.push_back(std::move(*j));
  }
  return out;
}

bool ModelStandin::SomeRequestSinceHolds(size_t since, const std::vector<std::string>& texts) const {
  const std::vector<base::Json> all = Requests();
  for (size_t i = since; i < all.size(); ++i) {
    const std::string body = base::Marshal(all[i]["body"]);
    bool every = true;
    for (const auto& t : texts) every = every && body.find(t) != std::string::npos;
    if (every) return true;
  }
  return false;
}

std::string ModelStandin::Summary(size_t since) const {
  const std::vector<base::Json> all = Requests();
  std::string out;
  for (size_t i = since; i < all.size(); ++i)
    out += all[i].value("method", "") + " " + all[i].value("path", "") + " (" +
           std::to_string(base::Marshal(all[i]["body"]).size()) + " bytes)\n";
  return out;
}

void KillProcessesUnder(const std::string& dir) {
  const std::string prefix = dir.back() == '/' ? dir : dir + "/";
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == self) continue;
    for (const char* link : {"exe", "cwd"}) {
      std::error_code lec;
      const std::string target = fs::read_symlink(entry.path() / link, lec).string();
      if (!lec && base::HasPrefix(target, prefix)) {
        ::kill(pid, SIGKILL);
        break;
      }
    }
  }
}

base::Error PrepareAgentHome(const std::string& home, int port) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  struct File {
    std::string path;
    std::string text;
  };
  const File files[] = {
      {".claude.json", std::string(R"({"hasCompletedOnboarding": true, "bypassPermissionsModeAccepted": true,)") +
                           R"( "customApiKeyResponses": {"approved": [")" + std::string(kAnthropicKey).substr(
                               std::string(kAnthropicKey).size() - 20) + R"("], "rejected": []}})"},
      {".codex/config.toml", "model = \"gpt-5-codex\"\n"
                             "model_provider = \"standin\"\n"
                             "\n"
                             "[model_providers.standin]\n"
                             "name = \"standin\"\n"
                             "base_url = \"" + url + "/v1\"\n"
                             "wire_api = \"responses\"\n"
                             "env_key = \"STANDIN_API_KEY\"\n"
                             "request_max_retries = 0\n"
                             "stream_max_retries = 0\n"},
      {".gemini/settings.json",
       R"({"security":{"auth":{"selectedType":"gemini-api-key"}},"privacy":{"usageStatisticsEnabled":false}})"},
  };
  for (const auto& f : files) {
    const std::string path = base::JoinPath(home, f.path);
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    if (auto err = base::WriteFileAtomic(path, f.text, 0644)) return err.Wrap("write " + f.path);
  }
  return {};
}

std::vector<std::string> AgentEnv(int port) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  return {
      "ANTHROPIC_BASE_URL=" + url,
      std::string("ANTHROPIC_API_KEY=") + kAnthropicKey,
      "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
      "DISABLE_TELEMETRY=1",
      "DISABLE_AUTOUPDATER=1",
      "IS_SANDBOX=1",
      "STANDIN_API_KEY=test-key",
      "GEMINI_API_KEY=test-key",
      // Gemini CLI otherwise starts itself a second time only to raise its
      // heap limit, which doubles every start on the tests' small machines.
      "GEMINI_CLI_NO_RELAUNCH=true",
      "GOOGLE_GEMINI_BASE_URL=" + url,
      "COPILOT_OFFLINE=true",
      "COPILOT_PROVIDER_BASE_URL=" + url,
      "COPILOT_PROVIDER_TYPE=anthropic",
      "COPILOT_PROVIDER_API_KEY=test-key",
      "COPILOT_MODEL=claude-sonnet-4.5",
  };
}

}  // namespace testsupport
