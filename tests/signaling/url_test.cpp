/*
 * Table tests for the portal URL helpers: turning a typed portal address into the host websocket
 * endpoint, appending escaped query parameters, splitting a URL into its parts, and matching a
 * host and port against a no-proxy list.
 */
#include <gtest/gtest.h>

#include "signaling/url.h"

namespace {

// Each case maps a typed address to the expected endpoint: http and https become ws and wss,
// trailing slashes collapse before /ws/host is appended, an existing query stays after the new
// path, and an address that already ends in /ws/host is left as it is.
TEST(PortalURL, Normalize) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://portal.example/", "wss://portal.example/ws/host"},
      {"http://portal.example", "ws://portal.example/ws/host"},
      {"wss://portal.example/ws/host", "wss://portal.example/ws/host"},
      {"wss://portal.example//", "wss://portal.example/ws/host"},
      {"wss://portal.example/base/?name=a&version=v1", "wss://portal.example/base/ws/host?name=a&version=v1"},
      {"wss://portal.example/ws/host?name=a/", "wss://portal.example/ws/host?name=a/"},
      {"portal.example:8443", "portal.example:8443/ws/host"},
      {"wss://h:1/x?q=http://y", "wss://h:1/x/ws/host?q=ws://y"},  // only the first occurrence is replaced
  };
  for (const auto& c : cases) EXPECT_EQ(signaling::NormalizePortalURL(c.in), c.want) << c.in;
}

TEST(PortalURL, AppendQueryEscapesValues) {
  EXPECT_EQ(signaling::AppendQuery("wss://p/ws/host", {{"name", "desk"}, {"version", "v0.9.12"}}),
            "wss://p/ws/host?name=desk&version=v0.9.12");
  // An existing query is extended with &. A space becomes +, and &, = and # are percent-escaped,
  // so a value cannot add parameters or a fragment.
  EXPECT_EQ(signaling::AppendQuery("wss://p/ws/host?a=1", {{"name", "my desk&e2e=0#x"}}),
            "wss://p/ws/host?a=1&name=my+desk%26e2e%3D0%23x");
}

// The brackets around an IPv6 host are dropped in host and put back by HostHeader. The fragment
// and the userinfo are kept out of target.
TEST(PortalURL, ParseURL) {
  auto u = signaling::ParseURL("wss://user:pw@[::1]:8443/ws/host?name=a#frag");
  ASSERT_TRUE(u.ok()) << u.error().message();
  EXPECT_EQ(u->scheme, "wss");
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->target, "/ws/host?name=a");
  EXPECT_EQ(u->userinfo, "user:pw");
  EXPECT_EQ(u->HostHeader(), "[::1]:8443");
  // With no port given, ws defaults to 80 and target to /. HostHeader then leaves the default port
  // out.
  auto d = signaling::ParseURL("ws://h");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->port, "80");
  EXPECT_EQ(d->target, "/");
  EXPECT_EQ(d->HostHeader(), "h");
  // The rejected inputs are: no scheme, an unknown scheme, an empty host, a port above 65535 and a
  // port that is not a number.
  for (const char* bad : {"h:1/x", "ftp://h/", "wss:///x", "wss://h:99999/", "wss://h:x/"}) {
    EXPECT_FALSE(signaling::ParseURL(bad).ok()) << bad;
  }
}

// A bare domain matches itself and its subdomains but not a name that merely ends in it. Entries
// are comma-separated with spaces allowed, and may be a CIDR range, carry a port that must equal
// the target port, or use IPv6 brackets. Comparison ignores case.
TEST(PortalURL, NoProxyRules) {
  struct Case {
    std::string no_proxy, host, port;
    bool want;
  } cases[] = {
      {"", "a.example", "443", false},
      {"*", "a.example", "443", true},
      {"example.com", "example.com", "443", true},
      {"example.com", "sub.example.com", "443", true},
      {".example.com", "sub.example.com", "443", true},
      {"example.com", "badexample.com", "443", false},
      {"a.test, 127.0.0.1", "127.0.0.1", "8443", true},
      {"10.0.0.0/8", "10.2.3.4", "443", true},
      {"10.0.0.0/8", "11.2.3.4", "443", false},
      {"h.test:8443", "h.test", "8443", true},
      {"h.test:8443", "h.test", "443", false},
      {"[::1]", "::1", "443", true},
      {"EXAMPLE.com", "Example.COM", "443", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(signaling::NoProxyMatches(c.no_proxy, c.host, c.port), c.want) << c.no_proxy << " / " << c.host;
  }
}

}  // namespace
