#include "engine_peer.h"

#include <cstdlib>
#include <cstring>

namespace rtctest {

// RTC_TEST_LOG=6 shows the engine's log while debugging a test.
const bool kLogging = [] {
  if (const char* level = std::getenv("RTC_TEST_LOG")) rtcInitLogger(static_cast<rtcLogLevel>(std::atoi(level)), nullptr);
  return true;
}();

EnginePeer::EnginePeer(int maxMessageSize, std::vector<std::string> iceServers) {
  std::vector<const char*> urls;
  for (auto& u : iceServers) urls.push_back(u.c_str());
  rtcConfiguration config;
  config.iceServers = urls.data();
  config.iceServersCount = static_cast<int>(urls.size());
  config.disableAutoNegotiation = true;
  config.maxMessageSize = maxMessageSize;
  pc_ = rtcCreatePeerConnection(&config);
  if (pc_ < 0) return;
  rtcSetUserPointer(pc_, this);
  rtcSetLocalDescriptionCallback(pc_, OnDescription);
  rtcSetLocalCandidateCallback(pc_, OnCandidate);
  rtcSetStateChangeCallback(pc_, OnState);
  rtcSetDataChannelCallback(pc_, OnChannel);
}

EnginePeer::~EnginePeer() { Delete(); }

void EnginePeer::Delete() {
  if (pc_ >= 0) rtcDeletePeerConnection(pc_);
  pc_ = -1;
}

int EnginePeer::CreateChannel(const std::string& label) {
  int dc = rtcCreateDataChannel(pc_, label.c_str());
  if (dc >= 0) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      channels_[dc].label = label;
    }
    Watch(dc);
  }
  return dc;
}

void EnginePeer::Watch(int dc) {
  rtcSetUserPointer(dc, this);
  rtcSetOpenCallback(dc, OnOpen);
  rtcSetClosedCallback(dc, OnClosed);
  rtcSetMessageCallback(dc, OnMessageCb);
}

int EnginePeer::SetLocal(const char* type) { return rtcSetLocalDescription(pc_, type); }
int EnginePeer::SetRemote(const std::string& sdp, const char* type) {
  return rtcSetRemoteDescription(pc_, sdp.c_str(), type);
}

bool EnginePeer::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(5));
  }
}

std::string EnginePeer::LocalSdp() {
  std::lock_guard<std::mutex> lock(mu_);
  return localSdp_;
}

std::vector<std::pair<std::string, std::thread::id>> EnginePeer::Log() {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

std::vector<int> EnginePeer::States() {
  std::lock_guard<std::mutex> lock(mu_);
  return states_;
}

bool EnginePeer::HasState(int state) {
  std::lock_guard<std::mutex> lock(mu_);
  for (int s : states_)
    if (s == state) return true;
  return false;
}

std::map<int, ChannelEvents> EnginePeer::Channels() {
  std::lock_guard<std::mutex> lock(mu_);
  return channels_;
}

int EnginePeer::ChannelByLabel(const std::string& label) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [dc, c] : channels_)
    if (c.label == label) return dc;
  return -1;
}

size_t EnginePeer::MessageCount(int dc) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = channels_.find(dc);
  return it == channels_.end() ? 0 : it->second.messages.size();
}

size_t EnginePeer::ByteCount(int dc) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = channels_.find(dc);
  return it == channels_.end() ? 0 : it->second.bytes;
}

void EnginePeer::OnDescription(int, const char* sdp, const char* type, void* user) {
  auto* self = static_cast<EnginePeer*>(user);
  std::lock_guard<std::mutex> lock(self->mu_);
  self->localSdp_ = sdp;
  self->localType_ = type;
  self->cv_.notify_all();
}

void EnginePeer::Forward(const std::string& cand, const std::string& mid) {
  if (candidateSink) {
    candidateSink(cand, mid);
    return;
  }
  EnginePeer* peer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    peer = peer_;
    if (!peer) {
      pending_.emplace_back(cand, mid);
      return;
    }
  }
  rtcAddRemoteCandidate(peer->pc_, cand.c_str(), mid.c_str());
}

void EnginePeer::OnCandidate(int, const char* cand, const char* mid, void* user) {
  static_cast<EnginePeer*>(user)->Forward(cand, mid);
}

void EnginePeer::OnState(int, rtcState state, void* user) {
  auto* self = static_cast<EnginePeer*>(user);
  {
    std::lock_guard<std::mutex> lock(self->mu_);
    self->states_.push_back(state);
    self->cv_.notify_all();
  }
  if (self->onState) self->onState(state);
}

void EnginePeer::OnChannel(int, int dc, void* user) {
  auto* self = static_cast<EnginePeer*>(user);
  char label[256] = {0};
  rtcGetDataChannelLabel(dc, label, sizeof label);
  {
    std::lock_guard<std::mutex> lock(self->mu_);
    self->channels_[dc].label = label;
    self->log_.emplace_back("channel " + std::to_string(dc), std::this_thread::get_id());
    self->cv_.notify_all();
  }
  self->Watch(dc);
}

void EnginePeer::OnOpen(int dc, void* user) {
  auto* self = static_cast<EnginePeer*>(user);
  std::lock_guard<std::mutex> lock(self->mu_);
  self->channels_[dc].open = true;
  self->log_.emplace_back("open " + std::to_string(dc), std::this_thread::get_id());
  self->cv_.notify_all();
}

void EnginePeer::OnClosed(int dc, void* user) {
  auto* self = static_cast<EnginePeer*>(user);
  std::lock_guard<std::mutex> lock(self->mu_);
  self->channels_[dc].closed = true;
  self->log_.emplace_back("closed " + std::to_string(dc), std::this_thread::get_id());
  self->cv_.notify_all();
}

void EnginePeer::OnMessageCb(int dc, const char* data, int size, void* user) {
  auto* self = static_cast<EnginePeer*>(user);
  if (self->onMessage) self->onMessage(dc, data, size);
  std::lock_guard<std::mutex> lock(self->mu_);
  auto& c = self->channels_[dc];
  Received r;
  if (size < 0) {
    r.data = data;
    r.text = true;
  } else {
    r.data.assign(data, size);
  }
  c.bytes += r.data.size();
  if (self->keep_) {
    c.messages.push_back(std::move(r));
  } else {
    c.messages.emplace_back();
  }
  self->cv_.notify_all();
}

bool EnginePeer::Connect(EnginePeer& a, EnginePeer& b) {
  if (a.SetLocal("offer") < 0) return false;
  if (!a.WaitFor([&] { return !a.LocalSdp().empty(); })) return false;
  if (b.SetRemote(a.LocalSdp(), "offer") < 0) return false;
  if (b.SetLocal("answer") < 0) return false;
  if (!b.WaitFor([&] { return !b.LocalSdp().empty(); })) return false;
  if (a.SetRemote(b.LocalSdp(), "answer") < 0) return false;
  // Both descriptions are in place: candidates may flow.
  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    std::vector<std::pair<std::string, std::string>> pending;
    {
      std::lock_guard<std::mutex> lock(from->mu_);
      from->peer_ = to;
      pending.swap(from->pending_);
    }
    for (auto& [cand, mid] : pending) rtcAddRemoteCandidate(to->pc_, cand.c_str(), mid.c_str());
  }
  return true;
}

}  // namespace rtctest
