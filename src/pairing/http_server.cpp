#include <utility>

#include "pairing/http_server.h"

#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <set>
#include <thread>

#include "base/conn_limit.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/thread.h"

namespace pairing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// The accept thread and each connection task hold their own reference, so this state stays valid
// for whichever of them finishes last.
struct LoopbackServer::Impl {
  Handler handler;
  asio::io_context io;
  std::unique_ptr<tcp::acceptor> acceptor;
  base::Thread accept_thread;
  base::TaskGroup conn_threads{"http-conn"};  // one per connection
  int port = 0;
  std::mutex mu;
  // Descriptors of connections being served, so that Close can shut them down; each Serve removes
  // its own.
  std::set<int> open_fds;
  bool closed = false;
  base::Clock* clock = &base::Clock::Real();
  base::ConnectionLimit limit{"http", kMaxConnections};
};

namespace {

void Serve(std::shared_ptr<LoopbackServer::Impl> impl, std::shared_ptr<tcp::socket> sock) {
  const int fd = sock->native_handle();
  // A connection that sends no complete request in time is ended.
  base::IdleCutoff cutoff(*impl->clock, kIdleTimeout, fd);
  try {
    boost::beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // A body over 1 MiB or a header block over 64 KiB fails the read, and the failed read ends
      // the connection.
      parser.body_limit(1 << 20);
      parser.header_limit(64 << 10);
      boost::system::error_code ec;
      // A connection is marked idle only while it waits for its next request, so the limit never
      // picks one whose request is being handled.
      impl->limit.SetIdle(fd, true);
      cutoff.Arm();
      http::read(*sock, buf, parser, ec);
      cutoff.Disarm();
      impl->limit.SetIdle(fd, false);
      if (ec) break;
      auto& req = parser.get();
      HttpRequest r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      auto q = r.target.find('?');
      auto raw_path = r.target.substr(0, q);
      auto path = base::PercentDecode(raw_path, false);
      r.path = path ? *path : raw_path;
      if (q != std::string::npos) r.query = base::ParseQuery(std::string_view(r.target).substr(q + 1));
      r.host = std::string(req[http::field::host]);
      if (auto it = req.find(http::field::origin); it != req.end()) {
        r.has_origin = true;
        r.origin = std::string(it->value());
      }
      r.body = std::move(req.body());
      HttpReply reply;
      try {
        reply = impl->handler(r);
      } catch (const std::exception& e) {
        QV_LOG("http: handler failed for {}: {}", base::Quote(r.path), e.what());
        reply = MakeReply(500, "text/plain; charset=utf-8", "internal error\n");
      }
      // The reply repeats the request's HTTP version and keeps the connection open only when the
      // request asked for that.
      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
      res.set(http::field::cache_control, "no-store");
      res.keep_alive(req.keep_alive());
      res.body() = std::move(reply.body);
      res.prepare_payload();
      http::write(*sock, res, ec);
      if (reply.after_write) reply.after_write();
      if (ec || !res.keep_alive()) break;
    }
  } catch (const std::exception& e) {
    QV_LOG("http: connection error: {}", e.what());
  }
  // Every exit from the loop reaches this point, so the limit's slot and the open_fds entry are
  // released in all cases.
  cutoff.Disarm();
  impl->limit.Remove(fd);
  {
    std::lock_guard<std::mutex> lock(impl->mu);
    impl->open_fds.erase(fd);
  }
  boost::system::error_code ignored;
  sock->shutdown(tcp::socket::shutdown_both, ignored);
  sock->close(ignored);
}

}  // namespace

LoopbackServer::LoopbackServer(Handler handler) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
}

LoopbackServer::~LoopbackServer() { Close(); }

int LoopbackServer::port() const { return impl_->port; }

void LoopbackServer::SetClock(base::Clock* clock) { impl_->clock = clock; }

base::Result<int> LoopbackServer::Listen(int port) {
  try {
    auto acc = std::make_unique<tcp::acceptor>(impl_->io);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    acc->open(ep.protocol());
    acc->set_option(asio::socket_base::reuse_address(true));
    acc->bind(ep);
    acc->listen();
    // Read back from the socket so that port 0 reports the port the system chose.
    impl_->port = acc->local_endpoint().port();
    impl_->acceptor = std::move(acc);
  } catch (const boost::system::system_error& e) {
    return base::Errorf("listen tcp 127.0.0.1:{}: {}", port, e.code().message());
  }
  auto impl = impl_;
  impl_->accept_thread = base::Thread("http-accept", [impl] {
    base::AcceptBackoff backoff("http");
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(impl->io);
      boost::system::error_code ec;
      impl->acceptor->accept(*sock, ec);
      {
        std::lock_guard<std::mutex> lock(impl->mu);
        // Close shuts the acceptor down, which makes accept return; the flag tells that wake-up
        // apart from a real connection or error.
        if (impl->closed) break;
      }
      if (ec) {
        // A peer that dropped before being accepted is skipped; any other error that is not
        // temporary ends the loop.
        if (ec == asio::error::connection_aborted) continue;
        if (base::AcceptErrorIsTemporary(ec.value())) {
          // Out of descriptors: pause instead of spinning on the error.
          std::this_thread::sleep_for(backoff.Next(ec.message()));
          continue;
        }
        break;
      }
      backoff.Reset();
      if (!impl->limit.Add(sock->native_handle())) continue;  // the socket closes here
      {
        std::lock_guard<std::mutex> lock(impl->mu);
        // Checked again under the lock, because a Close between the accept and this point has
        // already shut down the descriptors it knew of, and this socket would never be woken.
        if (impl->closed) {
          impl->limit.Remove(sock->native_handle());
          break;
        }
        impl->open_fds.insert(sock->native_handle());
      }
      impl->conn_threads.Go([impl, sock] { Serve(impl, sock); });
    }
  });
  return impl_->port;
}

void LoopbackServer::Close() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Only the first call does anything, so the destructor does nothing after an explicit Close.
    if (impl_->closed) return;
    impl_->closed = true;
    // Wake the accept loop and every connection blocked in a read.
    if (impl_->acceptor) ::shutdown(impl_->acceptor->native_handle(), SHUT_RDWR);
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->accept_thread.Join();
  if (impl_->acceptor) {
    boost::system::error_code ignored;
    impl_->acceptor->close(ignored);
  }
  impl_->conn_threads.Close();
}

}  // namespace pairing
