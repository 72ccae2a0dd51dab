#include "rtc/data_channel.h"

#include <climits>
#include <string>

#include "rtc/engine/engine.h"
#include "rtc/registry.h"

namespace rtc {

namespace {

std::string EngineErrorText(int code) {
  switch (code) {
    case RTC_ERR_INVALID: return "invalid channel";
    case RTC_ERR_FAILURE: return "refused (channel not open, send queue full or message too large)";
    case RTC_ERR_NOT_AVAIL: return "not available";
    case RTC_ERR_TOO_SMALL: return "buffer too small";
    default: return "error " + std::to_string(code);
  }
}

}  // namespace

DataChannel::DataChannel(int handle, std::string label, std::shared_ptr<Backend> backend)
    : label_(std::move(label)), backend_(std::move(backend)), handle_(handle) {}

int DataChannel::Handle() const {
  std::lock_guard<std::mutex> lock(mu_);
  return handle_;
}

base::Error DataChannel::SendRaw(const char* data, int size, size_t length) {
  std::lock_guard<std::mutex> lock(mu_);
  if (handle_ < 0) return {};
  if (length > static_cast<size_t>(INT_MAX)) {
    return base::Errorf("send on data channel {}: message of {} bytes is too large", label_, length);
  }
  int rc = backend_->SendMessage(handle_, data, size);
  if (rc < 0) return base::Errorf("send on data channel {}: {}", label_, EngineErrorText(rc));
  return {};
}

base::Error DataChannel::Send(std::span<const uint8_t> data) {
  static const char kEmpty = 0;
  const char* p = data.empty() ? &kEmpty : reinterpret_cast<const char*>(data.data());
  return SendRaw(p, static_cast<int>(data.size() > INT_MAX ? INT_MAX : data.size()), data.size());
}

base::Error DataChannel::Send(std::string_view data) {
  return Send(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

base::Error DataChannel::SendPaced(std::string_view data) {
  if (data.size() > RTC_MAX_BUFFERED_AMOUNT) {
    return base::Errorf("send on data channel {}: message of {} bytes is too large", label_, data.size());
  }
  for (;;) {
    const int handle = Handle();
    if (handle < 0) return {};
    // Waits outside mu_: close() must not wait for a stalled peer.
    if (backend_->WaitSendable(handle, data.size()) < 0) {
      if (Handle() < 0) return {};
      return base::Errorf("send on data channel {}: channel closed", label_);
    }
    base::Error err = Send(data);
    if (!err) return {};
    // Another sender filled the room first: wait again. Any other refusal
    // (closed, too large for the peer) is the answer.
    if (!IsOpen() || static_cast<size_t>(BufferedAmount()) + data.size() <= RTC_MAX_BUFFERED_AMOUNT) return err;
  }
}

base::Error DataChannel::SendText(std::string_view text) {
  std::string owned(text);  // the engine reads text up to its terminating zero
  return SendRaw(owned.c_str(), -1, owned.size());
}

bool DataChannel::IsOpen() {
  std::lock_guard<std::mutex> lock(mu_);
  if (handle_ < 0) return false;
  return backend_->IsOpen(handle_);
}

int DataChannel::BufferedAmount() {
  std::lock_guard<std::mutex> lock(mu_);
  if (handle_ < 0) return 0;
  int n = backend_->GetBufferedAmount(handle_);
  return n < 0 ? 0 : n;
}

std::shared_ptr<dcCallbacks> DataChannel::Table() const {
  int handle = Handle();
  if (handle < 0) return nullptr;
  return dcRegistry().Get(handle);
}

void DataChannel::OnOpen(std::function<void()> fn) {
  if (auto table = Table()) table->onOpen.Set(std::move(fn));
}

void DataChannel::OnClosed(std::function<void()> fn) {
  if (auto table = Table()) table->onClosed.Set(std::move(fn));
}

void DataChannel::OnMessage(std::function<void(Bytes data)> fn) {
  auto table = Table();
  if (!table) return;
  if (!fn) {
    table->onMessage.Set(nullptr);
    return;
  }
  table->onMessage.Set([fn = std::move(fn)](Bytes data, bool /*isText*/) { fn(std::move(data)); });
}

void DataChannel::close() {
  std::lock_guard<std::mutex> lock(mu_);
  handle_ = -1;
}

}  // namespace rtc
