/*
 * Adapts an rtc::DataChannel to the Channel interface by forwarding each call to the wrapped
 * channel; sends use its paced send, and message callbacks receive the bytes copied into a
 * std::string.
 */
#include "datachannel/rtc_channel.h"

namespace datachannel {

namespace {

class RtcChannel : public Channel {
 public:
  explicit RtcChannel(std::shared_ptr<rtc::DataChannel> dc) : dc_(std::move(dc)) {}
  const std::string& Label() const override { return dc_->Label(); }
  base::Error Send(std::string_view message) override { return dc_->SendPaced(message); }
  bool IsOpen() override { return dc_->IsOpen(); }
  void OnOpen(std::function<void()> fn) override { dc_->OnOpen(std::move(fn)); }
  void OnClosed(std::function<void()> fn) override { dc_->OnClosed(std::move(fn)); }
  void OnMessage(std::function<void(std::string message)> fn) override {
    // An empty callback is passed on as null, which clears the handler instead of wrapping an
    // empty function in a lambda.
    if (!fn) {
      dc_->OnMessage(nullptr);
      return;
    }
    dc_->OnMessage([fn = std::move(fn)](rtc::Bytes data) { fn(std::string(data.begin(), data.end())); });
  }

 private:
  std::shared_ptr<rtc::DataChannel> dc_;
};

}  // namespace

std::shared_ptr<Channel> WrapDataChannel(std::shared_ptr<rtc::DataChannel> dc) {
  return std::make_shared<RtcChannel>(std::move(dc));
}

}  // namespace datachannel
