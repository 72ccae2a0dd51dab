// One client's control channel: a queue of 256 received messages run one at
// a time by a worker of its own, keep-alive pings echoed at once beside the
// queue, the host's state sent when the channel opens, the client's
// foreground/background reports and a watchdog that reports the client dark
// when its pings pause and dead when they stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/queue.h"
#include "base/thread.h"
#include "datachannel/channel.h"
#include "datachannel/frame.h"
#include "datachannel/ops.h"
#include "datachannel/slots.h"
#include "datachannel/worker_end.h"
#include "e2e/keys.h"

namespace datachannel {

// Control message types.
namespace ctl {
inline constexpr uint8_t kSessionList = 0x10;
inline constexpr uint8_t kCreateSession = 0x11;
inline constexpr uint8_t kSessionCreated = 0x12;
inline constexpr uint8_t kKillSession = 0x13;
inline constexpr uint8_t kRestartSession = 0x14;
inline constexpr uint8_t kAttach = 0x15;
inline constexpr uint8_t kDetach = 0x16;
inline constexpr uint8_t kSessionEnded = 0x17;
inline constexpr uint8_t kHostRestart = 0x18;
inline constexpr uint8_t kResize = 0x20;
inline constexpr uint8_t kPromptState = 0x21;
inline constexpr uint8_t kPromptResponse = 0x22;
inline constexpr uint8_t kTitle = 0x23;
inline constexpr uint8_t kListSessions = 0x24;
inline constexpr uint8_t kHideSession = 0x25;
inline constexpr uint8_t kRenameSession = 0x26;
inline constexpr uint8_t kUnhideSession = 0x27;
inline constexpr uint8_t kBrowse = 0x30;
inline constexpr uint8_t kFolderList = 0x31;
inline constexpr uint8_t kStreamStart = 0x40;
inline constexpr uint8_t kStreamStop = 0x41;
inline constexpr uint8_t kStreamStats = 0x42;
inline constexpr uint8_t kKeyFrameRequest = 0x43;
inline constexpr uint8_t kKeyMap = 0x44;
inline constexpr uint8_t kDisplayList = 0x45;
inline constexpr uint8_t kUsage = 0x46;
inline constexpr uint8_t kCapabilities = 0x47;
inline constexpr uint8_t kVideoAck = 0x48;
inline constexpr uint8_t kCursorUpdate = 0x49;
inline constexpr uint8_t kBackground = 0x60;
inline constexpr uint8_t kE2EKey = 0x61;
inline constexpr uint8_t kHostKeys = 0x62;
inline constexpr uint8_t kStashList = 0x63;
inline constexpr uint8_t kStashUpload = 0x64;
inline constexpr uint8_t kStashDownload = 0x65;
inline constexpr uint8_t kStashDelete = 0x66;
inline constexpr uint8_t kAllowlistRequest = 0x67;
inline constexpr uint8_t kAllowlistState = 0x68;
inline constexpr uint8_t kAllowlistReplace = 0x69;
inline constexpr uint8_t kAllowlistResult = 0x6a;
inline constexpr uint8_t kFileList = 0x6b;
inline constexpr uint8_t kFileListResult = 0x6c;
inline constexpr uint8_t kFileRead = 0x6d;
inline constexpr uint8_t kFileReadResult = 0x6e;
inline constexpr uint8_t kFileUpload = 0x6f;
inline constexpr uint8_t kFileDelete = 0x70;
inline constexpr uint8_t kSharedRequest = 0x71;
inline constexpr uint8_t kSharedState = 0x72;
inline constexpr uint8_t kSharedReplace = 0x73;
inline constexpr uint8_t kSharedResult = 0x74;
inline constexpr uint8_t kSpeechRequest = 0x75;
inline constexpr uint8_t kAudioHeader = 0x76;
inline constexpr uint8_t kAudioFrame = 0x77;
inline constexpr uint8_t kSpeechRefusal = 0x78;
inline constexpr uint8_t kAudioUpload = 0x79;
inline constexpr uint8_t kTranscript = 0x7a;
inline constexpr uint8_t kPing = 0xFE;
inline constexpr uint8_t kError = 0xFF;
}  // namespace ctl

inline constexpr size_t kControlQueueCapacity = 256;

// A prompt shown on a session's screen, as the control channel reports it.
struct PromptState {
  std::string type;
  std::string description;
  std::string yes_key;
  std::string no_key;
};

using HostKeyTable = std::map<std::string, std::string>;

class ControlHandler : public std::enable_shared_from_this<ControlHandler> {
 public:
  struct Options {
    std::shared_ptr<SessionRegistry> sessions;  // may be empty
    std::string client_id;
    std::shared_ptr<Channel> dc;
    // The keyboard map's JSON; empty when the host has none.
    std::function<base::Result<std::string>()> key_map;
    // The capturer's displays as a JSON array; empty when there is no capturer.
    std::function<base::Result<base::Json>()> capturer;
    std::string usage_payload;  // sent as 0x46 on open when not empty
    std::string caps_payload;   // sent as 0x47 on open when not empty
    std::shared_ptr<const e2e::PrivateKey> e2e_key;  // may be empty
    std::string data_dir;
    base::Clock* clock = nullptr;  // the real clock when empty
  };

  // Builds the handler and installs its callbacks on the channel (open,
  // message, close); the worker starts at once. The caller fills the hooks
  // and slots below before the channel's open event.
  static std::shared_ptr<ControlHandler> New(Options opts);
  ~ControlHandler();

  // ---- filled by the router before the channel opens ----
  base::Json FallbackDisplays = base::Json::array();
  std::function<void(const std::string& client, int width, int height, int fps, int bitrate, int display,
                     const std::string& codecs)>
      OnStreamStart;
  std::function<void(const std::string& client)> OnStreamStop;
  std::function<void(const std::string& client)> OnStreamIDR;
  std::function<void(const std::string& client, uint16_t ack, uint16_t rtt)> OnVideoAck;
  std::function<void()> OnDead;
  std::function<void(const std::string& client)> OnClientDark;
  std::function<void(const HostKeyTable& keys)> OnHostKeyExchange;
  // The host keys known now, to notice a client's changed key; may be empty.
  std::function<HostKeyTable()> KnownHostKeys;
  std::shared_ptr<StashDCHandler> StashMgr;
  std::shared_ptr<AllowlistDCHandler> AllowlistMgr;
  std::shared_ptr<SharedDCHandler> SharedMgr;
  std::shared_ptr<TTSDCHandler> TTSMgr;
  std::shared_ptr<STTDCHandler> STTMgr;
  // How a host-restart request ends the process (default: flush and _exit).
  std::function<void(int code)> Exit;

  // Makes this handler's operation groups (after the slots are set).
  void InstallOps(const ControlOpsFactories& factories);

  // ---- for the operation groups and the router ----
  const std::string& ClientID() const { return client_id_; }
  const std::string& DataDir() const { return data_dir_; }
  const std::shared_ptr<SessionRegistry>& Sessions() const { return sessions_; }
  base::Clock& Clock() const { return *clock_; }
  ChannelWriter& Writer() { return writer_; }
  Channel& DC() { return *dc_; }

  // The client's terminal handler, replaced as a whole; may be empty.
  std::shared_ptr<TerminalHandler> Terminal() const;
  void SetTerminal(std::shared_ptr<TerminalHandler> t);

  // Every host-to-client control message goes out here (chunked).
  void SendControl(uint8_t type, uint16_t session_id, std::string_view payload);
  // The error frame 0xFF {code: 1, message}.
  void SendError(uint16_t session_id, std::string_view message);

  void SendHostKeys(const std::string& host_name, const std::string& public_key, const HostKeyTable& peer_keys);
  void SendE2EKey();
  void SendAllowlistState();
  void SendSharedState(const std::string& name);
  void SendKeyMap();
  void SendDisplayList();
  void SendPromptState(uint16_t session_id, const PromptState* prompt);
  void SendTitleChange(uint16_t session_id, const std::string& title);
  void SendSessionDied(uint16_t session_id);
  void SendUsageData(std::string_view payload);
  void SendStreamStats(std::string_view payload);
  void SendCursorUpdate(std::string_view payload);
  // Through the session group; nothing without it.
  void SendSessionList();
  // Through the speech group; nothing without it.
  void PushTTS(const std::vector<float>& samples, int sample_rate);

  // Applies a background report (0x60).
  void HandleClientBackground(bool background);
  bool Backgrounded() const { return backgrounded_.load(); }

  // Handles one whole queued message (the dispatcher; runs on the worker).
  void OnMessage(std::string_view data);

  // True once the worker has ended (channel closed, queue drained) and let
  // go of the handler.
  bool WorkerDone() const { return end_->Done(); }
  // Waits for the worker to end; for tests and orderly shutdown.
  void WaitWorkerDone() { end_->Wait(); }

 private:
  explicit ControlHandler(Options opts);
  void Start();
  void OnChannelMessage(std::string message);
  void OnChannelOpen();
  void OnChannelClosed();
  void RunWorker();
  void WatchdogTick();
  int64_t NowMs() const;

  void Dispatch(const Frame& f);
  bool Delegate(ControlOps* ops, const Frame& f);
  void HandleStreamStart(std::string_view payload);
  void HandleVideoAck(std::string_view payload);
  void HandleHostRestart();
  void HandleE2EKeyExchange(std::string_view payload);
  void HandleHostKeyExchange(std::string_view payload);
  void RefuseSpeech(std::string_view payload);
  void HandleAudioUploadWithoutSpeech(uint16_t session_id, std::string_view payload);

  const std::shared_ptr<SessionRegistry> sessions_;
  const std::string client_id_;
  const std::string log_id_;  // the client id made safe for log lines
  const std::shared_ptr<Channel> dc_;
  const std::function<base::Result<std::string>()> key_map_;
  const std::function<base::Result<base::Json>()> capturer_;
  const std::string usage_payload_;
  const std::string caps_payload_;
  const std::shared_ptr<const e2e::PrivateKey> e2e_key_;
  const std::string data_dir_;
  base::Clock* const clock_;

  ChannelWriter writer_;
  base::BoundedQueue<std::string> queue_{kControlQueueCapacity};
  std::atomic<int64_t> last_ping_ms_{0};
  std::atomic<uint64_t> handled_{0};  // messages the worker has handled
  uint64_t watched_progress_ = 0;     // the watchdog's own: handled at its last tick
  std::atomic<bool> backgrounded_{false};
  bool dark_ = false;  // the watchdog's own
  std::atomic<bool> closed_{false};
  const std::shared_ptr<WorkerEnd> end_ = std::make_shared<WorkerEnd>();
  // Holds the handler until the channel has closed and the queue is drained;
  // joined when the handler ends (on the worker itself: handed over).
  base::Thread worker_;

  // Messages sent before the channel is open (the host keys the router sends
  // while making the handler) wait here and go out first when it opens.
  struct Held {
    uint8_t type;
    uint16_t session_id;
    std::string payload;
  };
  std::mutex open_mu_;  // guards opened_ and held_; taken before the writer's lock
  bool opened_ = false;
  std::vector<Held> held_;

  mutable std::mutex mu_;  // guards terminal_ and watchdog_
  std::shared_ptr<TerminalHandler> terminal_;
  std::shared_ptr<base::Timer> watchdog_;

  std::unique_ptr<SessionOps> session_ops_;
  std::unique_ptr<ControlOps> stash_ops_;
  std::unique_ptr<ControlOps> document_ops_;
  std::unique_ptr<ControlOps> file_ops_;
  std::unique_ptr<SpeechOps> speech_ops_;
};

// The constructor the router uses.
inline std::shared_ptr<ControlHandler> NewControlHandler(ControlHandler::Options opts) {
  return ControlHandler::New(std::move(opts));
}

}  // namespace datachannel
