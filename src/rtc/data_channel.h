// One data channel of a peer connection: its label, sends of whole messages,
// its open state and the open, closed and message hooks, which run on the
// engine's threads.
//
// Tests of channel consumers can build a DataChannel over their own Backend
// (see tests/support/fake_channel.h) and fire its hooks through the registry's
// entry points (rtc::on_dc_open, rtc::on_dc_message, rtc::on_dc_closed).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "rtc/backend.h"
#include "rtc/hooks.h"

namespace rtc {

class DataChannel {
 public:
  // A channel over `handle`. The hook table is the one stored in dcRegistry
  // under the handle (see setupDCCallbacks in peer.h, which also registers
  // the engine callbacks).
  DataChannel(int handle, std::string label, std::shared_ptr<Backend> backend);

  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  const std::string& Label() const { return label_; }
  // The engine handle; -1 once closed.
  int Handle() const;

  // Sends one binary message. After close it sends nothing and succeeds.
  // Fails when the engine refuses the message (channel not open, queue full,
  // larger than the peer accepts); the message is then not sent at all.
  base::Error Send(std::span<const uint8_t> data);
  base::Error Send(std::string_view data);
  // Sends one binary message, first waiting while the channel's send queue
  // has no room for it (flow control for every bulk sender). A close of the
  // channel or its connection ends the wait at once with an error; after
  // close() it sends nothing and succeeds, like Send.
  base::Error SendPaced(std::string_view data);
  // Sends one text message (cut at a zero byte by the engine's text rules).
  base::Error SendText(std::string_view text);
  // False when closed, otherwise the engine's view.
  bool IsOpen();
  // Bytes queued in the engine and not yet sent; 0 when closed.
  int BufferedAmount();

  // Hooks, stored in this channel's table in dcRegistry. Setting one again
  // replaces it; on a closed channel nothing is set.
  void OnOpen(std::function<void()> fn);
  void OnClosed(std::function<void()> fn);
  // Text and binary messages alike arrive as bytes.
  void OnMessage(std::function<void(Bytes data)> fn);

  // Marks the channel closed: no more sends, no more hooks set. No engine
  // call; the engine's channel ends with its peer connection (which also
  // ends a SendPaced waiting inside the engine).
  void close();

 private:
  std::shared_ptr<dcCallbacks> Table() const;
  base::Error SendRaw(const char* data, int size, size_t length);

  const std::string label_;
  const std::shared_ptr<Backend> backend_;
  mutable std::mutex mu_;  // guards handle_; held for a whole send
  int handle_;
};

}  // namespace rtc
