// The model catalogue: for every coding agent the models, reasoning efforts
// and permission modes a new-session form offers. Claude, Copilot and Gemini
// models come from built-in tables (which the portal may override); Codex
// lists its own through its app server. Each agent's list is kept in the
// data folder as "models-<tool>.json".
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace session {

struct ModelOption {
  std::string Value;
  std::string Label;
  std::vector<std::string> Efforts;  // omitted when empty
  bool IsDefault = false;            // omitted when false
  bool operator==(const ModelOption&) const = default;
};

struct PermissionOption {
  std::string Value;  // "" is a real choice: the agent's own default
  std::string Label;
  bool IsDefault = false;
  bool operator==(const PermissionOption&) const = default;
};

// One agent's entry of the capability document's `aiTools` list.
struct ToolConfig {
  std::string Name;
  std::string Version;  // omitted when empty
  std::vector<ModelOption> Models;
  std::vector<PermissionOption> Permissions;
};

base::Json ToJson(const ModelOption& m);
base::Json ToJson(const PermissionOption& p);
// {name, version?, models, permissions}; an empty list is written as null.
base::Json ToJson(const ToolConfig& t);
// A JSON array of model objects; nullopt when it is not one.
std::optional<std::vector<ModelOption>> ModelListFromJson(const base::Json& j);

// The portal's replacement lists for one agent; an empty list leaves the
// built-in one in force.
struct RemoteToolOverride {
  std::vector<ModelOption> Models;
  std::vector<PermissionOption> Permissions;
};
// The process-wide override store (replaced whole).
void SetRemoteOverrides(std::map<std::string, RemoteToolOverride> overrides);
std::map<std::string, RemoteToolOverride> RemoteOverrides();
// Installs `fresh` whole; true when its canonical form differs from the
// installed table's (an empty store differs from every table).
bool SwapRemoteOverridesIfChanged(std::map<std::string, RemoteToolOverride> fresh,
                                  const std::function<std::string(const std::map<std::string, RemoteToolOverride>&)>&
                                      canonical);

// The portal's document: {"schema": 1, "tools": {agent: {models?,
// permissions?}}}. An agent with a model lacking value or label, or a
// permission lacking a label, is dropped; no agent left is invalid.
std::optional<std::map<std::string, RemoteToolOverride>> ParseRemoteModels(std::string_view data);
std::string RemoteModelsCachePath(const std::string& dataDir);
// Installs the overrides of "models-remote.json" (start-up, once).
void LoadRemoteModels(const std::string& dataDir);
// GET <portalBase>/models.json: a valid answer is installed whole and, when
// it changed the overrides, kept as "models-remote.json"; true only then.
bool FetchRemoteModels(const std::string& portalBase, const std::string& dataDir,
                       std::chrono::milliseconds timeout = std::chrono::seconds(15));

// The lists in force for an agent: an override's non-empty list, else the
// built-in table (no built-in models for codex; nothing for other names).
std::vector<ModelOption> CurrentModels(const std::string& tool);
std::vector<PermissionOption> CurrentPermissions(const std::string& tool);

// "opus", "sonnet", "haiku" or "fable" (the first its lower-cased id
// contains), or "".
std::string ClaudeModelFamily(const std::string& model);
// The current Claude model of the same family and context variant ("[1m]"),
// else the family's first; "" for no family.
std::string LatestClaudeModelForFamily(const std::string& model);
// The first Claude model marked default, or "".
std::string DefaultClaudeModel();

// First line of `path --version` (standard output, else standard error),
// trimmed; "" for another kind, a failed start, a non-zero exit, or a program
// still running after `limit` (its whole process group is killed).
inline constexpr std::chrono::milliseconds kVersionProbeLimit{10000};
std::string DetectToolVersion(const std::string& kind, const std::string& path,
                              std::chrono::milliseconds limit = kVersionProbeLimit);

// The Codex model query: `codex app-server --listen stdio://`, "initialize"
// then "model/list". The waits and the longest line read are settable.
struct CodexProbeLimits {
  std::chrono::milliseconds wait{10000};
  size_t line_cap = 256 * 1024;
};
base::Result<std::vector<ModelOption>> QueryCodexModels(const std::string& bin, const CodexProbeLimits& limits = {});

class ModelCache {
 public:
  explicit ModelCache(std::string dir) : dir_(std::move(dir)) {}

  // Fills the catalogue from the cached files; a missing, malformed or empty
  // file leaves that agent out.
  void Load();
  // Copies of every entry, in no defined order.
  std::vector<ToolConfig> AllConfigs() const;
  // Rebuilds one agent's entry and its cached file; every outcome is logged
  // and a failure keeps the previous entry and file.
  void Refresh(const std::string& name, const std::string& bin, const std::string& version);
  ToolConfig BuildConfig(const std::string& name, const std::string& version,
                         std::vector<ModelOption> models) const;
  std::string FilePath(const std::string& tool) const;
  void SetCodexLimitsForTest(CodexProbeLimits l) { codex_limits_ = l; }
  // How long one probe of an agent program (its version, the Codex model
  // query's every wait) may take; 10 s unless the daemon was told otherwise
  // (a slow or crowded machine).
  void SetProbeLimit(std::chrono::milliseconds limit) {
    probe_limit_ = limit;
    codex_limits_.wait = limit;
  }
  std::chrono::milliseconds ProbeLimit() const { return probe_limit_; }
  // `bin --version` within the probe limit, then Refresh with it.
  void RefreshDetected(const std::string& name, const std::string& bin) {
    Refresh(name, bin, DetectToolVersion(name, bin, probe_limit_));
  }

 private:
  std::string dir_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const ToolConfig>> tools_;
  std::mutex write_mu_;  // one writer of the cached files at a time
  CodexProbeLimits codex_limits_;
  std::chrono::milliseconds probe_limit_ = kVersionProbeLimit;
};

std::shared_ptr<ModelCache> NewModelCache(const std::string& dir);

}  // namespace session
