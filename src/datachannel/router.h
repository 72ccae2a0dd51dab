// The daemon's router for the data channels client devices open, and its
// broadcaster towards them: one handler per client and channel label, kept
// in a table by client id until the client disconnects.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "datachannel/channel.h"
#include "datachannel/control_handler.h"
#include "datachannel/ops.h"
#include "datachannel/slots.h"
#include "e2e/keys.h"
#include "rtc/data_channel.h"

namespace datachannel {

// The host's keys as the control channel sends them to a client.
struct HostKeys {
  std::string host_name;
  std::string public_key;  // empty without a key pair
  HostKeyTable peers;
};

// What the router gives every client's "control" channel handler.
struct ControlHooks {
  // The picture stream the client starts, stops and acknowledges.
  std::function<void(const std::string& client, int width, int height, int fps, int bitrate, int display,
                     const std::string& codecs)>
      OnStreamStart;
  std::function<void(const std::string& client)> OnStreamStop;
  std::function<void(const std::string& client)> OnStreamIDR;
  std::function<void(const std::string& client, uint16_t ack, uint16_t rtt)> OnVideoAck;
  // The client's liveness as its watchdog sees it.
  std::function<void(const std::string& client)> OnClientDead;
  std::function<void(const std::string& client)> OnClientDark;
  base::Clock* Clock = nullptr;  // for the watchdogs; the real clock when empty
  // The host keys: this host's and its peers', sent at the start; a client's
  // table updates the peers'.
  std::function<HostKeys()> GetHostKeys;
  std::function<void(const HostKeyTable& keys)> OnHostKeyExchange;
  // What the client reads of the host.
  std::function<base::Result<std::string>()> KeyMap;   // the keyboard map's JSON
  std::function<base::Result<base::Json>()> Capturer;  // the capturer's displays (JSON array)
  base::Json FallbackDisplays = base::Json::array();
  std::shared_ptr<const e2e::PrivateKey> E2EKey;
  std::string DataDir;
  // The managers its requests reach, and the operation groups other
  // components provide.
  std::shared_ptr<StashDCHandler> StashMgr;
  std::shared_ptr<SharedDCHandler> SharedMgr;
  std::shared_ptr<AllowlistDCHandler> AllowlistMgr;
  std::shared_ptr<TTSDCHandler> TTSMgr;
  std::shared_ptr<STTDCHandler> STTMgr;
  ControlOpsFactories Ops;
  std::function<void(int)> Exit;  // how a host-restart request ends the process; default _exit
};

// The handlers of the "terminal", "input" and "tunnel" channels. The input
// factory carries the injector; an unset factory leaves that label without a
// handler.
struct ChannelFactories {
  std::function<std::shared_ptr<TerminalHandler>(const std::string& client, std::shared_ptr<Channel> dc)> Terminal;
  std::function<std::shared_ptr<InputHandler>(const std::string& client, std::shared_ptr<Channel> dc)> Input;
  std::function<std::shared_ptr<TunnelHandler>(const std::string& client, std::shared_ptr<Channel> dc)> Tunnel;
};

class Handler {
 public:
  // `mgr` may be empty (no sessions to detach from or kill).
  explicit Handler(std::shared_ptr<SessionRegistry> mgr);

  // ---- filled by the daemon before the portal connection starts ----
  ControlHooks ControlChannel;  // the "control" channel
  ChannelFactories Channels;    // the other channels

  // ---- operations ----
  // Routes a channel a client opened by its label (engine thread).
  void HandleDataChannel(const std::string& client_id, std::shared_ptr<Channel> dc);
  void HandleDataChannel(const std::string& client_id, std::shared_ptr<rtc::DataChannel> dc);
  // The client's peer connection ended: forget it, close its tunnel,
  // detach it from every session.
  void HandleDisconnect(const std::string& client_id);

  void SetCapabilities(std::string payload);
  void SetUsageData(std::string payload);

  void BroadcastSessionList();
  void BroadcastScreenUpdate(uint16_t session_id, std::string_view frame);
  void BroadcastPrompt(uint16_t session_id, const PromptState* prompt);
  void BroadcastPromptClear(uint16_t session_id) { BroadcastPrompt(session_id, nullptr); }
  void BroadcastSessionDied(uint16_t session_id);
  // `name` is the session's current name, read by the caller.
  void BroadcastTitleChange(uint16_t session_id, const std::string& name);
  void BroadcastTTS(const std::vector<float>& samples, int sample_rate);
  void BroadcastStreamStats(std::string_view payload);
  void BroadcastCursorUpdate(std::string_view payload);
  void BroadcastAllowlistState();
  void BroadcastSharedState(const std::string& name);

  // The client's current handlers (empty when absent).
  std::shared_ptr<ControlHandler> Control(const std::string& client_id);
  std::shared_ptr<TerminalHandler> Terminal(const std::string& client_id);
  bool HasClient(const std::string& client_id);

 private:
  struct ClientHandlers {
    std::shared_ptr<TerminalHandler> terminal;
    std::shared_ptr<ControlHandler> control;
    std::shared_ptr<InputHandler> input;
    std::shared_ptr<TunnelHandler> tunnel;
  };
  ClientHandlers& GetClientLocked(const std::string& client_id);
  std::vector<std::shared_ptr<ControlHandler>> ControlsLocked();
  std::vector<std::shared_ptr<ControlHandler>> CopyControls();
  void RouteControl(const std::string& client_id, std::shared_ptr<Channel> dc);

  const std::shared_ptr<SessionRegistry> mgr_;
  std::mutex mu_;  // guards clients_, usage_payload_, caps_payload_
  std::map<std::string, ClientHandlers> clients_;
  std::string usage_payload_;
  std::string caps_payload_;
};

}  // namespace datachannel
