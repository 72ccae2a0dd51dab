#include "rtc/registry.h"

#include <cstring>

namespace rtc {

Registry<peerCallbacks>& pcRegistry() {
  static auto* registry = new Registry<peerCallbacks>();  // lives as long as the engine's threads
  return *registry;
}

Registry<dcCallbacks>& dcRegistry() {
  static auto* registry = new Registry<dcCallbacks>();
  return *registry;
}

namespace {
std::string Text(const char* s) { return s ? std::string(s) : std::string(); }
}  // namespace

void on_local_description(int pc, const char* sdp, const char* type, void*) {
  auto table = pcRegistry().Get(pc);
  if (!table) return;
  auto fn = table->onLocalDescription.Get();
  if (fn) (*fn)(Text(sdp), Text(type));
}

void on_local_candidate(int pc, const char* candidate, const char* mid, void*) {
  auto table = pcRegistry().Get(pc);
  if (!table) return;
  auto fn = table->onLocalCandidate.Get();
  if (fn) (*fn)(Text(candidate), Text(mid));
}

void on_state_change(int pc, int state, void*) {
  auto table = pcRegistry().Get(pc);
  if (table) table->onStateChange.Call(state);
}

void on_data_channel(int pc, int dc, void*) {
  auto table = pcRegistry().Get(pc);
  if (table) table->onDataChannel.Call(dc);
}

void on_dc_open(int dc, void*) {
  auto table = dcRegistry().Get(dc);
  if (table) table->onOpen.Call();
}

void on_dc_closed(int dc, void*) {
  auto table = dcRegistry().Get(dc);
  if (!table) return;
  table->onClosed.Call();
  dcRegistry().Remove(dc);
}

void on_dc_message(int dc, const char* message, int size, void*) {
  auto table = dcRegistry().Get(dc);
  if (!table) return;
  auto fn = table->onMessage.Get();
  if (!fn) return;
  if (size < 0) {
    const char* text = message ? message : "";
    (*fn)(Bytes(text, text + std::strlen(text)), true);
    return;
  }
  const auto* p = reinterpret_cast<const uint8_t*>(message);
  (*fn)(size > 0 && p ? Bytes(p, p + size) : Bytes(), false);
}

}  // namespace rtc
