// The ICE server list of client peer connections: one STUN server and, when
// the portal hands them out, TURN servers with short-lived credentials from
// its /api/turn-credentials endpoint. The list is cached process-wide, so a
// burst of offers costs at most one request.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace rtc {

inline constexpr char kDefaultSTUNURL[] = "stun:stun.l.google.com:19302";
inline constexpr char kDefaultPortalEndpoint[] = "portal.quorvane.dev";  // host[:port]
inline constexpr size_t kMaxICEServers = 64;  // what a peer connection can take

struct ICESettings {
  std::string stun_url = kDefaultSTUNURL;
  std::string default_portal = kDefaultPortalEndpoint;
  // The configured portal URL (ws/wss/http/https); "" reads QUORVANE_PORTAL at
  // every request.
  std::string portal_url;
  // CA bundle for the request; "" uses SSL_CERT_FILE when set, else the
  // system's default.
  std::string ca_file;
  base::Duration timeout = std::chrono::seconds(3);
  base::Clock* clock = nullptr;  // nullptr: the real clock
};

// Replaces the settings and empties the cache. The daemon calls it once at
// start-up with the configured portal URL; tests call it freely.
void SetICESettings(ICESettings settings);

// The current list: the cached one while it is fresh, else a new one. Never
// fails: every problem ends in the STUN-only list, kept for 60 s.
std::vector<std::string> ICEServers();

// https://<host[:port] of the portal>/api/turn-credentials (always HTTPS).
std::string TurnCredentialsURL();

// Letters, digits and "-._~" stay; every other byte becomes %XX (upper case).
std::string PctEncodeUserinfo(std::string_view s);

}  // namespace rtc
