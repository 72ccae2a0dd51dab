// The data channel as this component sees it: label, whole-message sends,
// open state and the open, closed and message hooks (run on the engine's
// threads). rtc_channel.h adapts rtc::DataChannel to it; tests use their own.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "datachannel/frame.h"

namespace datachannel {

class Channel : public DCSender {
 public:
  virtual const std::string& Label() const = 0;
  // Waits while the channel's send queue has no room (a close ends the wait
  // with an error). After close a send does nothing and succeeds.
  base::Error Send(std::string_view message) override = 0;
  virtual bool IsOpen() = 0;
  virtual void OnOpen(std::function<void()> fn) = 0;
  virtual void OnClosed(std::function<void()> fn) = 0;
  // Every received message, text or binary, as its own buffer.
  virtual void OnMessage(std::function<void(std::string message)> fn) = 0;
};

}  // namespace datachannel
