/*
 * Tests the debug HTTP and WebSocket server against the session manager, port and clock of the
 * DebugServerTest fixture. Request does one blocking HTTP/1.1 exchange on a fresh socket for each
 * call, and RawConnect with EndedWithin watch bare sockets that the server may drop. Viewer speaks
 * the page's binary protocol: a four-byte header of type, big-endian session id and a zero byte,
 * followed by the payload. It rebuilds the screen from decoded frames. Time-out tests move the
 * fixture's clock by hand and then give the server real time to act. main ignores SIGPIPE, so a
 * write to a socket the server has closed fails instead of ending the process.
 */
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "testutil.h"
#include "terminal/decode.h"
#include "support/temp_dir.h"

namespace debugtest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The connect and write calls are the throwing asio overloads. A failed header read instead
// returns an HttpResult with its default values. Headers with an empty value are skipped, so
// passing "" for Content-Type sends no such header at all.
HttpResult Request(int port, const std::string& method, const std::string& target,
                   std::map<std::string, std::string> headers, const std::string& body) {
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  // 11 is beast's code for HTTP/1.1.
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  if (!headers.count("Host")) headers["Host"] = "127.0.0.1:" + std::to_string(port);
  for (const auto& [k, v] : headers) {
    if (!v.empty()) req.set(k, v);
  }
  req.body() = body;
  req.prepare_payload();
  http::write(sock, req);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // Tells the parser that a HEAD response carries no body, whatever Content-Length says.
  parser.skip(method == "HEAD");
  beast::error_code ec;
  http::read_header(sock, buf, parser, ec);
  HttpResult r;
  if (ec) return r;
  r.status = parser.get().result_int();
  r.contentType = std::string(parser.get()[http::field::content_type]);
  // A 101 response switches the socket to WebSocket and has no HTTP body. Reading one would block
  // on the upgraded connection.
  if (r.status != 101) {
    http::read(sock, buf, parser, ec);
    r.body = parser.get().body();
  }
  return r;
}

namespace {

// A parse failure is recorded as a non-fatal failure and yields a null Json, so the test goes on
// and reports the later mismatches too.
base::Json MustJSON(const HttpResult& r) {
  auto j = base::ParseJSON(r.body);
  EXPECT_TRUE(j.ok()) << r.body;
  return j.ok() ? *j : base::Json();
}

// A viewer connection as the page makes it, keeping the screen it was sent.
class Viewer {
 public:
  // The Origin is set to the server's own http origin, so the upgrade passes the check that
  // RefusesForeignHostAndOrigin covers. Binary mode is needed because headers hold raw bytes.
  Viewer(int port, uint16_t id) : ws_(io_) {
    ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    ws_.set_option(websocket::stream_base::decorator([port](websocket::request_type& req) {
      req.set(http::field::origin, "http://127.0.0.1:" + std::to_string(port));
    }));
    ws_.handshake("localhost:" + std::to_string(port), "/ws?session=" + std::to_string(id));
    ws_.binary(true);
    // A test that waits for something that never comes fails instead of
    // hanging: the connection is cut after 30 s.
    watchdog_ = std::thread([this] {
      // If closing_ is still false after 30 s, shutting the socket down makes any blocked read
      // fail. Read then reports a failure and returns type 0.
      std::unique_lock<std::mutex> lock(mu_);
      if (!cv_.wait_for(lock, 30s, [this] { return closing_; })) {
        ::shutdown(ws_.next_layer().native_handle(), SHUT_RDWR);
      }
    });
  }
  // Setting closing_ under the lock and notifying wakes the watchdog at once. It must be joined
  // here, before ws_ and its socket are destroyed.
  ~Viewer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    watchdog_.join();
  }
  void Send(uint8_t type, uint16_t id, const std::string& payload) {
    // Example: type 3 and id 4242 (0x1092) give the bytes 0x03 0x10 0x92 0x00, then the payload.
    std::string m{static_cast<char>(type), static_cast<char>(id >> 8), static_cast<char>(id & 0xff), 0};
    ws_.write(asio::buffer(m + payload));
  }
  // The next message (type, session id, payload).
  std::tuple<uint8_t, uint16_t, std::string> Read() {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    if (ec) {
      ADD_FAILURE() << "viewer read: " << ec.message();
      return {0, 0, ""};
    }
    std::string m = beast::buffers_to_string(buf.data());
    EXPECT_GE(m.size(), 4u);
    // The id is read big-endian from bytes 1 and 2; byte 3 is ignored. On a read error the tuple
    // starts with type 0, which callers treat as the end of the connection.
    return {static_cast<uint8_t>(m[0]), static_cast<uint16_t>((uint8_t(m[1]) << 8) | uint8_t(m[2])), m.substr(4)};
  }
  // Reads screen updates until a row shows `text` as output; false when the
  // connection ends first.
  bool WaitRow(const std::string& text, uint16_t id) {
    for (;;) {
      auto [type, sid, payload] = Read();
      if (type == 0) return false;
      // Scroll data is kept for the test to inspect and is not decoded as a screen frame.
      if (type == debug::kMsgScrollData) {
        last_scroll_ = payload;
        continue;
      }
      EXPECT_EQ(type, debug::kMsgScreen);
      EXPECT_EQ(sid, id);
      auto f = terminal::DecodeFrame(payload);
      if (!f.ok()) return false;
      // Only dirty rows are resent, so screen_ keeps the earlier text of every row not in this
      // frame and builds up the whole screen over many frames.
      for (const auto& row : f->DirtyRows) screen_[row.Index] = Trim(terminal::RowText(row));
      // Input typed before the shell's first prompt is echoed ahead of it,
      // and the output then follows the prompt on its row.
      for (const auto& [i, t] : screen_) {
        // Accepts a row that ends with text but contains no "echo". The echoed command line "echo
        // from-the-$((1+1))-viewer" therefore never matches, and only the output row does.
        if (t.size() >= text.size() && t.compare(t.size() - text.size(), text.size(), text) == 0 &&
            t.find("echo") == std::string::npos) {
          return true;
        }
      }
    }
  }
  // Close errors are ignored. The test checks the detach through the session's client count
  // instead.
  void Close() {
    beast::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }
  std::optional<std::string> last_scroll_;

 private:
  // Drops trailing spaces only, so a row padded to the terminal width compares by its visible end.
  static std::string Trim(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  std::map<int, std::string> screen_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  std::thread watchdog_;
};

// The foreign-request checks: Host and Origin, plain requests and upgrades.
TEST_F(DebugServerTest, RefusesForeignHostAndOrigin) {
  // A real session gives the upgrade cases a valid id, so a 403 can only come from the Host or
  // Origin check.
  auto s = mgr_->Create({});
  ASSERT_TRUE(s.ok()) << s.error().message();
  std::string p = std::to_string(port_);
  std::string ws = "/ws?session=" + std::to_string((*s)->ID);
  std::map<std::string, std::string> upgrade{{"Connection", "Upgrade"},
                                             {"Upgrade", "websocket"},
                                             {"Sec-WebSocket-Version", "13"},
                                             {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  // Accepted: loopback names carrying the server's own port, and an http Origin of the same.
  // Refused with 403: another port, no port, a foreign name, a "null" origin, and an https origin
  // on the same host and port.
  struct Case {
    const char* name;
    std::string target, host, origin;
    bool upgrade;
    int want;
  } cases[] = {
      {"own host", "/", "127.0.0.1:" + p, "", false, 200},
      {"localhost", "/api/sessions", "localhost:" + p, "", false, 200},
      {"same origin", "/api/sessions", "127.0.0.1:" + p, "http://localhost:" + p, false, 200},
      {"rebinding host", "/api/sessions", "evil.example:" + p, "", false, 403},
      {"other port", "/", "127.0.0.1:1", "", false, 403},
      {"no port", "/", "localhost", "", false, 403},
      {"foreign origin", "/api/sessions", "127.0.0.1:" + p, "http://evil.example", false, 403},
      {"null origin", "/api/sessions", "127.0.0.1:" + p, "null", false, 403},
      {"https origin", "/", "127.0.0.1:" + p, "https://127.0.0.1:" + p, false, 403},
      {"upgrade same origin", ws, "localhost:" + p, "http://127.0.0.1:" + p, true, 101},
      {"upgrade foreign origin", ws, "localhost:" + p, "http://evil.example", true, 403},
      {"upgrade foreign host", ws, "evil.example", "", true, 403},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one case's Host and Origin out of the next.
    auto h = c.upgrade ? upgrade : std::map<std::string, std::string>{};
    h["Host"] = c.host;
    if (!c.origin.empty()) h["Origin"] = c.origin;
    auto r = Request(port_, "GET", c.target, h);
    EXPECT_EQ(r.status, c.want) << c.name;
    if (c.want == 403) {
      EXPECT_EQ(r.body, "forbidden\n") << c.name;
    }
  }
  // Request fills in the correct Host, so only the Origin is foreign here. The session count
  // staying at 1 shows the refusal happens before any session is made.
  auto created = Request(port_, "POST", "/api/sessions/create", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(created.status, 403);
  EXPECT_EQ(mgr_->List().size(), 1u) << "a refused create made a session";
}

TEST_F(DebugServerTest, RoutesAndErrors) {
  // Even /favicon.ico is answered with the HTML test page.
  auto page = Request(port_, "GET", "/favicon.ico");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>quorvane-host</title>"), std::string::npos);
  auto js = Request(port_, "GET", "/termrender.js");
  EXPECT_EQ(js.contentType, "application/javascript");
  EXPECT_NE(js.body.find("window.TermRenderer"), std::string::npos);

  auto none = Request(port_, "GET", "/api/sessions");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.contentType, "application/json");
  // With no sessions, the list is encoded as JSON null, not [].
  EXPECT_EQ(none.body, "null\n");
  auto host = Request(port_, "GET", "/api/host");
  EXPECT_EQ(host.contentType, "application/json");
  EXPECT_EQ(host.body, "{\"name\":\"test-desk\"}\n");

  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/api/sessions/create", 405, "method not allowed\n"},
      {"GET", "/api/state?session=abc", 400, "invalid session id\n"},
      {"GET", "/api/state", 400, "invalid session id\n"},
      {"GET", "/api/state?session=0", 400, "invalid session id\n"},
      {"GET", "/api/state?session=77", 404, "session not found\n"},
      {"GET", "/ws?session=abc", 400, "missing session\n"},
      {"GET", "/ws?session=0", 400, "missing session\n"},
      {"GET", "/ws?session=77", 404, "session not found\n"},
  };
  for (const auto& c : cases) {
    auto r = Request(port_, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  // None of the refused requests created a session.
  EXPECT_TRUE(mgr_->List().empty());
}

// Ids outside 1..65535 are refused; none of them reaches a live session (65537
// would be session 1 if cut to 16 bits).
TEST_F(DebugServerTest, SessionIdsOutsideTheRangeAreRefused) {
  auto s = mgr_->Create({});
  ASSERT_TRUE(s.ok()) << s.error().message();
  // Id 1 is the one the wrapped values would reach: 65537 − 65536 = 1, 131073 − 2·65536 = 1, and
  // −65535 + 65536 = 1.
  ASSERT_EQ((*s)->ID, 1);
  for (const std::string id : {"65537", "-65535", "131073", "-1", "999999999999"}) {
    for (const std::string path : {"/api/state", "/ws"}) {
      auto r = Request(port_, "GET", path + "?session=" + id);
      EXPECT_EQ(r.status, 400) << path << " " << id;
      EXPECT_EQ(r.body, "invalid session id\n") << path << " " << id;
    }
  }
  // A valid id still gets 200, so the 400s above come from the range check and not from a lookup.
  EXPECT_EQ(Request(port_, "GET", "/api/state?session=1").status, 200);
}

int RawConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the server has ended fd, waiting at most `wait` for it.
bool EndedWithin(int fd, std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) return false;
    char buf[256];
    if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) return true;
  }
}

// A connection that sends no complete request within the idle time-out is
// closed: silent, half a request line, or idle after an answered request.
TEST_F(DebugServerTest, SilentConnectionsEndAfterTheIdleTimeOut) {
  std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  int silent = RawConnect(port_);
  int partial = RawConnect(port_);
  std::string half = "GET /api/sessions HTTP/1.1\r\n" + host;
  ASSERT_EQ(::send(partial, half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
  int kept = RawConnect(port_);
  std::string whole = "GET /api/sessions HTTP/1.1\r\n" + host + "\r\n";
  ASSERT_EQ(::send(kept, whole.data(), whole.size(), MSG_NOSIGNAL), static_cast<ssize_t>(whole.size()));
  char buf[4096];
  ASSERT_GT(::recv(kept, buf, sizeof buf, 0), 0);
  // Waits until all three connections have their idle timers armed. Advancing earlier would move
  // the clock past timers that do not exist yet.
  ASSERT_TRUE(clock_.WaitForTimers(3));
  // One second short of the time-out no connection may have ended. The last second must end all
  // three, including the one whose request was answered.
  clock_.Advance(debug::kIdleTimeout - 1s);
  for (int fd : {silent, partial, kept}) EXPECT_FALSE(EndedWithin(fd, 0ms));
  clock_.Advance(1s);
  // The server closes the sockets on its own threads, so up to 10 s of real time is allowed for
  // each.
  for (int fd : {silent, partial, kept}) EXPECT_TRUE(EndedWithin(fd, 10s));
  for (int fd : {silent, partial, kept}) ::close(fd);
  // The server still serves new connections after the time-outs.
  EXPECT_EQ(Request(port_, "GET", "/api/sessions").status, 200);
}

// Past the connection limit each new connection takes the place of the
// oldest idle one: a page load still works while hundreds of half-open
// connections are held, and the server keeps no more than its limit.
TEST_F(DebugServerTest, ManyHalfOpenConnectionsNeverLockOutAPageLoad) {
  const size_t extra = 60;
  std::vector<int> held;
  for (size_t i = 0; i < debug::kMaxConnections + extra; ++i) {
    int fd = RawConnect(port_);
    ASSERT_GE(fd, 0);
    ::send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL);
    held.push_back(fd);
  }
  // The page load is one more connection beyond the limit.
  auto page = Request(port_, "GET", "/");
  EXPECT_EQ(page.status, 200);
  size_t ended = 0;
  for (size_t i = 0; i < held.size(); ++i) {
    // Oldest first, each of the 60 extra connections pushes out held[0] to held[59], and the page
    // load pushes out held[60]. That makes 61 ended connections, indices 0 to extra.
    bool e = EndedWithin(held[i], i <= extra ? 10000ms : 0ms);
    if (e) ++ended;
    EXPECT_EQ(e, i <= extra) << i;
  }
  EXPECT_EQ(ended, extra + 1);
  for (int fd : held) ::close(fd);
}

// The body counts only when declared exactly as JSON; the name falls back.
TEST_F(DebugServerTest, CreateHonoursOnlyExactJSON) {
  // Only the exact "application/json" is honoured. A charset parameter, an empty name, broken JSON
  // or no Content-Type all fall back to the name "debug-test", and every case still makes a shell
  // session.
  struct Case {
    std::string contentType, body, wantName;
  } cases[] = {
      {"application/json", R"({"type":"shell","name":"mine"})", "mine"},
      {"application/json; charset=utf-8", R"({"type":"shell","name":"mine"})", "debug-test"},
      {"application/json", R"({"name":""})", "debug-test"},
      {"application/json", "{not json", "debug-test"},
      {"", "", "debug-test"},
  };
  for (const auto& c : cases) {
    auto r = Request(port_, "POST", "/api/sessions/create", {{"Content-Type", c.contentType}}, c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = MustJSON(r);
    auto s = mgr_->Get(j["id"].get<uint16_t>());
    ASSERT_TRUE(s) << r.body;
    EXPECT_EQ(s->GetMeta().Name, c.wantName) << c.contentType << " " << c.body;
    EXPECT_EQ(s->GetMeta().Type, "shell");
  }
  auto list = MustJSON(Request(port_, "GET", "/api/sessions"));
  // One session per case, listed in order of creation, so entry 0 is the one named "mine".
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0]["name"], "mine");
  EXPECT_EQ(list[0]["type"], "shell");
}

TEST_F(DebugServerTest, StateGivesScreenText) {
  auto s = mgr_->Create({});
  ASSERT_TRUE(s.ok());
  // A false result from WritePTY means the write succeeded. Setting PS1 and clearing the screen
  // leaves the marker on a row of its own.
  ASSERT_FALSE((*s)->WritePTY("PS1='$ '; clear; echo state-marker\n"));
  base::Json j;
  // Polls for up to 500 × 20 ms = 10 s while the shell runs.
  for (int i = 0; i < 500; ++i) {
    j = MustJSON(Request(port_, "GET", "/api/state?session=" + std::to_string((*s)->ID)));
    bool found = false;
    for (const auto& r : j["viewport"]) found |= r["text"] == "state-marker";
    if (found) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(j["cols"], 80);
  EXPECT_EQ(j["rows"], 24);
  EXPECT_EQ(j["sbTotal"], 0);
  // Before anything has scrolled, sbTotal is 0 and scrollback is null rather than an empty array.
  EXPECT_TRUE(j["scrollback"].is_null());
  ASSERT_EQ(j["viewport"].size(), 24u);
  EXPECT_EQ(j["viewport"][3]["index"], 3);
  bool found = false;
  for (const auto& r : j["viewport"]) found |= r["text"] == "state-marker";
  EXPECT_TRUE(found) << j.dump();

  // With scrollback: the lines come from the emulator's scrollback.
  ASSERT_FALSE((*s)->WritePTY("i=0; while [ $i -lt 40 ]; do echo line-$i; i=$((i+1)); done\n"));
  for (int i = 0; i < 500; ++i) {
    j = MustJSON(Request(port_, "GET", "/api/state?session=" + std::to_string((*s)->ID)));
    // Row 22 showing line-39 means the loop has finished: its last line sits just above the new
    // prompt on row 23.
    if (j["sbTotal"].get<int>() > 10 && !j["viewport"].empty() && j["viewport"][22]["text"] == "line-39") break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(j["scrollback"].is_array()) << j.dump();
  EXPECT_EQ(j["scrollback"].size(), j["sbTotal"].get<size_t>());
  EXPECT_EQ(j["scrollback"][0]["index"], 0);
}

// A viewer: first snapshot, input, scrollback replies, resizes, detach.
TEST_F(DebugServerTest, ViewerStreamsFramesAndTakesInput) {
  auto s = mgr_->Create({});
  ASSERT_TRUE(s.ok());
  uint16_t id = (*s)->ID;
  Viewer v(port_, id);
  // The first message after connecting is a full screen frame for the session in the query.
  auto [type, sid, first] = v.Read();
  EXPECT_EQ(type, debug::kMsgScreen);
  EXPECT_EQ(sid, id);
  ASSERT_TRUE(terminal::DecodeFrame(first).ok());
  // The server attaches the client asynchronously, so the count is polled for up to 5 s.
  for (int i = 0; i < 500 && (*s)->ClientCount() != 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ((*s)->ClientCount(), 1u);

  // Input acts on the session of the query whatever the header says.
  v.Send(debug::kMsgInput, 999, "echo from-the-$((1+1))-viewer\r");
  ASSERT_TRUE(v.WaitRow("from-the-2-viewer", id)) << "screen: " << (*s)->ScreenText();

  // A scrollback request past the end still gets an (empty) reply, carrying
  // the header's id; a short one gets none.
  v.Send(debug::kMsgScrollReq, id, std::string("\x00", 1));
  v.Send(debug::kMsgScrollReq, 4242, std::string("\x01\x00\x00\x0a", 4));
  // Screen frames from the echo may still arrive first, so they are skipped until the scroll data
  // comes.
  for (;;) {
    auto [t, i, payload] = v.Read();
    ASSERT_NE(t, 0);
    if (t != debug::kMsgScrollData) continue;
    EXPECT_EQ(i, 4242);
    auto d = terminal::DecodeScrollData(payload);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->StartLine, 256);
    EXPECT_TRUE(d->Rows.empty());
    break;
  }

  // Resizes: zero or broken ones change nothing, a good one the session size.
  v.Send(debug::kMsgResize, id, R"({"cols":100,"rows":0})");
  v.Send(debug::kMsgResize, id, R"({"cols":"x"})");
  v.Send(debug::kMsgResize, id, "not json");
  v.Send(debug::kMsgResize, id, R"({"cols":100,"rows":30})");
  v.Send(debug::kMsgInput, id, "echo cols=$(tput cols) rows=$(tput lines)\r");
  ASSERT_TRUE(v.WaitRow("cols=100 rows=30", id));
  EXPECT_EQ((*s)->PtyCols(), 100);
  EXPECT_EQ((*s)->PtyRows(), 30);

  v.Close();
  // The server detaches the client after the close, which is again polled for up to 5 s.
  for (int i = 0; i < 500 && (*s)->ClientCount() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ((*s)->ClientCount(), 0u) << "the closed viewer is still attached";
}

// Only exactly "1" starts the server; the start-up line names the page.
TEST(DebugEnv, OnlyExactlyOne) {
  struct Case {
    const char* value;
    bool want;
  } cases[] = {{nullptr, false}, {"", false}, {"true", false}, {"1 ", false}, {"01", false}, {"1", true}};
  testsupport::TempDir tmp;
  const std::string root = tmp.path();
  // One manager, its store in a temporary directory, is shared by every case.
  auto mgr = session::Manager::New(store::New(root), {}, "/bin/sh", 80, 24);
  for (const auto& c : cases) {
    if (c.value) {
      setenv("QUORVANE_DEBUG", c.value, 1);
    } else {
      unsetenv("QUORVANE_DEBUG");
    }
    EXPECT_EQ(debug::EnabledByEnv(), c.want) << (c.value ? c.value : "(unset)");
    std::vector<std::string> lines;
    std::mutex mu;
    // The sink captures the lines logged during StartFromEnv. It is reset right away because it
    // refers to locals that go out of scope at the end of each pass.
    base::SetLogSink([&](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu);
      lines.emplace_back(line);
    });
    auto srv = debug::StartFromEnv(mgr);
    base::SetLogSink(nullptr);
    EXPECT_EQ(srv != nullptr, c.want);
    bool logged = false;
    for (const auto& l : lines) {
      // A line only counts when a server was started and the line names that server's actual port.
      if (srv && l.find("debug: test page at http://127.0.0.1:" + std::to_string(srv->Port())) != std::string::npos) {
        logged = true;
      }
    }
    EXPECT_EQ(logged, c.want);
    if (srv) {
      // A started server answers at once; with no sessions the list is null.
      EXPECT_EQ(Request(srv->Port(), "GET", "/api/sessions").body, "null\n");
    }
  }
  // Cleared so later tests in the same process do not see the variable.
  unsetenv("QUORVANE_DEBUG");
}

}  // namespace

}  // namespace debugtest

int main(int argc, char** argv) {
  // A write to a socket the server has closed then fails with EPIPE instead of ending the test
  // binary.
  base::IgnoreSigpipe();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
