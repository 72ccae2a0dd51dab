// Outbound HTTP for the pairing exchanges: the project's one client.
#pragma once

#include "base/http.h"

namespace pairing {

using base::HttpGet;
using base::HttpPost;
using base::HttpResult;

}  // namespace pairing
