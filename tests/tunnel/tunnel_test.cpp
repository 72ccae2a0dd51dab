// The tunnel channel against local HTTP and WebSocket servers (Beast) with an
// in-memory data channel standing in for the client.
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "tunnel/handler.h"

namespace tunnel {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

class IgnoreSigpipeEnv : public ::testing::Environment {
 public:
  void SetUp() override { base::IgnoreSigpipe(); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new IgnoreSigpipeEnv);

struct Msg {
  uint8_t type;
  uint16_t id;
  uint8_t flags;
  std::string payload;
};

class MemChannel : public datachannel::Channel {
 public:
  const std::string& Label() const override { return label_; }
  base::Error Send(std::string_view m) override {
    std::lock_guard<std::mutex> lock(mu_);
    sent_.push_back(Msg{static_cast<uint8_t>(m[0]),
                        static_cast<uint16_t>(static_cast<uint8_t>(m[1]) << 8 | static_cast<uint8_t>(m[2])),
                        static_cast<uint8_t>(m[3]), std::string(m.substr(4))});
    cv_.notify_all();
    return {};
  }
  bool IsOpen() override { return true; }
  void OnOpen(std::function<void()>) override {}
  void OnClosed(std::function<void()> fn) override { closed_ = std::move(fn); }
  void OnMessage(std::function<void(std::string)> fn) override { message_ = std::move(fn); }

  void Deliver(uint8_t type, uint16_t id, std::string_view payload = {}, uint8_t flags = 0) {
    std::string m{static_cast<char>(type), static_cast<char>(id >> 8), static_cast<char>(id & 0xFF),
                  static_cast<char>(flags)};
    m.append(payload.data(), payload.size());
    message_(std::move(m));
  }
  // Waits for the message of that id ending the exchange (type `until`) and
  // returns every message of that id so far.
  std::vector<Msg> WaitFor(uint16_t id, uint8_t until, size_t nth = 1) {
    std::unique_lock<std::mutex> lock(mu_);
    std::vector<Msg> out;
    cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      out.clear();
      size_t seen = 0;
      for (auto& m : sent_) {
        if (m.id != id) continue;
        out.push_back(m);
        if (m.type == until && ++seen == nth) return true;
      }
      return false;
    });
    return out;
  }
  std::vector<Msg> Sent() {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }

 private:
  std::string label_ = "tunnel";
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Msg> sent_;
  std::function<void()> closed_;
  std::function<void(std::string)> message_;
};

// A local server on 127.0.0.1: every connection runs `serve` on a thread.
class Server {
 public:
  explicit Server(std::function<void(tcp::socket&)> serve) : serve_(std::move(serve)), acc_(ioc_) {
    tcp::endpoint ep(net::ip::address_v4::loopback(), 0);
    acc_.open(ep.protocol());
    acc_.bind(ep);
    acc_.listen();
    port_ = acc_.local_endpoint().port();
    thread_ = std::thread([this] {
      while (true) {
        tcp::socket s(ioc_);
        beast::error_code ec;
        acc_.accept(s, ec);
        if (ec || stop_) return;
        ++accepted_;
        std::lock_guard<std::mutex> lock(mu_);
        conns_.emplace_back([this, s = std::move(s)]() mutable {
          try {
            serve_(s);
          } catch (...) {
          }
        });
      }
    });
  }
  ~Server() {
    stop_ = true;
    beast::error_code ec;
    {
      tcp::socket poke(ioc_);
      poke.connect(tcp::endpoint(net::ip::address_v4::loopback(), port_), ec);
    }
    thread_.join();
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& t : conns_) t.join();
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  std::function<void(tcp::socket&)> serve_;
  net::io_context ioc_;
  tcp::acceptor acc_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::mutex mu_;
  std::list<std::thread> conns_;
};

void Reply(tcp::socket& s, http::status status, std::string body,
           std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::response<http::string_body> res{status, 11};
  for (auto& [k, v] : headers) res.insert(k, v);
  res.body() = std::move(body);
  res.prepare_payload();
  http::write(s, res);
}

base::Json Head(const std::vector<Msg>& msgs) {
  for (auto& m : msgs) {
    if (m.type == kRespHead) return *base::ParseJSON(m.payload);
  }
  return {};
}
std::string Body(const std::vector<Msg>& msgs) {
  std::string out;
  for (auto& m : msgs) {
    if (m.type == kRespBody) out += m.payload;
  }
  return out;
}

struct Tunnel {
  std::shared_ptr<MemChannel> dc = std::make_shared<MemChannel>();
  std::shared_ptr<Handler> h = NewHandler("phone", dc);
  void Req(uint16_t id, const base::Json& j) { dc->Deliver(kReqHead, id, j.dump()); }
};

TEST(TunnelHTTPTest, GetWithCookiesAndHeaders) {
  std::promise<std::string> seen;
  Server srv([&](tcp::socket& s) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    http::read(s, buf, req);
    seen.set_value(std::string(req.method_string()) + " " + std::string(req.target()) + " host=" +
                   std::string(req[http::field::host]) + " x=" + std::string(req["X-Custom"]));
    Reply(s, http::status::ok, "hello",
          {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"X-Multi", "one"}, {"X-Multi", "two"}});
  });
  Tunnel t;
  t.Req(7, {{"method", ""}, {"url", "/path?q=1"}, {"port", srv.port()}, {"headers", {{"x-custom", "v"}, {"Host", "evil"}}}});
  t.dc->Deliver(kReqEnd, 7);
  auto msgs = t.dc->WaitFor(7, kRespEnd);
  EXPECT_EQ(seen.get_future().get(), "GET /path?q=1 host=127.0.0.1:" + std::to_string(srv.port()) + " x=v");
  auto head = Head(msgs);
  EXPECT_EQ(head["status"], 200);
  EXPECT_EQ(head["headers"]["X-Tunnel-Set-Cookie"], "a=1\nb=2");
  EXPECT_FALSE(head["headers"].contains("Set-Cookie"));
  EXPECT_EQ(head["headers"]["X-Multi"], "one");
  EXPECT_EQ(Body(msgs), "hello");
  EXPECT_EQ(msgs.back().type, kRespEnd);
  t.h->Close();
  t.h->WaitIdle();
}

TEST(TunnelHTTPTest, StreamedBodyReachesServerInOrderBeforeTheEnd) {
  std::promise<void> first_piece;
  Server srv([&](tcp::socket& s) {
    beast::flat_buffer buf;
    http::request_parser<http::buffer_body> p;
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    http::read_header(s, buf, p);
    std::string body;
    bool signalled = false;
    char tmp[8192];
    while (!p.is_done()) {
      p.get().body().data = tmp;
      p.get().body().size = sizeof tmp;
      beast::error_code ec;
      http::read_some(s, buf, p, ec);
      if (ec && ec != http::error::need_buffer) return;
      body.append(tmp, sizeof tmp - p.get().body().size);
      if (!body.empty() && !signalled) {
        signalled = true;
        first_piece.set_value();
      }
    }
    Reply(s, http::status::ok, body);
  });
  Tunnel t;
  t.Req(1, {{"method", "POST"}, {"url", "/up"}, {"port", srv.port()}});
  std::string all;
  for (int i = 0; i < 1000; ++i) {
    std::string piece = fmt::format("piece-{:04d};", i);
    all += piece;
    t.dc->Deliver(kReqBody, 1, piece);
    if (i == 0) {
      // The server holds the first piece while the request is still open.
      ASSERT_EQ(first_piece.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    }
  }
  t.dc->Deliver(kReqEnd, 1);
  auto msgs = t.dc->WaitFor(1, kRespEnd);
  EXPECT_EQ(Head(msgs)["status"], 200);
  EXPECT_TRUE(Body(msgs) == all) << Body(msgs).size() << " vs " << all.size();
  t.h->WaitIdle();
}

TEST(TunnelHTTPTest, PiecesBeforeTheirHeadAreKept) {
  Server srv([&](tcp::socket& s) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    http::read(s, buf, req);
    Reply(s, http::status::ok, "got " + req.body());
  });
  Tunnel t;
  t.dc->Deliver(kReqBody, 5, "early-");
  t.dc->Deliver(kReqBody, 5, "pieces");
  t.dc->Deliver(kReqEnd, 5);
  t.Req(5, {{"method", "PUT"}, {"url", "/"}, {"port", srv.port()}});
  auto msgs = t.dc->WaitFor(5, kRespEnd);
  EXPECT_EQ(Body(msgs), "got early-pieces");
  t.h->WaitIdle();
}

TEST(TunnelHTTPTest, ErrorAnswers) {
  // A port nobody listens on.
  int closed_port;
  {
    net::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    closed_port = a.local_endpoint().port();
  }
  Tunnel t;
  struct Case {
    uint16_t id;
    std::string payload;
    int status;
    std::string error;  // part of X-Tunnel-Error
  };
  std::vector<Case> cases = {
      {1, R"({"url":"/","port":0})", 400, "invalid port"},
      {2, R"({"url":"/","port":65536})", 400, "invalid port"},
      {3, "{not json", 400, "bad request"},
      {4, fmt::format(R"({{"url":"/","port":{}}})", closed_port), 502, "connection refused"},
      {5, fmt::format(R"({{"url":"/","port":{},"scheme":"gopher"}})", closed_port), 502, "unsupported protocol scheme"},
      {6, fmt::format(R"({{"method":"B AD","url":"/","port":{}}})", closed_port), 400, "invalid method"},
  };
  for (const auto& c : cases) {
    t.dc->Deliver(kReqHead, c.id, c.payload);
    t.dc->Deliver(kReqEnd, c.id);
    auto msgs = t.dc->WaitFor(c.id, kRespEnd);
    ASSERT_EQ(msgs.size(), 2u) << c.id;
    auto head = Head(msgs);
    EXPECT_EQ(head["status"], c.status) << c.id;
    EXPECT_NE(head["headers"]["X-Tunnel-Error"].get<std::string>().find(c.error), std::string::npos)
        << c.id << " " << head.dump();
  }
  t.h->WaitIdle();
}

TEST(TunnelHTTPTest, CancelBeforeTheAnswerSendsNothing) {
  std::promise<void> got;
  std::promise<void> release;
  auto released = release.get_future().share();
  Server srv([&](tcp::socket& s) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    http::read(s, buf, req);
    got.set_value();
    released.wait();
  });
  Tunnel t;
  t.Req(9, {{"url", "/slow"}, {"port", srv.port()}});
  t.dc->Deliver(kReqEnd, 9);
  ASSERT_EQ(got.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  t.dc->Deliver(kCancel, 9);
  t.h->WaitIdle();
  release.set_value();
  EXPECT_TRUE(t.dc->Sent().empty());
}

TEST(TunnelHTTPTest, RedirectsFollowedOnlyToLoopback) {
  Server other([&](tcp::socket& s) { Reply(s, http::status::ok, "elsewhere"); });
  Server srv([&](tcp::socket& s) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    http::read(s, buf, req);
    if (req.target() == "/away") {
      Reply(s, http::status::found, "", {{"Location", fmt::format("http://localhost:{}/x", other.port())}});
    } else if (req.target() == "/here") {
      Reply(s, http::status::found, "", {{"Location", "/final"}});
    } else {
      Reply(s, http::status::ok, "final " + std::string(req.method_string()));
    }
  });
  Tunnel t;
  t.Req(1, {{"url", "/away"}, {"port", srv.port()}});
  t.dc->Deliver(kReqEnd, 1);
  auto away = t.dc->WaitFor(1, kRespEnd);
  EXPECT_EQ(Head(away)["status"], 302);
  EXPECT_EQ(Head(away)["headers"]["Location"], fmt::format("http://localhost:{}/x", other.port()));
  EXPECT_EQ(other.accepted(), 0);

  t.Req(2, {{"method", "POST"}, {"url", "/here"}, {"port", srv.port()}, {"body", "data"}});
  auto here = t.dc->WaitFor(2, kRespEnd);
  EXPECT_EQ(Head(here)["status"], 200);
  EXPECT_EQ(Body(here), "final GET");
  t.h->WaitIdle();
}

void EchoWS(tcp::socket& s) {
  websocket::stream<tcp::socket> ws(std::move(s));
  ws.accept();
  while (true) {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws.read(buf, ec);
    if (ec) return;
    const std::string text = beast::buffers_to_string(buf.data());
    if (text == "close-me") {
      ws.close(websocket::close_code::normal, ec);
      // Drain until the close completes.
      while (!ec) ws.read(buf, ec);
      return;
    }
    ws.binary(ws.got_binary());
    ws.write(buf.data(), ec);
    if (ec) return;
  }
}

TEST(TunnelWSTest, EchoAndCloseFromEitherSide) {
  Server srv(EchoWS);
  Tunnel t;
  const base::Json open{{"url", "/ws"}, {"port", srv.port()}};
  t.dc->Deliver(kWSOpen, 3, open.dump());
  auto opened = t.dc->WaitFor(3, kWSOpened);
  ASSERT_EQ(opened.back().type, kWSOpened);
  t.dc->Deliver(kWSData, 3, "hi there", 0);
  t.dc->Deliver(kWSData, 3, std::string("\x00\x01\x02", 3), 1);
  auto echoes = t.dc->WaitFor(3, kWSData, 2);
  ASSERT_EQ(echoes.size(), 3u);
  EXPECT_EQ(echoes[1].payload, "hi there");
  EXPECT_EQ(echoes[1].flags, 0);
  EXPECT_EQ(echoes[2].payload, std::string("\x00\x01\x02", 3));
  EXPECT_EQ(echoes[2].flags, 1);
  t.dc->Deliver(kWSClose, 3);
  auto closed = t.dc->WaitFor(3, kWSClose);
  EXPECT_EQ(closed.back().type, kWSClose);
  t.dc->Deliver(kWSData, 3, "after close");  // unknown id now: dropped

  // The local server ends the connection.
  t.dc->Deliver(kWSOpen, 4, open.dump());
  t.dc->WaitFor(4, kWSOpened);
  t.dc->Deliver(kWSData, 4, "close-me");
  auto ended = t.dc->WaitFor(4, kWSClose);
  EXPECT_EQ(ended.back().type, kWSClose);
  t.h->WaitIdle();
}

TEST(TunnelWSTest, OpenFailures) {
  Tunnel t;
  struct Case {
    uint16_t id;
    std::string payload;
    std::string prefix;
  };
  for (const auto& c : std::vector<Case>{{1, R"({"url":"/","port":80,"scheme":"ftp"})", "dial failed: "},
                                         {2, R"({"url":"/","port":0})", "invalid port"},
                                         {3, "nope", "bad request: "},
                                         {4, R"({"url":"/","port":1})", "dial failed: "}}) {
    t.dc->Deliver(kWSOpen, c.id, c.payload);
    auto msgs = t.dc->WaitFor(c.id, kWSError);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].payload.rfind(c.prefix, 0), 0u) << msgs[0].payload;
  }
  t.h->WaitIdle();
}

}  // namespace
}  // namespace tunnel
