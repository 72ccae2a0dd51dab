// Which local ICE candidates are worth sending to a peer: addresses of
// container bridges, virtual and tunnel interfaces, IPv6 link-local addresses
// and mDNS names only slow connectivity checks down.
#pragma once

#include <string_view>

namespace rtc {

// True when the candidate line should not be sent.
bool ShouldFilterCandidate(std::string_view candidate);

}  // namespace rtc
