/*
 * Connects the daemon's components through optional callbacks. ClientEvents turns peer arrivals,
 * disconnects and watchdog deaths into router, status and teardown calls, and InstallSessionEvents
 * points the session manager's hooks at the router and the notifier. Each callback is checked
 * before it is called, so a missing component is skipped.
 */
#include "app/routing.h"

#include "base/log.h"
#include "base/strings.h"

namespace app {

void ClientEvents::ChannelArrived(const std::string&) const {
  if (set_clients && peer_count) set_clients(peer_count());
}

// The peer count is read again after the router, stream-measurement and status updates. Streaming,
// privacy and the virtual display are torn down only when that count is zero; without peer_count,
// every disconnect counts as the last.
void ClientEvents::Disconnected(const std::string& client) const {
  if (router_disconnect) router_disconnect(client);
  if (client_left) client_left(client);
  int n = peer_count ? peer_count() : 0;
  if (set_clients) set_clients(n);
  if ((peer_count ? peer_count() : 0) != 0) return;
  if (stop_stream) stop_stream();
  if (disable_privacy) disable_privacy();
  if (destroy_virtual_display) destroy_virtual_display();
  QV_LOG("streaming stopped: no clients");
}

void ClientEvents::Dead(const std::string& client) const {
  QV_LOG("client {} dead, closing peer", base::SafeText(client));
  if (close_peer) close_peer(client);
  Disconnected(client);
}

void InstallSessionEvents(session::Manager& mgr, std::shared_ptr<datachannel::Handler> router, SessionNotifier notifier,
                          std::function<void(uint16_t, const std::string&)> debug_frame) {
  // The hooks hold the router only weakly, so the manager keeps no router alive. Once the router
  // is gone, broadcasts are skipped while the notifier and debug hooks still run.
  std::weak_ptr<datachannel::Handler> weak = router;
  mgr.OnFrame = [weak, debug_frame](const session::SessionPtr& s, const std::string& frame) {
    if (auto r = weak.lock()) r->BroadcastScreenUpdate(s->ID, frame);
    if (debug_frame) debug_frame(s->ID, frame);
  };
  mgr.OnPrompt = [weak, notifier](const session::SessionPtr& s, const session::PromptInfo& p) {
    if (auto r = weak.lock()) {
      datachannel::PromptState st{p.Type, p.Description, p.YesKey, p.NoKey};
      r->BroadcastPrompt(s->ID, &st);
    }
    if (notifier.notify_prompt) notifier.notify_prompt(s, p);
  };
  mgr.OnPromptClear = [weak, notifier](const session::SessionPtr& s) {
    if (auto r = weak.lock()) r->BroadcastPromptClear(s->ID);
    if (notifier.reset_dedup) notifier.reset_dedup(s->ID);
  };
  // Creation, killing and agent-state changes each resend the whole session list.
  auto list = [weak](const session::SessionPtr&) {
    if (auto r = weak.lock()) r->BroadcastSessionList();
  };
  mgr.OnCreated = list;
  mgr.OnKilling = list;
  mgr.OnAgentStateChanged = list;
  mgr.OnDied = [weak](const session::SessionPtr& s) {
    if (auto r = weak.lock()) r->BroadcastSessionDied(s->ID);
  };
  mgr.OnTitle = [weak](const session::SessionPtr& s, const std::string&) {
    if (auto r = weak.lock()) r->BroadcastTitleChange(s->ID, s->GetMeta().Name);
  };
  mgr.OnApproval = [notifier](const session::SessionPtr& s, const std::string& id, const std::string& tool,
                              const std::string& desc) {
    if (notifier.notify_approval) notifier.notify_approval(s, id, tool, desc);
  };
}

}  // namespace app
