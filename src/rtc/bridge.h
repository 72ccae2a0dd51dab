// The thin layer between the peer-connection code and the engine: wrappers
// that make one engine call or a fixed sequence of them, and trampolines that
// forward every engine callback, arguments unchanged, to the entry points of
// registry.h. No state, no checks: results come back as the engine gave them.
#pragma once

struct rtcConfiguration;

namespace rtc {

int bridge_create_peer_connection(const rtcConfiguration* config);
// Local description, local candidate, state change, data channel, in this order.
void bridge_setup_pc_callbacks(int pc);
int bridge_set_remote_description(int pc, const char* sdp, const char* type);
int bridge_set_local_description(int pc, const char* type);
int bridge_add_remote_candidate(int pc, const char* candidate, const char* mid);
// Closes, then deletes the peer connection with all its channels.
void bridge_close_peer_connection(int pc);
// The engine's default options: reliable, ordered, negotiated in band.
int bridge_create_data_channel(int pc, const char* label);
// Open, closed, message, in this order.
void bridge_setup_dc_callbacks(int dc);

}  // namespace rtc
