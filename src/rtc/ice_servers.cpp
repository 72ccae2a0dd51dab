/*
 * Builds the ICE server list for peer connections: the STUN URL first, then TURN URLs with the
 * username and password from the portal's credential response written into them. A single
 * process-wide State holds the settings and the cached list. Its mutex stays held across the HTTPS
 * request, so callers arriving at the same time wait and then reuse the one result. SetICESettings
 * replaces the settings and empties the cache. Each failure caches the STUN-only list for
 * kFallbackLife.
 */
#include "rtc/ice_servers.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/portal_url.h"
#include "base/http.h"
#include "base/json.h"
#include "base/strings.h"

namespace rtc {
namespace {

// Limits the response body that HttpDo accepts to 1 MiB.
constexpr size_t kMaxBody = 1 << 20;
constexpr auto kFallbackLife = std::chrono::seconds(60);

struct State {
  std::mutex mu;  // held for the whole of ICEServers, the request included
  ICESettings settings;
  std::optional<std::vector<std::string>> cached;
  base::TimePoint expiry{};
};

State& S() {
  static State* s = new State();
  return *s;
}

base::Clock& ClockOf(const ICESettings& s) { return s.clock ? *s.clock : base::Clock::Real(); }

// The host comes from base::PortalHost applied to the configured URL, or to QUORVANE_PORTAL when
// none is configured. When that yields no host, default_portal is used instead.
std::string CredentialsURL(const ICESettings& s) {
  std::string portal = s.portal_url;
  if (portal.empty()) {
    const char* env = std::getenv("QUORVANE_PORTAL");
    portal = env ? env : "";
  }
  std::string host = base::PortalHost(portal);
  if (host.empty()) host = s.default_portal;
  return "https://" + host + "/api/turn-credentials";
}

// GETs the credentials; nullopt on any failure of the exchange.
std::optional<std::string> Fetch(const ICESettings& s, const std::string& url) {
  base::HttpRequest req;
  req.url = url;
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(s.timeout);
  req.max_body = kMaxBody;
  req.https_only = true;
  req.ca_file = s.ca_file;
  if (req.ca_file.empty()) {
    const char* env = std::getenv("SSL_CERT_FILE");
    if (env) req.ca_file = env;
  }
  auto r = base::HttpDo(req);
  // Any status other than 200 counts as failure, the same as a transport error.
  if (!r.ok() || r->status != 200) return std::nullopt;
  return std::move(r->body);
}

struct Credentials {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  int64_t ttl = 0;
};

// The response object; nullopt when a member has the wrong type.
std::optional<Credentials> Decode(const std::string& body) {
  auto j = base::ParseJSON(body);
  if (!j.ok() || !j->is_object()) return std::nullopt;
  Credentials c;
  if (auto it = j->find("urls"); it != j->end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& u : *it) {
      if (!u.is_string()) return std::nullopt;
      c.urls.push_back(u.get<std::string>());
    }
  }
  for (auto [key, out] : {std::pair{"username", &c.username}, std::pair{"credential", &c.credential}}) {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  if (auto it = j->find("ttl"); it != j->end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::nullopt;
    // An unsigned ttl above INT64_MAX is rejected here so that reading it as int64_t cannot wrap.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    c.ttl = it->get<int64_t>();
  }
  return c;
}

// How long fresh credentials are reused: half their life, or all but the
// last five minutes when that is longer; a missing life counts as an hour.
base::Duration Reuse(int64_t ttl) {
  // For example, ttl 86400 gives max(43200, 86100) = 86100 s, ttl 400 gives max(200, 100) = 200 s,
  // and ttl 0 becomes 3600 and gives 3300 s.
  if (ttl <= 0) ttl = 3600;
  return std::chrono::seconds(std::max(ttl / 2, ttl - 300));
}

}  // namespace

void SetICESettings(ICESettings settings) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  s.settings = std::move(settings);
  s.cached.reset();
}

std::string TurnCredentialsURL() {
  State& s = S();
  ICESettings copy;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    copy = s.settings;
  }
  return CredentialsURL(copy);
}

std::string PctEncodeUserinfo(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // The c < 0x80 test keeps bytes above 0x7F encoded even where a locale's isalnum accepts them.
    // ':' and '@' are also encoded, so for example "a b@" becomes "a%20b%40" and cannot break the
    // user:pass@host split.
    if (std::isalnum(c) && c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::vector<std::string> ICEServers() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  base::Clock& clock = ClockOf(s.settings);
  // Freshness is judged by the settings' clock, so a test clock decides when the cache expires.
  if (s.cached && clock.Now() < s.expiry) return *s.cached;

  std::vector<std::string> list{s.settings.stun_url};
  auto fallback = [&] {
    s.expiry = clock.Now() + kFallbackLife;
    s.cached = list;
    return list;
  };
  auto body = Fetch(s.settings, CredentialsURL(s.settings));
  if (!body) return fallback();
  auto creds = Decode(*body);
  // Without both a username and a credential, the list falls back to STUN only, even when URLs
  // came back.
  if (!creds || creds->username.empty() || creds->credential.empty()) return fallback();
  std::string user = PctEncodeUserinfo(creds->username), pass = PctEncodeUserinfo(creds->credential);
  for (const auto& url : creds->urls) {
    // The STUN entry counts toward kMaxICEServers, so at most 63 TURN URLs are added.
    if (list.size() >= kMaxICEServers) break;
    std::string scheme;
    // Only turn: and turns: URLs take the credentials; any other URL in the response is skipped.
    if (base::HasPrefix(url, "turns:")) {
      scheme = "turns:";
    } else if (base::HasPrefix(url, "turn:")) {
      scheme = "turn:";
    } else {
      continue;
    }
    // For example, username "u", credential "p:q" and url "turn:h:3478" give
    // "turn:u:p%3Aq@h:3478".
    list.push_back(scheme + user + ":" + pass + "@" + url.substr(scheme.size()));
  }
  // The list is cached for the full reuse time even when no TURN URL made it in.
  s.expiry = clock.Now() + Reuse(creds->ttl);
  s.cached = list;
  return list;
}

}  // namespace rtc
