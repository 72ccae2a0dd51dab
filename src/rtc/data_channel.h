// One data channel of a peer connection: its label, sends of whole messages,
// its open state and the open, closed and message hooks, which run on the
// engine's threads.
//
// Tests of channel consumers build a DataChannel over a stand-in engine's
// channel (see tests/support/fake_rtc.h) and fire its events by hand.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "rtc/engine/engine.h"

namespace rtc {

using Bytes = rtcengine::Bytes;

class DataChannel {
 public:
  // A channel over the engine's `channel`. Its label is read the way a
  // 64-byte buffer holds it: a label of 64 bytes or more reads as "".
  explicit DataChannel(std::shared_ptr<rtcengine::Channel> channel);

  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  const std::string& Label() const { return label_; }
  // The engine channel's id; -1 once closed.
  int Id() const;
  // The engine's channel; nullptr once closed.
  std::shared_ptr<rtcengine::Channel> EngineChannel() const;

  // Sends one binary message. After close it sends nothing and succeeds.
  // Fails when the engine refuses the message (channel not open, queue full,
  // larger than the peer accepts); the message is then not sent at all.
  base::Error Send(std::span<const uint8_t> data);
  base::Error Send(std::string_view data);
  // Sends one binary message, first waiting while the channel's send queue
  // has no room for it (flow control for every bulk sender). A close of the
  // channel or its connection ends the wait at once with an error; after
  // Close() it sends nothing and succeeds, like Send.
  base::Error SendPaced(std::string_view data);
  // Sends one text message (cut at a zero byte by the engine's text rules).
  base::Error SendText(std::string_view text);
  // False when closed, otherwise the engine's view.
  bool IsOpen();
  // Bytes queued in the engine and not yet sent; 0 when closed.
  int BufferedAmount();

  // Hooks. Setting one again replaces it; on a closed channel (closed here
  // or reported closed by the engine) nothing is set.
  void OnOpen(std::function<void()> fn);
  void OnClosed(std::function<void()> fn);
  // Text and binary messages alike arrive as bytes.
  void OnMessage(std::function<void(Bytes data)> fn);
  // The connection's owner watches the close too, apart from the consumer's
  // OnClosed hook; runs right after it.
  void WatchClosed(std::function<void()> fn);

  // Marks the channel closed: no more sends, no more hooks set, and lets go
  // of the engine's channel. No engine call; the engine's channel ends with
  // its peer connection (which also ends a SendPaced waiting inside the
  // engine).
  void Close();

 private:
  // The two closed hooks, run by the engine's closed event and emptied after it.
  struct CloseHooks {
    rtcengine::Hook<void()> consumer;
    rtcengine::Hook<void()> watch;
    std::atomic<bool> done{false};
    void Run();
  };

  // The engine's channel while hooks may still be set; nullptr otherwise.
  std::shared_ptr<rtcengine::Channel> Settable() const;
  base::Error SendRaw(std::string_view data, bool text);

  const std::string label_;
  const std::shared_ptr<CloseHooks> close_hooks_;
  mutable std::mutex mu_;  // guards channel_; held for a whole send
  std::shared_ptr<rtcengine::Channel> channel_;  // nullptr once closed
  const int id_;
};

}  // namespace rtc
