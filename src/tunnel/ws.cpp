// One tunnelled WebSocket connection to a local server, run on its own
// network task: dial (10 s for the handshake), then whole messages read and
// forwarded, and the client's messages written one at a time in its order.
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>

#include "base/log.h"
#include "base/strings.h"
#include "tunnel/core.h"
#include "tunnel/error_text.h"
#include "tunnel/handler.h"

namespace tunnel {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// Owns its own io_context: Run drives everything on one task thread, while Write and Abort, called
// from other threads, post their work onto that context so that ws_ and out_ are touched only
// there.
class WsConn : public WsConnBase, public std::enable_shared_from_this<WsConn> {
 public:
  WsConn(std::shared_ptr<Core> core, uint16_t id, WsOpenSpec spec)
      : c_(std::move(core)), id_(id), spec_(std::move(spec)), ws_(ioc_) {}

  // Runs the connection to its end on the calling thread.
  void Run() {
    auto& stream = beast::get_lowest_layer(ws_);
    // The 10 s expiry covers connect and handshake together and is lifted only after the handshake
    // succeeds; when it expires, the pending callback gets an error and DialFailed runs.
    stream.expires_after(std::chrono::seconds(10));
    const auto port = static_cast<unsigned short>(spec_.port);
    // The callbacks capture a raw this; StartWS's task holds a shared_ptr until Run returns.
    stream.async_connect(tcp::endpoint(net::ip::address_v4::loopback(), port), [this](beast::error_code ec) {
      if (ec) return DialFailed(ec);
      if (!spec_.protocols.empty()) {
        const std::string protos = base::Join(spec_.protocols, ", ");
        // All protocols are offered in one header: {"chat", "json"} gives "chat, json".
        ws_.set_option(websocket::stream_base::decorator(
            [protos](websocket::request_type& req) { req.set(http::field::sec_websocket_protocol, protos); }));
      }
      const std::string host = fmt::format("127.0.0.1:{}", spec_.port);
      const std::string target = spec_.url.empty() ? "/" : spec_.url;
      ws_.async_handshake(host, target, [this](beast::error_code ec) {
        if (ec) return DialFailed(ec);
        beast::get_lowest_layer(ws_).expires_never();
        Opened();
      });
    });
    // Returns once no work is left, i.e. after the read chain has ended and any write in flight
    // has completed.
    ioc_.run();
  }

  void Write(std::string data, bool binary) override {
    net::post(ioc_, [this, data = std::move(data), binary]() mutable {
      out_.emplace_back(std::move(data), binary);
      // Starts the write chain only when none is running; otherwise DoWrite's completion takes the
      // next message, which keeps the client's order.
      if (!writing_) DoWrite();
    });
  }

  void Abort() override {
    // The flag is set at once, so a dial still in progress can tell an abort from other failures;
    // the socket itself is closed on the network task.
    aborted_.store(true);
    net::post(ioc_, [this] {
      beast::error_code ec;
      beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(ws_).socket().close(ec);
    });
  }

 private:
  void DialFailed(const beast::error_code& ec) {
    // Forget removes the connection from dialing, and from ws only while the entry is this object,
    // so a newer connection with the same id stays.
    Forget();
    // After Abort the dial error reads "connection closed" instead of the socket error.
    c_->SendWSError(id_, "dial failed: " + (aborted_.load() ? std::string("connection closed") : ErrText(ec)));
  }

  void Forget() {
    std::lock_guard<std::mutex> lock(c_->mu);
    c_->dialing.erase(shared_from_this());
    if (auto it = c_->ws.find(id_); it != c_->ws.end() && it->second.get() == this) c_->ws.erase(it);
  }

  void Opened() {
    bool closed = false;
    {
      std::lock_guard<std::mutex> lock(c_->mu);
      c_->dialing.erase(shared_from_this());
      // closed is read and ws is updated under the same lock that clears dialing, so the
      // connection is either registered or closed right here.
      closed = c_->closed || aborted_.load();
      if (!closed) c_->ws[id_] = shared_from_this();
    }
    if (closed) {
      // The channel closed while dialling: end the connection at once.
      beast::error_code ec;
      // Neither kWSOpened nor an error frame is sent in this case.
      beast::get_lowest_layer(ws_).socket().close(ec);
      return;
    }
    c_->Send(kWSOpened, id_, 0, {});
    DoRead();
  }

  void DoRead() {
    ws_.async_read(rbuf_, [this](beast::error_code ec, size_t) {
      if (ec) {
        // Closes with the normal or going-away code are not logged; every ending, logged or not,
        // unregisters, closes the socket and sends kWSClose.
        const bool normal = ec == websocket::error::closed &&
                            (ws_.reason().code == websocket::close_code::normal ||
                             ws_.reason().code == websocket::close_code::going_away);
        if (!normal) QV_LOG("tunnel: ws read error connID={}: {}", id_, ErrText(ec));
        Forget();
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
        c_->Send(kWSClose, id_, 0, {});
        return;
      }
      const bool binary = ws_.got_binary();
      const auto data = rbuf_.data();
      // Flag 1 marks binary and 0 text; the whole message goes out as one frame, then the buffer
      // is emptied for the next read.
      c_->Send(kWSData, id_, binary ? 1 : 0,
               std::string_view(static_cast<const char*>(data.data()), data.size()));
      rbuf_.consume(rbuf_.size());
      DoRead();
    });
  }

  void DoWrite() {
    writing_ = true;
    auto& front = out_.front();
    // The message type is set for each message, right before its write.
    ws_.binary(front.second);
    ws_.async_write(net::buffer(front.first), [this](beast::error_code ec, size_t) {
      if (ec) QV_LOG("tunnel: ws write error connID={}: {}", id_, ErrText(ec));
      out_.pop_front();
      if (ec || out_.empty()) {
        // After a failed write the rest of the queue is dropped and writing_ cleared, so a later
        // Write starts a new chain.
        if (ec) out_.clear();
        writing_ = false;
        return;
      }
      DoWrite();
    });
  }

  std::shared_ptr<Core> c_;
  const uint16_t id_;
  const WsOpenSpec spec_;
  net::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer rbuf_;
  std::deque<std::pair<std::string, bool>> out_;  // the network task's own
  // True while an async_write is in flight; read and written only on the network task.
  bool writing_ = false;
  // Set by Abort from any thread; read on the network task by DialFailed and Opened.
  std::atomic<bool> aborted_{false};
};

}  // namespace

void StartWS(std::shared_ptr<Core> core, uint16_t id, WsOpenSpec spec) {
  // A scheme other than ws is reported as a dial failure at once, and no task is started.
  const std::string scheme = spec.scheme.empty() ? "ws" : spec.scheme;
  if (scheme != "ws") {
    const std::string why = scheme == "wss" ? "secure WebSockets are not supported by this host"
                                            : "bad scheme " + base::Quote(scheme);
    return core->SendWSError(id, "dial failed: " + why);
  }
  auto conn = std::make_shared<WsConn>(core, id, std::move(spec));
  {
    std::lock_guard<std::mutex> lock(core->mu);
    // Once the channel is closed, no connection starts and nothing is sent.
    if (core->closed) return;
    // Holds the connection while it dials; Opened or Forget removes it.
    core->dialing.insert(conn);
  }
  core->TaskStarted();
  core->task_threads.Go([core, conn] {
    try {
      conn->Run();
    } catch (const std::exception& e) {
      QV_LOG("PANIC in tunnel ws: {}", e.what());
    }
    core->TaskEnded();
  });
}

}  // namespace tunnel
