// Portal URLs: normalisation of the configured URL, the query the daemon
// appends, splitting a ws/wss URL into its parts, and the proxy to use for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace signaling {

// "https://" becomes "wss://", "http://" becomes "ws://" (first occurrence
// each); "/ws/host" is appended to the part before the query unless it already
// ends with it (trailing slashes are dropped first); the query stays as it is.
std::string NormalizePortalURL(std::string_view url);

// Appends "name=value" pairs to a URL ("?" first, "&" after), each value
// percent-encoded so that a host name with "&", "=", "#" or spaces stays one
// value.
std::string AppendQuery(std::string url, const std::vector<std::pair<std::string, std::string>>& params);

struct URLParts {
  std::string scheme;  // lower case: "ws", "wss", "http", "https"
  std::string host;    // without brackets for IPv6 literals
  std::string port;    // always set (default by scheme)
  std::string target;  // path and query, at least "/"
  std::string userinfo;  // "user:pass" as written (still percent-encoded)
  bool secure() const { return scheme == "wss" || scheme == "https"; }
  // host:port as written in a Host header (port left out when default).
  std::string HostHeader() const;
};

// Splits an absolute ws://, wss://, http:// or https:// URL.
base::Result<URLParts> ParseURL(std::string_view url);

// The proxy for a connection to `target` from the environment: HTTPS_PROXY
// (or https_proxy) for secure schemes, HTTP_PROXY (or http_proxy) otherwise,
// unless NO_PROXY (or no_proxy) names the host. A proxy written without a
// scheme is taken as http://. nullopt means a direct connection.
base::Result<std::optional<URLParts>> ProxyFromEnvironment(const URLParts& target);

// The NO_PROXY rule alone: true when `no_proxy` exempts host:port. Entries are
// separated by commas; "*" exempts everything; an entry matches the host itself
// and, for names, every sub-domain (a leading "." is optional); an IP range in
// CIDR form matches addresses inside it; an entry with ":port" matches only
// that port.
bool NoProxyMatches(std::string_view no_proxy, std::string_view host, std::string_view port);

}  // namespace signaling
