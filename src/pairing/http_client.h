// Outbound HTTP for the pairing exchanges (libcurl; honours the usual proxy
// variables).
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace pairing {

struct HttpResult {
  long status = 0;
  std::string body;
};

// timeout 0 means no limit for the whole exchange. A transport failure is an
// error whose text names the method and URL ("Post \"<url>\": <cause>").
base::Result<HttpResult> HttpPost(const std::string& url, const std::string& body, const std::string& content_type,
                                  std::chrono::milliseconds timeout);
base::Result<HttpResult> HttpGet(const std::string& url, std::chrono::milliseconds timeout);

}  // namespace pairing
