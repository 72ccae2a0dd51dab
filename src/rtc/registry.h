// The tables from engine handles to hook tables, and the entry points every
// engine callback goes through. Each backend owns the tables of the handles it
// issues (Backend::Pcs, Backend::Dcs): the engine's live as long as the
// process, a test's stand-in engine takes its tables with it when dropped.
#pragma once

#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "rtc/hooks.h"

namespace rtc {

class Backend;

template <typename Table>
class Registry {
 public:
  // Stores `table` under `handle`, replacing any earlier entry.
  void Store(int handle, std::shared_ptr<Table> table) {
    std::unique_lock lock(mu_);
    tables_[handle] = std::move(table);
  }
  std::shared_ptr<Table> Get(int handle) const {
    std::shared_lock lock(mu_);
    auto it = tables_.find(handle);
    return it == tables_.end() ? nullptr : it->second;
  }
  void Remove(int handle) {
    std::shared_ptr<Table> gone;  // destroyed outside the lock
    std::unique_lock lock(mu_);
    auto it = tables_.find(handle);
    if (it == tables_.end()) return;
    gone = std::move(it->second);
    tables_.erase(it);
  }
  size_t Size() const {
    std::shared_lock lock(mu_);
    return tables_.size();
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<int, std::shared_ptr<Table>> tables_;
};

// The tables of the current backend (see CurrentBackend in backend.h).
Registry<peerCallbacks>& pcRegistry();
Registry<dcCallbacks>& dcRegistry();

// Entry points of the engine's callbacks. Each looks its handle up and calls
// the hook there, synchronously; events for unknown handles or empty slots are
// dropped. The user pointer is never used. These use the current backend's
// tables; the overloads below name the backend whose handle it is.
void on_local_description(int pc, const char* sdp, const char* type, void* user);
void on_local_candidate(int pc, const char* candidate, const char* mid, void* user);
void on_state_change(int pc, int state, void* user);
void on_data_channel(int pc, int dc, void* user);
void on_dc_open(int dc, void* user);
// Calls the closed hook, then drops the channel's entry: the engine reports
// nothing more for a closed channel.
void on_dc_closed(int dc, void* user);
// size < 0: text up to its first zero byte; size >= 0: exactly size bytes.
void on_dc_message(int dc, const char* message, int size, void* user);

void on_local_description(Backend& backend, int pc, const char* sdp, const char* type);
void on_local_candidate(Backend& backend, int pc, const char* candidate, const char* mid);
void on_state_change(Backend& backend, int pc, int state);
void on_data_channel(Backend& backend, int pc, int dc);
void on_dc_open(Backend& backend, int dc);
void on_dc_closed(Backend& backend, int dc);
void on_dc_message(Backend& backend, int dc, const char* message, int size);

}  // namespace rtc
