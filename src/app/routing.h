// The small callbacks that carry events between the daemon's components:
// client peers coming and going, the control watchdog's verdicts, session
// events towards the router and the notifier.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "datachannel/router.h"
#include "session/manager.h"

namespace app {

// Client peer events. Every member may be empty (absent component).
struct ClientEvents {
  std::function<void(const std::string& client)> router_disconnect;  // Handler::HandleDisconnect
  std::function<int()> peer_count;                                  // PeerManager::Count
  std::function<void(const std::string& client)> close_peer;        // PeerManager::ClosePeer
  std::function<void(int64_t)> set_clients;                         // status::Server::SetClients
  // Every client leaving: its stream measurements are dropped.
  std::function<void(const std::string& client)> client_left;
  // The last client leaving, in this order.
  std::function<void()> stop_stream;
  std::function<void()> disable_privacy;
  std::function<void()> destroy_virtual_display;

  // A channel arrived and went to the router: the status count follows.
  void ChannelArrived(const std::string& client) const;
  // The peer connection ended (already out of the peer table).
  void Disconnected(const std::string& client) const;
  // The control watchdog gave up on the client: its peer connection is closed
  // and everything a disconnect does follows.
  void Dead(const std::string& client) const;
  // A client that merely fell silent changes nothing.
  void Dark(const std::string&) const {}
};

// Notifier hooks the session events reach (each may be empty).
struct SessionNotifier {
  std::function<void(const session::SessionPtr&, const session::PromptInfo&)> notify_prompt;
  std::function<void(uint16_t session_id)> reset_dedup;
  std::function<void(const session::SessionPtr&, const std::string& id, const std::string& tool,
                     const std::string& desc)>
      notify_approval;
};

// Fills the manager's event hooks: frames, prompts, list changes, deaths and
// titles go to the router; prompts and approvals also to the notifier.
// `debug_frame` (may be empty) also receives every frame.
void InstallSessionEvents(session::Manager& mgr, std::shared_ptr<datachannel::Handler> router, SessionNotifier notifier,
                          std::function<void(uint16_t, const std::string&)> debug_frame = nullptr);

}  // namespace app
