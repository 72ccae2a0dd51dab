#include <gtest/gtest.h>

#include "base/portal_url.h"

namespace {

// One configured address in its three forms: what the host dials, where its
// web calls go, and the host the TURN credentials come from.
TEST(PortalURL, ThreeFormsOfOneAddress) {
  struct {
    const char* configured;
    const char* ws;
    const char* http;
    const char* host;
  } cases[] = {
      {"https://portal.example.com", "wss://portal.example.com/ws/host", "https://portal.example.com",
       "portal.example.com"},
      {"wss://portal.example.com:8443/ws/host", "wss://portal.example.com:8443/ws/host",
       "https://portal.example.com:8443", "portal.example.com:8443"},
      {"http://127.0.0.1:9000/", "ws://127.0.0.1:9000/ws/host", "http://127.0.0.1:9000/", "127.0.0.1:9000"},
      {"ws://h/ws/host?name=a&b=1", "ws://h/ws/host?name=a&b=1", "http://h", "h"},
      {"https://h/base//?x=1", "wss://h/base/ws/host?x=1", "https://h/base//?x=1", "h"},
      {"portal.example.com/ws/host", "portal.example.com/ws/host", "portal.example.com", "portal.example.com"},
      {"", "/ws/host", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::PortalWebSocketURL(c.configured), c.ws) << c.configured;
    EXPECT_EQ(base::PortalHTTPBase(c.configured), c.http) << c.configured;
    EXPECT_EQ(base::PortalHost(c.configured), c.host) << c.configured;
  }
}

}  // namespace
