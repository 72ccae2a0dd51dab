// The session table's read and control operations: lookup, listing, stored
// sessions, background flags, kill and wait.
#include <algorithm>

#include "base/log.h"
#include "session/manager.h"

namespace session {
namespace {

// A duration as the session list shows it: the largest units first, the
// seconds with their fraction ("3s", "1.5s", "500ms", "1m0s").
std::string FormatDuration(base::Duration d) {
  using namespace std::chrono;
  // Examples: 1.5 s gives "1.5s", 90 s gives "1m30s", 3600 s gives "1h0m0s" and 1.5 ms gives
  // "1500µs". Under a second, the largest of ms, µs or ns that divides the value exactly is used.
  const int64_t ns = duration_cast<nanoseconds>(d).count();
  if (ns == 0) return "0s";
  if (ns < 1000000000) {
    if (ns % 1000000 == 0) return std::to_string(ns / 1000000) + "ms";
    if (ns % 1000 == 0) return std::to_string(ns / 1000) + "\u00b5s";
    return std::to_string(ns) + "ns";
  }
  int64_t secs = ns / 1000000000, frac = ns % 1000000000;
  std::string fs;
  if (frac) {
    fs = std::to_string(frac);
    // The fraction is padded to nine digits and its trailing zeros dropped, so for 1.05 s,
    // 50000000 becomes "050000000" and then ".05".
    fs.insert(0, 9 - fs.size(), '0');
    while (!fs.empty() && fs.back() == '0') fs.pop_back();
    fs = "." + fs;
  }
  std::string out;
  if (secs >= 3600) out += std::to_string(secs / 3600) + "h";
  if (secs >= 60) out += std::to_string(secs / 60 % 60) + "m";
  return out + std::to_string(secs % 60) + fs + "s";
}

}  // namespace

std::vector<SessionPtr> Manager::List() const {
  std::vector<std::pair<int64_t, SessionPtr>> keyed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Pointers are copied under mu_, and each CreatedAt is read after the lock is released. The
    // list comes out oldest first, and equal times keep table order.
    for (const auto& [id, s] : sessions_) keyed.emplace_back(0, s);
  }
  // CreatedAt is fixed before a session is registered.
  for (auto& [at, s] : keyed) at = s->GetMeta().CreatedAt;
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<SessionPtr> out;
  out.reserve(keyed.size());
  for (auto& [at, s] : keyed) out.push_back(std::move(s));
  return out;
}

store::SessionTable Manager::StoredSessions() {
  // Pending deletions are swept first, then every hidden key is removed from the loaded table.
  SweepDeletes();
  store::SessionTable table = store_->LoadSessions();
  for (const auto& [key, at] : store_->LoadHidden()) table.erase(key);
  return table;
}

void Manager::SetClientBackgrounded(const std::string& clientID, bool bg) {
  std::vector<SessionPtr> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Sessions are gathered under mu_ and called after the lock is released, so no session call
    // runs while the table is locked.
    for (const auto& [id, s] : sessions_) all.push_back(s);
  }
  for (const auto& s : all) s->SetClientBackgrounded(clientID, bg);
}

void Manager::DetachClientEverywhere(const std::string& clientID) {
  std::vector<SessionPtr> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [id, s] : sessions_) all.push_back(s);
  }
  for (const auto& s : all) s->DetachClient(clientID);
}

void Manager::Kill(uint16_t id) {
  SessionPtr s = Get(id);
  if (!s) return;
  if (s->IsStructured()) {
    KillChat(s);
    return;
  }
  // A session whose program has ended stays "stopped".
  bool killing = false;
  s->UpdateMeta([&](Meta& m) {
    // Only a session not yet stopped and still alive moves to killing, and only then is OnKilling
    // called, outside the metadata update. The pty is signalled either way.
    if (m.State != kStateStopped && s->Alive()) {
      m.State = kStateKilling;
      killing = true;
    }
  });
  if (killing && OnKilling) OnKilling(s);
  s->KillPTY();
}

void Manager::WaitExit(uint16_t id, base::Duration timeout) {
  SessionPtr s = Get(id);
  if (!s) return;
  const auto deadline = clock_.Now() + timeout;
  while (s->Alive()) {
    const auto now = clock_.Now();
    if (now >= deadline) {
      QV_LOG("WaitExit[{}]: timed out after {}", id, FormatDuration(timeout));
      return;
    }
    // Polls every 100 ms, or sooner when the deadline is nearer; an unknown id returns at once.
    clock_.SleepFor(std::min<base::Duration>(std::chrono::milliseconds(100), deadline - now));
  }
}

}  // namespace session
