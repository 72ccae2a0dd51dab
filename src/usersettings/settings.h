// The user's settings shared by all of the user's hosts (the document
// "settings"): the in-memory cache with its change subscribers, and the
// parser of a document body.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace usersettings {

// 15 June 2026 00:00:00 UTC: from then on chat sessions use the Claude Code
// wrapper unless the user chose otherwise.
inline constexpr int64_t kBridgeDefaultFrom = 1781481600;

struct Settings {
  int64_t NotifyMutedUntil = 0;  // Unix seconds; negative: muted until changed
  std::string Theme;
  std::string ChatDefaultPermission;
  std::string TermDefaultPermission;
  std::map<std::string, bool> UsageTrackers;
  std::optional<bool> UseBridge;  // absent: not chosen (distinct from false)

  bool IsMuted(int64_t now_unix) const;
  bool ResolveUseBridge(int64_t now_unix) const;
  // Every key omitted when empty, zero or absent.
  base::Json ToJson() const;
};

// The tolerant equality used to decide whether subscribers hear of a change:
// a tracker missing from `b` reads as false.
bool Equal(const Settings& a, const Settings& b);

// An empty body gives the defaults; unknown keys are ignored; a body that
// does not decode gives the defaults and the error.
base::Result<Settings> Unmarshal(std::string_view body);

class Cache {
 public:
  using Subscriber = std::function<void(const Settings&)>;

  Settings Get() const;
  // Replaces the value; subscribers are called (outside the lock, on this
  // thread, in subscription order) only when it changed.
  void Set(Settings s);
  // Later changes only; the current value is not delivered.
  void Subscribe(Subscriber fn);

 private:
  mutable std::shared_mutex mu_;
  Settings current_;
  std::vector<Subscriber> subscribers_;
};

// What the replicated document store offers the settings document.
class SharedDocs {
 public:
  virtual ~SharedDocs() = default;
  // The current body of `name` ("" when it has no version).
  virtual std::string Body(const std::string& name) = 0;
  // Calls fn with every new body of `name` ("" when removed) and tracks it.
  virtual void Subscribe(const std::string& name, std::function<void(const std::string& body)> fn) = 0;
};

// Keeps the cache equal to the shared document "settings".
class DistStore {
 public:
  DistStore(std::shared_ptr<SharedDocs> store, std::shared_ptr<Cache> cache);
  // Applies the document's current body. Never fails.
  base::Error Bootstrap();
  // Applies one body: empty → defaults; undecodable → logged, cache kept.
  void Apply(const std::string& body);

 private:
  std::shared_ptr<SharedDocs> store_;
  std::shared_ptr<Cache> cache_;
};

}  // namespace usersettings
