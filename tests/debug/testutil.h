// A session manager in a temporary HOME/data folder with a debug server over
// it, and a plain HTTP/WebSocket client for the tests.
#pragma once

#include "base/clock.h"
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "debug/server.h"
#include "session/manager.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace debugtest {

struct HttpResult {
  int status = 0;
  std::string contentType;
  std::string body;
};

// One request on a fresh connection to 127.0.0.1:port. Headers given with an
// empty value are left out (Host is sent as 127.0.0.1:port unless given).
HttpResult Request(int port, const std::string& method, const std::string& target,
                   std::map<std::string, std::string> headers = {}, const std::string& body = "");

class DebugServerTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_;
  void SetUp() override {
    root_ = tmp_.path();
    std::filesystem::create_directories(root_ + "/home");
    std::filesystem::create_directories(root_ + "/data");
    setenv("HOME", (root_ + "/home").c_str(), 1);
    mgr_ = session::Manager::New(store::New(root_ + "/data"), {}, "/bin/sh", 80, 24);
    srv_ = debug::Server::New(mgr_);
    srv_->SetClock(&clock_);
    srv_->SetHostName("test-desk");
    std::weak_ptr<debug::Server> weak = srv_;
    mgr_->OnFrame = [weak](const session::SessionPtr& s, const std::string& frame) {
      if (auto srv = weak.lock()) srv->BroadcastFrame(s, frame);
    };
    auto port = srv_->Start();
    ASSERT_TRUE(port.ok()) << port.error().message();
    port_ = *port;
  }
  void TearDown() override {
    for (const auto& s : mgr_->List()) {
      s->KillPTY();
      s->WaitEnded(std::chrono::seconds(10));
    }
    srv_.reset();
    mgr_.reset();
  }

  std::string root_;
  base::FakeClock clock_;  // the idle time-out's
  std::shared_ptr<session::Manager> mgr_;
  std::shared_ptr<debug::Server> srv_;
  int port_ = 0;
};

}  // namespace debugtest
