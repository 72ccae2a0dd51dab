// One client's "terminal" channel over the session manager: keyboard input
// and scrollback requests in, raw output, screen frames, scrollback replies
// and chat events out. Inbound messages are copied into a queue of 256 and
// handled in order by one worker.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "base/queue.h"
#include "base/thread.h"
#include "datachannel/channel.h"
#include "datachannel/frame.h"
#include "datachannel/ops.h"
#include "datachannel/worker_end.h"
#include "session/manager.h"

namespace datachannel {

// Terminal-channel message types.
namespace term {
inline constexpr uint8_t kOutput = 0x01;
inline constexpr uint8_t kInput = 0x02;
inline constexpr uint8_t kScreenUpdate = 0x05;
inline constexpr uint8_t kScrollRequest = 0x06;
inline constexpr uint8_t kScrollData = 0x07;
inline constexpr uint8_t kChatEvent = 0x08;
inline constexpr uint8_t kChatWindow = 0x09;
inline constexpr uint8_t kChatApproval = 0x0a;
inline constexpr uint8_t kChatInputSet = 0x0b;
inline constexpr uint8_t kChatSubmit = 0x0c;
inline constexpr uint8_t kChatHistoryNav = 0x0d;
inline constexpr uint8_t kChatInterrupt = 0x0e;
inline constexpr uint8_t kChatCommand = 0x0f;
inline constexpr uint8_t kCancelSpeak = 0x7b;
}  // namespace term

inline constexpr size_t kTerminalQueueCapacity = 256;

class SessionTerminalHandler : public TerminalHandler, public std::enable_shared_from_this<SessionTerminalHandler> {
 public:
  // Installs the message and close callbacks on dc and starts the worker.
  static std::shared_ptr<SessionTerminalHandler> New(std::shared_ptr<session::Manager> mgr, std::string clientID,
                                                     std::shared_ptr<Channel> dc);
  ~SessionTerminalHandler() override;

  void SendData(uint16_t session_id, std::string_view data) override;
  void SendScreenUpdate(uint16_t session_id, std::string_view frame) override;
  void SendChatEvent(uint16_t session_id, std::string_view json) override;
  uint64_t Handled() const override { return handled_.load(); }
  bool Backlogged() const override { return queue_.Size() > 0; }

  // Handles one whole inbound message (the worker).
  void OnMessage(std::string_view message);
  // Waits until the worker has ended (after the channel closed) and let go
  // of the handler.
  void WaitWorkerDone();

 private:
  SessionTerminalHandler(std::shared_ptr<session::Manager> mgr, std::string clientID, std::shared_ptr<Channel> dc);
  void HandleInput(uint16_t sid, std::string_view payload);
  void HandleChatInput(uint8_t type, uint16_t sid, std::string_view payload);
  void HandleChatWindow(uint16_t sid, std::string_view payload);
  void HandleScrollRequest(uint16_t sid, std::string_view payload);
  void SendOne(uint8_t type, uint16_t sid, std::string_view payload);

  const std::shared_ptr<session::Manager> mgr_;
  const std::string client_id_;
  const std::shared_ptr<Channel> dc_;
  ChannelWriter writer_;
  base::BoundedQueue<std::string> queue_{kTerminalQueueCapacity};
  std::atomic<uint64_t> handled_{0};
  const std::shared_ptr<WorkerEnd> end_ = std::make_shared<WorkerEnd>();
  base::Thread worker_;  // holds the handler until the queue is closed and drained
};

// The router's factory for "terminal" channels.
std::function<std::shared_ptr<TerminalHandler>(const std::string&, std::shared_ptr<Channel>)> TerminalHandlerFactory(
    std::shared_ptr<session::Manager> mgr);

}  // namespace datachannel
