// A small HTTP/1.1 server on the loopback interface for the local pages and
// the sign-in callback. Each connection is served on a thread of its own.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace pairing {

// Connections served at once; a new one beyond it replaces the oldest idle one.
inline constexpr size_t kMaxConnections = 32;
// How long a connection may wait without sending a complete request.
inline constexpr base::Duration kIdleTimeout = std::chrono::seconds(10);

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: path and query
  std::string path;    // decoded path without the query
  std::map<std::string, std::string> query;  // first value of each parameter
  std::string host;    // Host header ("" when absent)
  std::string origin;  // Origin header ("" when absent)
  bool has_origin = false;
  std::string body;
};

struct HttpReply {
  int status = 200;
  std::string content_type;
  std::string body;
  // Runs after the reply has been written (or the write failed).
  std::function<void()> after_write;
};

inline HttpReply MakeReply(int status, std::string content_type, std::string body) {
  HttpReply r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.body = std::move(body);
  return r;
}


class LoopbackServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;
  explicit LoopbackServer(Handler handler);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // The clock of the idle time-out (tests pass a FakeClock); before Listen.
  void SetClock(base::Clock* clock);
  // Listens on 127.0.0.1, port 0 picks a free one; returns the port.
  base::Result<int> Listen(int port = 0);
  // Stops accepting and ends the open connections; waits for the accept loop.
  // The handler may still be running for a request already read.
  void Close();
  int port() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace pairing
