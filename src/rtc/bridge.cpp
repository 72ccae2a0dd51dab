#include "rtc/bridge.h"

#include "rtc/backend.h"
#include "rtc/engine/engine.h"
#include "rtc/registry.h"

namespace rtc {

namespace {

// The engine's events go to the engine's own tables, whatever backend a test
// installed meanwhile.
Backend& Engine() { return *EngineBackend(); }

void trampoline_local_description(int pc, const char* sdp, const char* type, void*) {
  on_local_description(Engine(), pc, sdp, type);
}
void trampoline_local_candidate(int pc, const char* candidate, const char* mid, void*) {
  on_local_candidate(Engine(), pc, candidate, mid);
}
void trampoline_state_change(int pc, rtcState state, void*) { on_state_change(Engine(), pc, state); }
void trampoline_data_channel(int pc, int dc, void*) { on_data_channel(Engine(), pc, dc); }
void trampoline_dc_open(int dc, void*) { on_dc_open(Engine(), dc); }
void trampoline_dc_closed(int dc, void*) { on_dc_closed(Engine(), dc); }
void trampoline_dc_message(int dc, const char* message, int size, void*) {
  on_dc_message(Engine(), dc, message, size);
}

}  // namespace

int bridge_create_peer_connection(const rtcConfiguration* config) { return rtcCreatePeerConnection(config); }

void bridge_setup_pc_callbacks(int pc) {
  rtcSetLocalDescriptionCallback(pc, trampoline_local_description);
  rtcSetLocalCandidateCallback(pc, trampoline_local_candidate);
  rtcSetStateChangeCallback(pc, trampoline_state_change);
  rtcSetDataChannelCallback(pc, trampoline_data_channel);
}

int bridge_set_remote_description(int pc, const char* sdp, const char* type) {
  return rtcSetRemoteDescription(pc, sdp, type);
}

int bridge_set_local_description(int pc, const char* type) { return rtcSetLocalDescription(pc, type); }

int bridge_add_remote_candidate(int pc, const char* candidate, const char* mid) {
  return rtcAddRemoteCandidate(pc, candidate, mid);
}

void bridge_close_peer_connection(int pc) {
  rtcClosePeerConnection(pc);
  rtcDeletePeerConnection(pc);
}

int bridge_create_data_channel(int pc, const char* label) { return rtcCreateDataChannel(pc, label); }

void bridge_setup_dc_callbacks(int dc) {
  rtcSetOpenCallback(dc, trampoline_dc_open);
  rtcSetClosedCallback(dc, trampoline_dc_closed);
  rtcSetMessageCallback(dc, trampoline_dc_message);
}

}  // namespace rtc
