// What outlives a session: its record in sessions.json, its agent settings,
// soft deletion with the seven-day purge, renaming, and the replay file.
#include <unistd.h>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "session/manager.h"
#include "session/names.h"

namespace session {
namespace {

// 604800 seconds; hidden entries older than this are purged by SweepDeletes.
constexpr int64_t kPurgeAfterSeconds = 7 * 24 * 3600;

std::string ReplayPath(const std::string& dir, const std::string& key) {
  return base::JoinPath(dir, "replay-" + key + ".bin");
}

}  // namespace

// Both ID and ClaudeUUID take ClaudeUUID, so records are keyed by the agent's conversation id; a
// session without one yields an empty ID, which RecordSession ignores.
store::SessionRecord ToRecord(const Meta& m, const std::string& chatKind) {
  store::SessionRecord r;
  r.ID = m.ClaudeUUID;
  r.Type = m.Type;
  r.Name = m.Name;
  r.CWD = m.CWD;
  r.Model = m.Model;
  r.Effort = m.Effort;
  r.PermissionMode = m.PermissionMode;
  r.Compact = m.Compact;
  r.Shell = m.Shell;
  r.ClaudeUUID = m.ClaudeUUID;
  r.NativeID = m.NativeID;
  r.ChatKind = chatKind;
  r.CreatedAt = m.CreatedAt;
  r.Activity = m.Activity;
  r.Speak = m.Speak;
  r.UseBridge = m.UseBridge;
  return r;
}

// Integer division truncates the millisecond clock to whole seconds.
int64_t Manager::NowSeconds() const { return NowMillis(clock_) / 1000; }

void Manager::RecordSession(const SessionPtr& s) {
  const store::SessionRecord r = ToRecord(s->GetMeta(), "");
  if (r.ID.empty()) return;
  std::lock_guard<std::mutex> lock(persist_mu_);
  // Keyed by ID, so recording the same session again overwrites its earlier record.
  auto err = store_->UpdateSessions([&](store::SessionTable& t) { t[r.ID] = r; });
  if (err) QV_LOG("session {}: save sessions.json: {}", s->ID, err.message());
}

void Manager::PersistSettings(const SessionPtr& s) {
  // Called before taking persist_mu_ because RecordSession locks the same non-recursive mutex
  // itself; holding it here first would deadlock.
  RecordSession(s);
  const Meta m = s->GetMeta();
  if (m.ClaudeUUID.empty()) return;
  std::lock_guard<std::mutex> lock(persist_mu_);
  auto err = store_->UpdateSettings([&](store::SettingsTable& t) {
    t[m.ClaudeUUID] = store::SessionSettings{m.Model, m.Effort, m.PermissionMode, m.Compact};
  });
  if (err) QV_LOG("session {}: save session-settings.json: {}", s->ID, err.message());
}

bool Manager::RenameSession(uint16_t id, const std::string& raw_name) {
  SessionPtr s = Get(id);
  const std::string name = CleanSessionName(raw_name);
  // The name is cleaned before the check, so one made only of controls and spaces is refused like
  // an unknown id. The record is saved before OnTitle listeners hear of the rename.
  if (!s || name.empty()) return false;
  s->UpdateMeta([&](Meta& m) { m.Name = name; });
  RecordSession(s);
  if (OnTitle) OnTitle(s, name);
  return true;
}

void Manager::HideSession(const std::string& key) {
  if (key.empty()) return;
  const int64_t now = NowSeconds();
  {
    std::lock_guard<std::mutex> lock(persist_mu_);
    // Each hide stamps the current time, so hiding a key again restarts its seven days.
    auto err = store_->UpdateHidden([&](store::HiddenTable& t) { t[key] = now; });
    if (err) QV_LOG("manager: save hidden.json: {}", err.message());
  }
  // Runs after the lock is released, since SweepDeletes takes persist_mu_ itself.
  SweepDeletes();
}

void Manager::UnhideSession(const std::string& key) {
  if (key.empty()) return;
  std::lock_guard<std::mutex> lock(persist_mu_);
  // Avoids rewriting hidden.json for a key that is not hidden.
  if (!store_->LoadHidden().count(key)) return;
  auto err = store_->UpdateHidden([&](store::HiddenTable& t) { t.erase(key); });
  if (err) QV_LOG("manager: save hidden.json: {}", err.message());
}

std::map<std::string, DeletedSession> Manager::DeletedSessions() {
  // Sweeping first keeps already expired entries out of the list; only hidden keys that still have
  // a record are returned.
  SweepDeletes();
  std::map<std::string, DeletedSession> out;
  store::SessionTable records = store_->LoadSessions();
  for (const auto& [key, at] : store_->LoadHidden()) {
    auto it = records.find(key);
    if (it != records.end()) out[key] = DeletedSession{it->second, at};
  }
  return out;
}

void Manager::SweepDeletes() {
  const int64_t cutoff = NowSeconds() - kPurgeAfterSeconds;
  std::lock_guard<std::mutex> lock(persist_mu_);
  std::vector<std::string> expired;
  // With now = 1,000,000 the cutoff is 395,200; a key hidden at 395,199 is purged, one hidden at
  // 395,200 stays.
  for (const auto& [key, at] : store_->LoadHidden()) {
    if (at < cutoff) expired.push_back(key);
  }
  if (expired.empty()) return;
  auto err = store_->UpdateHidden([&](store::HiddenTable& t) {
    for (const auto& k : expired) t.erase(k);
  });
  if (err) QV_LOG("manager: save hidden.json: {}", err.message());
  bool any = false;
  // sessions.json is only rewritten when at least one expired key still has a record.
  for (const auto& k : expired) any = any || store_->LoadSessions().count(k);
  if (any) {
    err = store_->UpdateSessions([&](store::SessionTable& t) {
      for (const auto& k : expired) t.erase(k);
    });
    if (err) QV_LOG("manager: save sessions.json: {}", err.message());
  }
  // The terminal output kept for a purged session goes with its record.
  for (const auto& k : expired) {
    // A key that ValidateSessionKey does not accept is never turned into a file path.
    if (ValidateSessionKey(k)) continue;
    ::unlink(ReplayPath(store_->Dir(), k).c_str());
  }
}

void Manager::SaveReplayBuffer(const SessionPtr& s) {
  const std::string key = s->GetMeta().ClaudeUUID;
  if (key.empty() || ValidateSessionKey(key)) return;
  const std::string data = s->Ring().Bytes();
  // An empty ring writes nothing, so an earlier replay file for the key stays in place.
  if (data.empty()) return;
  auto err = base::WriteFileAtomic(ReplayPath(store_->Dir(), key), data, 0600);
  if (err) QV_LOG("saveReplayBuffer[{}]: {}", s->ID, err.message());
}

std::string Manager::LoadReplayBuffer(const std::string& key) {
  if (ValidateSessionKey(key)) return "";
  const std::string path = ReplayPath(store_->Dir(), key);
  auto data = base::ReadFile(path);
  if (!data) return "";
  ::unlink(path.c_str());
  return *data;
}

}  // namespace session
