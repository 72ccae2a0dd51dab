/*
 * Supplies the model and permission choices each agent offers, and learns agent versions and
 * Codex's model list by running the programs. Built-in tables serve claude, copilot and gemini; a
 * remote override map, guarded by a shared mutex, takes precedence when it holds a non-empty list
 * for a tool. Codex models come from a short-lived app-server that speaks newline-delimited
 * JSON-RPC over pipes, read through LineReader against a deadline. ModelCache keeps one ToolConfig
 * per tool. Load fills it at start from models-<tool>.json, Refresh replaces an entry and rewrites
 * that file, and readers get copies.
 */
#include "session/models.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "session/chat.h"

namespace session {
namespace {

// Shared by every model entry of a tool. Haiku and the gemini entries have no efforts, so ToJson
// omits their "efforts" key.
const std::vector<std::string> kClaudeEfforts = {"low", "medium", "high", "max", "auto"};
const std::vector<std::string> kCopilotEfforts = {"low", "medium", "high", "xhigh"};

// Built on first call. List order matters: LatestClaudeModelForFamily takes the first match, so
// newer entries of a family come first. DefaultClaudeModel returns the first entry marked default.
const std::vector<ModelOption>& ClaudeModels() {
  static const std::vector<ModelOption> t = {
      {"claude-fable-5[1m]", "Fable 5 (1M)", kClaudeEfforts, true},
      {"claude-opus-4-8[1m]", "Opus 4.8 (1M)", kClaudeEfforts, false},
      {"claude-opus-4-8", "Opus 4.8 (200k)", kClaudeEfforts, false},
      {"claude-opus-4-7[1m]", "Opus 4.7 (1M)", kClaudeEfforts, false},
      {"claude-opus-4-7", "Opus 4.7 (200k)", kClaudeEfforts, false},
      {"claude-sonnet-4-6", "Sonnet 4.6", kClaudeEfforts, false},
      {"claude-haiku-4-5-20251001", "Haiku 4.5", {}, false},
  };
  return t;
}

const std::vector<ModelOption>& CopilotModels() {
  static const std::vector<ModelOption> t = {
      {"claude-sonnet-4.5", "Claude Sonnet 4.5", kCopilotEfforts, true},
      {"claude-opus-4.5", "Claude Opus 4.5", kCopilotEfforts, false},
      {"gpt-5", "GPT-5", kCopilotEfforts, false},
      {"gpt-5-mini", "GPT-5 mini", kCopilotEfforts, false},
  };
  return t;
}

const std::vector<ModelOption>& GeminiModels() {
  static const std::vector<ModelOption> t = {
      {"gemini-2.5-pro", "Gemini 2.5 Pro", {}, true},
      {"gemini-2.5-flash", "Gemini 2.5 Flash", {}, false},
      {"gemini-3-pro-preview", "Gemini 3 Pro (preview)", {}, false},
      {"gemini-3-flash-preview", "Gemini 3 Flash (preview)", {}, false},
  };
  return t;
}

// Returns a pointer to a static table, valid for the whole program, or null for an unknown tool;
// CurrentPermissions turns null into an empty list.
const std::vector<PermissionOption>* BuiltinPermissions(const std::string& tool) {
  static const std::vector<PermissionOption> claude = {
      {"", "Default", false}, {"quorvane", "Quorvane", false}, {"auto-edit", "Auto Edit", false},
      {"full-auto", "YOLO", true}};
  static const std::vector<PermissionOption> codex = {{"read-only", "Read Only", false},
                                                      {"workspace", "Workspace", false},
                                                      {"", "Ask Always", false},
                                                      {"quorvane", "Quorvane", false},
                                                      {"full-auto", "YOLO", true}};
  static const std::vector<PermissionOption> copilot = {
      {"", "Ask Always", false}, {"allow-all-tools", "Allow Tools", false}, {"yolo", "YOLO", true}};
  static const std::vector<PermissionOption> gemini = {
      {"default", "Default", false}, {"auto_edit", "Auto Edit", false}, {"plan", "Plan", false},
      {"yolo", "YOLO", true}};
  if (tool == "claude") return &claude;
  if (tool == "codex") return &codex;
  if (tool == "copilot") return &copilot;
  if (tool == "gemini") return &gemini;
  return nullptr;
}

std::shared_mutex g_remote_mu;
std::map<std::string, RemoteToolOverride>& Remote() {
  // Heap-allocated and never deleted, so the map stays usable while other statics are destroyed.
  static auto* m = new std::map<std::string, RemoteToolOverride>();
  return *m;
}

// Case-insensitive: "claude-opus-4-8[1m]" is true, "claude-opus-4-8" is false.
bool OneMillion(const std::string& model) { return base::ToLower(model).find("[1m]") != std::string::npos; }

bool IsAgent(const std::string& kind) {
  return kind == "claude" || kind == "codex" || kind == "copilot" || kind == "gemini";
}

// Output lines of the probe, read with a deadline.
class LineReader {
 public:
  LineReader(int fd, size_t cap) : fd_(fd), cap_(cap) {}
  // The next line; an error at end of output, on a read error, for a line
  // over the cap, or when the deadline passes.
  base::Result<std::string> Next(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        // The cap counts bytes before the newline. With cap 10, a 10-byte line passes and a
        // 12-byte line fails.
        if (nl > cap_) return base::Error("line too long");
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      // Without a newline, the buffer is rejected once past the cap, so one endless line grows it
      // by at most one chunk beyond the cap.
      if (buf_.size() > cap_) return base::Error("line too long");
      // Recomputed on each pass, so the deadline bounds the whole wait, not each read. Less than 1
      // ms left truncates to 0 and counts as passed.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return base::Error("deadline");
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return base::Error("poll failed");
      if (r == 0) return base::Error("deadline");
      char chunk[16384];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      // Zero bytes is end of output; a partial line left in buf_ is dropped.
      if (n <= 0) return base::Error("end of output");
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  size_t cap_;
  std::string buf_;
};

// Waits for the response with `id`; the matching line, or nullopt.
std::optional<std::string> WaitForResponse(LineReader& r, int64_t id, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto line = r.Next(deadline);
    if (!line) return std::nullopt;
    auto j = base::ParseJSON(*line);
    // Non-object lines and non-integer ids are skipped. A message with no "id" counts as id 0, so
    // notifications never match requests 1 and 2.
    if (!j || !j->is_object()) continue;
    int64_t got = 0;
    if (auto it = j->find("id"); it != j->end()) {
      if (!it->is_number_integer()) continue;
      got = it->get<int64_t>();
    }
    if (got == id) return *line;
  }
}

std::string RequestLine(int64_t id, const char* method, base::Json params) {
  base::Json j;
  j["id"] = id;
  j["jsonrpc"] = "2.0";
  j["method"] = method;
  j["params"] = std::move(params);
  // One message per line, which is how LineReader splits the replies.
  return base::MarshalRaw(j) + "\n";
}

}  // namespace

base::Json ToJson(const ModelOption& m) {
  base::Json j;
  j["value"] = m.Value;
  j["label"] = m.Label;
  if (!m.Efforts.empty()) j["efforts"] = m.Efforts;
  if (m.IsDefault) j["isDefault"] = true;
  return j;
}

base::Json ToJson(const PermissionOption& p) {
  base::Json j;
  j["value"] = p.Value;
  j["label"] = p.Label;
  if (p.IsDefault) j["isDefault"] = true;
  return j;
}

base::Json ToJson(const ToolConfig& t) {
  base::Json j;
  j["name"] = t.Name;
  if (!t.Version.empty()) j["version"] = t.Version;
  // Both start as JSON null and become arrays on the first push_back, so a tool with no models or
  // permissions is written as null rather than [].
  base::Json models = nullptr, perms = nullptr;
  for (const auto& m : t.Models) models.push_back(ToJson(m));
  for (const auto& p : t.Permissions) perms.push_back(ToJson(p));
  j["models"] = std::move(models);
  j["permissions"] = std::move(perms);
  return j;
}

// All or nothing: any malformed entry rejects the whole list. Missing or null fields are allowed
// and read as empty or false.
std::optional<std::vector<ModelOption>> ModelListFromJson(const base::Json& j) {
  if (!j.is_array()) return std::nullopt;
  std::vector<ModelOption> out;
  for (const auto& e : j) {
    if (!e.is_object()) return std::nullopt;
    for (const char* key : {"value", "label"}) {
      auto it = e.find(key);
      if (it != e.end() && !it->is_null() && !it->is_string()) return std::nullopt;
    }
    if (auto it = e.find("isDefault"); it != e.end() && !it->is_null() && !it->is_boolean()) return std::nullopt;
    ModelOption m;
    m.Value = base::GetString(e, "value");
    m.Label = base::GetString(e, "label");
    m.IsDefault = base::GetBool(e, "isDefault");
    if (auto it = e.find("efforts"); it != e.end() && !it->is_null()) {
      if (!it->is_array()) return std::nullopt;
      for (const auto& x : *it) {
        if (!x.is_string()) return std::nullopt;
        m.Efforts.push_back(x.get<std::string>());
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

void SetRemoteOverrides(std::map<std::string, RemoteToolOverride> overrides) {
  std::unique_lock<std::shared_mutex> lock(g_remote_mu);
  Remote() = std::move(overrides);
}

bool SwapRemoteOverridesIfChanged(std::map<std::string, RemoteToolOverride> fresh,
                                  const std::function<std::string(const std::map<std::string, RemoteToolOverride>&)>&
                                      canonical) {
  std::unique_lock<std::shared_mutex> lock(g_remote_mu);
  // An empty current map always counts as changed, even when fresh is empty too. canonical runs
  // under the exclusive lock, so it must not call back into these functions. The map is replaced
  // whether or not it changed.
  const bool changed = Remote().empty() || canonical(Remote()) != canonical(fresh);
  Remote() = std::move(fresh);
  return changed;
}

std::map<std::string, RemoteToolOverride> RemoteOverrides() {
  std::shared_lock<std::shared_mutex> lock(g_remote_mu);
  return Remote();
}

// An override wins only with a non-empty list. Codex has no built-in list, so it gets nothing
// unless overridden.
std::vector<ModelOption> CurrentModels(const std::string& tool) {
  {
    std::shared_lock<std::shared_mutex> lock(g_remote_mu);
    auto it = Remote().find(tool);
    if (it != Remote().end() && !it->second.Models.empty()) return it->second.Models;
  }
  if (tool == "claude") return ClaudeModels();
  if (tool == "copilot") return CopilotModels();
  if (tool == "gemini") return GeminiModels();
  return {};
}

std::vector<PermissionOption> CurrentPermissions(const std::string& tool) {
  {
    std::shared_lock<std::shared_mutex> lock(g_remote_mu);
    auto it = Remote().find(tool);
    if (it != Remote().end() && !it->second.Permissions.empty()) return it->second.Permissions;
  }
  const auto* t = BuiltinPermissions(tool);
  return t ? *t : std::vector<PermissionOption>{};
}

// Case-insensitive and first match in this order. Example: "Claude-Sonnet-4-6" gives "sonnet"; an
// unrecognised model gives "".
std::string ClaudeModelFamily(const std::string& model) {
  const std::string m = base::ToLower(model);
  for (const char* f : {"opus", "sonnet", "haiku", "fable"}) {
    if (m.find(f) != std::string::npos) return f;
  }
  return "";
}

// Example: "claude-opus-4-7" is family opus, not 1M. The scan remembers "claude-opus-4-8[1m]" as
// the first Opus entry, then returns "claude-opus-4-8" as the first same-size match. When no entry
// of the same size exists, the first of the family is returned. An unknown family gives "", and
// Create then falls back to DefaultClaudeModel.
std::string LatestClaudeModelForFamily(const std::string& model) {
  const std::string family = ClaudeModelFamily(model);
  if (family.empty()) return "";
  const bool big = OneMillion(model);
  std::string first;
  for (const auto& m : CurrentModels("claude")) {
    if (ClaudeModelFamily(m.Value) != family) continue;
    if (OneMillion(m.Value) == big) return m.Value;
    if (first.empty()) first = m.Value;
  }
  return first;
}

std::string DefaultClaudeModel() {
  for (const auto& m : CurrentModels("claude")) {
    if (m.IsDefault) return m.Value;
  }
  return "";
}

namespace {

// Runs "<path> --version" under a time limit. A failed start, timeout or nonzero exit gives "".
// Otherwise returns the first line of stdout, or of stderr when stdout is blank, trimmed and
// passed through ValidUTF8.
std::string AskVersion(const std::string& kind, const std::string& path, std::chrono::milliseconds limit) {
  base::SpawnOptions opts;
  opts.argv = {path, "--version"};
  opts.new_session = true;  // its own process group, killed whole at the limit
  opts.stdout_mode = base::StdioMode::kPipe;
  opts.stderr_mode = base::StdioMode::kPipe;
  auto res = base::Run(opts, limit);
  if (!res.ok()) return "";
  if (res->timed_out) {
    QV_LOG("{} --version: no answer within {} ms, killed", kind, limit.count());
    return "";
  }
  if (res->exit_code != 0) return "";
  std::string_view out = base::TrimSpace(res->out);
  if (out.empty()) out = base::TrimSpace(res->err);
  // With no newline, find returns npos and substr keeps the whole text.
  out = out.substr(0, out.find('\n'));
  return base::ValidUTF8(base::TrimSpace(out));
}

}  // namespace

// The agents are Node programs that take seconds to answer --version, and the
// start-up asks each of them from two tasks at once (the capability document
// and the model task): one program file is asked once while it stays the same
// file (device, inode, size and modification time of what the path reaches),
// and a caller that asks while the answer is coming waits for it. Only
// answers are kept; a failure is asked again next time.
std::string DetectToolVersion(const std::string& kind, const std::string& path, std::chrono::milliseconds limit) {
  if (!IsAgent(kind)) return "";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  // stat follows symlinks, so replacing or updating the program behind the same path gives a new
  // key and a fresh question.
  const std::string key = fmt::format("{}\n{}\n{}:{}:{}:{}.{}", kind, path, st.st_dev, st.st_ino, st.st_size,
                                      st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  static std::mutex mu;
  static std::map<std::string, std::shared_future<std::string>> answers;
  std::promise<std::string> mine;
  std::shared_future<std::string> answer;
  bool ask = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = answers.find(key);
    if (it != answers.end()) {
      answer = it->second;
    } else {
      answer = mine.get_future().share();
      answers.emplace(key, answer);
      ask = true;
    }
  }
  // Waiters block on the shared future. The asker runs AskVersion without holding mu, so other
  // programs are not held up.
  if (!ask) return answer.get();
  std::string v = AskVersion(kind, path, limit);
  // A failure is removed before set_value: current waiters get "", and the next caller asks again.
  if (v.empty()) {
    std::lock_guard<std::mutex> lock(mu);
    answers.erase(key);
  }
  mine.set_value(v);
  return v;
}

base::Result<std::vector<ModelOption>> QueryCodexModels(const std::string& bin, const CodexProbeLimits& limits) {
  base::SpawnOptions opts;
  opts.argv = {bin, "app-server", "--listen", "stdio://"};
  opts.env = BuildChatEnv();
  opts.new_process_group = true;
  opts.stdin_mode = base::StdioMode::kPipe;
  opts.stdout_mode = base::StdioMode::kPipe;
  opts.stderr_mode = base::StdioMode::kNull;
  auto child = base::Spawn(opts);
  if (!child) return child.error().Wrap("start");
  const pid_t pid = child->pid;
  int in = child->stdin_fd, out = child->stdout_fd;
  // Whatever the outcome: input closed, the program's group killed, reaped.
  struct Reap {
    pid_t pid;
    int* in;
    int* out;
    // Runs on every return, success included: stdin closed first, then the group killed and
    // reaped, then stdout closed.
    ~Reap() {
      if (*in >= 0) ::close(*in);
      base::KillGroup(pid, SIGKILL);
      base::WaitExit(pid);
      if (*out >= 0) ::close(*out);
    }
  } reap{pid, &in, &out};
  LineReader reader(out, limits.line_cap);
  // Write errors are ignored; a dead server shows up as end of output or a timeout on the next
  // read.
  auto send = [&](const std::string& line) { (void)base::WriteNoSigpipe(in, line.data(), line.size()); };

  send(RequestLine(1, "initialize", base::Json{{"clientInfo", base::Json{{"name", "quorvane-probe"}, {"version", "1.0"}}}}));
  if (!WaitForResponse(reader, 1, limits.wait)) return base::Error("timeout waiting for initialize");
  send(RequestLine(2, "model/list", base::Json::object()));
  auto line = WaitForResponse(reader, 2, limits.wait);
  if (!line) return base::Error("timeout waiting for model/list");

  auto j = base::ParseJSON(*line);
  if (!j) return j.error().Wrap("parse model/list");
  std::vector<ModelOption> models;
  auto result = j->find("result");
  // A reply with no result gives an empty list, which Refresh logs and discards, keeping the
  // previous entry.
  if (result == j->end() || result->is_null()) return models;  // an error answer lists nothing
  if (!result->is_object()) return base::Error("parse model/list: result is not an object");
  auto data = result->find("data");
  if (data == result->end() || data->is_null()) return models;
  if (!data->is_array()) return base::Error("parse model/list: data is not a list");
  for (const auto& e : *data) {
    if (!e.is_object()) return base::Error("parse model/list: model is not an object");
    // Hidden models are skipped, a missing label falls back to the id, and effort entries without
    // "reasoningEffort" are ignored.
    if (base::GetBool(e, "hidden")) continue;
    ModelOption m;
    m.Value = base::GetString(e, "id");
    m.Label = base::GetString(e, "displayName");
    if (m.Label.empty()) m.Label = m.Value;
    m.IsDefault = base::GetBool(e, "isDefault");
    if (auto it = e.find("supportedReasoningEfforts"); it != e.end() && it->is_array()) {
      for (const auto& r : *it) {
        std::string effort = base::GetString(r, "reasoningEffort");
        if (!effort.empty()) m.Efforts.push_back(std::move(effort));
      }
    }
    models.push_back(std::move(m));
  }
  return models;
}

std::shared_ptr<ModelCache> NewModelCache(const std::string& dir) { return std::make_shared<ModelCache>(dir); }

std::string ModelCache::FilePath(const std::string& tool) const {
  // Example: tool "codex" maps to <dir>/models-codex.json.
  return base::JoinPath(dir_, "models-" + tool + ".json");
}

ToolConfig ModelCache::BuildConfig(const std::string& name, const std::string& version,
                                   std::vector<ModelOption> models) const {
  ToolConfig t;
  t.Name = name;
  t.Version = version;
  t.Models = std::move(models);
  // Permissions always come from CurrentPermissions at build time; the cache files hold models
  // only.
  t.Permissions = CurrentPermissions(name);
  return t;
}

void ModelCache::Load() {
  // The exclusive lock is held through the file reads. A missing, unparsable, malformed or empty
  // file leaves that tool absent, and loaded entries get an empty version.
  std::unique_lock<std::shared_mutex> lock(mu_);
  for (const char* tool : {"claude", "codex", "copilot", "gemini"}) {
    const std::string path = FilePath(tool);
    auto text = base::ReadFile(path);
    if (!text) continue;
    auto j = base::ParseJSON(*text);
    if (!j) continue;
    auto list = ModelListFromJson(*j);
    if (!list || list->empty()) continue;
    const size_t n = list->size();
    tools_[tool] = std::make_shared<const ToolConfig>(BuildConfig(tool, "", std::move(*list)));
    QV_LOG("model-cache: loaded {} models for {} from {}", n, tool, path);
  }
}

std::vector<ToolConfig> ModelCache::AllConfigs() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  std::vector<ToolConfig> out;
  // Copies, so callers never hold mu_; std::map orders them by tool name.
  for (const auto& [name, t] : tools_) out.push_back(*t);
  return out;
}

void ModelCache::Refresh(const std::string& name, const std::string& bin, const std::string& version) {
  std::vector<ModelOption> models;
  if (name == "codex") {
    auto got = QueryCodexModels(bin, codex_limits_);
    if (!got) {
      QV_LOG("model-cache: refresh {} failed: {}", name, got.error().message());
      return;
    }
    models = std::move(*got);
  } else if (name == "claude" || name == "gemini" || name == "copilot") {
    models = CurrentModels(name);
  } else {
    return;
  }
  // An empty result keeps the previous entry and file untouched.
  if (models.empty()) {
    QV_LOG("model-cache: refresh {} returned empty list", name);
    return;
  }
  base::Json list = base::Json::array();
  for (const auto& m : models) list.push_back(ToJson(m));
  const size_t n = models.size();
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    // The in-memory entry is replaced before the file is written. If the write fails, memory holds
    // the new list while the file keeps the old one for the next Load.
    tools_[name] = std::make_shared<const ToolConfig>(BuildConfig(name, version, std::move(models)));
  }
  const std::string path = FilePath(name);
  // mu_ is already released, so readers are not blocked by disk I/O; write_mu_ lets only one file
  // write run at a time.
  std::lock_guard<std::mutex> wlock(write_mu_);
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (auto err = base::WriteFileAtomic(path, base::MarshalIndent(list), 0644)) {
    QV_LOG("model-cache: write {} failed: {}", path, err.message());
    return;
  }
  QV_LOG("model-cache: wrote {} models for {} to {}", n, name, path);
}

}  // namespace session
