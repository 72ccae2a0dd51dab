#include "datachannel/router.h"

#include "base/log.h"
#include "base/strings.h"
#include "datachannel/rtc_channel.h"

namespace datachannel {

Handler::Handler(std::shared_ptr<SessionRegistry> mgr) : mgr_(std::move(mgr)) {}

Handler::ClientHandlers& Handler::GetClientLocked(const std::string& client_id) { return clients_[client_id]; }

void Handler::HandleDataChannel(const std::string& client_id, std::shared_ptr<Channel> dc) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    GetClientLocked(client_id);
  }
  const std::string& label = dc->Label();
  if (label == "control") {
    RouteControl(client_id, std::move(dc));
    return;
  }
  if (label == "terminal" && Channels.Terminal) {
    auto t = Channels.Terminal(client_id, dc);
    std::lock_guard<std::mutex> lock(mu_);
    auto& entry = GetClientLocked(client_id);
    entry.terminal = t;
    if (entry.control) entry.control->SetTerminal(t);
    return;
  }
  if (label == "input" && Channels.Input) {
    auto in = Channels.Input(client_id, dc);
    std::lock_guard<std::mutex> lock(mu_);
    GetClientLocked(client_id).input = std::move(in);
    return;
  }
  if (label == "tunnel" && Channels.Tunnel) {
    auto tn = Channels.Tunnel(client_id, dc);
    std::lock_guard<std::mutex> lock(mu_);
    GetClientLocked(client_id).tunnel = std::move(tn);
    return;
  }
  if (label == "terminal" || label == "input" || label == "tunnel") {
    QV_LOG("datachannel: no handler for channel {} from {}", base::Quote(label), base::SafeText(client_id));
    return;
  }
  QV_LOG("datachannel: unknown channel {} from {}", base::Quote(label), base::SafeText(client_id));
}

void Handler::HandleDataChannel(const std::string& client_id, std::shared_ptr<rtc::DataChannel> dc) {
  HandleDataChannel(client_id, WrapDataChannel(std::move(dc)));
}

void Handler::RouteControl(const std::string& client_id, std::shared_ptr<Channel> dc) {
  ControlHandler::Options opts;
  {
    std::lock_guard<std::mutex> lock(mu_);
    GetClientLocked(client_id);
    opts.usage_payload = usage_payload_;
    opts.caps_payload = caps_payload_;
  }
  const ControlHooks& hooks = ControlChannel;
  opts.sessions = mgr_;
  opts.client_id = client_id;
  opts.dc = std::move(dc);
  opts.key_map = hooks.KeyMap;
  opts.capturer = hooks.Capturer;
  opts.e2e_key = hooks.E2EKey;
  opts.data_dir = hooks.DataDir;
  opts.clock = hooks.Clock;
  auto h = NewControlHandler(std::move(opts));

  h->FallbackDisplays = hooks.FallbackDisplays;
  h->OnStreamStart = hooks.OnStreamStart;
  h->OnStreamStop = hooks.OnStreamStop;
  h->OnStreamIDR = hooks.OnStreamIDR;
  h->OnVideoAck = hooks.OnVideoAck;
  if (hooks.OnClientDead) {
    h->OnDead = [dead = hooks.OnClientDead, client_id] { dead(client_id); };
  }
  if (hooks.OnClientDark) h->OnClientDark = hooks.OnClientDark;
  if (hooks.OnHostKeyExchange) h->OnHostKeyExchange = hooks.OnHostKeyExchange;
  if (hooks.GetHostKeys) {
    h->KnownHostKeys = [get = hooks.GetHostKeys] { return get().peers; };
  }
  h->StashMgr = hooks.StashMgr;
  h->AllowlistMgr = hooks.AllowlistMgr;
  h->SharedMgr = hooks.SharedMgr;
  h->TTSMgr = hooks.TTSMgr;
  h->STTMgr = hooks.STTMgr;
  if (hooks.Exit) h->Exit = hooks.Exit;
  h->InstallOps(hooks.Ops);

  if (hooks.GetHostKeys) {
    HostKeys keys = hooks.GetHostKeys();
    h->SendHostKeys(keys.host_name, keys.public_key, keys.peers);
  }

  std::lock_guard<std::mutex> lock(mu_);
  auto& entry = GetClientLocked(client_id);
  entry.control = h;
  if (entry.terminal) h->SetTerminal(entry.terminal);
}

void Handler::HandleDisconnect(const std::string& client_id) {
  QV_LOG("client {} disconnected, detaching from sessions", base::SafeText(client_id));
  std::shared_ptr<TunnelHandler> tunnel;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = clients_.find(client_id);
    if (it != clients_.end()) {
      tunnel = std::move(it->second.tunnel);
      clients_.erase(it);
    }
  }
  if (tunnel) tunnel->Close();
  if (mgr_) mgr_->DetachClientEverywhere(client_id);
}

std::vector<std::shared_ptr<ControlHandler>> Handler::ControlsLocked() {
  std::vector<std::shared_ptr<ControlHandler>> out;
  for (auto& [id, entry] : clients_) {
    if (entry.control) out.push_back(entry.control);
  }
  return out;
}

std::vector<std::shared_ptr<ControlHandler>> Handler::CopyControls() {
  std::lock_guard<std::mutex> lock(mu_);
  return ControlsLocked();
}

void Handler::SetCapabilities(std::string payload) {
  std::lock_guard<std::mutex> lock(mu_);
  caps_payload_ = std::move(payload);
}

void Handler::SetUsageData(std::string payload) {
  std::vector<std::shared_ptr<ControlHandler>> controls;
  {
    std::lock_guard<std::mutex> lock(mu_);
    usage_payload_ = payload;
    controls = ControlsLocked();
  }
  for (auto& c : controls) c->SendUsageData(payload);
}

void Handler::BroadcastSessionList() {
  for (auto& c : CopyControls()) c->SendSessionList();
}

void Handler::BroadcastScreenUpdate(uint16_t session_id, std::string_view frame) {
  // Sends happen outside the lock: a send may wait for a slow client's
  // channel, and the table must stay usable (a disconnect) meanwhile.
  std::vector<std::shared_ptr<TerminalHandler>> terminals;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [id, entry] : clients_) {
      if (entry.terminal) terminals.push_back(entry.terminal);
    }
  }
  int sent = 0;
  for (auto& t : terminals) {
    t->SendScreenUpdate(session_id, frame);
    ++sent;
  }
  if (sent >= 1) QV_LOG("frame: session {} → {} clients ({} bytes)", session_id, sent, frame.size());
}

void Handler::BroadcastPrompt(uint16_t session_id, const PromptState* prompt) {
  for (auto& c : CopyControls()) c->SendPromptState(session_id, prompt);
}

void Handler::BroadcastSessionDied(uint16_t session_id) {
  for (auto& c : CopyControls()) c->SendSessionDied(session_id);
}

void Handler::BroadcastTitleChange(uint16_t session_id, const std::string& name) {
  for (auto& c : CopyControls()) c->SendTitleChange(session_id, name);
}

void Handler::BroadcastTTS(const std::vector<float>& samples, int sample_rate) {
  for (auto& c : CopyControls()) c->PushTTS(samples, sample_rate);
}

void Handler::BroadcastStreamStats(std::string_view payload) {
  for (auto& c : CopyControls()) c->SendStreamStats(payload);
}

void Handler::BroadcastCursorUpdate(std::string_view payload) {
  for (auto& c : CopyControls()) c->SendCursorUpdate(payload);
}

void Handler::BroadcastAllowlistState() {
  for (auto& c : CopyControls()) c->SendAllowlistState();
}

void Handler::BroadcastSharedState(const std::string& name) {
  for (auto& c : CopyControls()) c->SendSharedState(name);
}

std::shared_ptr<ControlHandler> Handler::Control(const std::string& client_id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = clients_.find(client_id);
  return it == clients_.end() ? nullptr : it->second.control;
}

std::shared_ptr<TerminalHandler> Handler::Terminal(const std::string& client_id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = clients_.find(client_id);
  return it == clients_.end() ? nullptr : it->second.terminal;
}

bool Handler::HasClient(const std::string& client_id) {
  std::lock_guard<std::mutex> lock(mu_);
  return clients_.count(client_id) > 0;
}

}  // namespace datachannel
