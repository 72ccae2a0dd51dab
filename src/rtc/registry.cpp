/*
 * Routes engine callbacks, keyed by integer handles, to the hook tables a backend registers in its
 * peer and channel registries. Each handler looks up its handle, fetches the hook from the table
 * and calls it on the calling thread. An unknown handle or an unset hook drops the event. The
 * void* overloads resolve the current backend first, then forward to the overloads that take a
 * backend.
 */
#include "rtc/registry.h"

#include <cstring>

#include "rtc/backend.h"

namespace rtc {

Registry<peerCallbacks>& pcRegistry() { return CurrentBackend()->Pcs(); }

Registry<dcCallbacks>& dcRegistry() { return CurrentBackend()->Dcs(); }

namespace {
// Turns a null C string into an empty std::string, so hooks never receive a null pointer.
std::string Text(const char* s) { return s ? std::string(s) : std::string(); }
}  // namespace

void on_local_description(Backend& backend, int pc, const char* sdp, const char* type) {
  auto table = backend.Pcs().Get(pc);
  if (!table) return;
  auto fn = table->onLocalDescription.Get();
  if (fn) (*fn)(Text(sdp), Text(type));
}

void on_local_candidate(Backend& backend, int pc, const char* candidate, const char* mid) {
  auto table = backend.Pcs().Get(pc);
  if (!table) return;
  auto fn = table->onLocalCandidate.Get();
  if (fn) (*fn)(Text(candidate), Text(mid));
}

void on_state_change(Backend& backend, int pc, int state) {
  auto table = backend.Pcs().Get(pc);
  if (table) table->onStateChange.Call(state);
}

void on_data_channel(Backend& backend, int pc, int dc) {
  auto table = backend.Pcs().Get(pc);
  if (table) table->onDataChannel.Call(dc);
}

void on_dc_open(Backend& backend, int dc) {
  auto table = backend.Dcs().Get(dc);
  if (table) table->onOpen.Call();
}

void on_dc_closed(Backend& backend, int dc) {
  auto table = backend.Dcs().Get(dc);
  if (!table) return;
  table->onClosed.Call();
  table->onClosedWatch.Call();
  // The entry is removed only after both hooks have run, because the shared_ptr taken above keeps
  // the table alive during the calls. Any later event for this handle is then dropped.
  backend.Dcs().Remove(dc);
}

void on_dc_message(Backend& backend, int dc, const char* message, int size) {
  auto table = backend.Dcs().Get(dc);
  if (!table) return;
  auto fn = table->onMessage.Get();
  if (!fn) return;
  // A negative size marks a text message. Its length comes from strlen, so it ends at the first
  // zero byte, and a null pointer becomes empty text.
  if (size < 0) {
    const char* text = message ? message : "";
    (*fn)(Bytes(text, text + std::strlen(text)), true);
    return;
  }
  const auto* p = reinterpret_cast<const uint8_t*>(message);
  (*fn)(size > 0 && p ? Bytes(p, p + size) : Bytes(), false);
}

void on_local_description(int pc, const char* sdp, const char* type, void*) {
  on_local_description(*CurrentBackend(), pc, sdp, type);
}
void on_local_candidate(int pc, const char* candidate, const char* mid, void*) {
  on_local_candidate(*CurrentBackend(), pc, candidate, mid);
}
void on_state_change(int pc, int state, void*) { on_state_change(*CurrentBackend(), pc, state); }
void on_data_channel(int pc, int dc, void*) { on_data_channel(*CurrentBackend(), pc, dc); }
void on_dc_open(int dc, void*) { on_dc_open(*CurrentBackend(), dc); }
void on_dc_closed(int dc, void*) { on_dc_closed(*CurrentBackend(), dc); }
void on_dc_message(int dc, const char* message, int size, void*) {
  on_dc_message(*CurrentBackend(), dc, message, size);
}

}  // namespace rtc
