// Text helpers of the engine that need no WebRTC: ICE server URLs, candidate
// lines and the SDP attributes the engine rewrites.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rtcengine {

struct IceServerUrl {
  std::string url;  // without user information: "turn:host:port?transport=udp"
  std::string username;
  std::string password;
};

// Splits "turn:user:pass@host:port" into the URL and its percent-decoded
// credentials; other forms come back unchanged. nullopt for a URL whose
// scheme is not stun, stuns, turn or turns.
std::optional<IceServerUrl> ParseIceServerUrl(std::string_view text);

// "a=candidate:..." and "candidate:..." both become "candidate:...";
// surrounding white space and line ends are dropped.
std::string NormalizeCandidate(std::string_view text);

// Sets every "a=max-message-size:" line of an SDP to `size`, adding one after
// "a=sctp-port:" lines that have none.
std::string SetMaxMessageSize(std::string_view sdp, int size);

}  // namespace rtcengine
