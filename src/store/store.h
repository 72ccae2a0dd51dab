// Small JSON documents kept as whole files in the data folder. Every load and
// save of one store is serialised; a save replaces its file atomically.
//
// A file that is not JSON at all (or not the object a table needs) is never
// silently replaced: it is renamed aside as "<name>.corrupt-<time>" and logged,
// and the load then reports false / an empty table.
//
// Load-modify-save cycles that another process may run at the same time (the
// daemon and a transcript import both write sessions.json) go through Update*,
// which holds an flock'd "<name>.lock" file in the data folder for the cycle.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "store/records.h"

namespace store {

inline constexpr char kSessionsFile[] = "sessions.json";
inline constexpr char kSettingsFile[] = "session-settings.json";
inline constexpr char kHiddenFile[] = "hidden.json";

class Store {
 public:
  // Creates dir with its missing parents (mode 0755; a failure shows at the first save).
  explicit Store(std::string dir);

  const std::string& Dir() const { return dir_; }

  // Reads `name` into *dst. False when the file is missing, unreadable or not JSON.
  bool Load(const std::string& name, base::Json* dst);
  // Writes src two-space indented, without a final newline, mode 0644.
  base::Error Save(const std::string& name, const base::Json& src);
  // Writes text, already in that form, as the whole file (for large files
  // whose owner encodes them faster than a JSON document would).
  base::Error SaveText(const std::string& name, std::string_view text);

  // The session files. Loaders never fail: a missing file is an empty table.
  SessionTable LoadSessions();
  base::Error SaveSessions(const SessionTable& records);
  SettingsTable LoadSettings();
  base::Error SaveSettings(const SettingsTable& settings);
  // Also reads the older form (key -> true) and rewrites it with hide times.
  HiddenTable LoadHidden();
  base::Error SaveHidden(const HiddenTable& hidden);

  // One load-modify-save cycle safe against other processes: loads the table,
  // lets `change` edit it and saves it, all under the file's lock. `change`
  // must not call this store. A save error is returned.
  base::Error UpdateSessions(const std::function<void(SessionTable&)>& change);
  base::Error UpdateSettings(const std::function<void(SettingsTable&)>& change);
  base::Error UpdateHidden(const std::function<void(HiddenTable&)>& change);

  // The clock LoadHidden stamps converted entries with (Unix seconds).
  void SetNowForTest(std::function<int64_t()> now) { now_ = std::move(now); }

 private:
  enum class ReadResult { kOk, kMissing, kCorrupt };
  ReadResult ReadJSON(const std::string& name, base::Json* dst, bool need_object);
  template <typename Table>
  bool LoadTable(const std::string& name, Table* table);
  template <typename Table>
  base::Error UpdateTable(const std::string& name, const std::function<void(Table&)>& change);

  HiddenTable ReadHidden(bool* converted);
  std::string Path(const std::string& name) const;

  std::mutex mu_;  // each load and each save, of any file
  std::string dir_;
  std::function<int64_t()> now_;
};

// store.New: a store over dir.
std::shared_ptr<Store> New(const std::string& dir);

}  // namespace store
