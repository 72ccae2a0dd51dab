// The portal client: one outbound WebSocket to the portal, re-dialled after
// every failure, with the bearer token re-read before every attempt. It
// answers the portal's "ping" with "pong", hands every other envelope to
// OnMessage (one at a time, on its own reading thread) and queues outgoing
// envelopes for one writer per connection. It never interprets a payload.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "base/thread.h"
#include "signaling/conn.h"
#include "signaling/envelope.h"
#include "signaling/write_queue.h"

namespace signaling {

struct ClientOptions {
  base::Clock* clock = nullptr;     // nullptr: the real clock
  std::shared_ptr<Dialer> dialer;   // nullptr: a WebSocketDialer on the same clock
  size_t queue_size = 256;
  base::Duration read_timeout = std::chrono::seconds(15);
  base::Duration write_timeout = std::chrono::seconds(3);
  base::Duration critical_wait = std::chrono::seconds(2);
  base::Duration token_poll = std::chrono::seconds(1);
  base::Duration retry_after_failure = std::chrono::seconds(5);
  base::Duration retry_after_loss = std::chrono::seconds(2);
  size_t max_message = size_t{16} << 20;  // larger incoming messages drop the connection
};

class Client {
 public:
  Client(std::string url, std::string token, ClientOptions opts = {});
  ~Client();  // Close()
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Set before Connect. TokenFunc is called before every attempt: while it
  // returns "" nothing is dialled. OnConnected runs on the connection thread
  // before the first read, so what it sends goes out first. OnMessage gets
  // every envelope but "ping", one at a time on the connection thread.
  // OnDisconnected runs after a connection has been torn down.
  std::function<std::string()> TokenFunc;
  std::function<void(const Envelope&)> OnMessage;
  std::function<void()> OnConnected;
  std::function<void()> OnDisconnected;

  // Starts the connection thread; returns at once. Called once.
  void Connect();
  // Queues an envelope for the current connection (never blocks, except a
  // "pong" for at most 2 s). Errors: marshalling, "not connected", and the
  // queue's "signaling: write queue saturated..." texts.
  base::Error Send(const Envelope& env);
  // Stops for good: cancels waits, abandons a dial, tears the connection down.
  void Close();

  bool Connected();
  const std::string& url() const { return url_; }

 private:
  void Loop();
  base::Error Dial();
  void ReadLoop(std::shared_ptr<Conn> conn);
  void Writer(std::shared_ptr<Conn> conn, std::shared_ptr<WriteQueue> queue);
  void Teardown();

  const std::string url_;
  std::string token_;  // written by the connection thread only
  ClientOptions opts_;
  base::Clock& clock_;
  std::shared_ptr<Dialer> dialer_;
  base::CancelToken cancel_;

  std::mutex mu_;  // guards conn_, queue_, writer_, dial_
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<WriteQueue> queue_;
  base::Thread writer_;
  std::shared_ptr<DialControl> dial_;

  base::Thread loop_;
  std::atomic<bool> started_{false};
};

// The constructor as a factory.
std::unique_ptr<Client> NewClient(std::string url, std::string token, ClientOptions opts = {});

}  // namespace signaling
