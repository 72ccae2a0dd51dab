// The three forms of the configured portal address, in one place: the
// WebSocket URL the host dials, the HTTP base its web calls go to, and the
// bare host name the TURN credentials are asked from.
#pragma once

#include <string>
#include <string_view>

namespace base {

// "https://" becomes "wss://", "http://" becomes "ws://" (first occurrence
// each); "/ws/host" is appended to the part before the query unless it already
// ends with it (trailing slashes are dropped first); the query stays as it is.
std::string PortalWebSocketURL(std::string_view configured);

// "wss://h/ws/host" -> "https://h"; "ws://" -> "http://" (first occurrence
// each); everything from the first "/ws/" on is cut.
std::string PortalHTTPBase(std::string_view configured);

// The host part alone: a leading "wss://", "ws://", "https://" or "http://"
// is dropped, then everything from the first "/" ("" for an empty address).
std::string PortalHost(std::string_view configured);

}  // namespace base
