// The tunnel channel's dispatcher and tables.
#include "tunnel/handler.h"

#include <sys/socket.h>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "tunnel/core.h"

namespace tunnel {

// ---- BodyPipe ----

bool BodyPipe::Write(std::string piece) {
  std::unique_lock<std::mutex> lock(mu_);
  // Blocks only while kPipeBytes or more are queued, so one piece can push the total past the
  // limit: with 4 MiB minus 1 byte queued, a 1 MiB piece is still accepted.
  cv_.wait(lock, [&] { return cancelled_ || closed_ || bytes_ < kPipeBytes; });
  // After Cancel or CloseWrite the piece is dropped and false is returned; Head stops feeding
  // early pieces when it sees this.
  if (cancelled_) return false;
  if (closed_) return false;
  bytes_ += piece.size();
  q_.push_back(std::move(piece));
  cv_.notify_all();
  return true;
}

void BodyPipe::CloseWrite() {
  std::lock_guard<std::mutex> lock(mu_);
  // Readers still drain what is queued before Read returns nullopt, and blocked writers wake and
  // fail.
  closed_ = true;
  cv_.notify_all();
}

void BodyPipe::Cancel() {
  std::lock_guard<std::mutex> lock(mu_);
  cancelled_ = true;
  // Queued pieces are discarded and the byte count reset. A waiting Write then wakes and returns
  // false, and Read returns nullopt with *cancelled set.
  q_.clear();
  bytes_ = 0;
  cv_.notify_all();
}

std::optional<std::string> BodyPipe::Read(bool* cancelled) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return cancelled_ || closed_ || !q_.empty(); });
  *cancelled = cancelled_;
  // Cancel wins over queued data. At a closed, drained pipe *cancelled stays false, which tells a
  // finished body from an aborted one.
  if (cancelled_ || q_.empty()) return std::nullopt;
  std::string out = std::move(q_.front());
  q_.pop_front();
  bytes_ -= out.size();
  // Freed room may unblock a Write waiting on the byte limit.
  cv_.notify_all();
  return out;
}

// ---- HttpReq ----

void HttpReq::Abort(bool deadline) {
  std::lock_guard<std::mutex> lock(mu_);
  // The deadline flag is only ever set, so DeadlinePassed stays true even if a later Abort(false)
  // follows.
  if (deadline) deadline_.store(true);
  cancelled_.store(true);
  // Shutting the socket down wakes any blocking read or write on it. fd_ is read under mu_, so
  // this cannot interleave with SetFd or ClearFd.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  // Cancelling the body pipe releases a task blocked in Read.
  if (pipe) pipe->Cancel();
}

bool HttpReq::SetFd(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  // Checked under the same lock as Abort: either Abort sees this fd and shuts it down, or the
  // caller learns here that the request is already cancelled.
  if (cancelled_.load()) return false;
  fd_ = fd;
  return true;
}

void HttpReq::ClearFd() {
  std::lock_guard<std::mutex> lock(mu_);
  // Once cleared, a later Abort leaves the descriptor alone.
  fd_ = -1;
}

// ---- Core ----

void Core::Send(uint8_t type, uint16_t id, uint8_t flags, std::string_view payload) {
  std::string msg;
  msg.reserve(4 + payload.size());
  msg.push_back(static_cast<char>(type));
  // The header is four bytes: type, id big-endian, flags. For example, type 0x51 with id 300 gives
  // 51 01 2C 00, then the payload.
  msg.push_back(static_cast<char>(id >> 8));
  msg.push_back(static_cast<char>(id & 0xFF));
  msg.push_back(static_cast<char>(flags));
  msg.append(payload.data(), payload.size());
  // A failed send is only logged and callers get no error, so a closed channel quietly drops the
  // message.
  if (auto err = dc->Send(msg)) {
    QV_LOG("tunnel: send 0x{:02x} id={} to {}: {}", type, id, log_id, err.message());
  }
}

void Core::SendHTTPError(uint16_t id, int status, const std::string& message) {
  // An error reaches the client as an ordinary response: a head carrying the status, with the
  // message in an X-Tunnel-Error header, then an end with no body.
  Send(kRespHead, id, 0,
       base::Marshal(base::Json{{"status", status}, {"headers", base::Json{{"X-Tunnel-Error", message}}}}));
  Send(kRespEnd, id, 0, {});
}

void Core::SendWSError(uint16_t id, const std::string& message) { Send(kWSError, id, 0, message); }

void Core::TaskStarted() {
  std::lock_guard<std::mutex> lock(task_mu);
  // Each TaskStarted must be paired with one TaskEnded, or WaitIdle never returns.
  ++tasks;
}

void Core::TaskEnded() {
  std::lock_guard<std::mutex> lock(task_mu);
  --tasks;
  task_cv.notify_all();
}

namespace {

base::Error FieldError(const char* key, const char* want) {
  return base::Errorf("json: field {} must be {}", key, want);
}

// Missing or null fields keep their defaults (empty strings, port 0, no headers). A present field
// of the wrong type fails the whole request, and Head then answers 400.
base::Result<HttpRequestSpec> ParseHTTPRequest(std::string_view payload) {
  auto parsed = base::ParseJSON(payload);
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) return base::Error("json: request is not an object");
  const auto& j = *parsed;
  HttpRequestSpec s;
  for (auto [key, out] : {std::pair{"method", &s.method}, std::pair{"url", &s.url}, std::pair{"scheme", &s.scheme},
                          std::pair{"body", &s.body}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return FieldError(key, "a string");
    *out = it->get<std::string>();
  }
  if (auto it = j.find("port"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return FieldError("port", "an integer");
    s.port = it->get<int64_t>();
  }
  if (auto it = j.find("headers"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return FieldError("headers", "an object");
    for (auto& [k, v] : it->items()) {
      if (!v.is_string()) return FieldError("headers", "an object of strings");
      s.headers.emplace_back(k, v.get<std::string>());
    }
  }
  return s;
}

// Same rules as ParseHTTPRequest: absent or null fields keep their defaults and a wrongly typed
// one fails the parse.
base::Result<WsOpenSpec> ParseWSOpen(std::string_view payload) {
  auto parsed = base::ParseJSON(payload);
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) return base::Error("json: request is not an object");
  const auto& j = *parsed;
  WsOpenSpec s;
  for (auto [key, out] : {std::pair{"url", &s.url}, std::pair{"scheme", &s.scheme}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return FieldError(key, "a string");
    *out = it->get<std::string>();
  }
  if (auto it = j.find("port"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return FieldError("port", "an integer");
    s.port = it->get<int64_t>();
  }
  if (auto it = j.find("protocols"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return FieldError("protocols", "a list");
    for (auto& p : *it) {
      if (!p.is_string()) return FieldError("protocols", "a list of strings");
      s.protocols.push_back(p.get<std::string>());
    }
  }
  return s;
}

// Runs only on the channel's dispatcher thread, so its own members need no lock; the shared tables
// are touched only under c_->mu.
class Dispatcher {
 public:
  explicit Dispatcher(std::shared_ptr<Core> core) : c_(std::move(core)) {}

  void OnMessage(std::string_view data) {
    QV_LOG("tunnel: msg from {}: {} bytes", c_->log_id, data.size());
    // A message shorter than the 4-byte header is dropped without a reply.
    if (data.size() < 4) return;
    const uint8_t type = static_cast<uint8_t>(data[0]);
    const uint16_t id = static_cast<uint16_t>(static_cast<uint8_t>(data[1]) << 8 | static_cast<uint8_t>(data[2]));
    const uint8_t flags = static_cast<uint8_t>(data[3]);
    const std::string_view payload = data.substr(4);
    QV_LOG("tunnel: type=0x{:02x} reqID={} flags={} payload={} bytes", type, id, flags, payload.size());
    switch (type) {
      case kReqHead: return Head(id, payload);
      case kReqBody: return Body(id, payload);
      case kReqEnd: return End(id);
      case kCancel: return Cancel(id);
      case kWSOpen: return WSOpen(id, payload);
      case kWSData: return WSData(id, payload, flags);
      case kWSClose: return WSClose(id);
      // Unknown types are logged and otherwise ignored.
      default: QV_LOG("tunnel: unknown type 0x{:02x} from {}", type, c_->log_id);
    }
  }

 private:
  void Head(uint16_t id, std::string_view payload) {
    auto spec = ParseHTTPRequest(payload);
    if (!spec) {
      QV_LOG("tunnel: http request parse error: {}", spec.error().message());
      return c_->SendHTTPError(id, 400, "bad request");
    }
    // Port 0 left by a missing field is rejected here as well.
    if (spec->port < 1 || spec->port > 65535) return c_->SendHTTPError(id, 400, "invalid port");
    auto req = std::make_shared<HttpReq>();
    std::vector<std::string> early;
    bool early_end = false;
    {
      std::lock_guard<std::mutex> lock(c_->mu);
      // After Close, no new request starts and no reply is sent.
      if (c_->closed) return;
      // The limit counts live requests. A head reusing a live id is not refused and replaces that
      // entry. A refused id loses any early pieces and end already buffered for it.
      if (c_->http.size() >= kMaxLiveRequests && !c_->http.count(id)) {
        c_->early_body.erase(id);
        c_->early_bytes.erase(id);
        c_->early_end.erase(id);
        // Only a flag is set here, so the error reply is sent after the lock is released.
        lockless_error_ = true;
      } else {
        // Only a request without an inline body gets a pipe, and it claims the pieces and end that
        // arrived before its head.
        if (spec->body.empty()) {
          req->pipe = std::make_shared<BodyPipe>();
          c_->reqs[id] = req->pipe;
          if (auto it = c_->early_body.find(id); it != c_->early_body.end()) {
            early = std::move(it->second);
            c_->early_body.erase(it);
          }
          c_->early_bytes.erase(id);
          early_end = c_->early_end.erase(id) > 0;
        }
        c_->http[id] = req;
      }
    }
    if (lockless_error_) {
      lockless_error_ = false;
      return c_->SendHTTPError(id, 503, "too many requests");
    }
    auto pipe = req->pipe;
    // The task starts before the early pieces are fed, so it is already reading from the pipe.
    StartHTTP(c_, id, std::move(*spec), req);
    if (!pipe) return;
    for (auto& piece : early) {
      if (!pipe->Write(std::move(piece))) {
        QV_LOG("tunnel: http req {}: early body write: {}", id, "request cancelled");
        break;
      }
    }
    if (early_end) {
      {
        std::lock_guard<std::mutex> lock(c_->mu);
        // The entry is removed only while it still maps to this pipe, since Handler::Close on
        // another thread may have changed the table after the lock was released.
        if (auto it = c_->reqs.find(id); it != c_->reqs.end() && it->second == pipe) c_->reqs.erase(it);
      }
      pipe->CloseWrite();
    }
  }

  void Body(uint16_t id, std::string_view payload) {
    std::shared_ptr<BodyPipe> pipe;
    {
      std::lock_guard<std::mutex> lock(c_->mu);
      auto it = c_->reqs.find(id);
      if (it == c_->reqs.end()) {
        // A piece before its head: kept (bounded) until the head comes.
        auto& bytes = c_->early_bytes[id];
        // New ids are refused once kMaxEarlyIDs ids hold early pieces, and any id is refused once
        // its buffered bytes would pass kMaxEarlyBytes. With 1 MiB minus 10 bytes held, an 11-byte
        // piece is dropped whole while a 10-byte one fits.
        if ((!c_->early_body.count(id) && c_->early_body.size() >= kMaxEarlyIDs) ||
            bytes + payload.size() > kMaxEarlyBytes) {
          // operator[] above created the entry; it is erased when nothing was stored, so a refused
          // first piece leaves no trace.
          if (bytes == 0) c_->early_bytes.erase(id);
          QV_LOG("tunnel: http req {}: early body write: {}", id, "too much body before the request head");
          return;
        }
        bytes += payload.size();
        c_->early_body[id].emplace_back(payload);
        return;
      }
      pipe = it->second;
    }
    // Written outside the lock because Write may block for pipe room; while it blocks, the
    // dispatcher and every later message of the channel wait.
    if (!pipe->Write(std::string(payload))) QV_LOG("tunnel: http req {}: body write: {}", id, "request cancelled");
  }

  void End(uint16_t id) {
    std::shared_ptr<BodyPipe> pipe;
    {
      std::lock_guard<std::mutex> lock(c_->mu);
      auto it = c_->reqs.find(id);
      if (it == c_->reqs.end()) {
        // An end before its head is remembered only while fewer than kMaxEarlyIDs ids are waiting;
        // otherwise it is silently dropped.
        if (c_->early_end.size() < kMaxEarlyIDs) c_->early_end.insert(id);
        return;
      }
      pipe = it->second;
      // With the entry gone, later pieces for this id are treated as arriving before a head.
      c_->reqs.erase(it);
    }
    pipe->CloseWrite();
  }

  // Accepts any id: a live request is aborted, an open pipe cancelled, and early pieces and end
  // forgotten. The http entry itself stays in the table.
  void Cancel(uint16_t id) {
    std::shared_ptr<HttpReq> req;
    std::shared_ptr<BodyPipe> pipe;
    {
      std::lock_guard<std::mutex> lock(c_->mu);
      if (auto it = c_->http.find(id); it != c_->http.end()) req = it->second;
      if (auto it = c_->reqs.find(id); it != c_->reqs.end()) {
        pipe = it->second;
        c_->reqs.erase(it);
      }
      c_->early_body.erase(id);
      c_->early_bytes.erase(id);
      c_->early_end.erase(id);
    }
    if (req) req->Abort(false);
    if (pipe) pipe->Cancel();
  }

  void WSOpen(uint16_t id, std::string_view payload) {
    auto spec = ParseWSOpen(payload);
    if (!spec) return c_->SendWSError(id, "bad request: " + spec.error().message());
    if (spec->port < 1 || spec->port > 65535) return c_->SendWSError(id, "invalid port");
    {
      std::lock_guard<std::mutex> lock(c_->mu);
      if (c_->closed) return;
      // Counts connections already open and those still dialing; no table entry is made here.
      if (c_->ws.size() + c_->dialing.size() >= kMaxLiveConnections) {
        lockless_error_ = true;
      }
    }
    if (lockless_error_) {
      lockless_error_ = false;
      return c_->SendWSError(id, "dial failed: too many connections");
    }
    StartWS(c_, id, std::move(*spec));
  }

  void WSData(uint16_t id, std::string_view payload, uint8_t flags) {
    std::shared_ptr<WsConnBase> conn;
    {
      std::lock_guard<std::mutex> lock(c_->mu);
      auto it = c_->ws.find(id);
      // Data for an unknown or closed id is dropped silently.
      if (it == c_->ws.end()) return;
      conn = it->second;
    }
    // Bit 0 of flags marks a binary message; the write happens outside the lock.
    conn->Write(std::string(payload), (flags & 1) != 0);
  }

  void WSClose(uint16_t id) {
    std::shared_ptr<WsConnBase> conn;
    {
      std::lock_guard<std::mutex> lock(c_->mu);
      auto it = c_->ws.find(id);
      if (it == c_->ws.end()) return;
      conn = it->second;
      // Erased before Abort, so later data for this id is dropped.
      c_->ws.erase(it);
    }
    conn->Abort();
  }

  std::shared_ptr<Core> c_;
  // Set under c_->mu and acted on after unlocking, so error replies are never sent while the lock
  // is held.
  bool lockless_error_ = false;
};

}  // namespace

std::shared_ptr<Handler> NewHandler(const std::string& client_id, std::shared_ptr<datachannel::Channel> dc) {
  auto core = std::make_shared<Core>();
  core->client_id = client_id;
  core->log_id = base::SafeText(client_id);
  core->dc = dc;
  // The channel callbacks hold only weak pointers, while the dispatcher thread keeps a strong
  // reference until its loop ends.
  std::weak_ptr<Core> weak = core;
  dc->OnOpen([weak] {
    if (auto c = weak.lock()) QV_LOG("tunnel: channel open for {}", c->log_id);
  });
  dc->OnMessage([weak](std::string message) {
    // Messages go through inbound, so the dispatcher handles them one at a time in arrival order.
    if (auto c = weak.lock()) c->inbound.Push(std::move(message));
  });
  dc->OnClosed([weak] {
    // Closing inbound is what ends the dispatcher's loop.
    if (auto c = weak.lock()) c->inbound.Close();
  });
  core->dispatcher = base::Thread("tunnel-worker", [core_ref = core] {
    Dispatcher d(core_ref);
    while (auto msg = core_ref->inbound.Pop()) {
      try {
        d.OnMessage(*msg);
      } catch (const std::exception& e) {
        QV_LOG("PANIC in tunnel dispatcher for {}: {}", core_ref->log_id, e.what());
      }
    }
  });
  return std::shared_ptr<Handler>(new Handler(core));
}

void Handler::Close() {
  std::lock_guard<std::mutex> lock(core_->mu);
  // Taken under core mu, so it serialises with the dispatcher's table changes; closed makes later
  // heads and opens return without a reply.
  core_->closed = true;
  for (auto& [id, req] : core_->http) req->Abort(false);
  core_->http.clear();
  for (auto& [id, pipe] : core_->reqs) pipe->Cancel();
  core_->reqs.clear();
  for (auto& [id, conn] : core_->ws) conn->Abort();
  core_->ws.clear();
  // Dials still in progress are aborted too.
  for (auto& conn : core_->dialing) conn->Abort();
  core_->early_body.clear();
  core_->early_bytes.clear();
  core_->early_end.clear();
}

void Handler::WaitIdle() {
  std::unique_lock<std::mutex> lock(core_->task_mu);
  // Counts only tasks that called TaskStarted.
  core_->task_cv.wait(lock, [&] { return core_->tasks == 0; });
}

Handler::~Handler() {
  // Order matters. The dispatcher is stopped and joined first so no new task can start. Close then
  // aborts what is running, WaitIdle waits for those tasks to end, and only then is the task group
  // closed.
  core_->inbound.Close();
  core_->dispatcher.Join();
  Close();
  WaitIdle();
  core_->task_threads.Close();
}

}  // namespace tunnel
