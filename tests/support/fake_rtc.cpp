#include "fake_rtc.h"

#include <cstring>

#include "rtc/engine/engine.h"
#include "rtc/registry.h"

namespace testsupport {

int FakeRtc::NextHandle() { return next_++; }

FakeRtc::Channel* FakeRtc::Find(int handle) {
  auto it = channels_.find(handle);
  return it == channels_.end() ? nullptr : &it->second;
}

const FakeRtc::Channel* FakeRtc::Find(int handle) const {
  auto it = channels_.find(handle);
  return it == channels_.end() ? nullptr : &it->second;
}

std::shared_ptr<rtc::DataChannel> FakeRtc::NewChannel(const std::string& label) {
  int handle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    handle = NextHandle();
    channels_[handle].label = label;
  }
  auto dc = std::make_shared<rtc::DataChannel>(handle, label, shared_from_this());
  Dcs().Store(handle, std::make_shared<rtc::dcCallbacks>());
  std::lock_guard<std::mutex> lock(mu_);
  handles_[dc.get()] = handle;
  return dc;
}

int FakeRtc::HandleOf(const rtc::DataChannel& dc) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = handles_.find(&dc);
  if (it != handles_.end()) return it->second;
  return dc.Handle();
}

void FakeRtc::Open(const rtc::DataChannel& dc) {
  int handle = HandleOf(dc);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto* c = Find(handle)) c->open = true;
  }
  rtc::on_dc_open(*this, handle);
}

void FakeRtc::Deliver(const rtc::DataChannel& dc, std::string_view data, bool text) {
  Deliver(dc, rtc::Bytes(data.begin(), data.end()), text);
}

void FakeRtc::Deliver(const rtc::DataChannel& dc, const rtc::Bytes& data, bool text) {
  int handle = HandleOf(dc);
  if (text) {
    std::string owned(data.begin(), data.end());
    rtc::on_dc_message(*this, handle, owned.c_str(), -1);
  } else {
    rtc::on_dc_message(*this, handle, reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()));
  }
}

void FakeRtc::CloseChannel(const rtc::DataChannel& dc) {
  int handle = HandleOf(dc);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto* c = Find(handle)) c->open = false;
  }
  rtc::on_dc_closed(*this, handle);
}

std::vector<FakeRtc::Message> FakeRtc::Sent(const rtc::DataChannel& dc) const {
  int handle = HandleOf(dc);
  std::lock_guard<std::mutex> lock(mu_);
  const auto* c = Find(handle);
  return c ? c->sent : std::vector<Message>{};
}

bool FakeRtc::WaitForSent(const rtc::DataChannel& dc, size_t count, std::chrono::milliseconds timeout) const {
  int handle = HandleOf(dc);
  std::unique_lock<std::mutex> lock(mu_);
  return sent_cv_.wait_for(lock, timeout, [&] {
    const auto* c = Find(handle);
    return c && c->sent.size() >= count;
  });
}

bool FakeRtc::WaitForSentType(const rtc::DataChannel& dc, size_t from, uint8_t type,
                              std::chrono::milliseconds timeout) const {
  int handle = HandleOf(dc);
  std::unique_lock<std::mutex> lock(mu_);
  size_t next = from;  // messages before it are looked at already
  return sent_cv_.wait_for(lock, timeout, [&] {
    const auto* c = Find(handle);
    for (; c && next < c->sent.size(); ++next) {
      const auto& d = c->sent[next].data;
      if (!d.empty() && static_cast<uint8_t>(d[0]) == type) return true;
    }
    return false;
  });
}

void FakeRtc::FailSends(const rtc::DataChannel& dc, bool fail) {
  int handle = HandleOf(dc);
  std::lock_guard<std::mutex> lock(mu_);
  if (auto* c = Find(handle)) c->fail = fail;
}

void FakeRtc::SetBufferedAmount(const rtc::DataChannel& dc, int amount) {
  int handle = HandleOf(dc);
  std::lock_guard<std::mutex> lock(mu_);
  if (auto* c = Find(handle)) c->buffered = amount;
}

void FakeRtc::SetLabel(int handle, std::string label) {
  std::lock_guard<std::mutex> lock(mu_);
  channels_[handle].label = std::move(label);
}

std::vector<std::string> FakeRtc::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

int FakeRtc::CloseCount(int pc) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = closes_.find(pc);
  return it == closes_.end() ? 0 : it->second;
}

int FakeRtc::NewRemoteChannelHandle(const std::string& label) {
  std::lock_guard<std::mutex> lock(mu_);
  int handle = NextHandle();
  channels_[handle].label = label;
  return handle;
}

int FakeRtc::CreatePeerConnection(const rtcConfiguration*) {
  std::lock_guard<std::mutex> lock(mu_);
  int pc = NextHandle();
  calls_.push_back("create " + std::to_string(pc));
  return pc;
}

void FakeRtc::SetupPcCallbacks(int pc) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back("setup-pc " + std::to_string(pc));
}

int FakeRtc::SetRemoteDescription(int pc, const char*, const char* type) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back("remote " + std::to_string(pc) + " " + (type ? type : ""));
  return RTC_ERR_SUCCESS;
}

int FakeRtc::SetLocalDescription(int pc, const char* type) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back("local " + std::to_string(pc) + " " + (type ? type : ""));
  return RTC_ERR_SUCCESS;
}

int FakeRtc::AddRemoteCandidate(int pc, const char*, const char*) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back("candidate " + std::to_string(pc));
  return RTC_ERR_SUCCESS;
}

void FakeRtc::ClosePeerConnection(int pc) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back("close " + std::to_string(pc));
  closes_[pc]++;
}

int FakeRtc::CreateDataChannel(int pc, const char* label) {
  std::lock_guard<std::mutex> lock(mu_);
  int dc = NextHandle();
  channels_[dc].label = label ? label : "";
  calls_.push_back("create-dc " + std::to_string(pc) + " " + channels_[dc].label);
  return dc;
}

void FakeRtc::SetupDcCallbacks(int dc) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back("setup-dc " + std::to_string(dc));
}

int FakeRtc::SendMessage(int dc, const char* data, int size) {
  std::lock_guard<std::mutex> lock(mu_);
  auto* c = Find(dc);
  if (!c) return RTC_ERR_INVALID;
  if (c->fail) return RTC_ERR_FAILURE;
  Message m;
  if (size < 0) {
    m.data.assign(data, data + std::strlen(data));
    m.text = true;
  } else {
    m.data.assign(data, data + size);
  }
  c->sent.push_back(std::move(m));
  sent_cv_.notify_all();
  return RTC_ERR_SUCCESS;
}

bool FakeRtc::IsOpen(int dc) {
  std::lock_guard<std::mutex> lock(mu_);
  auto* c = Find(dc);
  return c && c->open;
}

int FakeRtc::GetBufferedAmount(int dc) {
  std::lock_guard<std::mutex> lock(mu_);
  auto* c = Find(dc);
  return c ? c->buffered : RTC_ERR_INVALID;
}

int FakeRtc::GetDataChannelLabel(int dc, char* buffer, int size) {
  std::lock_guard<std::mutex> lock(mu_);
  auto* c = Find(dc);
  if (!c) return RTC_ERR_INVALID;
  int need = static_cast<int>(c->label.size()) + 1;
  if (need > size) return RTC_ERR_TOO_SMALL;
  std::memcpy(buffer, c->label.c_str(), need);
  return need;
}

}  // namespace testsupport
