// Boost.Beast lives here only (it compiles slowly).
#include <utility>

#include "signaling/websocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>
#include <optional>
#include <thread>

#include "base/strings.h"
#include "base/thread.h"
#include "signaling/url.h"

namespace signaling {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = beast::error_code;

void DialControl::OnAbort(std::function<void()> fn) {
  std::unique_lock<std::mutex> lock(mu_);
  if (aborted_) {
    lock.unlock();
    if (fn) fn();
    return;
  }
  fn_ = std::move(fn);
}

void DialControl::Abort() {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (aborted_) return;
    aborted_ = true;
    fn = std::move(fn_);
  }
  if (fn) fn();
}

bool DialControl::Aborted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return aborted_;
}

namespace {

// An io_context with its own thread, alive as long as a dial or a connection.
struct Io {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(ioc)};
  base::Thread thread{"portal-io", [this] { ioc.run(); }};
  std::once_flag stopped;
  void Stop() {
    std::call_once(stopped, [this] {
      work.reset();
      ioc.stop();
      thread.Join();
    });
  }
  ~Io() { Stop(); }
};

// Runs start(done) on the io thread and waits until done(ec) is called.
template <typename Start>
error_code Await(Io& io, Start start) {
  auto p = std::make_shared<std::promise<error_code>>();
  auto f = p->get_future();
  asio::post(io.ioc, [start = std::move(start), p]() mutable { start([p](error_code ec) { p->set_value(ec); }); });
  return f.get();
}

// Interrupts the stage of a dial under way (time-out or abort): the current
// closer runs on the io thread. Cleared when the dial ends.
struct Interrupter : std::enable_shared_from_this<Interrupter> {
  std::mutex mu;
  std::function<void()> closer;
  std::string why;

  void Set(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mu);
    closer = std::move(fn);
  }
  void Fire(Io& io, const std::string& reason) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (why.empty()) why = reason;
    }
    asio::post(io.ioc, [self = shared_from_this()] {
      std::lock_guard<std::mutex> lock(self->mu);
      if (self->closer) self->closer();
    });
  }
  std::string Why() {
    std::lock_guard<std::mutex> lock(mu);
    return why;
  }
  // Runs fn under the lock the closer runs under, so a socket changing hands
  // in fn is never closed half-way through the move.
  void Change(const std::function<void()>& fn) {
    std::lock_guard<std::mutex> lock(mu);
    fn();
  }
};

template <typename WS>
class WsConn : public Conn {
 public:
  WsConn(std::shared_ptr<Io> io, std::shared_ptr<asio::ssl::context> ctx, size_t max_message)
      : io_(std::move(io)), ctx_(std::move(ctx)), max_message_(max_message) {}
  ~WsConn() override {
    ForceClose();
    if (io_) {
      Await(*io_, [](auto done) { done(error_code{}); });  // lets the queued close run
      io_->Stop();
    }
    ws_.reset();  // before the io_context goes
    io_.reset();
  }

  std::optional<WS>& ws() { return ws_; }
  void SetFd(int fd) { fd_ = fd; }

  base::Result<std::string> Read() override {
    beast::flat_buffer buf;
    bool too_big = false;
    error_code ec = Await(*io_, [this, &buf, &too_big](auto done) { ReadSome(buf, too_big, done); });
    if (too_big) return base::Error("message too large", "too_big");
    if (ec) return base::Error(ec.message());
    return beast::buffers_to_string(buf.data());
  }

  base::Error Write(const std::string& data) override {
    error_code ec = Await(*io_, [this, &data](auto done) {
      ws_->text(true);
      ws_->async_write(asio::buffer(data), [done](error_code ec, size_t) { done(ec); });
    });
    if (ec) return base::Error(ec.message());
    return {};
  }

  // Reads one message piece by piece, stopping as soon as it passes the
  // limit (the caller then drops the connection without waiting on the peer).
  void ReadSome(beast::flat_buffer& buf, bool& too_big, std::function<void(error_code)> done) {
    constexpr size_t kPiece = 64 * 1024;
    if (buf.capacity() - buf.size() < kPiece) buf.reserve(std::max(buf.capacity() * 2, buf.size() + kPiece));
    ws_->async_read_some(buf, kPiece, [this, &buf, &too_big, done](error_code ec, size_t) {
      if (ec) return done(ec);
      if (buf.size() > max_message_) {
        too_big = true;
        return done(error_code{});
      }
      if (ws_->is_message_done()) return done(error_code{});
      ReadSome(buf, too_big, done);
    });
  }

  void ForceClose() override {
    if (closed_.exchange(true)) return;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (!io_) return;
    asio::post(io_->ioc, [this] {
      error_code ignored;
      beast::get_lowest_layer(*ws_).socket().close(ignored);
    });
  }

 private:
  std::shared_ptr<Io> io_;
  std::shared_ptr<asio::ssl::context> ctx_;
  std::optional<WS> ws_;
  size_t max_message_;
  int fd_ = -1;
  std::atomic<bool> closed_{false};
};

using PlainWS = ws::stream<beast::tcp_stream>;
using TlsWS = ws::stream<beast::ssl_stream<beast::tcp_stream>>;

bool IsIPLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

void SetKeepAlive(int fd, std::chrono::seconds every) {
  int on = 1;
  int secs = static_cast<int>(every.count());
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// What went wrong, preferring the time-out or abort that interrupted a stage.
base::Error StageError(Interrupter& intr, std::string_view stage, const error_code& ec) {
  std::string why = intr.Why();
  if (!why.empty()) return base::Errorf("{}: {}", stage, why);
  return base::Errorf("{}: {}", stage, ec.message());
}

// One dial's stages in the order they run: name lookup and TCP connection,
// the proxy's CONNECT, the TLS handshake (wss only), the WebSocket handshake.
// They share the dial's io thread, its interrupter (the whole-dial limit and
// an abort close the socket of the stage under way) and its options.
struct DialStages {
  const WebSocketOptions& opts;
  const DialRequest& req;
  base::Clock& clock;
  const URLParts& url;
  const std::optional<URLParts>& proxy;
  std::shared_ptr<Io> io;
  std::shared_ptr<Interrupter> intr;

  // A timer callback that interrupts the stage under way, for `why`.
  std::function<void()> Interrupt(const char* why) const {
    std::weak_ptr<Io> weak_io = io;
    return [intr = intr, weak_io, why] {
      if (auto live = weak_io.lock()) intr->Fire(*live, why);
    };
  }

  // Name lookup of the first hop (the proxy, else the portal), then a TCP
  // connection to its addresses one after another.
  base::Error ConnectTCP(tcp::resolver& resolver, beast::tcp_stream& tcp_stream) const {
    const URLParts& first_hop = proxy ? *proxy : url;
    tcp::resolver::results_type endpoints;
    error_code ec = Await(*io, [&](auto done) {
      resolver.async_resolve(first_hop.host, first_hop.port, [&, done](error_code ec, tcp::resolver::results_type r) {
        endpoints = r;
        done(ec);
      });
    });
    if (ec) return StageError(*intr, "lookup " + first_hop.host, ec);
    auto t = clock.AfterFunc(opts.connect_timeout, Interrupt("i/o timeout"));
    ec = Await(*io, [&](auto done) {
      tcp_stream.socket().async_connect(*endpoints.begin(), [done](error_code ec) { done(ec); });
    });
    // Try the remaining addresses one after another.
    for (auto it = std::next(endpoints.begin()); ec && it != endpoints.end() && intr->Why().empty(); ++it) {
      error_code ignored;
      tcp_stream.socket().close(ignored);
      ec = Await(*io, [&](auto done) { tcp_stream.socket().async_connect(*it, [done](error_code ec) { done(ec); }); });
    }
    t->Stop();
    if (ec) return StageError(*intr, "dial tcp " + first_hop.HostHeader(), ec);
    return {};
  }

  // The proxy's CONNECT to the portal, by hand; the reply must be 200 with
  // nothing after its header.
  base::Error ProxyConnect(beast::tcp_stream& tcp_stream) const {
    http::request<http::empty_body> connect{http::verb::connect, url.host + ":" + url.port, 11};
    if (IsIPLiteral(url.host) && url.host.find(':') != std::string::npos) {
      connect.target("[" + url.host + "]:" + url.port);
    }
    connect.set(http::field::host, connect.target());
    if (!proxy->userinfo.empty()) {
      auto user = base::PercentDecode(proxy->userinfo, false);
      connect.set(http::field::proxy_authorization, "Basic " + base::Base64Encode(user.ok() ? *user : proxy->userinfo));
    }
    auto t = clock.AfterFunc(opts.connect_timeout, Interrupt("i/o timeout"));
    error_code ec =
        Await(*io, [&](auto done) { http::async_write(tcp_stream, connect, [done](error_code ec, size_t) { done(ec); }); });
    beast::flat_buffer buf;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a CONNECT reply has no body
    if (!ec) {
      ec = Await(*io, [&](auto done) {
        http::async_read_header(tcp_stream, buf, parser, [done](error_code ec, size_t) { done(ec); });
      });
    }
    t->Stop();
    if (ec) return StageError(*intr, "proxy " + proxy->HostHeader(), ec);
    if (parser.get().result_int() != 200) {
      return base::Errorf("proxy {}: CONNECT refused: {} {}", proxy->HostHeader(), parser.get().result_int(),
                          std::string(parser.get().reason()));
    }
    if (buf.size() != 0) return base::Errorf("proxy {}: unexpected data after CONNECT reply", proxy->HostHeader());
    return {};
  }

  // The connection's socket becomes the one an interruption closes; fails
  // when the dial was interrupted while the socket changed hands.
  template <typename WS>
  base::Error TakeSocket(WsConn<WS>& conn, std::string_view stage) const {
    auto& wsock = *conn.ws();
    intr->Set([&wsock] {
      error_code ignored;
      beast::get_lowest_layer(wsock).socket().close(ignored);
    });
    if (!intr->Why().empty()) {  // interrupted while the socket changed hands
      intr->Set(nullptr);
      return base::Errorf("{}: {}", stage, intr->Why());
    }
    return {};
  }

  // The TLS handshake over the connected socket, the portal's certificate
  // checked against its name or address.
  base::Error TLSHandshake(TlsWS& wsock) const {
    SSL* ssl = wsock.next_layer().native_handle();
    if (IsIPLiteral(url.host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, url.host.c_str());
      SSL_set1_host(ssl, url.host.c_str());
    }
    error_code ec = Await(*io, [&](auto done) {
      wsock.next_layer().async_handshake(asio::ssl::stream_base::client, [done](error_code ec) { done(ec); });
    });
    if (ec) {
      intr->Set(nullptr);
      return StageError(*intr, "tls handshake", ec);
    }
    return {};
  }

  // The WebSocket handshake with the request's headers; the connection is
  // handed out once it succeeds.
  template <typename WS>
  base::Result<std::unique_ptr<Conn>> WebSocketHandshake(std::unique_ptr<WsConn<WS>> conn, int fd) const {
    auto& wsock = *conn->ws();
    wsock.read_message_max(0);  // our own limit, in Read
    wsock.set_option(ws::stream_base::decorator([&req = req](ws::request_type& r) {
      r.set(http::field::user_agent, "quorvane-host");
      for (const auto& [name, value] : req.headers) r.set(name, value);
    }));
    ws::response_type res;
    error_code ec = Await(*io, [&](auto done) {
      wsock.async_handshake(res, url.HostHeader(), url.target, [done](error_code ec) { done(ec); });
    });
    if (ec) {
      intr->Set(nullptr);
      if (ec == ws::error::upgrade_declined || ec == ws::error::bad_http_version) {
        return base::Errorf("websocket: bad handshake (HTTP {})", res.result_int());
      }
      return StageError(*intr, "websocket handshake", ec);
    }
    conn->SetFd(fd);
    return std::unique_ptr<Conn>(std::move(conn));
  }

  // wss: TLS then the WebSocket handshake over the connected socket.
  base::Result<std::unique_ptr<Conn>> UpgradeTLS(beast::tcp_stream& tcp_stream, int fd) const {
    error_code ec;
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    ctx->set_verify_mode(asio::ssl::verify_peer);
    ctx->set_default_verify_paths(ec);
    if (!opts.ca_file.empty()) {
      ctx->load_verify_file(opts.ca_file, ec);
      if (ec) return base::Errorf("load CA file {}: {}", base::Quote(opts.ca_file), ec.message());
    }
    auto conn = std::make_unique<WsConn<TlsWS>>(io, ctx, opts.max_message);
    intr->Change([&] { conn->ws().emplace(std::move(tcp_stream), *ctx); });
    if (auto err = TakeSocket(*conn, "tls handshake")) return err;
    if (auto err = TLSHandshake(*conn->ws())) return err;
    return WebSocketHandshake(std::move(conn), fd);
  }

  // ws: the WebSocket handshake straight over the connected socket.
  base::Result<std::unique_ptr<Conn>> UpgradePlain(beast::tcp_stream& tcp_stream, int fd) const {
    auto conn = std::make_unique<WsConn<PlainWS>>(io, nullptr, opts.max_message);
    intr->Change([&] { conn->ws().emplace(std::move(tcp_stream)); });
    if (auto err = TakeSocket(*conn, "websocket handshake")) return err;
    return WebSocketHandshake(std::move(conn), fd);
  }
};

}  // namespace

WebSocketDialer::WebSocketDialer(WebSocketOptions opts) : opts_(std::move(opts)) {}

base::Result<std::unique_ptr<Conn>> WebSocketDialer::Dial(const DialRequest& req, DialControl* control) {
  auto url = ParseURL(req.url);
  if (!url.ok()) return url.error();
  if (url->scheme != "ws" && url->scheme != "wss") return base::Errorf("unsupported URL scheme {}", base::Quote(url->scheme));
  std::optional<URLParts> proxy;
  if (opts_.use_env_proxy) {
    auto p = ProxyFromEnvironment(*url);
    if (!p.ok()) return p.error();
    proxy = *p;
  }
  const DialStages dial{opts_, req, opts_.clock ? *opts_.clock : base::Clock::Real(), *url, proxy,
                        std::make_shared<Io>(), std::make_shared<Interrupter>()};

  // The whole dial's limit and an abort close the socket of the stage under way.
  tcp::resolver resolver(dial.io->ioc);
  beast::tcp_stream tcp_stream(dial.io->ioc);
  dial.intr->Set([&] {
    resolver.cancel();
    error_code ignored;
    tcp_stream.socket().close(ignored);
  });
  // Every path out of Dial clears the closer before the stack objects go.
  struct ClearOnExit {
    std::shared_ptr<Interrupter> intr;
    ~ClearOnExit() { intr->Set(nullptr); }
  } clear_on_exit{dial.intr};
  auto whole = dial.clock.AfterFunc(opts_.handshake_timeout, dial.Interrupt("i/o timeout"));
  struct StopOnExit {
    std::shared_ptr<base::Timer> t;
    ~StopOnExit() { t->Stop(); }
  } stop_whole{whole};
  if (control) control->OnAbort(dial.Interrupt("dial aborted"));

  if (auto err = dial.ConnectTCP(resolver, tcp_stream)) return err;
  SetKeepAlive(tcp_stream.socket().native_handle(), opts_.keepalive);
  int fd = tcp_stream.socket().native_handle();
  if (proxy) {
    if (auto err = dial.ProxyConnect(tcp_stream)) return err;
  }
  if (url->secure()) return dial.UpgradeTLS(tcp_stream, fd);
  return dial.UpgradePlain(tcp_stream, fd);
}

base::Result<std::unique_ptr<Conn>> DialWebSocket(const DialRequest& req, const WebSocketOptions& opts) {
  WebSocketDialer d(opts);
  return d.Dial(req, nullptr);
}

}  // namespace signaling
