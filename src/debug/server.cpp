/*
 * Serves a loopback-only HTTP debug endpoint: a test page, a terminal renderer script, JSON views
 * of sessions and their screen state, session creation, and WebSocket viewers each bound to one
 * session. An accept thread takes connections and hands each to its own connection thread, which
 * reads requests synchronously until the connection ends or upgrades at /ws. Upgraded viewers then
 * live on a single I/O thread running io, where their reads, writes and Drop happen; other threads
 * reach them only by posting through Viewer::Send, as BroadcastFrame does. The mutex mu guards the
 * viewer set, the sockets being served and the closed flag, and the destructor closes, detaches
 * remaining viewers, then stops the I/O thread.
 */
#include <utility>

#include "debug/server.h"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "base/conn_limit.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/thread.h"
#include "terminal/decode.h"
#include "terminal/encode.h"

namespace debug {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// [type u8][session id u16 big-endian][flags u8 = 0][payload]
std::string Wrap(uint8_t type, uint16_t id, std::string_view payload) {
  std::string out;
  out.reserve(4 + payload.size());
  out.push_back(static_cast<char>(type));
  // The id goes high byte first: id 300 (0x012C) gives the bytes 0x01 then 0x2C, the same layout
  // the page's frame() builds.
  out.push_back(static_cast<char>(id >> 8));
  out.push_back(static_cast<char>(id & 0xff));
  out.push_back(0);
  out.append(payload);
  return out;
}

// Reads the bytes at `at` and `at + 1` as a big-endian value; callers must make sure both exist,
// as Handle does with its size checks before each call.
uint16_t BE16(std::string_view b, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(b[at]) << 8) | static_cast<uint8_t>(b[at + 1]));
}

// A decimal integer (optional sign), as the query carries it.
std::optional<int64_t> ParseDecimal(const std::string& s) {
  // A leading sign is skipped for the digit check but left in place for stoll, which accepts both
  // '-' and '+'.
  size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  // Empty and sign-only strings fail. At most 18 digits are allowed, so the value stays below
  // 10^18 and stoll cannot overflow and throw; "007" is accepted as 7.
  if (i == s.size() || s.size() - i > 18) return std::nullopt;
  for (size_t k = i; k < s.size(); ++k) {
    // Any non-digit rejects the string, including leading spaces that stoll itself would skip.
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
  }
  return std::stoll(s);
}

// A session id as the query carries it: a decimal number in 1..65535.
std::optional<uint16_t> ParseSessionID(const std::string& s) {
  auto n = ParseDecimal(s);
  // Zero, negatives and values above 65535 fail: "0" and "65536" give nothing, while "+42" gives
  // 42.
  if (!n || *n < 1 || *n > 65535) return std::nullopt;
  return static_cast<uint16_t>(*n);
}

// The parameters of a request target's query.
std::map<std::string, std::string> QueryOf(std::string_view target) {
  // Without a '?' the target has no parameters and the map is empty.
  auto q = target.find('?');
  return q == std::string_view::npos ? std::map<std::string, std::string>() : base::ParseQuery(target.substr(q + 1));
}

// A row's text without its trailing blanks.
std::string TrimmedRowText(const terminal::Row& row) {
  // Only spaces are stripped from the end; other trailing whitespace stays.
  std::string s = terminal::RowText(row);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::string_view SV(beast::string_view s) { return {s.data(), s.size()}; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Bytes are folded one at a time with tolower; the unsigned char casts keep high bytes within
    // its allowed argument range.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// What a route answers: status, Content-Type and body, which Serve turns into the HTTP response.
struct Reply {
  http::status status = http::status::ok;
  std::string type;
  std::string body;
};

// Both helpers end the body with a newline.
Reply Text(http::status st, std::string msg) { return {st, "text/plain; charset=utf-8", msg + "\n"}; }
Reply JSON(const base::Json& j) { return {http::status::ok, "application/json", base::Marshal(j) + "\n"}; }

}  // namespace

// One WebSocket viewer. Its stream is used only on the server's I/O thread;
// other threads hand it messages through Send.
struct Viewer : std::enable_shared_from_this<Viewer> {
  Viewer(tcp::socket sock, session::SessionPtr s, std::string id)
      : ws(std::move(sock)), sess(std::move(s)), sessionID(sess->ID), clientID(std::move(id)) {}

  websocket::stream<tcp::socket> ws;
  session::SessionPtr sess;
  const uint16_t sessionID;
  const std::string clientID;
  beast::flat_buffer rbuf;
  std::deque<std::string> queue;  // I/O thread only
  bool writing = false;           // I/O thread only
  bool done = false;              // I/O thread only
  // Counts messages accepted by Send but not yet written. It is raised in Send and lowered only
  // when a write completes, so it bounds the queue across threads.
  std::atomic<size_t> pending{0};
  // Set when the limit is first hit, so only one log line and one Abort are posted per viewer.
  std::atomic<bool> overflowed{false};

  // Queues one binary message; a viewer too far behind is cut off.
  void Send(std::string msg) {
    // The posted tasks hold a shared pointer, which keeps the viewer alive until they run even if
    // Drop has already removed it from the set.
    auto self = shared_from_this();
    // The counter is raised before the limit check, so concurrent senders cannot all slip under
    // it; a refused message takes its increment back.
    if (pending.fetch_add(1) >= kViewerQueueLimit) {
      pending.fetch_sub(1);
      if (!overflowed.exchange(true)) {
        QV_LOG("debug: viewer {} is not reading, disconnecting", base::SafeText(clientID));
        asio::post(ws.get_executor(), [self] { self->Abort(); });
      }
      return;
    }
    asio::post(ws.get_executor(), [self, m = std::move(msg)]() mutable {
      // A viewer that has already been dropped takes no more messages.
      if (self->done) return;
      self->queue.push_back(std::move(m));
      // Only one write may be in flight on the stream. While one is, the message waits in the
      // queue and the completion handler picks it up.
      if (!self->writing) self->WriteNext();
    });
  }

  void WriteNext() {
    // Clearing `writing` here lets the next Send start a fresh write chain.
    if (queue.empty() || done) {
      writing = false;
      return;
    }
    writing = true;
    ws.binary(true);
    auto self = shared_from_this();
    // The buffer points into queue.front(), which is popped only in the completion handler, so the
    // bytes stay alive for the whole write.
    ws.async_write(asio::buffer(queue.front()), [self](beast::error_code ec, size_t) {
      self->queue.pop_front();
      self->pending.fetch_sub(1);
      // A failed write shuts the socket down, so the pending read fails and Drop cleans up.
      if (ec) {
        self->Abort();
        return;
      }
      self->WriteNext();
    });
  }

  // Ends the connection; the pending read then fails and cleans up.
  void Abort() {
    beast::error_code ignored;
    // Shutdown rather than close: the socket stays open until Drop, which runs from the failing
    // read on the I/O thread.
    ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  }
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  std::shared_ptr<session::Manager> mgr;
  asio::io_context io;
  // Keeps io.run from returning while no viewer has work queued; reset in the destructor.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  base::Thread io_thread;
  std::unique_ptr<tcp::acceptor> acceptor;
  base::Thread accept_thread;
  base::TaskGroup conn_threads{"debug-conn"};  // one per HTTP connection
  std::atomic<int> port{0};
  std::string termRenderJS;
  std::string hostName;  // set before Start
  std::mutex mu;  // guards clients, serving and closed
  std::set<std::shared_ptr<Viewer>> clients;
  std::set<int> serving;  // sockets of the connection threads
  bool closed = false;
  base::Clock* clock = &base::Clock::Real();
  // Counts HTTP connections against kMaxConnections; a connection leaves the count when it ends or
  // is upgraded to a viewer.
  base::ConnectionLimit limit{"debug", kMaxConnections};

  void Serve(tcp::socket sock);
  bool Allowed(const http::request<http::string_body>& req) const;
  Reply Route(const http::request<http::string_body>& req);
  Reply Sessions();
  Reply Create(const http::request<http::string_body>& req);
  Reply State(const std::map<std::string, std::string>& q);
  // Takes over the socket for a viewer; answers errors itself.
  void Upgrade(tcp::socket& sock, http::request<http::string_body>& req);
  void ReadNext(const std::shared_ptr<Viewer>& v);
  void Handle(const std::shared_ptr<Viewer>& v, std::string_view msg);
  void Drop(const std::shared_ptr<Viewer>& v);
};

// The renderer script is read once here, so later edits to the file show only in a new server.
std::shared_ptr<Server> Server::New(std::shared_ptr<session::Manager> mgr) {
  auto impl = std::make_shared<Impl>();
  impl->mgr = std::move(mgr);
  impl->termRenderJS = LoadTermRenderJS();
  return std::shared_ptr<Server>(new Server(std::move(impl)));
}

// Viewers still in the set are detached here. Drop skips the detach for any viewer no longer in
// the set, so each viewer is detached once.
Server::~Server() {
  Close();
  std::set<std::shared_ptr<Viewer>> left;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    left.swap(impl_->clients);
  }
  for (const auto& v : left) v->sess->DetachClient(v->clientID);
  // Dropping the work guard and stopping io ends io.run; the loop on the I/O thread then returns,
  // and Join waits for it.
  impl_->work.reset();
  impl_->io.stop();
  impl_->io_thread.Join();
}

int Server::Port() const { return impl_->port.load(); }

void Server::SetClock(base::Clock* clock) { impl_->clock = clock; }

void Server::SetHostName(std::string name) { impl_->hostName = std::move(name); }

base::Result<int> Server::Start() {
  auto impl = impl_;
  try {
    auto acc = std::make_unique<tcp::acceptor>(impl->io);
    // Port 0 on the loopback address lets the system choose a free port, which is read back from
    // local_endpoint and reported by Port and the return value.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acc->open(ep.protocol());
    acc->bind(ep);
    acc->listen();
    impl->port = acc->local_endpoint().port();
    impl->acceptor = std::move(acc);
  } catch (const boost::system::system_error& e) {
    return base::Errorf("listen tcp 127.0.0.1:0: {}", e.code().message());
  }
  // The work guard is in place before the I/O thread starts, so io.run blocks instead of returning
  // at once with nothing queued.
  impl->work.emplace(impl->io.get_executor());
  impl->io_thread = base::Thread("debug-io", [impl] {
    // io.run is restarted after an exception escapes a handler, so one failing handler does not
    // stop every viewer; a normal return ends the thread.
    for (;;) {
      try {
        impl->io.run();
        return;
      } catch (const std::exception& e) {
        QV_LOG("PANIC in debug server I/O: {}", e.what());
      }
    }
  });
  impl->accept_thread = base::Thread("debug-accept", [impl] {
    base::AcceptBackoff backoff("debug");
    for (;;) {
      tcp::socket sock(impl->io);
      boost::system::error_code ec;
      // A blocking accept on this thread; Close unblocks it by shutting down the acceptor's
      // descriptor.
      impl->acceptor->accept(sock, ec);
      {
        std::lock_guard<std::mutex> lock(impl->mu);
        // Checked before the error, so the failure Close causes ends the thread quietly, and a
        // connection accepted during Close is dropped with its socket.
        if (impl->closed) return;
      }
      if (ec) {
        // A peer that gave up before accept completed is skipped.
        if (ec == asio::error::connection_aborted) continue;
        if (base::AcceptErrorIsTemporary(ec.value())) {
          // Out of descriptors: pause instead of spinning on the error.
          std::this_thread::sleep_for(backoff.Next(ec.message()));
          continue;
        }
        QV_LOG("debug: accept: {}", ec.message());
        return;
      }
      backoff.Reset();
      if (!impl->limit.Add(sock.native_handle())) continue;  // the socket closes here
      {
        std::lock_guard<std::mutex> lock(impl->mu);
        // The descriptor is in `serving` before its thread starts, so any Close from now on
        // reaches it.
        impl->serving.insert(sock.native_handle());
      }
      // tcp::socket is move-only; the shared pointer lets the task closure carry it into Serve.
      auto s = std::make_shared<tcp::socket>(std::move(sock));
      impl->conn_threads.Go([impl, s] { impl->Serve(std::move(*s)); });
    }
  });
  QV_LOG("debug: listening on http://127.0.0.1:{}", impl->port.load());
  return impl->port.load();
}

void Server::Close() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // A second Close returns at once; the destructor calls Close even after an explicit call.
    if (impl_->closed) return;
    impl_->closed = true;
    // Shutting the descriptor down under mu wakes the blocking accept, which then sees `closed`.
    if (impl_->acceptor) ::shutdown(impl_->acceptor->native_handle(), SHUT_RDWR);
  }
  // The acceptor is closed only after the accept thread has left accept.
  impl_->accept_thread.Join();
  if (impl_->acceptor) {
    boost::system::error_code ignored;
    impl_->acceptor->close(ignored);
  }
  // Connections waiting for a request end now; then they are joined.
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    for (int fd : impl_->serving) ::shutdown(fd, SHUT_RDWR);
  }
  // Waits for the connection threads; viewers that have already been upgraded are untouched here
  // and stay until the destructor.
  impl_->conn_threads.Close();
}

void Server::BroadcastFrame(const session::SessionPtr& s, std::string_view frame) {
  if (!s) return;
  // Wrapped once, then copied into each matching viewer's queue; Send only posts, so mu is held
  // briefly.
  std::string msg = Wrap(kMsgScreen, s->ID, frame);
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (const auto& v : impl_->clients) {
    if (v->sessionID == s->ID) v->Send(msg);
  }
}

bool Server::Impl::Allowed(const http::request<http::string_body>& req) const {
  std::string p = std::to_string(port.load());
  std::string_view host = SV(req[http::field::host]);
  if (host != "127.0.0.1:" + p && !EqualFold(host, "localhost:" + p)) return false;
  auto it = req.find(http::field::origin);
  // A request without Origin passes on Host alone; when Origin is present, it must be this
  // server's own http origin under either name.
  if (it == req.end()) return true;
  std::string_view origin = SV(it->value());
  return origin == "http://127.0.0.1:" + p || EqualFold(origin, "http://localhost:" + p);
}

void Server::Impl::Serve(tcp::socket sock) {
  const int fd = sock.native_handle();
  // A connection that sends no complete request in time is ended.
  base::IdleCutoff cutoff(*clock, kIdleTimeout, fd);
  struct Served {  // the socket leaves `serving` before it is closed or handed on
    Impl* impl;
    int fd;
    ~Served() {
      std::lock_guard<std::mutex> lock(impl->mu);
      impl->serving.erase(fd);
    }
  };
  std::optional<Served> served;
  served.emplace(this, sock.native_handle());
  try {
    // The buffer outlives each request, so bytes read past one request are parsed as the start of
    // the next.
    beast::flat_buffer buf;
    for (;;) {
      // A fresh parser for each request. A body over 1 MiB or headers over 64 KiB make the read
      // fail and end the connection.
      http::request_parser<http::string_body> parser;
      parser.body_limit(1 << 20);
      parser.header_limit(64 << 10);
      beast::error_code ec;
      // The connection counts as idle, and is cut off after kIdleTimeout, only while it waits for
      // a request, not while a reply is built or written.
      limit.SetIdle(fd, true);
      cutoff.Arm();
      http::read(sock, buf, parser, ec);
      cutoff.Disarm();
      limit.SetIdle(fd, false);
      if (ec) break;
      auto req = parser.release();
      Reply reply;
      if (!Allowed(req)) {
        QV_LOG("debug: refused {} {} (host {}, origin {})", std::string(req.method_string()),
               base::Quote(std::string(req.target())), base::Quote(std::string(req[http::field::host])),
               base::Quote(std::string(req[http::field::origin])));
        reply = Text(http::status::forbidden, "forbidden");
      } else {
        std::string_view target = SV(req.target());
        // /ws with any query becomes a viewer. The socket is handed to Upgrade, and the cleanup at
        // the end must not run on it.
        if (target.substr(0, target.find('?')) == "/ws") {
          // A viewer is counted among the viewers from here on.
          limit.Remove(fd);
          // Leaving `serving` before the handover keeps Close from shutting down a socket that now
          // belongs to a viewer.
          served.reset();
          Upgrade(sock, req);
          return;
        }
        reply = Route(req);
      }
      http::response<http::string_body> res{reply.status, req.version()};
      res.set(http::field::content_type, reply.type);
      res.set(http::field::cache_control, "no-store");
      // The connection stays open only when the request asked for it; otherwise the loop ends
      // after this write.
      res.keep_alive(req.keep_alive());
      res.body() = std::move(reply.body);
      res.prepare_payload();
      http::write(sock, res, ec);
      if (ec || !res.keep_alive()) break;
    }
  } catch (const std::exception& e) {
    QV_LOG("debug: connection error: {}", e.what());
  }
  // Reached on a read or write error, a non-keep-alive reply or an exception; the socket leaves
  // the limit and `serving` before it is closed.
  cutoff.Disarm();
  limit.Remove(fd);
  served.reset();
  beast::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_both, ignored);
  sock.close(ignored);
}

Reply Server::Impl::Route(const http::request<http::string_body>& req) {
  std::string_view target = SV(req.target());
  // Routing looks only at the path; any unknown path, including "/", gets the test page.
  std::string_view path = target.substr(0, target.find('?'));
  if (path == "/termrender.js") return {http::status::ok, "application/javascript", termRenderJS};
  if (path == "/api/sessions") return Sessions();
  if (path == "/api/host") return JSON({{"name", hostName}});
  if (path == "/api/sessions/create") return Create(req);
  if (path == "/api/state") return State(QueryOf(target));
  return {http::status::ok, "text/html; charset=utf-8", std::string(TestPageHTML())};
}

Reply Server::Impl::Sessions() {
  // The list starts as null and grows through push_back. With no sessions it stays null, which the
  // page's listSessions replaces with an empty list.
  base::Json list = nullptr;
  for (const auto& s : mgr->List()) {
    auto m = s->GetMeta();
    base::Json e = base::Json::object();
    e["id"] = s->ID;
    e["name"] = m.Name;
    e["type"] = m.Type;
    list.push_back(std::move(e));
  }
  return JSON(list);
}

Reply Server::Impl::Create(const http::request<http::string_body>& req) {
  if (req.method() != http::verb::post) return Text(http::status::method_not_allowed, "method not allowed");
  session::CreateOpts opts;
  opts.Type = session::kTypeShell;
  opts.Name = "debug-test";
  // The body is read only when Content-Type is exactly application/json; with a charset parameter
  // or any other type, the defaults stay.
  if (req[http::field::content_type] == "application/json") {
    // A body that does not decode leaves the defaults.
    if (auto j = base::ParseJSON(req.body()); j.ok() && j->is_object()) {
      if (auto parsed = session::ParseCreateOpts(*j); parsed.ok()) {
        // A body without "type" keeps the shell type rather than whatever ParseCreateOpts gives
        // when the key is missing.
        if (!j->contains("type")) parsed->Type = opts.Type;
        opts = std::move(*parsed);
      }
    }
  }
  // An empty name from the body also falls back to the default.
  if (opts.Name.empty()) opts.Name = "debug-test";
  auto s = mgr->Create(opts);
  // A failure to create the session is answered with 500 and the manager's message.
  if (!s.ok()) return Text(http::status::internal_server_error, s.error().message());
  base::Json j = base::Json::object();
  j["id"] = (*s)->ID;
  return JSON(j);
}

Reply Server::Impl::State(const std::map<std::string, std::string>& q) {
  auto it = q.find("session");
  // A missing parameter is parsed as the empty string and rejected like a malformed one.
  auto id = ParseSessionID(it == q.end() ? "" : it->second);
  if (!id) return Text(http::status::bad_request, "invalid session id");
  auto s = mgr->Get(*id);
  if (!s) return Text(http::status::not_found, "session not found");
  auto f = s->RequestSnapshot(true);
  if (!f) return Text(http::status::internal_server_error, "no frame");
  std::vector<terminal::Row> sb;
  // All scrollback lines are requested from index 0 in one call; the total it reports is not used.
  if (f->ScrollbackLen != 0) {
    int total = 0;
    sb = s->RequestScrollback(0, f->ScrollbackLen, &total);
  }
  auto rows = [](const std::vector<terminal::Row>& rs) {
    base::Json out = nullptr;
    for (const auto& r : rs) {
      base::Json e = base::Json::object();
      e["index"] = r.Index;
      e["text"] = TrimmedRowText(r);
      out.push_back(std::move(e));
    }
    return out;
  };
  base::Json j = base::Json::object();
  j["cols"] = f->Cols;
  j["rows"] = f->Rows;
  j["sbTotal"] = f->ScrollbackLen;
  j["viewport"] = rows(f->DirtyRows);
  j["scrollback"] = rows(sb);
  return JSON(j);
}

void Server::Impl::Upgrade(tcp::socket& sock, http::request<http::string_body>& req) {
  // Writes a plain-text error and always closes the connection, since Serve returns right after
  // Upgrade.
  auto refuse = [&](http::status st, const std::string& msg) {
    http::response<http::string_body> res{st, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.keep_alive(false);
    res.body() = msg + "\n";
    res.prepare_payload();
    beast::error_code ec;
    http::write(sock, res, ec);
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  };
  auto q = QueryOf(SV(req.target()));
  auto it = q.find("session");
  auto n = ParseDecimal(it == q.end() ? "" : it->second);
  // Absent, non-numeric and zero values all count as missing: "abc" and "0" give "missing
  // session", while "-3" and "70000" pass this test and fail the next one as invalid.
  if (!n || *n == 0) return refuse(http::status::bad_request, "missing session");
  auto id = ParseSessionID(it->second);
  if (!id) return refuse(http::status::bad_request, "invalid session id");
  auto s = mgr->Get(*id);
  if (!s) return refuse(http::status::not_found, "session not found");
  {
    std::lock_guard<std::mutex> lock(mu);
    // At kMaxViewers viewers, a new one is refused with 503.
    if (clients.size() >= kMaxViewers) {
      QV_LOG("debug: {} viewers connected (the limit); refused another", kMaxViewers);
      return refuse(http::status::service_unavailable, "too many viewers");
    }
  }

  beast::error_code ec;
  auto peer = sock.remote_endpoint(ec);
  std::string addr = ec ? "unknown" : peer.address().to_string() + ":" + std::to_string(peer.port());
  auto v = std::make_shared<Viewer>(std::move(sock), s, "debug-" + addr);
  // An incoming message over 1 MiB fails the read, which drops the viewer.
  v->ws.read_message_max(1 << 20);
  // The handshake runs synchronously on this connection thread. On failure the viewer, never
  // attached or listed, closes its socket when destroyed.
  v->ws.accept(req, ec);
  if (ec) {
    QV_LOG("debug: ws upgrade error: {}", ec.message());
    return;
  }
  // The session sees the viewer as a client with no size yet. Its output callback discards data,
  // because screens reach the viewer as the snapshot below and through BroadcastFrame.
  s->AttachClient(session::Client{v->clientID, 0, 0, false, [](std::string_view) {}});
  // In the viewer set before the snapshot: every frame made after it follows
  // it, and none made in between is lost.
  {
    std::lock_guard<std::mutex> lock(mu);
    clients.insert(v);
  }
  if (auto f = s->RequestSnapshot(true)) v->Send(Wrap(kMsgScreen, s->ID, terminal::EncodeFrame(*f)));
  auto self = shared_from_this();
  // The first read is posted so that every read, write and Drop on this stream happens on the I/O
  // thread.
  asio::post(v->ws.get_executor(), [self, v] { self->ReadNext(v); });
}

void Server::Impl::ReadNext(const std::shared_ptr<Viewer>& v) {
  auto self = shared_from_this();
  // Each completed read starts the next, so one read stays outstanding until an error; Drop is
  // called only from here.
  v->ws.async_read(v->rbuf, [self, v](beast::error_code ec, size_t) {
    if (ec) {
      self->Drop(v);
      return;
    }
    std::string msg = beast::buffers_to_string(v->rbuf.data());
    // The buffer is emptied so the next message does not start after this one.
    v->rbuf.consume(v->rbuf.size());
    try {
      // An exception from a handler is logged, and the viewer keeps reading.
      self->Handle(v, msg);
    } catch (const std::exception& e) {
      QV_LOG("debug: viewer {}: {}", base::SafeText(v->clientID), e.what());
    }
    self->ReadNext(v);
  });
}

void Server::Impl::Handle(const std::shared_ptr<Viewer>& v, std::string_view msg) {
  // Messages shorter than the 4-byte header are ignored.
  if (msg.size() < 4) return;
  auto type = static_cast<uint8_t>(msg[0]);
  uint16_t hdrID = BE16(msg, 1);
  std::string_view payload = msg.substr(4);
  switch (type) {
    case kMsgInput:
      // Input goes straight to the session's terminal; a failure is only logged.
      if (auto err = v->sess->WritePTY(payload)) QV_LOG("debug: input for session {}: {}", v->sessionID, err.message());
      break;
    case kMsgScrollReq: {
      if (payload.size() < 4) return;
      int start = BE16(payload, 0), count = BE16(payload, 2), total = 0;
      auto lines = v->sess->RequestScrollback(start, count, &total);
      // The reply echoes the header's session id, while the lines come from the viewer's own
      // session.
      v->Send(Wrap(kMsgScrollData, hdrID, terminal::EncodeScrollData(lines, start, total)));
      break;
    }
    case kMsgResize: {
      auto j = base::ParseJSON(payload);
      if (!j.ok() || !j->is_object()) return;
      // Missing, non-integer, negative or over-65535 values become -1.
      auto num = [&](const char* k) -> int64_t {
        auto it = j->find(k);
        if (it == j->end() || !it->is_number_integer()) return -1;
        auto x = it->get<int64_t>();
        return x < 0 || x > 0xffff ? -1 : x;
      };
      int64_t cols = num("cols"), rows = num("rows");
      // Both sizes must be at least 1: {"cols":80,"rows":0} is ignored.
      if (cols > 0 && rows > 0) {
        v->sess->ResizeClient(v->clientID, static_cast<uint16_t>(cols), static_cast<uint16_t>(rows));
      }
      break;
    }
    default:
      break;
  }
}

void Server::Impl::Drop(const std::shared_ptr<Viewer>& v) {
  // Drop runs only on the I/O thread, so `done` needs no lock; a second call returns here.
  if (v->done) return;
  v->done = true;
  bool known;
  {
    std::lock_guard<std::mutex> lock(mu);
    known = clients.erase(v) > 0;
  }
  // Only a viewer still in the set is detached; the destructor has already detached any viewer it
  // took.
  if (known) v->sess->DetachClient(v->clientID);
  beast::error_code ignored;
  // Closing the socket makes any pending write complete with an error, which ends its chain.
  v->ws.next_layer().close(ignored);
}

bool EnabledByEnv() {
  const char* v = std::getenv("QUORVANE_DEBUG");
  // Only the exact value "1" enables the server; "true" or "01" do not.
  return v != nullptr && std::string_view(v) == "1";
}

std::shared_ptr<Server> StartFromEnv(std::shared_ptr<session::Manager> mgr, const std::string& host_name) {
  // Returns nullptr when the server is disabled or listening fails, so callers must handle having
  // no server.
  if (!EnabledByEnv()) return nullptr;
  auto srv = Server::New(std::move(mgr));
  srv->SetHostName(host_name);
  auto port = srv->Start();
  if (!port.ok()) {
    QV_LOG("debug: {} (debug server disabled)", port.error().message());
    return nullptr;
  }
  QV_LOG("debug: test page at http://127.0.0.1:{}", *port);
  return srv;
}

std::string LoadTermRenderJS() {
  const std::string rel = "web/app/src/termrender.js";
  // The relative path is tried first, against the working directory, then the one under the source
  // root. The first readable file wins, and the built-in script is the fallback.
  for (const std::string& path : {rel, std::string(QV_DEBUG_SOURCE_ROOT) + "/" + rel}) {
    if (auto data = base::ReadFile(path); data.ok()) return *data;
  }
  return BuiltinTermRenderJS();
}

}  // namespace debug
