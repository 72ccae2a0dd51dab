// A scripted stand-in for the portal's pairing endpoints, served over real
// HTTP on the loopback interface. Tests set a handler per path and read back
// the requests that arrived.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pairing/http_server.h"
#include "support/temp_dir.h"

namespace pairtest {

// Each request is logged before its route is looked up by exact path; unmatched paths get a
// plain-text 404.
class FakePortal {
 public:
  using Route = std::function<pairing::HttpReply(const pairing::HttpRequest&)>;

  FakePortal()
      : server_([this](const pairing::HttpRequest& r) {
          // The route is copied out under the lock and run after release, so a route may call On
          // or Requests without deadlocking.
          Route route;
          {
            std::lock_guard<std::mutex> lock(mu_);
            requests_.push_back(r);
            auto it = routes_.find(r.path);
            if (it != routes_.end()) route = it->second;
          }
          if (!route) return pairing::MakeReply(404, "text/plain", "404 page not found\n");
          return route(r);
        }) {
    auto port = server_.Listen(0);
    EXPECT_TRUE(port.ok());
    base_ = "http://127.0.0.1:" + std::to_string(*port);
  }
  // Closing first stops the handler before routes_ and requests_ are destroyed.
  ~FakePortal() { server_.Close(); }

  void On(const std::string& path, Route route) {
    std::lock_guard<std::mutex> lock(mu_);
    routes_[path] = std::move(route);
  }
  void Reply(const std::string& path, int status, const std::string& body) {
    On(path, [status, body](const pairing::HttpRequest&) { return pairing::MakeReply(status, "application/json", body); });
  }
  std::vector<pairing::HttpRequest> Requests(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<pairing::HttpRequest> out;
    for (auto& r : requests_) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
  const std::string& base() const { return base_; }
  std::string ws_url() const { return "ws" + base_.substr(4) + "/ws/host"; }

 private:
  std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::vector<pairing::HttpRequest> requests_;
  pairing::LoopbackServer server_;
  std::string base_;
};

using testsupport::TempDir;

// Returns the permission and special bits, or 0 when stat fails, so a missing file never matches
// 0600.
inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace pairtest
