// The stand-in portal's network side: HTTP and WebSocket over plain TCP and/or
// TLS on loopback (or any given address), in front of a Portal.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "devportal/portal.h"

namespace devportal {

struct ServerOptions {
  std::string listen = "127.0.0.1:0";  // plain ws/http; "" for none
  std::string tls_listen;              // wss/https; "" for none
  std::string tls_cert;                // PEM certificate chain
  std::string tls_key;                 // PEM private key
  size_t max_message = size_t{16} << 20;
};

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> Start(const ServerOptions& sopts, Options popts);
  ~Server();  // Stop()

  Portal& portal();
  int port() const;      // 0 when not listening
  int tls_port() const;  // 0 when not listening
  std::string host() const;
  std::string ws_url() const;   // "ws://host:port" ("" when not listening)
  std::string wss_url() const;  // "wss://host:port"
  void Stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace devportal
