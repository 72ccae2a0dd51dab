#include "rtc/bridge.h"

#include "rtc/engine/engine.h"
#include "rtc/registry.h"

namespace rtc {

namespace {

void trampoline_local_description(int pc, const char* sdp, const char* type, void* user) {
  on_local_description(pc, sdp, type, user);
}
void trampoline_local_candidate(int pc, const char* candidate, const char* mid, void* user) {
  on_local_candidate(pc, candidate, mid, user);
}
void trampoline_state_change(int pc, rtcState state, void* user) { on_state_change(pc, state, user); }
void trampoline_data_channel(int pc, int dc, void* user) { on_data_channel(pc, dc, user); }
void trampoline_dc_open(int dc, void* user) { on_dc_open(dc, user); }
void trampoline_dc_closed(int dc, void* user) { on_dc_closed(dc, user); }
void trampoline_dc_message(int dc, const char* message, int size, void* user) {
  on_dc_message(dc, message, size, user);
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
