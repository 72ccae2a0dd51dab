/*
 * URL helpers for the portal dialer. They split ws, wss, http and https URLs into scheme, host,
 * port and target, build a Host header, and append query parameters. They also decide from proxy
 * environment variables whether a connection goes through an HTTP proxy. NO_PROXY entries are
 * matched as "*", CIDR ranges, IP literals with an optional port, or domain suffixes. IPs are
 * compared in one 16-byte form so IPv4 and IPv6 can share the same comparison code.
 */
#include "signaling/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/portal_url.h"
#include "base/strings.h"

namespace signaling {
namespace {

// The uppercase variable wins unless it is unset or empty; then the lowercase one is read.
std::string Env(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (v == nullptr || *v == '\0') v = std::getenv(lower);
  return v ? std::string(v) : std::string();
}

// Parses an IPv4 or IPv6 literal into 16 bytes (IPv4 mapped) and its family.
bool ParseIP(std::string_view text, unsigned char out[16], bool* v4) {
  std::string s(text);
  // Brackets are stripped so that a URL-style IPv6 host such as "[::1]" parses.
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    std::memset(out, 0, 16);
    out[10] = out[11] = 0xff;
    std::memcpy(out + 12, &a4, 4);
    *v4 = true;
    return true;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(out, &a6, 16);
    *v4 = false;
    return true;
  }
  return false;
}

bool CIDRContains(std::string_view cidr, std::string_view host) {
  auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return false;
  unsigned char net[16], ip[16];
  bool net4 = false, ip4 = false;
  if (!ParseIP(cidr.substr(0, slash), net, &net4) || !ParseIP(host, ip, &ip4)) return false;
  auto bits = base::ParseInt(cidr.substr(slash + 1), 32);
  if (!bits.ok() || *bits < 0) return false;
  int n = static_cast<int>(*bits) + (net4 ? 96 : 0);
  if (n > 128) return false;
  // Bits are compared most significant first, byte by byte.
  for (int i = 0; i < n; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((net[byte] >> bit) & 1) != ((ip[byte] >> bit) & 1)) return false;
  }
  return true;
}

}  // namespace

std::string NormalizePortalURL(std::string_view url) { return base::PortalWebSocketURL(url); }

std::string AppendQuery(std::string url, const std::vector<std::pair<std::string, std::string>>& params) {
  for (const auto& [name, value] : params) {
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += name;
    url += '=';
    url += base::QueryEscape(value);
  }
  return url;
}

std::string URLParts::HostHeader() const {
  // A host containing ':' is an IPv6 literal and is bracketed. For example, host "::1" with port
  // 8443 gives "[::1]:8443".
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  // The port is left off only when it is 443 for a URL that secure() reports as secure, or 80 for
  // one it does not.
  bool default_port = (port == "443" && secure()) || (port == "80" && !secure());
  if (!default_port) h += ":" + port;
  return h;
}

base::Result<URLParts> ParseURL(std::string_view url) {
  URLParts p;
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return base::Errorf("invalid URL {}: missing scheme", base::Quote(url));
  p.scheme = base::ToLower(url.substr(0, sep));
  if (p.scheme != "ws" && p.scheme != "wss" && p.scheme != "http" && p.scheme != "https") {
    return base::Errorf("unsupported URL scheme {}", base::Quote(p.scheme));
  }
  std::string_view rest = url.substr(sep + 3);
  auto path_start = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_start);
  p.target = path_start == std::string_view::npos ? "/" : std::string(rest.substr(path_start));
  if (auto hash = p.target.find('#'); hash != std::string::npos) p.target.resize(hash);
  if (p.target.empty() || p.target[0] != '/') p.target = "/" + p.target;
  // The last '@' separates the userinfo from the host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    p.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return base::Errorf("invalid URL {}: bad IPv6 host", base::Quote(url));
    p.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return base::Errorf("invalid URL {}: bad port", base::Quote(url));
      p.port = std::string(after.substr(1));
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    p.host = std::string(authority.substr(0, colon));
    p.port = std::string(authority.substr(colon + 1));
  } else {
    p.host = std::string(authority);
  }
  if (p.host.empty()) return base::Errorf("invalid URL {}: missing host", base::Quote(url));
  // A missing port defaults by scheme security, 443 or 80.
  if (p.port.empty()) p.port = p.secure() ? "443" : "80";
  auto port = base::ParseInt(p.port, 32);
  // The digit check also refuses forms such as "+80" or " 80" that the integer parse alone might
  // accept.
  if (!port.ok() || *port <= 0 || *port > 65535 || p.port.find_first_not_of("0123456789") != std::string::npos) {
    return base::Errorf("invalid URL {}: bad port {}", base::Quote(url), base::Quote(p.port));
  }
  return p;
}

bool NoProxyMatches(std::string_view no_proxy, std::string_view host, std::string_view port) {
  std::string h = base::ToLower(host);
  for (const auto& raw : base::Split(no_proxy, ",")) {
    std::string entry = base::ToLower(base::TrimSpace(raw));
    if (entry.empty()) continue;
    // A "*" entry bypasses the proxy for every host.
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      // An entry with '/' is only ever a CIDR range; a host name never matches it, because it does
      // not parse as an IP.
      if (CIDRContains(entry, h)) return true;
      continue;
    }
    // An optional ":port" (an IPv6 literal needs brackets to carry one).
    std::string entry_port;
    if (entry.front() == '[') {
      auto close = entry.find(']');
      if (close != std::string::npos) {
        if (close + 1 < entry.size() && entry[close + 1] == ':') entry_port = entry.substr(close + 2);
        entry = entry.substr(1, close - 1);
      }
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      auto colon = entry.find(':');
      entry_port = entry.substr(colon + 1);
      entry = entry.substr(0, colon);
    }
    // An entry without a port matches any port.
    if (!entry_port.empty() && entry_port != port) continue;
    unsigned char a[16], b[16];
    bool a4 = false, b4 = false;
    if (ParseIP(entry, a, &a4)) {
      // An IP entry matches only that exact address, never a host name.
      if (ParseIP(h, b, &b4) && std::memcmp(a, b, 16) == 0) return true;
      continue;
    }
    // A leading dot is dropped, so "example.com" and ".example.com" both match "example.com" and
    // "api.example.com", but not "badexample.com".
    if (entry.front() == '.') entry = entry.substr(1);
    if (h == entry || base::HasSuffix(h, "." + entry)) return true;
  }
  return false;
}

base::Result<std::optional<URLParts>> ProxyFromEnvironment(const URLParts& target) {
  // The proxy is chosen by the target's security: the HTTPS variables for secure targets and the
  // HTTP ones otherwise.
  std::string proxy = target.secure() ? Env("HTTPS_PROXY", "https_proxy") : Env("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return std::optional<URLParts>();
  if (NoProxyMatches(Env("NO_PROXY", "no_proxy"), target.host, target.port)) return std::optional<URLParts>();
  // A bare "host:port" proxy is read as an http URL.
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  auto parsed = ParseURL(proxy);
  if (!parsed.ok()) return parsed.error().Wrap("invalid proxy address");
  if (parsed->scheme != "http") return base::Errorf("unsupported proxy scheme {}", base::Quote(parsed->scheme));
  return std::optional<URLParts>(*parsed);
}

}  // namespace signaling
