/*
 * Holds the user's shared settings in a cache guarded by a reader-writer lock and keeps that cache
 * in step with the replicated "settings" document. A body flows from SharedDocs through
 * DistStore::Apply into Unmarshal. The result is installed with Cache::Set, which calls
 * subscribers only when Equal finds a difference. ToJson writes the keys Unmarshal reads and
 * leaves out those at their defaults.
 */
#include "usersettings/settings.h"

#include "base/log.h"

namespace usersettings {

// A negative value means muted until changed, and zero means not muted. A positive value mutes
// strictly before that second: until 100 at now 100 is no longer muted.
bool Settings::IsMuted(int64_t now_unix) const {
  if (NotifyMutedUntil < 0) return true;
  if (NotifyMutedUntil == 0) return false;
  return NotifyMutedUntil > now_unix;
}

// An explicit choice wins either way; otherwise the result depends only on whether now has reached
// kBridgeDefaultFrom.
bool Settings::ResolveUseBridge(int64_t now_unix) const {
  if (UseBridge) return *UseBridge;
  return now_unix >= kBridgeDefaultFrom;
}

base::Json Settings::ToJson() const {
  base::Json j = base::Json::object();
  // Each key is written only when it differs from the Unmarshal default, so a default Settings
  // encodes as {}.
  if (NotifyMutedUntil != 0) j["notifyMutedUntil"] = NotifyMutedUntil;
  if (!Theme.empty()) j["theme"] = Theme;
  if (!ChatDefaultPermission.empty()) j["chatDefaultPermission"] = ChatDefaultPermission;
  if (!TermDefaultPermission.empty()) j["termDefaultPermission"] = TermDefaultPermission;
  if (!UsageTrackers.empty()) {
    base::Json t = base::Json::object();
    for (const auto& [k, v] : UsageTrackers) t[k] = v;
    j["usageTrackers"] = t;
  }
  // Written even when false, because an explicit false differs from no choice.
  if (UseBridge) j["useBridge"] = *UseBridge;
  return j;
}

bool Equal(const Settings& a, const Settings& b) {
  if (a.NotifyMutedUntil != b.NotifyMutedUntil || a.Theme != b.Theme ||
      a.ChatDefaultPermission != b.ChatDefaultPermission || a.TermDefaultPermission != b.TermDefaultPermission) {
    return false;
  }
  // With equal sizes, each key of a is looked up in b, and a key missing from b reads as false. So
  // {x:false} and {y:false} compare equal even though their keys differ.
  if (a.UsageTrackers.size() != b.UsageTrackers.size()) return false;
  for (const auto& [k, v] : a.UsageTrackers) {
    auto it = b.UsageTrackers.find(k);
    bool bv = it != b.UsageTrackers.end() && it->second;
    if (bv != v) return false;
  }
  // Optional comparison: no choice is not equal to an explicit false.
  return a.UseBridge == b.UseBridge;
}

namespace {

// A missing or null member leaves *out untouched; only a non-string value fails.
base::Error Field(const base::Json& j, const char* key, std::string* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return base::Errorf("json: cannot unmarshal {} into field {} of type string", it->type_name(), key);
  *out = it->get<std::string>();
  return {};
}

}  // namespace

base::Result<Settings> Unmarshal(std::string_view body) {
  Settings s;
  if (body.empty()) return s;
  auto parsed = base::ParseJSON(body);
  if (!parsed.ok()) return parsed.error();
  const base::Json& j = *parsed;
  // A literal JSON null body also yields the defaults.
  if (j.is_null()) return s;
  if (!j.is_object()) return base::Errorf("json: cannot unmarshal {} into settings", j.type_name());
  if (auto it = j.find("notifyMutedUntil"); it != j.end() && !it->is_null()) {
    // Only integers are accepted, so a fractional number fails instead of being truncated.
    if (!it->is_number_integer()) return base::Errorf("json: cannot unmarshal {} into field notifyMutedUntil of type int64", it->type_name());
    s.NotifyMutedUntil = it->get<int64_t>();
  }
  // Pairs each key with its destination member so the three string fields share one check; the
  // first bad one stops the parse.
  for (auto [key, dst] : {std::pair{"theme", &s.Theme}, std::pair{"chatDefaultPermission", &s.ChatDefaultPermission},
                          std::pair{"termDefaultPermission", &s.TermDefaultPermission}}) {
    if (auto err = Field(j, key, dst)) return err;
  }
  if (auto it = j.find("usageTrackers"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return base::Errorf("json: cannot unmarshal {} into field usageTrackers", it->type_name());
    for (auto e = it->begin(); e != it->end(); ++e) {
      if (!e.value().is_boolean()) return base::Errorf("json: cannot unmarshal {} into usageTrackers value of type bool", e.value().type_name());
      // Every tracker value must be a boolean; a single bad one rejects the whole body.
      s.UsageTrackers[e.key()] = e.value().get<bool>();
    }
  }
  if (auto it = j.find("useBridge"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return base::Errorf("json: cannot unmarshal {} into field useBridge of type bool", it->type_name());
    s.UseBridge = it->get<bool>();
  }
  return s;
}

Settings Cache::Get() const {
  std::shared_lock lock(mu_);
  return current_;
}

void Cache::Set(Settings s) {
  Settings prev;
  std::vector<Subscriber> subs;
  {
    std::unique_lock lock(mu_);
    // The new value is stored and the subscriber list is copied under the lock, then callbacks run
    // after it is released. A subscriber may therefore call Get, Set or Subscribe, and one added
    // during the calls is not called this time.
    prev = std::move(current_);
    current_ = s;
    subs = subscribers_;
  }
  // The comparison comes after the swap, so an unchanged value still replaces current_ but
  // triggers no callbacks.
  if (Equal(prev, s)) return;
  for (auto& fn : subs) fn(s);
}

void Cache::Subscribe(Subscriber fn) {
  std::unique_lock lock(mu_);
  subscribers_.push_back(std::move(fn));
}

DistStore::DistStore(std::shared_ptr<SharedDocs> store, std::shared_ptr<Cache> cache)
    : store_(std::move(store)), cache_(std::move(cache)) {
  // The callback captures the Cache pointer, not this, so it keeps working after this DistStore is
  // gone. It builds a temporary DistStore with no store only to reuse Apply, which means no second
  // subscription is made.
  if (store_) store_->Subscribe("settings", [cache = cache_](const std::string& body) {
    DistStore(nullptr, cache).Apply(body);
  });
}

base::Error DistStore::Bootstrap() {
  // Without a store nothing is read. A body that fails to parse is only logged by Apply, so the
  // returned error is always empty.
  if (store_) Apply(store_->Body("settings"));
  return {};
}

void DistStore::Apply(const std::string& body) {
  // An empty body, meaning the document was removed or never written, resets the cache to
  // defaults. Subscribers are notified if the previous value differed.
  if (body.empty()) {
    cache_->Set(Settings{});
    return;
  }
  auto s = Unmarshal(body);
  // A body that fails to parse leaves the cached value as it was.
  if (!s.ok()) {
    QV_LOG("usersettings: parse: {}", s.error().message());
    return;
  }
  cache_->Set(std::move(*s));
}

}  // namespace usersettings
