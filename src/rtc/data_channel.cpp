/*
 * Wraps one engine channel behind a mutex that Close() empties, after which sends succeed without
 * sending and queries report closed. The engine's closed event holds the CloseHooks, not the
 * wrapper, so it runs the consumer's and owner's hooks even if the DataChannel is gone. SendPaced
 * waits on the engine outside the mutex, then sends.
 */
#include "rtc/data_channel.h"

#include <climits>
#include <string>

namespace rtc {

namespace {

// The largest label a 64-byte buffer holds with its terminating zero.
constexpr size_t kMaxLabel = 63;

// Unknown codes keep their number, e.g. -7 reads "error -7".
std::string EngineErrorText(int code) {
  switch (code) {
    case rtcengine::kInvalid: return "invalid channel";
    case rtcengine::kFailure: return "refused (channel not open, send queue full or message too large)";
    default: return "error " + std::to_string(code);
  }
}

}  // namespace

// Clearing done and both hooks after the calls makes Settable refuse later hooks and frees what
// the hooks captured.
void DataChannel::CloseHooks::Run() {
  consumer.Call();
  watch.Call();
  done = true;
  consumer.Set(nullptr);
  watch.Set(nullptr);
}

// label_ reads channel before the move and id_ reads channel_ after it; both rely on the members'
// declaration order.
DataChannel::DataChannel(std::shared_ptr<rtcengine::Channel> channel)
    : label_(channel->Label().size() <= kMaxLabel ? channel->Label() : std::string()),
      close_hooks_(std::make_shared<CloseHooks>()),
      channel_(std::move(channel)),
      id_(channel_->Id()) {
  // Captures the shared hooks rather than this, so the event stays valid after the wrapper is
  // destroyed.
  channel_->Events().closed.Set([hooks = close_hooks_] { hooks->Run(); });
}

int DataChannel::Id() const {
  std::lock_guard<std::mutex> lock(mu_);
  return channel_ ? id_ : -1;
}

std::shared_ptr<rtcengine::Channel> DataChannel::EngineChannel() const {
  std::lock_guard<std::mutex> lock(mu_);
  return channel_;
}

base::Error DataChannel::SendRaw(std::string_view data, bool text) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!channel_) return {};
  // A message over INT_MAX bytes is refused before reaching the engine.
  if (data.size() > static_cast<size_t>(INT_MAX)) {
    return base::Errorf("send on data channel {}: message of {} bytes is too large", label_, data.size());
  }
  int rc = channel_->Send(data, text);
  if (rc < 0) return base::Errorf("send on data channel {}: {}", label_, EngineErrorText(rc));
  return {};
}

base::Error DataChannel::Send(std::span<const uint8_t> data) {
  return SendRaw(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), false);
}

base::Error DataChannel::Send(std::string_view data) { return SendRaw(data, false); }

base::Error DataChannel::SendPaced(std::string_view data) {
  // A message larger than the whole queue limit could never fit, so it fails instead of waiting
  // forever.
  if (data.size() > rtcengine::kMaxBufferedAmount) {
    return base::Errorf("send on data channel {}: message of {} bytes is too large", label_, data.size());
  }
  for (;;) {
    auto channel = EngineChannel();
    if (!channel) return {};
    // Waits outside mu_: close() must not wait for a stalled peer.
    if (channel->WaitSendable(data.size()) < 0) {
      // A local Close() leaves Id() at -1 and succeeds like Send; an engine or connection close is
      // an error.
      if (Id() < 0) return {};
      return base::Errorf("send on data channel {}: channel closed", label_);
    }
    base::Error err = Send(data);
    if (!err) return {};
    // Another sender filled the room first: wait again. Any other refusal
    // (closed, too large for the peer) is the answer.
    if (!IsOpen() || static_cast<size_t>(BufferedAmount()) + data.size() <= rtcengine::kMaxBufferedAmount) return err;
  }
}

base::Error DataChannel::SendText(std::string_view text) { return SendRaw(text, true); }

bool DataChannel::IsOpen() {
  std::lock_guard<std::mutex> lock(mu_);
  return channel_ && channel_->IsOpen();
}

int DataChannel::BufferedAmount() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!channel_) return 0;
  int n = channel_->BufferedAmount();
  // An engine error code reads as nothing queued.
  return n < 0 ? 0 : n;
}

std::shared_ptr<rtcengine::Channel> DataChannel::Settable() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (close_hooks_->done) return nullptr;
  return channel_;
}

void DataChannel::OnOpen(std::function<void()> fn) {
  // Only the open hook goes straight to the engine; its closed slot belongs to the constructor's
  // lambda.
  if (auto channel = Settable()) channel->Events().open.Set(std::move(fn));
}

void DataChannel::OnClosed(std::function<void()> fn) {
  if (Settable()) close_hooks_->consumer.Set(std::move(fn));
}

void DataChannel::WatchClosed(std::function<void()> fn) {
  if (Settable()) close_hooks_->watch.Set(std::move(fn));
}

void DataChannel::OnMessage(std::function<void(Bytes data)> fn) {
  auto channel = Settable();
  if (!channel) return;
  if (!fn) {
    channel->Events().message.Set(nullptr);
    return;
  }
  channel->Events().message.Set([fn = std::move(fn)](Bytes data, bool /*is_text*/) { fn(std::move(data)); });
}

void DataChannel::Close() {
  std::shared_ptr<rtcengine::Channel> gone;  // released outside the lock
  std::lock_guard<std::mutex> lock(mu_);
  // A null channel_ is what every other method reads as closed.
  gone = std::move(channel_);
}

}  // namespace rtc
