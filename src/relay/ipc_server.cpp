/*
 * Serves the local relay socket. An accept thread hands each connection to a task in a TaskGroup;
 * that task reads one request frame, dispatches it by its cmd field, and runs the operation until
 * it ends. The stream commands (qsh-open, qcp-push, qcp-pull) open a Manager stream and bridge its
 * callbacks back to the connection, using Event, Slot and a shared condition to order the reply,
 * the open and the data. The stash commands call the StashHandler, and FramePipe turns incoming
 * frames into an istream for Put. Impl keeps the live descriptors and each connection's stream
 * under conns_mu, so Close can end their reads and streams before waiting for the tasks.
 */
#include "relay/ipc_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <streambuf>

#include "base/errno_text.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/thread.h"
#include "base/unix_listener.h"
#include "relay/frame.h"

namespace relay {
namespace {
// A one-shot signal.
class Event {
 public:
  // Sets the flag under the lock and wakes every waiter; firing again leaves it set, so later
  // calls change nothing.
  void Fire() {
    std::lock_guard<std::mutex> lock(mu_);
    fired_ = true;
    cv_.notify_all();
  }
  bool Fired() {
    std::lock_guard<std::mutex> lock(mu_);
    return fired_;
  }
  // Returns at once if Fire already ran; the predicate also covers spurious wakeups.
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return fired_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

// A one-slot hand-off.
template <typename T>
class Slot {
 public:
  // Only the first value is kept: later Puts are dropped but still notify. In QCPPush this means
  // the first of open-ok, refusal or close decides the gate.
  void Put(T v) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!v_) v_ = std::move(v);
    cv_.notify_all();
  }
  // Blocks until some Put has run; the value is not cleared, so every later Take returns that same
  // first value.
  T Take() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return v_.has_value(); });
    return *v_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> v_;
};

// The synchronous pipe between a stash-put feeder and the store: the
// feeder's write waits until the store has taken the previous chunk. A
// writer that ends with an error makes the reader fail (badbit).
class FramePipe : public std::streambuf {
 public:
  // False when the reader has gone.
  bool Write(std::string chunk) {
    // The wait on an empty pending_ is the back-pressure: at most one chunk waits beyond the one
    // the reader is consuming.
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return reader_gone_ || !pending_; });
    // Once CloseRead has run, the chunk is dropped and false tells the feeder to stop.
    if (reader_gone_) return false;
    pending_ = std::move(chunk);
    cv_.notify_all();
    return true;
  }
  // An empty err means a clean end, and underflow then returns eof. A set err makes underflow
  // throw, which the reading istream turns into badbit.
  void CloseWrite(base::Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    writer_done_ = true;
    writer_err_ = std::move(err);
    cv_.notify_all();
  }
  void CloseRead() {
    std::lock_guard<std::mutex> lock(mu_);
    reader_gone_ = true;
    cv_.notify_all();
  }

 protected:
  // Refills the get area from the single pending chunk. Example: the feeder writes "abc";
  // underflow moves it into current_, clears pending_, wakes the writer and exposes the three
  // bytes.
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    std::unique_lock<std::mutex> lock(mu_);
    // The chunk already read is released before waiting for the next one.
    current_.clear();
    cv_.wait(lock, [&] { return pending_.has_value() || writer_done_; });
    if (pending_) {
      current_ = std::move(*pending_);
      pending_.reset();
      // Wakes a Write that is waiting for the slot to empty.
      cv_.notify_all();
      setg(current_.data(), current_.data(), current_.data() + current_.size());
      // An empty chunk carries no bytes, so the read retries for the next chunk instead of
      // returning a character.
      if (current_.empty()) return UnderflowAgain(lock);
      return traits_type::to_int_type(*gptr());
    }
    // Reached only after CloseWrite with no chunk left; the throw becomes badbit in the istream.
    if (writer_err_) throw std::runtime_error(writer_err_.message());
    return traits_type::eof();
  }

 private:
  // Releases the lock before recursing, because underflow takes mu_ again and std::mutex is not
  // recursive.
  int_type UnderflowAgain(std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    return underflow();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> pending_;
  std::string current_;
  bool writer_done_ = false;
  base::Error writer_err_;
  bool reader_gone_ = false;
};

// Reply shape for refusals: {"ok":false,"error":text}.
base::Json Fail(const std::string& text) {
  base::Json j = base::Json::object();
  j["ok"] = false;
  j["error"] = text;
  return j;
}

// A zero stream_id and a false dir are left out, so the stash replies are just {"ok":true}.
base::Json OkReply(uint16_t stream_id = 0, bool dir = false) {
  base::Json j = base::Json::object();
  j["ok"] = true;
  if (stream_id) j["streamID"] = stream_id;
  if (dir) j["dir"] = true;
  return j;
}

// Builds a control frame; in this file exit_code is passed only with "exit".
Control Ctrl(std::string name, std::string error = "", int64_t exit_code = 0) {
  Control c;
  c.ctrl = std::move(name);
  c.error = std::move(error);
  c.exitCode = exit_code;
  return c;
}

// Writes stream data to the command and acknowledges it.
struct Receiver {
  // Bytes passed to the command so far. AckDue decides from this running total and the latest
  // chunk size whether an ack is owed.
  int64_t total = 0;
  // The result of the write is not checked, and total advances either way.
  void Took(FrameConn& conn, Stream& s, const std::string& data) {
    (void)conn.WriteData(data);
    total += static_cast<int64_t>(data.size());
    if (AckDue(total, static_cast<int64_t>(data.size()))) s.SendAck(total);
  }
};

}  // namespace

// Falls back to a relative path when no home directory is known.
std::string RelaySockPath() {
  std::string home = base::HomeDir();
  if (home.empty()) return ".quorvane/relay.sock";
  return base::JoinPath(base::JoinPath(home, ".quorvane"), "relay.sock");
}

// Shared ownership lets the accept thread and the connection tasks keep Impl alive through
// shared_from_this, independent of the IPCServer object.
struct IPCServer::Impl : std::enable_shared_from_this<Impl> {
  std::shared_ptr<Manager> mgr;
  std::shared_ptr<StashHandler> stash;
  std::string path;
  std::mutex life_mu;
  int listen_fd = -1;
  // Self-pipe: the byte Close writes to wake_fd[1] makes wake_fd[0] readable and wakes the accept
  // loop.
  int wake_fd[2] = {-1, -1};
  base::Thread accept_thread;
  // One task per connection; Close ends their reads and the streams they
  // opened, then waits for them.
  std::shared_ptr<base::TaskGroup> conns;  // made by Listen
  std::mutex conns_mu;
  std::set<int> live;                      // descriptors of running connections
  std::map<int, StreamPtr> streams;        // the stream each connection opened
  bool closing = false;                    // under conns_mu

  void AcceptLoop();
  void HandleConn(int fd);
  void Forget(const std::shared_ptr<FrameConn>& conn);
  void Dispatch(const std::shared_ptr<FrameConn>& conn);
  void QSHOpen(const std::shared_ptr<FrameConn>& conn, const IPCRequest& req);
  void QCPPush(const std::shared_ptr<FrameConn>& conn, const IPCRequest& req);
  void QCPPull(const std::shared_ptr<FrameConn>& conn, const IPCRequest& req);
  void StashPut(const std::shared_ptr<FrameConn>& conn, const IPCRequest& req);
  void StashGet(const std::shared_ptr<FrameConn>& conn, const IPCRequest& req);
  void StashLs(const std::shared_ptr<FrameConn>& conn);
  void StashRm(const std::shared_ptr<FrameConn>& conn, const IPCRequest& req);
  // The host check and the stream of a stream command; nullptr after a
  // refusal was written.
  StreamPtr OpenFor(const std::shared_ptr<FrameConn>& conn, const IPCRequest& req, const std::string& kind);
};

IPCServer::IPCServer(std::shared_ptr<Manager> mgr, std::string path) : impl_(std::make_shared<Impl>()) {
  impl_->mgr = std::move(mgr);
  impl_->path = path.empty() ? RelaySockPath() : std::move(path);
}

IPCServer::~IPCServer() { Close(); }

const std::string& IPCServer::path() const { return impl_->path; }

// Stash is copied here, so connections do not see a handler set after Listen.
base::Error IPCServer::Listen() {
  Impl& im = *impl_;
  im.stash = Stash;
  std::lock_guard<std::mutex> lock(im.life_mu);
  // A second Listen without a Close in between is refused.
  if (im.listen_fd >= 0) return base::Error("relay ipc listen: already listening");
  auto listened = base::ListenPrivateUnix(im.path);
  if (!listened) return listened.error().Wrap("relay ipc listen");
  const int fd = *listened;
  // If the pipe fails, the listener descriptor is closed and listen_fd stays -1.
  if (::pipe2(im.wake_fd, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(fd);
    return base::Errorf("relay ipc listen: listen unix {}: pipe: {}", im.path, base::ErrnoText(e));
  }
  im.listen_fd = fd;
  QV_LOG("relay: IPC listening on {}", im.path);
  {
    std::lock_guard<std::mutex> conns_lock(im.conns_mu);
    // Reset so that a server which listens again after Close accepts stream commands.
    im.closing = false;
  }
  // A fresh group is made on each Listen, because Close closed the previous one.
  im.conns = std::make_shared<base::TaskGroup>("relay-conn");
  // The thread captures the shared Impl, not this IPCServer.
  im.accept_thread = base::Thread("relay-accept", [self = impl_] { self->AcceptLoop(); });
  return {};
}

void IPCServer::Close() {
  Impl& im = *impl_;
  // The accept thread is moved out under life_mu and joined outside it.
  base::Thread t;
  {
    std::lock_guard<std::mutex> lock(im.life_mu);
    // Not listening, either never started or already closed: nothing to do, so a repeated Close
    // and the destructor's call return here.
    if (im.listen_fd < 0) return;
    // Wakes AcceptLoop so that it returns and the join below finishes.
    char b = 1;
    (void)!::write(im.wake_fd[1], &b, 1);
    t = std::move(im.accept_thread);
  }
  t.Join();
  // The connections still running: their reads end, the streams they
  // opened end, and each task returns.
  std::map<int, StreamPtr> opened;
  {
    std::lock_guard<std::mutex> lock(im.conns_mu);
    // From here on OpenFor refuses new streams, so none is added after the snapshot below.
    im.closing = true;
    // This is shutdown, not close: each task still owns its descriptor and closes it in Forget.
    // This only ends their blocking reads.
    for (int fd : im.live) ::shutdown(fd, SHUT_RDWR);
    // Copied so that EndStream runs without conns_mu held; its callbacks can let a task reach
    // Forget, which takes conns_mu.
    opened = im.streams;
  }
  for (auto& [fd, s] : opened) im.mgr->EndStream(s, "relay socket closed");
  // Waits for every connection task to return.
  im.conns->Close();
  // The descriptors are closed only after all their users have ended. Resetting them to -1 lets a
  // later Listen run.
  std::lock_guard<std::mutex> lock(im.life_mu);
  ::close(im.listen_fd);
  ::close(im.wake_fd[0]);
  ::close(im.wake_fd[1]);
  im.listen_fd = -1;
  im.wake_fd[0] = im.wake_fd[1] = -1;
}

void IPCServer::Impl::AcceptLoop() {
  // Runs until the wake pipe becomes readable. Each accepted descriptor enters live before its
  // task starts, so Close can shut it down.
  base::AcceptPrivateUnix(listen_fd, wake_fd[0], "relay ipc", [this](int fd) {
    {
      std::lock_guard<std::mutex> lock(conns_mu);
      live.insert(fd);
    }
    // The task captures the shared Impl. An exception from a connection is logged here.
    bool started = conns->Go([self = shared_from_this(), fd] {
      try {
        self->HandleConn(fd);
      } catch (const std::exception& e) {
        QV_LOG("PANIC in relay ipc connection: {}", base::SafeText(e.what()));
      }
    });
    // If Go refuses the task, no task owns the descriptor, so it is removed from live and closed
    // here.
    if (!started) {
      std::lock_guard<std::mutex> lock(conns_mu);
      live.erase(fd);
      ::close(fd);
    }
  });
}

// Forget runs on both a normal return and an exception; the exception then goes on to the catch in
// AcceptLoop.
void IPCServer::Impl::HandleConn(int fd) {
  auto conn = std::make_shared<FrameConn>(fd);
  try {
    Dispatch(conn);
  } catch (...) {
    Forget(conn);
    throw;
  }
  Forget(conn);
}

void IPCServer::Impl::Forget(const std::shared_ptr<FrameConn>& conn) {
  // Out of the lists before the descriptor is closed, so Close never shuts
  // down a descriptor that was handed out again. Callbacks of streams may
  // still hold the connection: they find it closed.
  std::lock_guard<std::mutex> lock(conns_mu);
  live.erase(conn->fd());
  // Dropping the stream entry keeps Close from ending a stream whose connection has already
  // finished.
  streams.erase(conn->fd());
  conn->Close();
}

void IPCServer::Impl::Dispatch(const std::shared_ptr<FrameConn>& conn) {
  int fd = conn->fd();
  // Exactly one request frame opens each connection; if it cannot be read, the connection ends
  // without a reply.
  auto first = ReadFrame(fd);
  if (!first.ok()) {
    QV_LOG("relay ipc: read request: {}", first.error().message());
    return;
  }
  // A request that does not parse gets a refusal reply, and the connection ends.
  auto req = ParseIPCRequest(*first);
  if (!req) {
    (void)conn->WriteJSON(Fail("invalid request"));
    return;
  }
  const std::string& cmd = req->cmd;
  if (cmd == "qsh-open") {
    QSHOpen(conn, *req);
  } else if (cmd == "qcp-push") {
    QCPPush(conn, *req);
  } else if (cmd == "qcp-pull") {
    QCPPull(conn, *req);
  } else if (cmd == "stash-put") {
    StashPut(conn, *req);
  } else if (cmd == "stash-get") {
    StashGet(conn, *req);
  } else if (cmd == "stash-ls") {
    StashLs(conn);
  } else if (cmd == "stash-rm") {
    StashRm(conn, *req);
  } else {
    (void)conn->WriteJSON(Fail("unknown command: " + cmd));
  }
}

StreamPtr IPCServer::Impl::OpenFor(const std::shared_ptr<FrameConn>& conn, const IPCRequest& req, const std::string& kind) {
  // A host counts as reachable if we hold its peer key or it is online; either one is enough.
  if (!mgr->HasPeerKey(req.host) && !mgr->IsHostOnline(req.host)) {
    (void)conn->WriteJSON(Fail("host not found: " + req.host));
    return nullptr;
  }
  // true marks this host as the opening side.
  StreamPtr s = mgr->CreateStream(req.host, kind, true);
  if (!s) {
    (void)conn->WriteJSON(Fail("failed to create stream"));
    return nullptr;
  }
  // The stream is registered under conns_mu only while not closing. So either Close sees it in its
  // snapshot, or the branch below ends it.
  bool closed_now;
  {
    std::lock_guard<std::mutex> lock(conns_mu);
    closed_now = closing;
    if (!closing) streams[conn->fd()] = s;
  }
  if (closed_now) {
    // Close has started and will not see this stream, so it is ended here.
    mgr->EndStream(s, "relay socket closed");
    (void)conn->WriteJSON(Fail("relay socket closed"));
    return nullptr;
  }
  return s;
}

void IPCServer::Impl::QSHOpen(const std::shared_ptr<FrameConn>& conn, const IPCRequest& req) {
  if (req.host.empty()) {
    (void)conn->WriteJSON(Fail("host required"));
    return;
  }
  StreamPtr s = OpenFor(conn, req, "qsh");
  if (!s) return;
  auto end = std::make_shared<Event>();
  auto rx = std::make_shared<Receiver>();
  std::shared_ptr<FrameConn> c = conn;
  // The callbacks hold a raw pointer instead of s, so the stream's own callbacks do not keep it
  // alive; s is held here until the function returns.
  Stream* raw = s.get();
  s->OnData = [c, raw, rx](std::string data) { rx->Took(*c, *raw, data); };
  // Sends the command either the error text or the exit code, then releases the wait below.
  s->OnClose = [c, end](int64_t code, std::string text) {
    if (!text.empty()) {
      (void)c->WriteControl(Ctrl("error", text));
    } else {
      (void)c->WriteControl(Ctrl("exit", "", code));
    }
    end->Fire();
  };
  s->OnOpenErr = [c, end](std::string text) {
    (void)c->WriteControl(Ctrl("open-err", text));
    end->Fire();
  };
  OpenPayload p;
  p.kind = "qsh";
  // A zero or negative terminal size defaults to 80x24.
  p.cols = req.cols > 0 ? req.cols : 80;
  p.rows = req.rows > 0 ? req.rows : 24;
  p.cmd = req.remoteCmd;
  p.tty = req.forceTTY;
  // The reply goes out before the open, which may wait for the link; the
  // input starts after it, once the stream is sealed.
  (void)conn->WriteJSON(OkReply(s->ID));
  mgr->SendOpen(s, p);
  // Input: frames until the connection ends. After "eof" frames are still
  // read (and dropped), so the command going away still ends the program.
  base::Thread input("relay-input", [s, fd = conn->fd()] {
    // This thread reads the command's frames while the output arrives through OnData on the
    // stream's side.
    bool eof = false;
    for (;;) {
      auto f = ReadFrame(fd);
      if (!f.ok()) {
        // When the command goes away, the stream is closed unless it has already ended.
        if (!s->closed()) s->SendClose(0, "");
        return;
      }
      if (eof) continue;
      if (auto ctl = ParseControl(*f)) {
        if (ctl->ctrl == "resize") {
          s->SendResize(ctl->cols, ctl->rows);
        } else if (ctl->ctrl == "eof") {
          s->SendEOF();
          eof = true;
        }
        continue;
      }
      // A false from SendDataWait means the stream takes no more data; later frames are then
      // drained, as after eof.
      if (!s->SendDataWait(*f)) eof = true;
    }
  });
  // Ends on a close or an open error. Shutting the read side then makes the input thread's
  // ReadFrame fail, so the join can finish.
  end->Wait();
  ::shutdown(conn->fd(), SHUT_RD);
  input.Join();
}

void IPCServer::Impl::QCPPush(const std::shared_ptr<FrameConn>& conn, const IPCRequest& req) {
  if (req.host.empty() || req.remotePath.empty()) {
    (void)conn->WriteJSON(Fail("host and remotePath required"));
    return;
  }
  StreamPtr s = OpenFor(conn, req, "qcp-push");
  if (!s) return;
  auto end = std::make_shared<Event>();
  auto gate = std::make_shared<Slot<bool>>();
  std::shared_ptr<FrameConn> c = conn;
  // The gate holds the upload back until the remote accepts; a refusal or close that comes first
  // puts false.
  s->OnOpenOK = [gate](OpenOKPayload) { gate->Put(true); };
  s->OnOpenErr = [c, gate, end](std::string text) {
    (void)c->WriteControl(Ctrl("open-err", text));
    gate->Put(false);
    end->Fire();
  };
  s->OnClose = [c, gate, end](int64_t code, std::string text) {
    // A clean close is "done"; a failed one always carries a text.
    if (!text.empty()) {
      (void)c->WriteControl(Ctrl("error", text));
    } else if (code != 0) {
      (void)c->WriteControl(Ctrl("error", fmt::format("remote close code {}", code)));
    } else {
      (void)c->WriteControl(Ctrl("done"));
    }
    gate->Put(false);
    end->Fire();
  };
  OpenPayload p;
  p.kind = "qcp-push";
  p.path = req.remotePath;
  p.name = req.name;
  p.size = req.size;
  p.mode = req.mode;
  p.dir = req.dir;
  (void)conn->WriteJSON(OkReply(s->ID));
  mgr->SendOpen(s, p);
  // false means refused or closed before open-ok. The callback has already reported to the
  // command, so only its Fire is awaited.
  if (!gate->Take()) {
    end->Wait();
    return;
  }
  for (;;) {
    auto f = ReadFrame(conn->fd());
    if (!f.ok()) {
      // A read failure on the command's side closes the stream with code 1 and the reason.
      s->SendClose(1, "read error: " + f.error().message());
      return;
    }
    // Only an eof control ends the upload cleanly; any other control frame is sent on as data.
    if (auto ctl = ParseControl(*f); ctl && ctl->ctrl == "eof") {
      s->SendClose(0, "");
      break;
    }
    if (!s->SendDataWait(*f)) break;  // the stream ended: its close reports why
  }
  // The command learns the outcome from OnClose (done or error), which fires end.
  end->Wait();
}

void IPCServer::Impl::QCPPull(const std::shared_ptr<FrameConn>& conn, const IPCRequest& req) {
  if (req.host.empty() || req.remotePath.empty()) {
    (void)conn->WriteJSON(Fail("host and remotePath required"));
    return;
  }
  StreamPtr s = OpenFor(conn, req, "qcp-pull");
  if (!s) return;
  // State shared with the stream callbacks. The ok reply must precede any data or final control,
  // and this task must learn whether open-ok arrived.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<OpenOKPayload> ok;
    bool reply_written = false;
    bool answered = false;  // open-ok, refusal or end seen
  };
  auto sh = std::make_shared<Shared>();
  auto end = std::make_shared<Event>();
  auto rx = std::make_shared<Receiver>();
  std::shared_ptr<FrameConn> c = conn;
  Stream* raw = s.get();
  // Blocks a callback until the ok reply has been written, so data never reaches the connection
  // before it.
  auto wait_reply = [sh] {
    std::unique_lock<std::mutex> lock(sh->mu);
    sh->cv.wait(lock, [&] { return sh->reply_written; });
  };
  s->OnOpenOK = [sh](OpenOKPayload p) {
    std::lock_guard<std::mutex> lock(sh->mu);
    sh->ok = p;
    sh->answered = true;
    sh->cv.notify_all();
  };
  s->OnOpenErr = [c, sh, end](std::string text) {
    {
      std::lock_guard<std::mutex> lock(sh->mu);
      sh->answered = true;
      sh->cv.notify_all();  // the connection's task waits for the answer
    }
    (void)c->WriteJSON(Fail(text));
    end->Fire();
  };
  s->OnData = [c, raw, rx, wait_reply](std::string data) {
    wait_reply();
    rx->Took(*c, *raw, data);
  };
  s->OnClose = [c, sh, end, wait_reply](int64_t code, std::string text) {
    bool opened;
    {
      std::lock_guard<std::mutex> lock(sh->mu);
      opened = sh->ok.has_value();
      sh->answered = true;
      sh->cv.notify_all();
    }
    // Without open-ok no ok reply will ever be written, so waiting would block. The refusal is
    // sent as the reply instead.
    if (!opened) {
      // Ended before any answer (the host went away): the refusal reply.
      (void)c->WriteJSON(Fail(text.empty() ? fmt::format("remote close code {}", code) : text));
      end->Fire();
      return;
    }
    wait_reply();
    if (!text.empty()) {
      (void)c->WriteControl(Ctrl("error", text));
    } else if (code != 0) {
      (void)c->WriteControl(Ctrl("error", fmt::format("remote close code {}", code)));
    } else {
      (void)c->WriteControl(Ctrl("eof"));
    }
    end->Fire();
  };
  OpenPayload p;
  p.kind = "qcp-pull";
  p.path = req.remotePath;
  p.dir = req.dir;
  // The reply is not written before the open, unlike push: it needs the dir flag carried by
  // open-ok.
  mgr->SendOpen(s, p);
  std::optional<OpenOKPayload> ok;
  {
    std::unique_lock<std::mutex> lock(sh->mu);
    // answered is set by whichever of the three callbacks runs first.
    sh->cv.wait(lock, [&] { return sh->answered; });
    ok = sh->ok;
  }
  // The refusal reply was already written by a callback; only its Fire is awaited.
  if (!ok) {
    end->Wait();
    return;
  }
  (void)conn->WriteJSON(OkReply(s->ID, ok->dir));
  {
    std::lock_guard<std::mutex> lock(sh->mu);
    // From here the blocked OnData and OnClose callbacks may write to the connection.
    sh->reply_written = true;
    sh->cv.notify_all();
  }
  end->Wait();
}

void IPCServer::Impl::StashPut(const std::shared_ptr<FrameConn>& conn, const IPCRequest& req) {
  if (!stash) {
    (void)conn->WriteJSON(Fail("stash not available"));
    return;
  }
  (void)conn->WriteJSON(OkReply());
  // After the ok reply, the command's frames are the blob's content. The pipe lives on this stack,
  // so the feeder is joined on every path below.
  FramePipe pipe;
  // The feeder reads frames and hands them to the pipe while Put consumes them on this thread.
  base::Thread feeder("relay-feeder", [&pipe, fd = conn->fd()] {
    for (;;) {
      auto f = ReadFrame(fd);
      // A read ending with the "eof" error, without an eof control, means the command left
      // mid-put. Any other read error is passed on as it is.
      if (!f.ok()) {
        // Only "eof" completes a put: an end without it fails the store.
        pipe.CloseWrite(f.error().Is("eof") ? base::Error("connection closed before eof") : f.error());
        return;
      }
      if (auto ctl = ParseControl(*f); ctl && ctl->ctrl == "eof") {
        pipe.CloseWrite({});
        return;
      }
      if (!pipe.Write(std::move(*f))) return;
    }
  });
  std::istream in(&pipe);
  auto hash = stash->Put(req.remotePath, in, "local");
  // Lets a feeder blocked in Write return if Put stopped early.
  pipe.CloseRead();
  // On failure the feeder may be blocked in ReadFrame; shutting the read side ends that read so
  // the join can return.
  if (!hash.ok()) {
    ::shutdown(conn->fd(), SHUT_RD);
    feeder.Join();
    (void)conn->WriteControl(Ctrl("error", hash.error().message()));
    return;
  }
  feeder.Join();
  base::Json done = base::Json::object();
  done["ctrl"] = "done";
  done["hash"] = *hash;
  (void)conn->WriteJSON(done);
}

void IPCServer::Impl::StashGet(const std::shared_ptr<FrameConn>& conn, const IPCRequest& req) {
  if (!stash) {
    (void)conn->WriteJSON(Fail("stash not available"));
    return;
  }
  auto blob = stash->IPCGet(req.remotePath);
  if (!blob.ok()) {
    (void)conn->WriteJSON(Fail(blob.error().message()));
    return;
  }
  (void)conn->WriteJSON(OkReply());
  std::istream& in = **blob;
  // 64 KiB buffer; each read becomes one data frame.
  std::string buf(65536, '\0');
  for (;;) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    std::streamsize n = in.gcount();
    if (n > 0) (void)conn->WriteData(std::string_view(buf.data(), static_cast<size_t>(n)));
    // bad() is checked after the partial chunk is sent, so bytes read before the failure still
    // reach the command.
    if (in.bad()) {
      (void)conn->WriteControl(Ctrl("error", "read blob: the stream failed"));
      return;
    }
    // eof covers a short final read; n == 0 stops a stream that yields nothing without setting
    // eof.
    if (in.eof() || n == 0) break;
  }
  (void)conn->WriteControl(Ctrl("eof"));
}

void IPCServer::Impl::StashLs(const std::shared_ptr<FrameConn>& conn) {
  if (!stash) {
    (void)conn->WriteJSON(Fail("stash not available"));
    return;
  }
  // The list is fetched before any reply, so a failure becomes a refusal. On success the raw JSON
  // text follows the ok reply.
  auto list = stash->IPCListJSON();
  if (!list.ok()) {
    (void)conn->WriteJSON(Fail(list.error().message()));
    return;
  }
  (void)conn->WriteJSON(OkReply());
  (void)conn->Write(*list);
}

void IPCServer::Impl::StashRm(const std::shared_ptr<FrameConn>& conn, const IPCRequest& req) {
  if (!stash) {
    (void)conn->WriteJSON(Fail("stash not available"));
    return;
  }
  // Delete returns an error that tests true on failure.
  if (auto err = stash->Delete(req.remotePath)) {
    (void)conn->WriteJSON(Fail(err.message()));
    return;
  }
  (void)conn->WriteJSON(OkReply());
}

// Always connects to RelaySockPath, not to a path given to an IPCServer.
base::Result<int> DialRelay() {
  std::string path = RelaySockPath();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path needs room for the terminating zero, so a path of its full size or longer is refused.
  // addr was zeroed, so the copy stays terminated.
  if (path.size() >= sizeof addr.sun_path) return base::Errorf("dial unix {}: connect: invalid argument", path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("dial unix {}: socket: {}", path, std::strerror(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    return base::Errorf("dial unix {}: connect: {}", path, std::strerror(e));
  }
  return fd;
}

}  // namespace relay
