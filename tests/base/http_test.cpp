// The outbound HTTP client against a small loopback server: request headers
// and bodies as sent, answer headers, the body limit and HTTPS-only requests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/http.h"

namespace {

// Answers each connection with `answer` and keeps the request it read.
class OneShotServer {
 public:
  // Binds to the loopback address with port 0, so the kernel picks a free port, which getsockname
  // then reads back into port_; the thread accepts a single connection, answers it and closes it.
  explicit OneShotServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      // accept fails when the destructor's shutdown comes before any client has connected; the
      // thread then ends without answering.
      if (c < 0) return;
      char buf[8192];
      // Read up to the end of the headers, then the announced body.
      size_t want = std::string::npos;
      // want stays npos until the blank line that ends the headers arrives, then becomes header
      // length plus body length; for example, headers ending at offset 100 with "Content-Length:
      // 5" give want = 100 + 4 + 5 = 109. Reading also stops at end of file or on an error.
      while (want == std::string::npos || request_.size() < want) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request_.append(buf, static_cast<size_t>(n));
        size_t end = request_.find("\r\n\r\n");
        if (end != std::string::npos && want == std::string::npos) {
          // A Content-Length counts only if it appears before the end of the headers, so the same
          // text inside a body is ignored; the match is case-sensitive, and stoul reads the digits
          // after the 16-character prefix.
          size_t cl = request_.find("Content-Length: ");
          want = end + 4 + (cl != std::string::npos && cl < end ? std::stoul(request_.substr(cl + 16)) : 0);
        }
      }
      (void)!::write(c, answer_.data(), answer_.size());
      ::close(c);
    });
  }
  // shutdown wakes an accept that is still blocked, so join cannot hang when no client ever came.
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    th_.join();
    ::close(fd_);
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Valid once the exchange is over.
  const std::string& Request() const { return request_; }

 private:
  std::string answer_;
  // Raw request bytes, appended by the server thread as they arrive.
  std::string request_;
  int fd_ = -1;
  int port_ = 0;
  std::thread th_;
};

TEST(HttpDo, SendsHeadersAndBodyAndReadsTheAnswersHeaders) {
  // The answer has two headers that differ only in case, which shows that Header returns the first
  // value.
  OneShotServer srv(
      "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 120\r\nX-Two: a\r\nx-two: b\r\nContent-Length: 4\r\n"
      "Connection: close\r\n\r\nslow");
  base::HttpRequest req;
  req.method = "POST";
  req.url = srv.URL("/usage?x=1");
  req.headers = {"Authorization: Bearer t0k", "anthropic-beta: one"};
  req.body = R"({"a":1})";
  req.content_type = "application/json";
  req.timeout = std::chrono::seconds(10);
  auto r = base::HttpDo(req);
  // A 429 still gives an ok result: the status code alone is not treated as an error.
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 429);
  EXPECT_EQ(r->body, "slow");
  EXPECT_EQ(r->Header("retry-after"), "120");
  EXPECT_EQ(r->Header("RETRY-AFTER"), "120");
  EXPECT_EQ(r->Header("x-two"), "a");
  EXPECT_EQ(r->Header("missing"), "");
}

TEST(HttpDo, RequestLineHeadersAndBodyReachTheServer) {
  OneShotServer srv("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  base::HttpRequest req;
  req.method = "POST";
  req.url = srv.URL("/p");
  req.headers = {"Authorization: Bearer t0k"};
  req.body = "hello";
  req.content_type = "text/plain";
  auto r = base::HttpDo(req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The server thread has read the whole request before it answered.
  const std::string& got = srv.Request();
  // rfind with position 0 matches only at the start, so this is a starts-with check on the request
  // line.
  EXPECT_EQ(got.rfind("POST /p HTTP/1.1\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("\r\nAuthorization: Bearer t0k\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\nContent-Type: text/plain\r\n"), std::string::npos) << got;
  // The server read exactly Content-Length bytes after the headers, so the body must be the last
  // five bytes.
  EXPECT_EQ(got.substr(got.size() - 5), "hello");
}

TEST(HttpDo, LimitsAndRefusals) {
  {
    // With a 10-byte body, a limit of 9 fails and a limit of 10 passes, so a body exactly at
    // max_body is accepted; with no method set, the message names the request as Get.
    OneShotServer srv("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n0123456789");
    base::HttpRequest req;
    req.url = srv.URL("/big");
    req.max_body = 9;
    auto r = base::HttpDo(req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Get \"" + req.url + "\": answer longer than 9 bytes");
  }
  {
    OneShotServer srv("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n0123456789");
    base::HttpRequest req;
    req.url = srv.URL("/exact");
    req.max_body = 10;
    auto r = base::HttpDo(req);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->body, "0123456789");
  }
  {
    // Plain HTTP is refused before any connection is made.
    base::HttpRequest req;
    req.url = "http://127.0.0.1:9/x";
    req.https_only = true;
    auto r = base::HttpDo(req);
    ASSERT_FALSE(r.ok());
    // Only the prefix with the quoted URL is checked; the reason text after it is not fixed here.
    EXPECT_EQ(r.error().message().rfind("Get \"http://127.0.0.1:9/x\": ", 0), 0u) << r.error().message();
  }
}

}  // namespace
