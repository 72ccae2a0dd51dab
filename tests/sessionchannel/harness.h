// A daemon's session side for channel tests: a session manager over a
// temporary HOME and data folder, the router with the session operations and
// terminal handlers installed, and frames broadcast the way the daemon does.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/process.h"
#include "datachannel/frame.h"
#include "datachannel/router.h"
#include "datachannel/session_ops.h"
#include "datachannel/terminal_handler.h"
#include "session/manager.h"
#include "store/store.h"
#include "terminal/decode.h"
#include "support/temp_dir.h"

namespace sessionchan {

using namespace std::chrono_literals;

struct Daemon {
  testsupport::TempDir tmp;
  explicit Daemon(base::Clock* clock = nullptr) {
    base::IgnoreSigpipe();
    root = tmp.path();
    std::filesystem::create_directories(root + "/home");
    std::filesystem::create_directories(root + "/data");
    setenv("HOME", (root + "/home").c_str(), 1);
    mgr = session::Manager::New(store::New(root + "/data"), {}, "/bin/sh", 80, 24, clock);
    router = std::make_shared<datachannel::Handler>(std::make_shared<datachannel::ManagerRegistry>(mgr));
    router->ControlChannel.Ops.session = datachannel::SessionOpsFactory(mgr);
    router->Channels.Terminal = datachannel::TerminalHandlerFactory(mgr);
    router->ControlChannel.DataDir = root + "/data";
    // Set once, before any session runs; a session still at work while the
    // daemon goes finds no router.
    std::weak_ptr<datachannel::Handler> weak = router;
    mgr->OnFrame = [weak](const session::SessionPtr& s, const std::string& f) {
      if (auto r = weak.lock()) r->BroadcastScreenUpdate(s->ID, f);
    };
    mgr->OnPrompt = [weak](const session::SessionPtr& s, const session::PromptInfo& p) {
      auto st = datachannel::ToPromptState(p);
      if (auto r = weak.lock()) r->BroadcastPrompt(s->ID, &st);
    };
    mgr->OnPromptClear = [weak](const session::SessionPtr& s) {
      if (auto r = weak.lock()) r->BroadcastPromptClear(s->ID);
    };
  }
  ~Daemon() {
    for (const auto& s : mgr->List()) {
      s->KillPTY();
      s->WaitEnded(10s);
    }
    router.reset();
    mgr.reset();
  }
  std::string root;
  std::shared_ptr<session::Manager> mgr;
  std::shared_ptr<datachannel::Handler> router;
};

// The text rows of a decoded screen frame, trailing blanks removed.
inline std::vector<std::string> RowTexts(const terminal::Frame& f) {
  std::vector<std::string> out;
  for (const auto& r : f.DirtyRows) {
    std::string t = terminal::RowText(r);
    while (!t.empty() && t.back() == ' ') t.pop_back();
    out.push_back(t);
  }
  return out;
}

inline bool HasRow(const terminal::Frame& f, const std::string& text) {
  for (const auto& t : RowTexts(f)) {
    if (t == text || t == "$ " + text || t == "# " + text) return true;
  }
  return false;
}

}  // namespace sessionchan
