/*
 * Builds the portal address by appending name, version and key-fingerprint query parameters, each
 * percent-encoded, to the configured URL.
 */
#include "app/portal_url.h"

#include "base/strings.h"

namespace app {
namespace {

// Uses "?" for the first parameter and "&" once any "?" is in the URL.
void Append(std::string* url, const char* key, const std::string& value) {
  *url += url->find('?') == std::string::npos ? "?" : "&";
  *url += key;
  *url += "=";
  *url += base::QueryEscape(value);
}

}  // namespace

std::string BuildPortalURL(const std::string& configured, const std::string& host_name, const std::string& version,
                           const std::string& fingerprint) {
  std::string url = configured;
  if (!host_name.empty()) Append(&url, "name", host_name);
  Append(&url, "version", version);
  if (!fingerprint.empty()) url += "&e2e=1&e2e_fp=" + base::QueryEscape(fingerprint);
  return url;
}

}  // namespace app
