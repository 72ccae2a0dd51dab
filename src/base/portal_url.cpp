/*
 * Derives the WebSocket, HTTP and bare-host forms of the portal address by plain string
 * replacement rather than URL parsing.
 */
#include "base/portal_url.h"

#include "base/strings.h"

namespace base {
namespace {

void ReplaceFirst(std::string& s, std::string_view from, std::string_view to) {
  auto pos = s.find(from);
  if (pos != std::string::npos) s.replace(pos, from.size(), to);
}

}  // namespace

std::string PortalWebSocketURL(std::string_view configured) {
  std::string u(configured);
  ReplaceFirst(u, "https://", "wss://");
  ReplaceFirst(u, "http://", "ws://");
  std::string path = u, query;
  if (auto q = u.find('?'); q != std::string::npos) {
    path = u.substr(0, q);
    query = u.substr(q);
  }
  if (!HasSuffix(path, "/ws/host")) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    path += "/ws/host";
  }
  return path + query;
}

std::string PortalHTTPBase(std::string_view configured) {
  std::string s(configured);
  ReplaceFirst(s, "wss://", "https://");
  ReplaceFirst(s, "ws://", "http://");
  if (auto p = s.find("/ws/"); p != std::string::npos) s.resize(p);
  return s;
}

std::string PortalHost(std::string_view configured) {
  std::string host(configured);
  for (std::string_view scheme : {"wss://", "ws://", "https://", "http://"}) {
    if (HasPrefix(host, scheme)) host = host.substr(scheme.size());
  }
  return host.substr(0, host.find('/'));
}

}  // namespace base
