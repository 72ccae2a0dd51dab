// The WebSocket dialer: plain TCP or TLS (peer certificate and host name
// checked against the system's trust store, or SSL_CERT_FILE / SSL_CERT_DIR),
// through an HTTP proxy from the environment with a hand-made CONNECT, with
// time limits on every stage. Timers run on a base::Clock.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/clock.h"
#include "signaling/conn.h"

namespace signaling {

struct WebSocketOptions {
  base::Clock* clock = nullptr;                // nullptr: the real clock
  base::Duration connect_timeout = std::chrono::seconds(10);  // TCP connect (and proxy CONNECT)
  base::Duration handshake_timeout = std::chrono::seconds(15);  // whole dial
  std::chrono::seconds keepalive = std::chrono::seconds(30);    // TCP keep-alive probes
  size_t max_message = size_t{16} << 20;       // incoming message limit
  std::string ca_file;                         // extra trusted CA file (PEM), "" for none
  bool use_env_proxy = true;
};

class WebSocketDialer : public Dialer {
 public:
  explicit WebSocketDialer(WebSocketOptions opts = {});
  base::Result<std::unique_ptr<Conn>> Dial(const DialRequest& req, DialControl* control) override;

 private:
  WebSocketOptions opts_;
};

// One-off helper: dial with default options plus the given ones.
base::Result<std::unique_ptr<Conn>> DialWebSocket(const DialRequest& req, const WebSocketOptions& opts = {});

}  // namespace signaling
