// Boost.Beast lives here only (it compiles slowly).
#include <utility>

#include "devportal/server.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <optional>
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "base/thread.h"

namespace devportal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = beast::error_code;

// Holds everything the server needs: the io_context and its single io thread, the optional plain
// and TLS acceptors, the address and ports the server answers on, and the Portal. It is shared by
// raw pointer with every session and peer.
struct Server::Impl {
  asio::io_context ioc;
  // Keeps ioc.run() from returning while no handler is pending; Stop resets it before stopping the
  // context.
  asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(ioc)};
  asio::ssl::context ctx{asio::ssl::context::tls_server};
  std::optional<tcp::acceptor> plain;
  std::optional<tcp::acceptor> tls;
  std::string host = "127.0.0.1";
  int port = 0;
  int tls_port = 0;
  // Defaults to 16 MiB; Start replaces it with ServerOptions::max_message. It caps both WebSocket
  // messages and HTTP request bodies.
  size_t max_message = size_t{16} << 20;
  base::Thread thread;
  std::once_flag stopped;
  std::unique_ptr<Portal> portal;  // destroyed before the io_context
  base::TaskGroup waiters{"devportal-wait"};  // requests that wait for messages

  // Order matters: Stop joins the io thread so no handler touches the portal any more. The waiter
  // tasks, which call Portal::Http, are then closed before the portal is freed.
  ~Impl() {
    Stop();
    waiters.Close();  // they still use the portal
    portal.reset();
  }
  // call_once lets both this destructor and Server::Stop call it. Dropping the work guard and
  // stopping the context make run() return, so the join can finish.
  void Stop() {
    std::call_once(stopped, [this] {
      work.reset();
      ioc.stop();
      thread.Join();
    });
  }
};

namespace {

// Send and Close only post work to the io thread, so every member is touched on that thread alone.
// Portal code may therefore call them from any thread.
template <typename WS>
class WsPeer : public Peer, public std::enable_shared_from_this<WsPeer<WS>> {
 public:
  template <typename Stream>
  WsPeer(Server::Impl* impl, Stream&& s, std::string addr) : impl_(impl), ws_(std::forward<Stream>(s)), addr_(std::move(addr)) {}

  // Completes the handshake with the request HttpSession already parsed. Connected is called
  // before the first read, so the portal knows the address before any Message for it. On a
  // handshake error the peer is freed once the handler drops `self`.
  void Accept(http::request<http::string_body> req, base::Json details) {
    ws_.read_message_max(impl_->max_message);
    ws_.set_option(ws::stream_base::decorator([](ws::response_type& r) { r.set(http::field::server, "quorvane-devportal"); }));
    auto self = this->shared_from_this();
    ws_.async_accept(req, [self, details](error_code ec) {
      if (ec) return;
      self->impl_->portal->Connected(self->addr_, self, details);
      self->DoRead();
    });
  }

  // Queues the text. A write starts only when none is in flight, because a Beast stream allows one
  // async_write at a time. Text sent after the peer is closed is dropped.
  void Send(std::string text) override {
    auto self = this->shared_from_this();
    asio::post(impl_->ioc, [self, text = std::move(text)]() mutable {
      if (self->closed_) return;
      self->out_.push_back(std::move(text));
      if (!self->writing_) self->DoWrite();
    });
  }

  // Closing the socket makes the pending async_read fail, so DoRead calls Ended and the portal
  // hears Disconnected.
  void Close() override {
    auto self = this->shared_from_this();
    asio::post(impl_->ioc, [self] {
      self->closed_ = true;
      error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(self->ws_).socket().close(ignored);
    });
  }

 private:
  // Each completed read holds one whole message. The loop stops at the first error, including a
  // normal close by the remote side.
  void DoRead() {
    auto self = this->shared_from_this();
    ws_.async_read(buf_, [self](error_code ec, size_t n) {
      if (ec) {
        if (ec == ws::error::message_too_big) {
          // The portal receives this placeholder as if the peer had sent it, and then the
          // disconnect.
          self->impl_->portal->Message(self->addr_, "(message over the size limit)");
        }
        self->Ended();
        return;
      }
      std::string text = beast::buffers_to_string(self->buf_.data());
      // Empties buf_ so the next message does not start with this one's bytes.
      self->buf_.consume(n);
      self->impl_->portal->Message(self->addr_, text);
      self->DoRead();
    });
  }

  // The buffer points into out_.front(). That element is popped only after the write completes,
  // and deque push_back in Send keeps references to existing elements valid.
  void DoWrite() {
    writing_ = true;
    ws_.text(true);
    auto self = this->shared_from_this();
    ws_.async_write(asio::buffer(out_.front()), [self](error_code ec, size_t) {
      self->out_.pop_front();
      // After a failed write all queued text is dropped and later Sends are ignored. The
      // disconnect is reported by the read side, not here.
      if (ec) {
        self->writing_ = false;
        self->closed_ = true;
        self->out_.clear();
        return;
      }
      if (!self->out_.empty() && !self->closed_) {
        self->DoWrite();
      } else {
        self->writing_ = false;
      }
    });
  }

  // reported_ keeps Disconnected to one call per connection. The pointer tells which connection
  // for this address ended.
  void Ended() {
    closed_ = true;
    if (reported_) return;
    reported_ = true;
    impl_->portal->Disconnected(addr_, this);
  }

  Server::Impl* impl_;
  WS ws_;
  std::string addr_;
  beast::flat_buffer buf_;
  std::deque<std::string> out_;
  bool writing_ = false;
  bool closed_ = false;
  bool reported_ = false;
};

// Serves one TCP or TLS connection, one request at a time, for as long as keep-alive lasts. A
// WebSocket path hands the stream to a WsPeer, which ends this session.
template <typename Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  template <typename... Args>
  HttpSession(Server::Impl* impl, Args&&... args) : impl_(impl), stream_(std::forward<Args>(args)...) {}

  // A TLS session runs the server handshake first. A failed handshake drops the session without a
  // response.
  void Start() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      Read();
    } else {
      auto self = this->shared_from_this();
      stream_.async_handshake(asio::ssl::stream_base::server, [self](error_code ec) {
        if (!ec) self->Read();
      });
    }
  }

 private:
  // A request parser cannot be reused after release(), so each request gets a fresh one. A read
  // error, such as the client hanging up, ends the session quietly.
  void Read() {
    parser_.emplace();
    parser_->body_limit(impl_->max_message);
    auto self = this->shared_from_this();
    http::async_read(stream_, buf_, *parser_, [self](error_code ec, size_t) {
      if (ec) return;
      self->Handle(self->parser_->release());
    });
  }

  void Handle(http::request<http::string_body> req) {
    std::string target(req.target());
    // For example, "/test/inbox?id=a&wait=5" gives path "/test/inbox" and query "id=a&wait=5".
    std::string path = target.substr(0, target.find('?'));
    std::string query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
    std::string auth(req[http::field::authorization]);
    if (path == "/ws/host" || path == "/ws/client") {
      if (!ws::is_upgrade(req)) return Write(HttpResponse{400, "text/plain", "websocket upgrade expected\n", ""}, req);
      auto params = base::ParseQuery(query);
      std::string addr;
      if (path == "/ws/host") {
        // A refused host is recorded and answered with 401, and the connection is not kept alive.
        if (auto refused = impl_->portal->CheckHost(auth)) {
          impl_->portal->Refused(path, *refused, auth);
          return Write(HttpResponse{401, "application/json", base::Marshal(base::Json{{"error", *refused}}), ""}, req, false);
        }
        std::string name = params.count("name") ? params["name"] : "";
        // A missing or empty name becomes "host-" plus 6 hex digits from 3 random bytes. A missing
        // client id becomes 8 hex digits.
        if (name.empty()) name = "host-" + base::HexEncode(base::RandomBytes(3));
        addr = "host:" + name;
      } else {
        std::string id = params.count("id") ? params["id"] : "";
        if (id.empty()) id = base::HexEncode(base::RandomBytes(4));
        addr = "client:" + id;
      }
      base::Json details{{"path", path}, {"query", params}, {"authorization", auth}, {"target", target}};
      // stream_ is moved into the peer, so this session must not touch it again. The session is
      // freed when this handler returns, because nothing pending holds `self`.
      auto peer = std::make_shared<WsPeer<ws::stream<Stream>>>(impl_, std::move(stream_), addr);
      peer->Accept(std::move(req), details);
      return;
    }
    HttpRequest hr{std::string(req.method_string()), target, auth, req.body()};
    if (path == "/test/inbox" || path == "/test/pushes") {
      // May wait for messages: answered from a thread of its own.
      auto self = this->shared_from_this();
      // Runs on a waiter task so a long wait cannot block the io thread. The response is posted
      // back so the write still happens on the io thread; req is kept for its version and
      // keep-alive.
      impl_->waiters.Go([self, hr, req = std::move(req)]() mutable {
        HttpResponse r = self->impl_->portal->Http(hr);
        asio::post(self->impl_->ioc, [self, r, req = std::move(req)] { self->Write(r, req); });
      });
      return;
    }
    Write(impl_->portal->Http(hr), req);
  }

  // The response lives in a shared_ptr captured by the handler, because async_write needs it until
  // completion. The connection stays open only if both the caller and the request allow it.
  void Write(const HttpResponse& r, const http::request<http::string_body>& req, bool keep_alive = true) {
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(r.status), req.version());
    res->set(http::field::server, "quorvane-devportal");
    res->set(http::field::content_type, r.content_type);
    if (!r.location.empty()) res->set(http::field::location, r.location);
    res->body() = r.body;
    res->keep_alive(keep_alive && req.keep_alive());
    res->prepare_payload();
    auto self = this->shared_from_this();
    http::async_write(stream_, *res, [self, res](error_code ec, size_t) {
      if (ec) return;
      if (res->keep_alive()) {
        self->Read();
      } else {
        error_code ignored;
        // Only the sending side is shut down, so the client can still read the whole response.
        beast::get_lowest_layer(self->stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
      }
    });
  }

  Server::Impl* impl_;
  Stream stream_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

// Re-arms after every accept, failed ones included, until the accept is aborted or the acceptor is
// closed. Each session keeps itself alive through its own handlers.
void AcceptLoop(Server::Impl* impl, tcp::acceptor* acceptor, bool tls) {
  acceptor->async_accept([impl, acceptor, tls](error_code ec, tcp::socket sock) {
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
    if (!ec) {
      if (tls) {
        std::make_shared<HttpSession<beast::ssl_stream<beast::tcp_stream>>>(impl, std::move(sock), impl->ctx)->Start();
      } else {
        std::make_shared<HttpSession<beast::tcp_stream>>(impl, std::move(sock))->Start();
      }
    }
    AcceptLoop(impl, acceptor, tls);
  });
}

// Splits at the last colon, so "[::1]:8443" gives host "::1" and port "8443", and ":8080" listens
// on 0.0.0.0. "localhost" is mapped because make_address takes only numeric addresses. Port 0 is
// accepted.
base::Result<tcp::endpoint> ParseListen(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return base::Errorf("listen address {} needs host:port", base::Quote(addr));
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  error_code ec;
  auto ip = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
  if (ec) return base::Errorf("listen address {}: {}", base::Quote(addr), ec.message());
  auto p = base::ParseInt(port);
  if (!p.ok() || *p < 0 || *p > 65535) return base::Errorf("listen address {}: bad port", base::Quote(addr));
  return tcp::endpoint(ip, static_cast<unsigned short>(*p));
}

// Stops at the first failing step. On success *port is the bound port, so a requested 0 reports
// the port the system chose. impl->host becomes a connectable form of the address, and when both
// listeners are started the TLS one sets it last.
base::Error Listen(Server::Impl* impl, const std::string& addr, std::optional<tcp::acceptor>* out, int* port) {
  auto ep = ParseListen(addr);
  if (!ep.ok()) return ep.error();
  error_code ec;
  out->emplace(impl->ioc);
  auto& a = **out;
  a.open(ep->protocol(), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(*ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Errorf("listen on {}: {}", addr, ec.message());
  *port = a.local_endpoint().port();
  auto host = ep->address();
  impl->host = host.is_unspecified() ? "127.0.0.1" : (host.is_v6() ? "[" + host.to_string() + "]" : host.to_string());
  return {};
}

}  // namespace

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() { Stop(); }

// Everything that can fail is checked before the io thread starts. On an error the returned Impl
// is destroyed and its acceptors close with it.
base::Result<std::unique_ptr<Server>> Server::Start(const ServerOptions& sopts, Options popts) {
  auto impl = std::make_unique<Impl>();
  impl->max_message = sopts.max_message;
  if (sopts.listen.empty() && sopts.tls_listen.empty()) return base::Error("nothing to listen on");
  if (!sopts.tls_listen.empty()) {
    if (sopts.tls_cert.empty() || sopts.tls_key.empty()) return base::Error("TLS needs a certificate and a key");
    error_code ec;
    impl->ctx.use_certificate_chain_file(sopts.tls_cert, ec);
    if (ec) return base::Errorf("load certificate {}: {}", base::Quote(sopts.tls_cert), ec.message());
    impl->ctx.use_private_key_file(sopts.tls_key, asio::ssl::context::pem, ec);
    if (ec) return base::Errorf("load key {}: {}", base::Quote(sopts.tls_key), ec.message());
  }
  impl->portal = std::make_unique<Portal>(std::move(popts));
  if (!sopts.listen.empty()) {
    if (auto err = Listen(impl.get(), sopts.listen, &impl->plain, &impl->port)) return err;
    AcceptLoop(impl.get(), &*impl->plain, false);
  }
  if (!sopts.tls_listen.empty()) {
    if (auto err = Listen(impl.get(), sopts.tls_listen, &impl->tls, &impl->tls_port)) return err;
    AcceptLoop(impl.get(), &*impl->tls, true);
  }
  Impl* raw = impl.get();
  // The thread reaches Impl through a raw pointer; Impl::Stop joins the thread before Impl's
  // members go away. An exception from a handler ends run(), after which nothing more is served.
  impl->thread = base::Thread("devportal-io", [raw] {
    try {
      raw->ioc.run();
    } catch (const std::exception& e) {
      QV_LOG("PANIC in devportal io thread: {}", base::SafeText(e.what()));
    }
  });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Portal& Server::portal() { return *impl_->portal; }
int Server::port() const { return impl_->port; }
int Server::tls_port() const { return impl_->tls_port; }
std::string Server::host() const { return impl_->host; }
std::string Server::ws_url() const { return impl_->port ? "ws://" + impl_->host + ":" + std::to_string(impl_->port) : ""; }
std::string Server::wss_url() const {
  return impl_->tls_port ? "wss://" + impl_->host + ":" + std::to_string(impl_->tls_port) : "";
}
// It can be called more than once. The portal stays usable in-process until the Server is
// destroyed.
void Server::Stop() {
  if (impl_) impl_->Stop();
}

}  // namespace devportal
