// The control channel's session operations over the session manager (list,
// create, restart, attach, detach, resize, prompt answers, hide, unhide,
// rename, folder browsing), and the registry view the router uses.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "datachannel/control_handler.h"
#include "datachannel/ops.h"
#include "session/manager.h"

namespace datachannel {

// The control handler's session group for one client.
std::function<std::unique_ptr<SessionOps>(ControlHandler&)> SessionOpsFactory(std::shared_ptr<session::Manager> mgr);

// What the router and control channel need of the session manager.
class ManagerRegistry : public SessionRegistry {
 public:
  explicit ManagerRegistry(std::shared_ptr<session::Manager> mgr) : mgr_(std::move(mgr)) {}
  void Kill(uint16_t session_id) override { mgr_->Kill(session_id); }
  void SetClientBackgrounded(const std::string& client_id, bool background) override {
    mgr_->SetClientBackgrounded(client_id, background);
  }
  void DetachClientEverywhere(const std::string& client_id) override { mgr_->DetachClientEverywhere(client_id); }

 private:
  std::shared_ptr<session::Manager> mgr_;
};

// A detected prompt as the control channel reports it.
PromptState ToPromptState(const session::PromptInfo& p);

}  // namespace datachannel
