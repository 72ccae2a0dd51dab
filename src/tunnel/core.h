// The shared state of one tunnel channel, used by the dispatcher and by the
// forwarding and connection tasks (which keep it alive while they run).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/queue.h"
#include "base/thread.h"
#include "datachannel/channel.h"

namespace tunnel {

// The stream that feeds a request body to its forwarding task. A write waits
// while more than kPipeBytes are queued.
class BodyPipe {
 public:
  static constexpr size_t kPipeBytes = size_t{4} << 20;
  bool Write(std::string piece);  // false once cancelled
  void CloseWrite();
  void Cancel();
  // The next piece; nullopt at the end of the body or once cancelled.
  std::optional<std::string> Read(bool* cancelled);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> q_;
  size_t bytes_ = 0;
  bool closed_ = false;
  bool cancelled_ = false;
};

// One live HTTP request: its cancel switch (client cancel, Close, deadline).
class HttpReq {
 public:
  void Abort(bool deadline);
  bool Cancelled() const { return cancelled_.load(); }
  bool DeadlinePassed() const { return deadline_.load(); }
  // The socket an abort shuts down; false when already aborted.
  bool SetFd(int fd);
  void ClearFd();
  std::shared_ptr<BodyPipe> pipe;  // empty for an inline body
  std::shared_ptr<base::Timer> timer;

 private:
  std::mutex mu_;
  int fd_ = -1;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> deadline_{false};
};

class WsConnBase {
 public:
  virtual ~WsConnBase() = default;
  virtual void Write(std::string data, bool binary) = 0;
  // Closes the local connection at once, without a closing handshake.
  virtual void Abort() = 0;
};

struct HttpRequestSpec {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  int64_t port = 0;
  std::string scheme;
  std::string body;
};

struct WsOpenSpec {
  std::string url;
  int64_t port = 0;
  std::string scheme;
  std::vector<std::string> protocols;
};

struct Core {
  std::string client_id;
  std::string log_id;
  std::shared_ptr<datachannel::Channel> dc;

  std::mutex mu;  // guards the tables below
  std::map<uint16_t, std::shared_ptr<HttpReq>> http;   // live requests (cancel switches)
  std::map<uint16_t, std::shared_ptr<BodyPipe>> reqs;  // streamed bodies still open
  std::map<uint16_t, std::vector<std::string>> early_body;
  std::map<uint16_t, size_t> early_bytes;
  std::set<uint16_t> early_end;
  std::map<uint16_t, std::shared_ptr<WsConnBase>> ws;
  std::set<std::shared_ptr<WsConnBase>> dialing;
  bool closed = false;

  base::BoundedQueue<std::string> inbound{256};
  base::Thread dispatcher;
  base::TaskGroup task_threads{"tunnel-task"};  // HTTP exchanges and WebSocket links

  std::mutex task_mu;
  std::condition_variable task_cv;
  int tasks = 0;

  void Send(uint8_t type, uint16_t id, uint8_t flags, std::string_view payload);
  void SendHTTPError(uint16_t id, int status, const std::string& message);
  void SendWSError(uint16_t id, const std::string& message);
  void TaskStarted();
  void TaskEnded();
};

// Forwarding task of one request (http.cpp); one network task per
// connection (ws.cpp).
void StartHTTP(std::shared_ptr<Core> core, uint16_t id, HttpRequestSpec spec, std::shared_ptr<HttpReq> req);
void StartWS(std::shared_ptr<Core> core, uint16_t id, WsOpenSpec spec);

}  // namespace tunnel
