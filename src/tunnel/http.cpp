// The forwarding task of one tunnelled HTTP request: the exchange with the
// local server over plain HTTP/1.1, redirects followed only to 127.0.0.1, the
// answer streamed back in pieces of at most 64 KiB.
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cctype>
#include <map>

#include "base/json.h"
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
using tcp = net::ip::tcp;

// Limit for the whole exchange: StartHTTP arms a timer with it that aborts the request, and after
// that Fail reports "context deadline exceeded" instead of the error the abort caused.
constexpr auto kDeadline = std::chrono::seconds(300);
// Followed redirects per request; Run fails on the eleventh redirect response (hop 10, where hop +
// 1 > 10).
constexpr int kMaxRedirects = 10;
// Size of the window StreamBody lends the parser, so each kRespBody frame carries at most this
// many bytes.
constexpr size_t kPiece = 65536;

// "content-type" → "Content-Type".
std::string Canonical(std::string_view name) {
  std::string out(name);
  bool up = true;
  for (auto& ch : out) {
    ch = static_cast<char>(up ? std::toupper(static_cast<unsigned char>(ch)) : std::tolower(static_cast<unsigned char>(ch)));
    // The flag follows the character just written, so only the first character and each one after
    // a hyphen are upper-cased: "x-FORWARDED-for" becomes "X-Forwarded-For".
    up = ch == '-';
  }
  return out;
}

// Accepts a non-empty token of printable ASCII with no space and none of the listed separators;
// "GET" passes, while "GE T" or "" fails, so Run answers 400 before any connection is made.
bool ValidMethod(std::string_view m) {
  if (m.empty()) return false;
  for (char ch : m) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f || std::string_view("()<>@,;:\\\"/[]?={}").find(ch) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Rejects any control character, space or DEL in the target; an empty target passes here, and Run
// later sends "/" for it.
bool ValidTarget(std::string_view t) {
  for (char ch : t) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

// One hop's destination: a loopback port and the request target for the request line.
struct Target {
  int port;
  std::string path;
};

// A Location the host may follow: relative, or absolute on http://127.0.0.1.
std::optional<Target> FollowTarget(std::string_view loc, int port) {
  // An empty Location is not followed, so the 3xx response is relayed as it is.
  if (loc.empty()) return std::nullopt;
  // A path with a single leading slash keeps the current port; "//host/x" is scheme-relative and
  // falls through to the prefix check, which refuses it.
  if (loc[0] == '/' && (loc.size() < 2 || loc[1] != '/')) return Target{port, std::string(loc)};
  constexpr std::string_view kPrefix = "http://127.0.0.1";
  if (!base::HasPrefix(loc, kPrefix)) return std::nullopt;
  std::string_view rest = loc.substr(kPrefix.size());
  int p = 80;
  if (!rest.empty() && rest[0] == ':') {
    size_t end = rest.find_first_of("/?#");
    // The port digits end at the first '/', '?' or '#', or at the end of the text: for ":8080/x",
    // end is 5, the digits are "8080" and rest becomes "/x".
    auto v = base::ParseInt(rest.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1), 32);
    // An unparsable port, or one out of range such as 0 or 70000, refuses the redirect.
    if (!v || *v < 1 || *v > 65535) return std::nullopt;
    p = static_cast<int>(*v);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  if (!rest.empty() && rest[0] != '/' && rest[0] != '?') return std::nullopt;
  std::string path = rest.empty() ? "/" : rest[0] == '?' ? "/" + std::string(rest) : std::string(rest);
  return Target{p, path};
}

// Handles one request on the calling thread with blocking sockets: Run loops over hops, Send
// writes each request, SendHead and StreamBody relay the final response, and Fail turns a failure
// into a 502 frame.
class Exchange {
 public:
  Exchange(std::shared_ptr<Core> c, uint16_t id, HttpRequestSpec spec, std::shared_ptr<HttpReq> req)
      : c_(std::move(c)), id_(id), spec_(std::move(spec)), req_(std::move(req)) {}

  void Run() {
    // An empty scheme and method default to http and GET; url only appears in log and error texts.
    const std::string scheme = spec_.scheme.empty() ? "http" : spec_.scheme;
    std::string method = spec_.method.empty() ? "GET" : spec_.method;
    const std::string url = fmt::format("{}://127.0.0.1:{}{}", scheme, spec_.port, spec_.url);
    // An invalid method or target is answered with 400 before logging or dialling; the target must
    // be empty or start with '/' or '?'.
    if (!ValidMethod(method)) return c_->SendHTTPError(id_, 400, "net/http: invalid method " + base::Quote(method));
    if (!ValidTarget(spec_.url) || (!spec_.url.empty() && spec_.url[0] != '/' && spec_.url[0] != '?')) {
      return c_->SendHTTPError(id_, 400, fmt::format("parse {}: invalid URL", base::Quote(url)));
    }
    QV_LOG("tunnel: http req {}: {} {}", id_, method, url);
    // Any other scheme is reported through Fail as a 502, after the request has been logged.
    if (scheme != "http") {
      return Fail(fmt::format("{} {}: unsupported protocol scheme {}", Verb(method), base::Quote(url),
                              base::Quote(scheme)));
    }
    // An empty url requests "/".
    Target target{static_cast<int>(spec_.port), spec_.url.empty() ? "/" : spec_.url};
    // A pipe means the body arrives piece by piece and is forwarded as it comes; otherwise
    // spec_.body is sent whole. A redirect that drops the body clears both.
    bool streamed = req_->pipe != nullptr;
    std::string inline_body = spec_.body;
    // Each hop gets a fresh io_context, socket, buffer and parser, so nothing from a redirect
    // response carries into the next request.
    for (int hop = 0;; ++hop) {
      net::io_context ioc;
      tcp::socket sock(ioc);
      beast::flat_buffer buf;
      http::response_parser<http::buffer_body> parser;
      // The body is streamed out in pieces and never held whole, so no size limit is set.
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      // skip(true) makes the parser expect no body after a HEAD response's header, whatever its
      // Content-Length says.
      if (method == "HEAD") parser.skip(true);
      auto err = Send(sock, method, target, streamed, inline_body);
      if (err.empty()) {
        boost::system::error_code ec;
        // Only the header is read here; for a followed redirect the body is never read, and the
        // socket is dropped at the end of the iteration.
        http::read_header(sock, buf, parser, ec);
        if (ec) err = fmt::format("{} {}: {}", Verb(method), base::Quote(url), ErrText(ec));
      }
      if (!err.empty()) {
        // Every way out of a hop calls ClearFd, matching the SetFd made in Send.
        req_->ClearFd();
        return Fail(err);
      }
      auto& res = parser.get();
      const int status = static_cast<int>(res.result_int());
      // Only these five statuses count as redirects; others, such as 300 or 304, are relayed to
      // the client.
      const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
      if (redirect) {
        auto next = FollowTarget(std::string(res[http::field::location]), target.port);
        // 307 and 308 require the same method and body, but a streamed body has already been
        // drained from the pipe, so such a redirect is relayed to the client instead.
        const bool keeps_body = status == 307 || status == 308;
        if (next && !(keeps_body && streamed)) {
          if (hop + 1 > kMaxRedirects) {
            req_->ClearFd();
            return Fail(fmt::format("{} {}: stopped after 10 redirects", Verb(method), base::Quote(url)));
          }
          // 301, 302 and 303 drop the body; any method other than GET or HEAD becomes GET, and
          // HEAD stays HEAD.
          if (!keeps_body) {
            if (method != "GET" && method != "HEAD") method = "GET";
            inline_body.clear();
            streamed = false;
          }
          req_->ClearFd();
          target = *next;
          continue;
        }
      }
      QV_LOG("tunnel: http req {}: got {}", id_, status);
      // The head frame goes first, then the body frames, then an empty kRespEnd, which is sent
      // even when StreamBody stopped on a read error.
      SendHead(res);
      const int64_t sent = StreamBody(sock, buf, parser);
      req_->ClearFd();
      c_->Send(kRespEnd, id_, 0, {});
      QV_LOG("tunnel: http req {}: done, sent {} bytes", id_, sent);
      return;
    }
  }

 private:
  // Capitalises only the first letter, e.g. "post" or "POST" becomes "Post", for error texts that
  // begin with the verb.
  static std::string Verb(const std::string& method) {
    std::string v = base::ToLower(method);
    if (!v.empty()) v[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(v[0])));
    return v;
  }

  // A cancel before the deadline reports nothing. After the deadline, the timeout text replaces
  // whatever error the aborted socket produced.
  void Fail(const std::string& message) {
    if (req_->Cancelled() && !req_->DeadlinePassed()) return;  // cancelled: nothing to say
    const std::string text = req_->DeadlinePassed() ? "context deadline exceeded" : message;
    QV_LOG("tunnel: http req {}: error: {}", id_, text);
    c_->SendHTTPError(id_, 502, text);
  }

  // Connects and writes the request; "" or the failure's text.
  std::string Send(tcp::socket& sock, const std::string& method, const Target& target, bool streamed,
                   const std::string& inline_body) {
    const std::string where = fmt::format("127.0.0.1:{}", target.port);
    boost::system::error_code ec;
    sock.open(tcp::v4(), ec);
    if (ec) return fmt::format("dial tcp {}: socket: {}", where, ErrText(ec));
    // A false return from SetFd is reported as cancellation, and no connect is attempted.
    if (!req_->SetFd(sock.native_handle())) return "context canceled";
    sock.connect(tcp::endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(target.port)), ec);
    if (ec) return fmt::format("dial tcp {}: connect: {}", where, ErrText(ec));

    http::request<http::empty_body> head;
    head.method_string(method);
    head.target(target.path);
    head.version(11);
    // Canonical names make the match case-insensitive; the three framing and host headers from the
    // client are dropped because they are set below. set replaces, so of two spellings of one name
    // the later value wins.
    for (const auto& [name, value] : spec_.headers) {
      const std::string canon = Canonical(name);
      if (canon == "Host" || canon == "Content-Length" || canon == "Transfer-Encoding") continue;
      head.set(canon, value);
    }
    head.set(http::field::host, where);
    // The client's User-Agent is kept; only a missing one gets the default.
    if (!head.count(http::field::user_agent)) head.set(http::field::user_agent, "quorvane-host");

    std::optional<std::string> first;
    if (streamed) {
      // The body's length is unknown: the head goes out with the first piece
      // (chunked) or with the end (no body).
      bool cancelled = false;
      // An empty optional means the pipe ended with no data, so the request goes out unchunked.
      first = req_->pipe->Read(&cancelled);
      if (cancelled) return "context canceled";
    }
    if (first) {
      head.chunked(true);
    } else if (!inline_body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      head.content_length(inline_body.size());
    }
    http::request_serializer<http::empty_body> sr{head};
    http::write_header(sock, sr, ec);
    if (!ec && !inline_body.empty()) net::write(sock, net::buffer(inline_body), ec);
    if (ec) return fmt::format("write tcp {}: {}", where, ErrText(ec));
    if (!first) return "";
    // Each piece is one chunk: a 5-byte piece is written as "5\r\n", the bytes, then "\r\n". Empty
    // pieces are skipped, because a zero-size chunk would end the body.
    for (auto piece = std::move(first); piece;) {
      if (!piece->empty()) {
        const std::string size = fmt::format("{:x}\r\n", piece->size());
        std::array<net::const_buffer, 3> bufs{net::buffer(size), net::buffer(*piece), net::buffer("\r\n", 2)};
        net::write(sock, bufs, ec);
        if (ec) return fmt::format("write tcp {}: {}", where, ErrText(ec));
      }
      bool cancelled = false;
      piece = req_->pipe->Read(&cancelled);
      if (cancelled) return "context canceled";
    }
    // The last chunk and an empty trailer close the body once the pipe reports its end.
    net::write(sock, net::buffer("0\r\n\r\n", 5), ec);
    if (ec) return fmt::format("write tcp {}: {}", where, ErrText(ec));
    return "";
  }

  // Sends the status and headers as one JSON kRespHead frame; names are canonicalised and kept in
  // a sorted map.
  void SendHead(const http::response<http::buffer_body>& res) {
    std::map<std::string, std::string> headers;
    std::vector<std::string> cookies;
    for (const auto& f : res) {
      const std::string name = Canonical(std::string(f.name_string()));
      // Every Set-Cookie value is kept and joined with newlines under X-Tunnel-Set-Cookie: "a=1"
      // and "b=2" give "a=1\nb=2".
      if (name == "Set-Cookie") {
        cookies.emplace_back(f.value());
        continue;
      }
      headers.emplace(name, std::string(f.value()));  // the first value wins
    }
    if (!cookies.empty()) headers["X-Tunnel-Set-Cookie"] = base::Join(cookies, "\n");
    base::Json j{{"status", static_cast<int>(res.result_int())}};
    // "headers" is left out when the response had none.
    if (!headers.empty()) {
      base::Json h = base::Json::object();
      for (auto& [k, v] : headers) h[k] = v;
      j["headers"] = std::move(h);
    }
    c_->Send(kRespHead, id_, 0, base::Marshal(j));
  }

  // Lends the parser a 64 KiB window on each round and forwards whatever it filled; returns the
  // number of bytes forwarded.
  int64_t StreamBody(tcp::socket& sock, beast::flat_buffer& buf, http::response_parser<http::buffer_body>& parser) {
    int64_t sent = 0;
    std::string piece(kPiece, '\0');
    while (!parser.is_done()) {
      parser.get().body().data = piece.data();
      parser.get().body().size = piece.size();
      boost::system::error_code ec;
      http::read_some(sock, buf, parser, ec);
      // need_buffer only means the window is full, so it is cleared and the loop goes on.
      if (ec == http::error::need_buffer) ec = {};
      // The parser lowers body().size by the bytes it wrote, so the difference is the count: 65536
      // left at 61440 means 4096 bytes arrived.
      const size_t n = piece.size() - parser.get().body().size;
      if (n > 0) {
        c_->Send(kRespBody, id_, 0, std::string_view(piece.data(), n));
        sent += static_cast<int64_t>(n);
      }
      // Bytes read before an error are forwarded first, and Run still sends kRespEnd afterwards.
      if (ec) break;  // cut short: not reported
    }
    return sent;
  }

  std::shared_ptr<Core> c_;
  const uint16_t id_;
  const HttpRequestSpec spec_;
  std::shared_ptr<HttpReq> req_;
};

}  // namespace

// Arms the deadline timer, then runs the exchange on a task thread. The timer holds only a weak
// pointer, so it never keeps the request alive.
void StartHTTP(std::shared_ptr<Core> core, uint16_t id, HttpRequestSpec spec, std::shared_ptr<HttpReq> req) {
  std::weak_ptr<HttpReq> weak = req;
  req->timer = base::Clock::Real().AfterFunc(kDeadline, [weak] {
    if (auto r = weak.lock()) r->Abort(true);
  });
  core->TaskStarted();
  // TaskStarted before Go pairs with TaskEnded at the end of the task, which is reached even when
  // Run threw.
  core->task_threads.Go([core, id, spec = std::move(spec), req]() mutable {
    try {
      Exchange(core, id, std::move(spec), req).Run();
    } catch (const std::exception& e) {
      QV_LOG("PANIC in tunnel http req {}: {}", id, e.what());
    }
    // Stopping the timer keeps it from aborting a request that has already finished.
    if (req->timer) req->timer->Stop();
    {
      std::lock_guard<std::mutex> lock(core->mu);
      // Entries are erased only while they still point at this request or its pipe, so a newer
      // request that reuses the id keeps its own.
      if (auto it = core->http.find(id); it != core->http.end() && it->second == req) core->http.erase(it);
      if (auto it = core->reqs.find(id); it != core->reqs.end() && it->second == req->pipe) core->reqs.erase(it);
    }
    core->TaskEnded();
  });
}

}  // namespace tunnel
