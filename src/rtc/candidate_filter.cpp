#include "rtc/candidate_filter.h"

#include <string>

namespace rtc {

bool ShouldFilterCandidate(std::string_view candidate) {
  std::string lower(candidate);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::string_view kNeedles[] = {
      " 172.17.",  // the usual container bridge range
      ".local ",   // an mDNS host name
      " fe80:",    // IPv6 link-local
      "docker", "br-", "veth", "tailscale", "tun", "tap",
  };
  for (auto needle : kNeedles) {
    if (lower.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace rtc
