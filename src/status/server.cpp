/*
 * Serves the control socket. An accept thread hands each connection to a thread of its own. That
 * thread reads requests as JSON objects, answers each with one JSON line, and may call a daemon
 * callback. Impl is shared through shared_ptr by the server, the accept thread and every
 * connection thread, so it lives while any of them runs. The status record sits behind a
 * reader-writer lock. The callbacks have their own mutex and are copied out before each call. The
 * listener, wake pipe and connection set are guarded by a third mutex.
 */
#include "status/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "base/conn_limit.h"
#include "base/errno_text.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/thread.h"
#include "base/unix_listener.h"
#include "status/json_stream.h"

namespace status {
namespace {

// Loops because send may write only part of the data. Returns false on an error or a zero-byte
// write; SIGPIPE is suppressed.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Watches a connection while its request is being handled: the peer closing
// (or shutting down its sending side) cancels the token.
class HangupWatch {
 public:
  explicit HangupWatch(int fd) : token_(std::make_shared<base::CancelToken>()) {
    // If the pipe cannot be made, no thread starts. The token is then never cancelled and the
    // destructor has nothing to join.
    if (::pipe2(wake_, O_CLOEXEC) != 0) return;
    thread_ = base::Thread("status-hangup", [this, fd] {
      // POLLRDHUP reports that the peer shut down its sending side. The second entry is the wake
      // pipe the destructor writes to.
      pollfd p[2] = {{fd, POLLRDHUP, 0}, {wake_[0], POLLIN, 0}};
      for (;;) {
        int r = ::poll(p, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        // A byte on the wake pipe ends the watch without cancelling the token.
        if (r < 0 || p[1].revents) return;
        if (p[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) {
          token_->Cancel();
          return;
        }
      }
    });
  }
  ~HangupWatch() {
    if (thread_.Joinable()) {
      // Without this byte, poll with no time-out would keep Join waiting until the peer hung up.
      char b = 1;
      (void)!::write(wake_[1], &b, 1);
      thread_.Join();
    }
    // An entry is still -1 when pipe2 failed, and it is skipped.
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;
  const std::shared_ptr<base::CancelToken>& token() const { return token_; }

 private:
  std::shared_ptr<base::CancelToken> token_;
  int wake_[2] = {-1, -1};
  base::Thread thread_;
};

}  // namespace

struct Server::Impl {
  mutable std::shared_mutex mu;  // guards st
  Status st;

  std::mutex cb_mu;  // guards the callbacks (copied out before a call)
  PairFunc pair;
  status::SetTokenFunc set_token;
  StopFunc stop;
  NotifyFunc notify;
  SpeakFunc speak;

  std::string path;
  std::mutex life_mu;  // guards the fields below
  int listen_fd = -1;
  int wake_fd[2] = {-1, -1};
  base::Thread accept_thread;
  std::set<int> conns;  // connections being served
  base::Clock* clock = &base::Clock::Real();
  base::ConnectionLimit limit{"status", kMaxConnections};
  base::TaskGroup conn_threads{"status-conn"};  // one per connection

  void AcceptLoop(std::shared_ptr<Impl> self);
  void Serve(int fd);
  Response Handle(int fd, const Request& req, bool* stop_after);
};

Server::Server(std::string version, std::string host_name, std::string portal, bool paired)
    : impl_(std::make_shared<Impl>()) {
  impl_->st.state = kStarting;
  impl_->st.version = std::move(version);
  impl_->st.host_name = std::move(host_name);
  impl_->st.portal = std::move(portal);
  impl_->st.paired = paired;
  // The socket path is computed once here; path() returns this copy.
  impl_->path = SocketPath();
}

Server::~Server() {
  Close();
  // Ending their sockets ends the connections; then they are joined.
  {
    std::lock_guard<std::mutex> lock(impl_->life_mu);
    // shutdown rather than close: the connection threads still own the descriptors and close them
    // in forget. shutdown makes their blocked reads return, so the join below can finish.
    for (int fd : impl_->conns) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->conn_threads.Close();
}

void Server::SetPairFunc(PairFunc f) {
  std::lock_guard<std::mutex> lock(impl_->cb_mu);
  impl_->pair = std::move(f);
}
void Server::SetTokenFunc(status::SetTokenFunc f) {
  std::lock_guard<std::mutex> lock(impl_->cb_mu);
  impl_->set_token = std::move(f);
}
void Server::SetStopFunc(StopFunc f) {
  std::lock_guard<std::mutex> lock(impl_->cb_mu);
  impl_->stop = std::move(f);
}
void Server::SetNotifyFunc(NotifyFunc f) {
  std::lock_guard<std::mutex> lock(impl_->cb_mu);
  impl_->notify = std::move(f);
}
void Server::SetSpeakFunc(SpeakFunc f) {
  std::lock_guard<std::mutex> lock(impl_->cb_mu);
  impl_->speak = std::move(f);
}

void Server::SetState(const State& state) {
  std::unique_lock lock(impl_->mu);
  impl_->st.state = state;
}

void Server::SetClients(int64_t n) {
  std::unique_lock lock(impl_->mu);
  impl_->st.clients = n;
  if (n > 0) {
    impl_->st.state = kStreaming;
  } else if (impl_->st.state == kStreaming) {
    impl_->st.state = kConnected;
  }
}

void Server::SetUIPort(int64_t port) {
  std::unique_lock lock(impl_->mu);
  impl_->st.ui_port = port;
}

void Server::SetPaired(bool paired) {
  std::unique_lock lock(impl_->mu);
  impl_->st.paired = paired;
}

Status Server::GetStatus() const {
  std::shared_lock lock(impl_->mu);
  return impl_->st;
}

const std::string& Server::path() const { return impl_->path; }

void Server::SetClock(base::Clock* clock) { impl_->clock = clock; }

base::Error Server::Listen() {
  Impl& im = *impl_;
  std::lock_guard<std::mutex> lock(im.life_mu);
  if (im.listen_fd >= 0) return base::Error("status: already listening");
  auto listened = base::ListenPrivateUnix(im.path);
  if (!listened) return listened.error();
  const int fd = *listened;
  if (::pipe2(im.wake_fd, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(fd);
    return base::Errorf("listen unix {}: pipe: {}", im.path, base::ErrnoText(e));
  }
  im.listen_fd = fd;
  QV_LOG("status: listening on {}", im.path);
  // The lambda holds its own reference to Impl, so the accept loop keeps it alive even after the
  // Server is destroyed.
  im.accept_thread = base::Thread("status-accept", [self = impl_] { self->AcceptLoop(self); });
  return {};
}

void Server::Close() {
  Impl& im = *impl_;
  base::Thread t;
  {
    std::lock_guard<std::mutex> lock(im.life_mu);
    // A Close without a prior Listen, or a second Close, returns here.
    if (im.listen_fd < 0) return;
    char b = 1;
    (void)!::write(im.wake_fd[1], &b, 1);
    t = std::move(im.accept_thread);
  }
  // The join happens without life_mu held, because the accept loop takes life_mu for each new
  // connection.
  t.Join();
  std::lock_guard<std::mutex> lock(im.life_mu);
  ::close(im.listen_fd);
  ::close(im.wake_fd[0]);
  ::close(im.wake_fd[1]);
  im.listen_fd = -1;
  im.wake_fd[0] = im.wake_fd[1] = -1;
}

void Server::Impl::AcceptLoop(std::shared_ptr<Impl> self) {
  base::AcceptPrivateUnix(listen_fd, wake_fd[0], "status", [&](int fd) {
    // When limit.Add refuses the descriptor, it is closed at once without a reply.
    if (!limit.Add(fd)) {
      ::close(fd);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(life_mu);
      conns.insert(fd);
    }
    // forget undoes both registrations and then closes the descriptor. It captures self, so Impl
    // outlives the connection thread.
    auto forget = [self, fd] {
      self->limit.Remove(fd);
      {
        std::lock_guard<std::mutex> lock(self->life_mu);
        self->conns.erase(fd);
      }
      ::close(fd);
    };
    // If Go does not start a thread, forget runs here instead. Either way the descriptor is
    // released.
    const bool started = conn_threads.Go([self, fd, forget] {
      try {
        self->Serve(fd);
      } catch (const std::exception& e) {
        // An exception from Serve is logged, and the connection still goes through forget.
        QV_LOG("PANIC in status connection: {}", base::SafeText(e.what()));
      }
      forget();
    });
    if (!started) forget();
  });
}

void Server::Impl::Serve(int fd) {
  JsonStreamReader reader(fd, kMaxRequestBytes);
  // A connection that sends no complete request in time is ended.
  base::IdleCutoff cutoff(*clock, kIdleTimeout, fd);
  for (;;) {
    std::string text;
    // The connection counts as idle, and the time-out runs, only while waiting for a request. A
    // long callback in Handle, such as a notify that asks, is not cut off.
    limit.SetIdle(fd, true);
    cutoff.Arm();
    auto r = reader.Next(&text);
    cutoff.Disarm();
    limit.SetIdle(fd, false);
    if (r == JsonStreamReader::Result::kTooLarge) {
      WriteAll(fd, base::Marshal(Response::Fail(fmt::format("request too large (limit {} bytes)", kMaxRequestBytes))
                                     .ToJson()) +
                       "\n");
      return;
    }
    if (r == JsonStreamReader::Result::kTooDeep) {
      WriteAll(fd, base::Marshal(Response::Fail(fmt::format("request nested too deeply (limit {} levels)",
                                                            JsonStreamReader::kMaxDepth))
                                     .ToJson()) +
                       "\n");
      return;
    }
    // kEnd, kMalformed and kReadError end the connection without a reply.
    if (r != JsonStreamReader::Result::kValue) return;
    auto j = base::ParseJSON(text);
    // Text with matching braces that is still not valid JSON is closed without a reply.
    if (!j || !j->is_object()) return;
    auto req = Request::FromJson(*j);
    if (!req) {
      // An object whose members have the wrong types: say why, then end.
      WriteAll(fd, base::Marshal(Response::Fail("invalid request: " + req.error().message()).ToJson()) + "\n");
      return;
    }
    bool stop_after = false;
    Response resp = Handle(fd, *req, &stop_after);
    // A failed write ends the connection. A stop whose reply could not be written never calls the
    // stop callback.
    if (!WriteAll(fd, base::Marshal(resp.ToJson()) + "\n")) return;
    if (stop_after) {
      StopFunc f;
      {
        std::lock_guard<std::mutex> lock(cb_mu);
        f = stop;
      }
      // stop runs only after the reply is written, so the client sees ok before the daemon acts on
      // it.
      if (f) f();
      return;
    }
  }
}

Response Server::Impl::Handle(int fd, const Request& req, bool* stop_after) {
  if (req.cmd == "status") {
    Response resp = Response::Ok();
    // A shared lock lets status requests from several connections read at once.
    std::shared_lock lock(mu);
    resp.status = st;
    return resp;
  }
  if (req.cmd == "pair") {
    PairFunc f;
    {
      std::lock_guard<std::mutex> lock(cb_mu);
      f = pair;
    }
    if (!f) return Response::Fail("pairing not supported");
    // paired is set only after the callback succeeds.
    if (base::Error err = f(req.code)) return Response::Fail(err.message());
    std::unique_lock lock(mu);
    st.paired = true;
    return Response::Ok();
  }
  if (req.cmd == "set-token") {
    status::SetTokenFunc f;
    {
      std::lock_guard<std::mutex> lock(cb_mu);
      f = set_token;
    }
    if (!f) return Response::Fail("set-token not supported");
    // The callback is checked first, so with no callback an empty token still gets "not
    // supported".
    if (req.token.empty()) return Response::Fail("token required");
    if (base::Error err = f(req.token)) return Response::Fail(err.message());
    std::unique_lock lock(mu);
    st.paired = true;
    return Response::Ok();
  }
  if (req.cmd == "stop") {
    *stop_after = true;
    return Response::Ok();
  }
  if (req.cmd == "notify") {
    NotifyFunc f;
    {
      std::lock_guard<std::mutex> lock(cb_mu);
      f = notify;
    }
    if (!f) return Response::Fail("notify not supported");
    if (req.body.empty()) return Response::Fail("body required");
    // The watch runs only while f does. Its token lets f give up when the asker disconnects.
    HangupWatch watch(fd);
    auto result = f(req.title, req.body, req.session_uuid, req.ask, watch.token());
    if (!result) return Response::Fail(result.error().message());
    Response resp = Response::Ok();
    resp.notify_result = *result;
    return resp;
  }
  if (req.cmd == "speak") {
    SpeakFunc f;
    {
      std::lock_guard<std::mutex> lock(cb_mu);
      f = speak;
    }
    if (!f) return Response::Fail("speak not supported — host has no Piper synth wired");
    if (req.speak_text.empty()) return Response::Fail("text required");
    if (base::Error err = f(req.speak_text, req.speak_voice)) return Response::Fail(err.message());
    return Response::Ok();
  }
  // Any unmatched command, including an empty cmd, ends here, and the connection stays open.
  return Response::Fail("unknown command: " + req.cmd);
}

}  // namespace status
