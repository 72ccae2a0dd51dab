// The one outbound HTTP client (libcurl): short exchanges with the body in
// memory, and downloads streamed to the caller. Proxy variables of the
// environment apply; TLS certificates are always verified (SSL_CERT_FILE
// names extra trust, as libcurl reads it).
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base {

struct HttpResult {
  long status = 0;
  std::string body;
  // Header lines of the last answer, names in lower case.
  std::vector<std::pair<std::string, std::string>> headers;
  // The first value of a header (name in any case), "" when absent.
  std::string Header(std::string_view name) const;
};

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;   // sent as the POST body
  std::string content_type;          // with a body; "" sends none
  std::chrono::milliseconds timeout{0};  // the whole exchange; 0 is none
  size_t max_body = 0;     // a longer body fails the exchange; 0 is no limit
  bool https_only = false;  // refuse plain HTTP, redirects included
  std::string ca_file;     // trust only these certificates; "" means SSL_CERT_FILE or the system's
};

// One exchange with the body in memory. A transport failure is an error whose
// text names the method and URL ("Get \"<url>\": <cause>"); any HTTP status
// is a result.
Result<HttpResult> HttpDo(const HttpRequest& req);

// timeout 0 means no limit for the whole exchange. A transport failure is an
// error whose text names the method and URL ("Post \"<url>\": <cause>").
Result<HttpResult> HttpPost(const std::string& url, const std::string& body, const std::string& content_type,
                            std::chrono::milliseconds timeout);
Result<HttpResult> HttpGet(const std::string& url, std::chrono::milliseconds timeout);

struct DownloadOptions {
  // A transfer slower than stall_bytes per second for stall_time ends with a
  // transport error; there is no overall limit.
  std::chrono::seconds stall_time{60};
  long stall_bytes = 1024;
  // A stop request ends the transfer (checked about once a second).
  std::stop_token stop;
};

struct DownloadStatus {
  long status = 0;
  std::string text;  // "200 OK", "404 Not Found" (also over HTTP/2)
};

// GET over HTTPS only, redirects included (to HTTPS only). The body of a 200
// answer goes to sink piece by piece (false from the sink ends the transfer
// with an error); the body of any other answer is dropped. A transport
// failure reads "Get \"<url>\": <cause>".
Result<DownloadStatus> HttpDownload(const std::string& url, const std::function<bool(std::string_view)>& sink,
                                    const DownloadOptions& options = {});

// "Not Found" for 404; "" for a code without a standard text.
std::string_view HttpStatusText(long code);

}  // namespace base
