// The one outbound HTTP client (libcurl): short exchanges with the body in
// memory, and downloads streamed to the caller. Proxy variables of the
// environment apply; TLS certificates are always verified (SSL_CERT_FILE
// names extra trust, as libcurl reads it).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

struct HttpResult {
  long status = 0;
  std::string body;
};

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
