// The loopback HTTP server under silent and piled-up connections.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/clock.h"
#include "pairing/http_client.h"
#include "pairing/http_server.h"

namespace {

using namespace std::chrono_literals;

int RawConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the server has ended fd, waiting at most `wait` for it.
bool EndedWithin(int fd, std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) return false;
    char buf[256];
    if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) return true;
  }
}

class LoopbackLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
      unsetenv(v);
    }
    srv_.SetClock(&clock_);
    auto port = srv_.Listen();
    ASSERT_TRUE(port.ok());
    port_ = *port;
  }
  int Get() {
    auto r = pairing::HttpGet("http://127.0.0.1:" + std::to_string(port_) + "/", 10s);
    return r.ok() ? r->status : -1;
  }
  base::FakeClock clock_;
  pairing::LoopbackServer srv_{[](const pairing::HttpRequest&) { return pairing::MakeReply(200, "text/plain", "ok\n"); }};
  int port_ = 0;
};

// A connection that sends no complete request within the idle time-out is closed.
TEST_F(LoopbackLimits, SilentConnectionsEndAfterTheIdleTimeOut) {
  int silent = RawConnect(port_);
  int partial = RawConnect(port_);
  ::send(partial, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL);
  ASSERT_TRUE(clock_.WaitForTimers(2));
  clock_.Advance(pairing::kIdleTimeout - 1s);
  EXPECT_FALSE(EndedWithin(silent, 0ms));
  EXPECT_FALSE(EndedWithin(partial, 0ms));
  clock_.Advance(1s);
  EXPECT_TRUE(EndedWithin(silent, 10s));
  EXPECT_TRUE(EndedWithin(partial, 10s));
  ::close(silent);
  ::close(partial);
  EXPECT_EQ(Get(), 200);
}

// Past the limit, each new connection replaces the oldest idle one: a request
// still gets its answer while many half-open connections are held.
TEST_F(LoopbackLimits, HalfOpenConnectionsNeverLockOutARequest) {
  const size_t extra = 40;
  std::vector<int> held;
  for (size_t i = 0; i < pairing::kMaxConnections + extra; ++i) {
    int fd = RawConnect(port_);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  EXPECT_EQ(Get(), 200);
  size_t ended = 0;
  for (size_t i = 0; i < held.size(); ++i) {
    bool e = EndedWithin(held[i], i <= extra ? 10000ms : 0ms);
    ended += e;
    EXPECT_EQ(e, i <= extra) << i;
  }
  EXPECT_EQ(ended, extra + 1);
  for (int fd : held) ::close(fd);
}

}  // namespace
