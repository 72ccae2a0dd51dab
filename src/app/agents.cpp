/*
 * Finds the coding-agent programs on this host and keeps that map current. StandardBinPaths and
 * ProbeBin resolve one program, and DetectAITools runs them for every kind in kAgentKinds.
 * AgentReprober uses AIBinsEqual on each periodic run to tell whether the map changed; only then
 * does it replace the map, refresh new or moved agents and rebuild. CapabilityBuilder merges the
 * catalogue with the agent map into one JSON document, and its Run uses a counter shared by all
 * copies so that an older build never overwrites a newer one. ModelRefresher refreshes every known
 * agent at start, and afterwards only when its override fetch reports a change.
 */
#include "app/agents.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <utility>

#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"

namespace app {
namespace {

// True for anything stat can reach, of any file type, so a directory or a non-executable file also
// counts.
bool Exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Needs a regular file with at least one execute bit set, and access(X_OK) must also succeed for
// this process.
bool IsExecutableFile(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return (st.st_mode & 0111) != 0 && ::access(p.c_str(), X_OK) == 0;
}

// An unset variable gives "", so callers cannot tell it apart from one set to empty.
std::string EnvOr(const char* key) {
  const char* v = std::getenv(key);
  return v ? v : "";
}

}  // namespace

// For name "codex" and home "/h" the list runs "/h/.local/bin/codex",
// "/h/.codex/.sandbox-bin/codex", "/h/.codex/bin/codex" and so on: eight entries with a home,
// three without.
std::vector<std::string> StandardBinPaths(const std::string& name, const std::string& home) {
  std::vector<std::string> out;
  if (!home.empty()) {
    out.push_back(home + "/.local/bin/" + name);
    out.push_back(home + "/." + name + "/.sandbox-bin/" + name);
    out.push_back(home + "/." + name + "/bin/" + name);
    out.push_back(home + "/.npm-global/bin/" + name);
    out.push_back(home + "/.nvm/versions/node/current/bin/" + name);
  }
  out.push_back("/usr/local/bin/" + name);
  out.push_back("/usr/bin/" + name);
  out.push_back("/opt/" + name + "/bin/" + name);
  return out;
}

std::vector<std::string> StandardBinPaths(const std::string& name) { return StandardBinPaths(name, EnvOr("HOME")); }

std::string ProbeBin(const std::string& name, const std::vector<std::string>& candidates, const std::string& path_env) {
  // An absolute path that exists is taken without any execute check.
  if (!name.empty() && name[0] == '/' && Exists(name)) return name;
  // A missing absolute path or a relative path with "/" is checked against the working directory
  // and never searched in PATH.
  if (name.find('/') != std::string::npos) {
    if (IsExecutableFile(name)) return name;
  } else if (!name.empty()) {
    for (const auto& dir : base::Split(path_env, ":")) {
      // An empty PATH entry (as in "a::b") stands for the working directory.
      std::string p = (dir.empty() ? std::string(".") : dir) + "/" + name;
      if (IsExecutableFile(p)) return p;
    }
  }
  // Fallback candidates only need to exist. An empty name skips straight here.
  for (const auto& c : candidates) {
    if (!c.empty() && Exists(c)) return c;
  }
  return "";
}

std::string ProbeBin(const std::string& name, const std::vector<std::string>& candidates) {
  return ProbeBin(name, candidates, EnvOr("PATH"));
}

session::AIBinTable DetectAITools(const std::string& claude_bin) {
  session::AIBinTable bins;
  for (const auto& kind : kAgentKinds) {
    // The configured Claude program replaces only the name searched for. The fallback folders are
    // still those of the kind, and the map is keyed by the kind.
    std::string name = kind == "claude" && !claude_bin.empty() ? claude_bin : kind;
    std::string path = ProbeBin(name, StandardBinPaths(kind));
    if (path.empty()) continue;
    bins[kind] = path;
    QV_LOG("AI tool: {} at {}", kind, base::SafeText(path));
  }
  if (bins.empty()) QV_LOG("no AI CLI tools found in PATH or standard locations");
  return bins;
}

// Equal sizes plus every key of current mapping to the same path in fresh means the two maps hold
// the same entries.
bool AIBinsEqual(const session::AIBinTable& current, const session::AIBinTable& fresh) {
  if (current.size() != fresh.size()) return false;
  for (const auto& [k, v] : current) {
    auto it = fresh.find(k);
    if (it == fresh.end() || it->second != v) return false;
  }
  return true;
}

std::string CapabilityBuilder::Document() const {
  base::Json tools = base::Json::array();
  std::vector<std::string> names;
  if (catalogue) {
    for (auto& entry : catalogue()) {
      // Entries without a string "name" are still listed, but they cannot stop a detected agent
      // from being added again below.
      if (entry.is_object() && entry.contains("name") && entry["name"].is_string()) {
        names.push_back(entry["name"].get<std::string>());
      }
      tools.push_back(std::move(entry));
    }
  }
  // The detected agents the catalogue lacks, each asked for its version. The
  // node programs take seconds each to answer on a busy machine and the
  // start-up waits for this document, so they are asked all at once.
  session::AIBinTable bins = ai_bins ? ai_bins() : session::AIBinTable{};
  std::vector<std::pair<std::string, std::string>> missing;
  // A kind outside kAgentKinds, or one the catalogue already names, gets no extra entry.
  for (const auto& [kind, path] : bins) {
    bool known = false;
    for (const auto& k : kAgentKinds) known = known || k == kind;
    if (!known) continue;
    bool listed = false;
    for (const auto& n : names) listed = listed || n == kind;
    if (!listed) missing.emplace_back(kind, path);
  }
  // Each probe writes only its own slot, so the threads share no written data. All of them are
  // joined before the slots are read.
  std::vector<std::string> versions(missing.size());
  if (version) {
    std::vector<base::Thread> probes;
    // Slot 0 is left for the calling thread, so one missing agent starts no thread at all.
    for (size_t i = 1; i < missing.size(); ++i) {
      probes.emplace_back("version-probe", [this, &missing, &versions, i] {
        versions[i] = version(missing[i].first, missing[i].second);
      });
    }
    if (!missing.empty()) versions[0] = version(missing[0].first, missing[0].second);
    for (auto& t : probes) t.Join();
  }
  for (size_t i = 0; i < missing.size(); ++i) {
    base::Json entry = base::Json::object();
    entry["name"] = missing[i].first;
    // An empty version, including when no version function is set, leaves the key out, while
    // models and permissions are always present as null.
    if (!versions[i].empty()) entry["version"] = versions[i];
    entry["models"] = nullptr;
    entry["permissions"] = nullptr;
    tools.push_back(std::move(entry));
  }
  base::Json doc = base::Json::object();
  // With no catalogue entries and no missing agents, aiTools is null rather than an empty array.
  doc["aiTools"] = tools.empty() ? base::Json(nullptr) : tools;
  if (has_stt && has_stt()) doc["stt"] = true;
  if (has_tts && has_tts()) doc["tts"] = true;
  return base::Marshal(doc);
}

void CapabilityBuilder::Run() const {
  // Without a store no ticket is taken, so the counter counts only builds that can be stored.
  if (!store) return;
  uint64_t ticket;
  {
    std::lock_guard<std::mutex> lock(order_->mu);
    ticket = ++order_->started;
  }
  std::string doc = Document();
  std::lock_guard<std::mutex> lock(order_->mu);
  // Example: build A takes ticket 1 and build B takes ticket 2. B stores first, so stored becomes
  // 2, and when A finishes, 1 < 2 drops its document.
  if (ticket < order_->stored) return;
  order_->stored = ticket;
  // The store runs under the lock, so two stores never overlap and the recorded ticket matches the
  // stored document.
  store(std::move(doc));
}

AgentReprober::AgentReprober(base::Clock& clock, Hooks hooks, base::Duration period)
    : hooks_(std::move(hooks)), poller_(clock, period, "agent-reprobe") {}

// Stopping the poller first ensures no run is still using hooks_ while the object goes away.
AgentReprober::~AgentReprober() { poller_.Stop(); }

void AgentReprober::Start() {
  poller_.Start([this] { RunOnce(); });
}

bool AgentReprober::RunOnce() {
  session::AIBinTable fresh = hooks_.detect ? hooks_.detect() : session::AIBinTable{};
  session::AIBinTable old = hooks_.current ? hooks_.current() : session::AIBinTable{};
  // An unchanged map calls none of the other hooks.
  if (AIBinsEqual(old, fresh)) return false;
  QV_LOG("AI tools: re-probe detected change (was {}, now {})", old.size(), fresh.size());
  // The map is replaced before any refresh, so refresh and rebuild see the new table.
  if (hooks_.replace) hooks_.replace(fresh);
  for (const auto& [kind, path] : fresh) {
    bool known = false;
    for (const auto& k : kAgentKinds) known = known || k == kind;
    if (!known) continue;
    auto it = old.find(kind);
    // Example: old {claude:/a} and fresh {claude:/a, codex:/b} refresh only codex. A removed agent
    // gets no refresh but still causes the rebuild.
    if (it != old.end() && it->second == path) continue;
    QV_LOG("model-cache: {} appeared at {}, refreshing models", kind, base::SafeText(path));
    if (hooks_.refresh) hooks_.refresh(kind, path);
  }
  if (hooks_.rebuild) hooks_.rebuild();
  return true;
}

ModelRefresher::ModelRefresher(base::Clock& clock, Hooks hooks, base::Duration period)
    : hooks_(std::move(hooks)), poller_(clock, period, "model-refresh") {}

ModelRefresher::~ModelRefresher() { poller_.Stop(); }

void ModelRefresher::RefreshAll(bool log) {
  // Kinds outside kAgentKinds are skipped. The log flag only controls the per-agent "querying"
  // line.
  session::AIBinTable bins = hooks_.current ? hooks_.current() : session::AIBinTable{};
  for (const auto& [kind, path] : bins) {
    bool known = false;
    for (const auto& k : kAgentKinds) known = known || k == kind;
    if (!known) continue;
    if (log) QV_LOG("model-cache: querying {} for models...", kind);
    if (hooks_.refresh) hooks_.refresh(kind, path);
  }
}

void ModelRefresher::Start() {
  // The first run at once: the start-up refresh; then only when the
  // overrides changed.
  poller_.Start(
      [this, first = true]() mutable {
        // The first run does not look at fetch_overrides' result; it always refreshes every agent
        // and rebuilds.
        if (first) {
          first = false;
          if (hooks_.fetch_overrides) hooks_.fetch_overrides();
          RefreshAll(true);
          if (hooks_.rebuild) hooks_.rebuild();
          QV_LOG("model-cache: startup refresh complete");
          return;
        }
        // Without a fetch hook, later runs do nothing.
        if (!hooks_.fetch_overrides || !hooks_.fetch_overrides()) return;
        RefreshAll(false);
        if (hooks_.rebuild) hooks_.rebuild();
        QV_LOG("model-cache: refreshed after the portal's overrides changed");
      },
      true);
}

}  // namespace app
