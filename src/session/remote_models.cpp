// The portal's replacement lists for the model catalogue: "models.json"
// fetched from the portal, checked, installed whole and kept in the data
// folder as "models-remote.json".
#include <filesystem>

#include "base/files.h"
#include "base/http.h"
#include "base/log.h"
#include "session/models.h"

namespace session {
namespace {

// Together these set the body cap at 1048576 + 4095 = 1052671 bytes.
constexpr size_t kReadCap = 1u << 20;
constexpr size_t kPiece = 4096;

// Each entry must be an object whose "value" and "label" are absent, null or strings, and whose
// "isDefault" is absent, null or a boolean; one bad entry rejects the whole list.
std::optional<std::vector<PermissionOption>> PermissionListFromJson(const base::Json& j) {
  if (!j.is_array()) return std::nullopt;
  std::vector<PermissionOption> out;
  for (const auto& e : j) {
    if (!e.is_object()) return std::nullopt;
    for (const char* key : {"value", "label"}) {
      auto it = e.find(key);
      if (it != e.end() && !it->is_null() && !it->is_string()) return std::nullopt;
    }
    if (auto it = e.find("isDefault"); it != e.end() && !it->is_null() && !it->is_boolean()) return std::nullopt;
    out.push_back({base::GetString(e, "value"), base::GetString(e, "label"), base::GetBool(e, "isDefault")});
  }
  return out;
}

// The table in its canonical form: members sorted, empty lists left out.
std::string Canonical(const std::map<std::string, RemoteToolOverride>& t) {
  // Tables with the same content give the same string whatever the member order or spacing of the
  // fetched JSON; a tool with neither list becomes {}.
  base::Json tools = base::Json::object();
  for (const auto& [name, o] : t) {
    base::Json e = base::Json::object();
    if (!o.Models.empty()) {
      for (const auto& m : o.Models) e["models"].push_back(ToJson(m));
    }
    if (!o.Permissions.empty()) {
      for (const auto& p : o.Permissions) e["permissions"].push_back(ToJson(p));
    }
    tools[name] = std::move(e);
  }
  return tools.dump();  // nlohmann keeps object members sorted by name
}

}  // namespace

std::string RemoteModelsCachePath(const std::string& dataDir) { return base::JoinPath(dataDir, "models-remote.json"); }

std::optional<std::map<std::string, RemoteToolOverride>> ParseRemoteModels(std::string_view data) {
  auto j = base::ParseJSON(data);
  if (!j || !j->is_object()) return std::nullopt;
  auto schema = j->find("schema");
  // Needs an object with integer "schema" equal to 1 and a non-empty "tools" object. Any tool that
  // is not an object, or whose lists fail to parse, rejects the whole document.
  if (schema == j->end() || !schema->is_number_integer() || schema->get<int64_t>() != 1) return std::nullopt;
  auto tools = j->find("tools");
  if (tools == j->end() || !tools->is_object() || tools->empty()) return std::nullopt;
  std::map<std::string, RemoteToolOverride> out;
  for (auto it = tools->begin(); it != tools->end(); ++it) {
    if (!it->is_object()) return std::nullopt;
    RemoteToolOverride o;
    if (auto m = it->find("models"); m != it->end() && !m->is_null()) {
      auto list = ModelListFromJson(*m);
      if (!list) return std::nullopt;
      o.Models = std::move(*list);
    }
    if (auto p = it->find("permissions"); p != it->end() && !p->is_null()) {
      auto list = PermissionListFromJson(*p);
      if (!list) return std::nullopt;
      o.Permissions = std::move(*list);
    }
    // A tool with a model lacking a value or label, or a permission lacking a label, is only left
    // out; if no tool remains, the parse fails.
    bool ok = true;
    for (const auto& m : o.Models) ok = ok && !m.Value.empty() && !m.Label.empty();
    for (const auto& p : o.Permissions) ok = ok && !p.Label.empty();
    if (ok) out[it.key()] = std::move(o);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

void LoadRemoteModels(const std::string& dataDir) {
  const std::string path = RemoteModelsCachePath(dataDir);
  auto text = base::ReadFile(path);
  // A missing or unreadable cache is silent; a cache that fails to parse is logged, and the
  // installed overrides are left as they are.
  if (!text) return;
  auto table = ParseRemoteModels(*text);
  if (!table) {
    QV_LOG("remote-models: ignoring invalid cache at {}", path);
    return;
  }
  const size_t n = table->size();
  SetRemoteOverrides(std::move(*table));
  QV_LOG("remote-models: loaded overrides for {} tools from disk cache", n);
}

bool FetchRemoteModels(const std::string& portalBase, const std::string& dataDir, std::chrono::milliseconds timeout) {
  base::HttpRequest req;
  req.url = portalBase + "/models.json";
  req.timeout = timeout;
  // The read stops after 1 MiB and the piece under way.
  req.max_body = kReadCap + kPiece - 1;
  auto res = base::HttpDo(req);
  if (!res) {
    QV_LOG("remote-models: fetch failed: {}", res.error().message());
    return false;
  }
  if (res->status != 200) {
    QV_LOG("remote-models: fetch returned {}", res->status);
    return false;
  }
  const std::string& body = res->body;
  auto table = ParseRemoteModels(body);
  if (!table) {
    QV_LOG("remote-models: ignoring invalid payload ({} bytes)", body.size());
    return false;
  }
  const size_t n = table->size();
  // False when the new table matches the installed one, and nothing is written then.
  const bool changed = SwapRemoteOverridesIfChanged(std::move(*table), Canonical);
  if (!changed) return false;
  std::error_code ec;
  // A failure to create the folder is ignored here and shows up as the write error below.
  std::filesystem::create_directories(dataDir, ec);
  // The cache keeps the raw body as fetched, written atomically. A failed write is only logged:
  // the new table is already installed and true is still returned.
  if (auto err = base::WriteFileAtomic(RemoteModelsCachePath(dataDir), body, 0644)) {
    QV_LOG("remote-models: write cache failed: {}", err.message());
  }
  QV_LOG("remote-models: updated overrides for {} tools from portal", n);
  return true;
}

}  // namespace session
