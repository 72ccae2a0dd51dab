// Finding the coding-agent programs this host can run, keeping that list
// current, and the capability report every client receives when its control
// channel opens.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/poller.h"
#include "base/thread.h"
#include "session/models.h"
#include "session/types.h"

namespace app {

// The agent kinds looked for, in detection order.
inline const std::vector<std::string> kAgentKinds = {"claude", "codex", "copilot", "gemini"};

// The standard folders for program `name`, in search order; the per-user
// ones only when `home` is not empty.
std::vector<std::string> StandardBinPaths(const std::string& name, const std::string& home);
std::vector<std::string> StandardBinPaths(const std::string& name);  // $HOME

// One program: an existing absolute path as it stands; then the PATH search
// (`path_env`; a name with "/" checked as it stands; executable regular files
// only); then the first candidate that exists. "" when none.
std::string ProbeBin(const std::string& name, const std::vector<std::string>& candidates,
                     const std::string& path_env);
std::string ProbeBin(const std::string& name, const std::vector<std::string>& candidates);  // $PATH

// The agent map found now; `claude_bin` is the configured Claude program ("" for
// none). Logs one line per agent found, or that none was found.
session::AIBinTable DetectAITools(const std::string& claude_bin);

bool AIBinsEqual(const session::AIBinTable& current, const session::AIBinTable& fresh);

// The version probe lives with the model catalogue, which the chat set-up
// also refreshes.
using session::DetectToolVersion;
using session::kVersionProbeLimit;

// Builds the capability document and hands it on. The model catalogue is
// optional: without one every detected agent is listed with its version and
// null models and permissions.
struct CapabilityBuilder {
  // The catalogue's tool entries (JSON objects with at least "name").
  std::function<std::vector<base::Json>()> catalogue;
  std::function<session::AIBinTable()> ai_bins;
  std::function<bool()> has_stt;
  std::function<bool()> has_tts;
  std::function<void(std::string document)> store;  // the router's SetCapabilities
  std::function<std::string(const std::string& kind, const std::string& path)> version = [](const std::string& k,
                                                                                            const std::string& p) {
    return DetectToolVersion(k, p);
  };

  std::string Document() const;
  // Builds the document and stores it, unless a build that started later
  // has stored already: builds run on several threads (start-up, the model
  // task, a new chat's refresh) and the version probes make some slow, so a
  // slow build from an older catalogue must not replace a newer document.
  void Run() const;

 private:
  struct Order {
    std::mutex mu;
    uint64_t started = 0;  // builds begun
    uint64_t stored = 0;   // the newest build stored
  };
  // Shared by the copies of a builder, which the daemon hands to its tasks.
  std::shared_ptr<Order> order_ = std::make_shared<Order>();
};

// The agent re-probe: every `period` (first run one period after Start)
// detects again and, on a change, replaces the map, refreshes the catalogue
// entries of new or moved agents and rebuilds the capability document.
class AgentReprober {
 public:
  struct Hooks {
    std::function<session::AIBinTable()> detect;
    std::function<session::AIBinTable()> current;
    std::function<void(session::AIBinTable)> replace;
    // kind, path: refresh that agent's catalogue entry (may be empty).
    std::function<void(const std::string&, const std::string&)> refresh;
    std::function<void()> rebuild;
  };
  AgentReprober(base::Clock& clock, Hooks hooks, base::Duration period = std::chrono::minutes(2));
  ~AgentReprober();  // ends the task
  AgentReprober(const AgentReprober&) = delete;
  AgentReprober& operator=(const AgentReprober&) = delete;
  void Start();
  // One run, as the task does it; returns whether the map changed.
  bool RunOnce();

 private:
  Hooks hooks_;
  base::Poller poller_;
};

// The model-refresh task: at start fetches the portal's model overrides,
// refreshes every detected agent's catalogue entry and rebuilds the
// capability document; then every `period` refreshes again only when the
// overrides changed.
class ModelRefresher {
 public:
  struct Hooks {
    // Fetches the overrides; true when they changed.
    std::function<bool()> fetch_overrides;
    std::function<session::AIBinTable()> current;
    std::function<void(const std::string& kind, const std::string& path)> refresh;
    std::function<void()> rebuild;
  };
  ModelRefresher(base::Clock& clock, Hooks hooks, base::Duration period = std::chrono::minutes(60));
  ~ModelRefresher();
  ModelRefresher(const ModelRefresher&) = delete;
  ModelRefresher& operator=(const ModelRefresher&) = delete;
  void Start();

 private:
  void RefreshAll(bool log);
  Hooks hooks_;
  base::Poller poller_;
};

}  // namespace app
