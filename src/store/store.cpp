/*
 * Keeps small JSON tables as whole files in one folder, serialising every read and write of one
 * store through a single mutex. Loads go through ReadJSON, which renames unparsable files aside,
 * and LoadTable, which decodes after the lock is released. Saves marshal the document and replace
 * the file atomically. Update* wraps one load-change-save cycle in a per-file lock file, so
 * another process running the same cycle has to wait for it. The hidden table also accepts its
 * older key-to-true form and converts it, stamping each entry with the current time.
 */
#include "store/store.h"

#include <ctime>
#include <type_traits>

#include "base/files.h"
#include "base/log.h"

namespace store {

Store::Store(std::string dir) : dir_(std::move(dir)) {
  (void)base::MakeDirs(dir_, 0700);
  // Whole seconds since the epoch; tests replace it through SetNowForTest.
  now_ = [] { return static_cast<int64_t>(::time(nullptr)); };
}

std::shared_ptr<Store> New(const std::string& dir) { return std::make_shared<Store>(dir); }

std::string Store::Path(const std::string& name) const { return base::JoinPath(dir_, name); }

// kMissing covers any read failure, not only an absent file. Only parse and shape failures move
// the file aside, so a missing file is never renamed. Callers must hold mu_.
Store::ReadResult Store::ReadJSON(const std::string& name, base::Json* dst, bool need_object) {
  std::string path = Path(name);
  base::Result<std::string> data = base::ReadFile(path);
  if (!data.ok()) return ReadResult::kMissing;
  base::Result<base::Json> doc = base::ParseJSON(*data);
  if (!doc.ok()) {
    base::MoveAsideCorrupt(path, doc.error().message());
    return ReadResult::kCorrupt;
  }
  // null passes as an object, so a file holding null gives an empty table instead of being moved
  // aside.
  if (need_object && !doc->is_object() && !doc->is_null()) {
    base::MoveAsideCorrupt(path, "not a JSON object");
    return ReadResult::kCorrupt;
  }
  *dst = std::move(*doc);
  return ReadResult::kOk;
}

bool Store::Load(const std::string& name, base::Json* dst) {
  std::lock_guard<std::mutex> lock(mu_);
  return ReadJSON(name, dst, false) == ReadResult::kOk;
}

base::Error Store::Save(const std::string& name, const base::Json& src) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string bytes;
  // A marshalling exception becomes the returned error, and nothing is written.
  try {
    bytes = base::MarshalIndent(src);
  } catch (const std::exception& e) {
    return base::Error(e.what());
  }
  return base::WriteFileAtomic(Path(name), bytes, 0600);
}

base::Error Store::SaveText(const std::string& name, std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  return base::WriteFileAtomic(Path(name), text, 0600);
}

template <typename Table>
bool Store::LoadTable(const std::string& name, Table* table) {
  base::Json doc;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (ReadJSON(name, &doc, true) != ReadResult::kOk) return false;
  }
  return FromJson(doc, table);
}

SessionTable Store::LoadSessions() {
  SessionTable t;
  LoadTable(kSessionsFile, &t);
  return t;
}

base::Error Store::SaveSessions(const SessionTable& records) { return Save(kSessionsFile, ToJson(records)); }

SettingsTable Store::LoadSettings() {
  SettingsTable t;
  LoadTable(kSettingsFile, &t);
  return t;
}

base::Error Store::SaveSettings(const SettingsTable& settings) { return Save(kSettingsFile, ToJson(settings)); }

HiddenTable Store::ReadHidden(bool* converted) {
  *converted = false;
  HiddenTable hidden;
  // A file in the older form holds booleans, which fail this decode and send it on to the
  // older-form read below.
  if (LoadTable(kHiddenFile, &hidden)) return hidden;
  // Older installations wrote key -> true.
  std::map<std::string, bool> old;
  if (!LoadTable(kHiddenFile, &old) || old.empty()) return hidden;
  int64_t now = now_();
  HiddenTable fresh;
  for (const auto& [key, was_hidden] : old) {
    // Keys stored as false are dropped, and every true key gets the same current time.
    if (was_hidden) fresh[key] = now;
  }
  *converted = true;
  return fresh;
}

HiddenTable Store::LoadHidden() {
  bool converted = false;
  HiddenTable hidden = ReadHidden(&converted);
  // Only a converted table is written back. A failing save is ignored, and the next load converts
  // the file again.
  if (converted) (void)SaveHidden(hidden);
  return hidden;
}

base::Error Store::SaveHidden(const HiddenTable& hidden) { return Save(kHiddenFile, ToJson(hidden)); }

template <typename Table>
base::Error Store::UpdateTable(const std::string& name, const std::function<void(Table&)>& change) {
  // The lock file spans both the load and the save. LoadTable and Save each take mu_ on their own,
  // so mu_ is not held while change runs.
  base::FileLock file_lock(Path(name) + ".lock");
  if (!file_lock.locked()) return base::Errorf("lock {}.lock: cannot open or lock it", Path(name));
  Table table;
  if constexpr (std::is_same_v<Table, HiddenTable>) {
    bool converted = false;
    // Reading through ReadHidden converts the older form here too, and the converted table reaches
    // disk with this cycle's save.
    table = ReadHidden(&converted);
  } else {
    // A missing or corrupt file leaves the table empty, so the save below writes only what change
    // produced.
    LoadTable(name, &table);
  }
  change(table);
  return Save(name, ToJson(table));
}

base::Error Store::UpdateSessions(const std::function<void(SessionTable&)>& change) {
  return UpdateTable<SessionTable>(kSessionsFile, change);
}

base::Error Store::UpdateSettings(const std::function<void(SettingsTable&)>& change) {
  return UpdateTable<SettingsTable>(kSettingsFile, change);
}

base::Error Store::UpdateHidden(const std::function<void(HiddenTable&)>& change) {
  return UpdateTable<HiddenTable>(kHiddenFile, change);
}

}  // namespace store
