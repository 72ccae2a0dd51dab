// The portal URL the daemon dials: the configured one with the host's name,
// version and key fingerprint as query parameters.
#pragma once

#include <string>

namespace app {

// Appends name= (when the name is not empty), version= and, with a key
// fingerprint, e2e=1&e2e_fp=. Each value is percent-encoded; the separator
// is "?" while the URL has none and "&" after that.
std::string BuildPortalURL(const std::string& configured, const std::string& host_name, const std::string& version,
                           const std::string& fingerprint);

}  // namespace app
