/*
 * Wraps one engine peer connection for tests and records everything it reports. The constructor
 * creates the connection with automatic negotiation off and routes its description, candidate,
 * state and data-channel callbacks into private handlers, which record under mu_ and wake cv_.
 * Channels created here and channels announced by the remote side both pass through Watch, which
 * keeps the engine's object by id and hooks its open, closed and message events. Tests read copies
 * of the records through the locked accessors and block in WaitFor, which polls a predicate.
 * Connect runs offer and answer between two peers and only then links them, so queued candidates
 * flow; Delete closes the connection before it drops the channel objects and the connection
 * itself.
 */
#include "engine_peer.h"

#include <cstdlib>

namespace rtctest {

// RTC_TEST_LOG=6 shows the engine's log while debugging a test.
const bool kLogging = [] {
  // The initializer runs once, during static initialization. When the variable is unset the logger
  // is left alone. Text that is not a number parses through atoi as 0, which is then cast to a
  // LogLevel; the value returned exists only to run this step.
  if (const char* level = std::getenv("RTC_TEST_LOG")) {
    rtcengine::InitLogger(static_cast<rtcengine::LogLevel>(std::atoi(level)));
  }
  return true;
}();

// If the engine returns no connection, no handlers are set and pc() stays nullptr, so SetLocal,
// SetRemote and Send return kInvalid and CreateChannel returns -1.
EnginePeer::EnginePeer(int maxMessageSize, std::vector<std::string> iceServers) {
  rtcengine::Config config;
  config.ice_servers = std::move(iceServers);
  // Descriptions then come only from explicit SetLocal and SetRemote calls, as Connect and
  // ConnectRemote make them.
  config.auto_negotiation = false;
  config.max_message_size = maxMessageSize;
  pc_ = rtcengine::WebRtc()->CreatePeerConnection(config);
  if (!pc_) return;
  auto& events = pc_->Events();
  // The handlers hold a raw this; the destructor runs Delete, which closes pc_ while every member
  // is still alive.
  events.local_description.Set([this](const std::string& sdp, const std::string& type) { OnDescription(sdp, type); });
  events.local_candidate.Set([this](const std::string& cand, const std::string& mid) { Forward(cand, mid); });
  events.state_change.Set([this](int state) { OnState(state); });
  events.data_channel.Set([this](std::shared_ptr<rtcengine::Channel> channel) { OnChannel(std::move(channel)); });
}

EnginePeer::~EnginePeer() { Delete(); }

void EnginePeer::Delete() {
  // Closed first: the callbacks the close delivers may still look at pc().
  if (pc_) pc_->Close();
  // The lock is taken only after Close returns, because handlers triggered by the close lock mu_
  // themselves. channels_ and log_ are kept, so the records stay readable after Delete while
  // Channel() returns nullptr.
  std::lock_guard<std::mutex> lock(mu_);
  objects_.clear();
  pc_.reset();
}

int EnginePeer::CreateChannel(const std::string& label) {
  // -1 covers both a missing connection and a channel the engine refused to create.
  auto channel = pc_ ? pc_->CreateDataChannel(label) : nullptr;
  if (!channel) return -1;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The label is stored before Watch hooks the events, so the record for this id already has its
    // label when the open event arrives.
    channels_[channel->Id()].label = label;
  }
  Watch(channel);
  return channel->Id();
}

// The shared_ptr is copied under the lock, so the caller can keep using the channel after Delete
// clears objects_.
std::shared_ptr<rtcengine::Channel> EnginePeer::Channel(int dc) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = objects_.find(dc);
  return it == objects_.end() ? nullptr : it->second;
}

int EnginePeer::Send(int dc, std::string_view data, bool text) {
  auto channel = Channel(dc);
  return channel ? channel->Send(data, text) : rtcengine::kInvalid;
}

// Both local and remote channels come here. objects_ holds an owning reference for as long as the
// peer keeps it, and each handler captures the id by value, so events land in channels_[dc].
void EnginePeer::Watch(const std::shared_ptr<rtcengine::Channel>& channel) {
  const int dc = channel->Id();
  {
    std::lock_guard<std::mutex> lock(mu_);
    objects_[dc] = channel;
  }
  auto& events = channel->Events();
  events.open.Set([this, dc] { OnOpen(dc); });
  events.closed.Set([this, dc] { OnClosed(dc); });
  events.message.Set([this, dc](rtcengine::Bytes data, bool text) { OnMessage(dc, data, text); });
}

// A null type is passed to the engine as an empty string.
int EnginePeer::SetLocal(const char* type) { return pc_ ? pc_->SetLocalDescription(type ? type : "") : rtcengine::kInvalid; }
int EnginePeer::SetRemote(const std::string& sdp, const char* type) {
  return pc_ ? pc_->SetRemoteDescription(sdp, type ? type : "") : rtcengine::kInvalid;
}

// The predicate runs without mu_ held, because predicates call the accessors, which lock the
// non-recursive mu_. Each wait lasts at most 5 ms, so conditions that raise no notify are still
// rechecked; with the 20 s default that is at most about 4000 rounds. The predicate is checked
// before the deadline, so a condition that holds at the deadline still returns true.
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

// Any state ever recorded counts, not only the latest one.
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

// The map is ordered by id, so with duplicate labels the lowest id wins.
int EnginePeer::ChannelByLabel(const std::string& label) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [dc, c] : channels_)
    if (c.label == label) return dc;
  return -1;
}

size_t EnginePeer::MessageCount(int dc) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = channels_.find(dc);
  // An unknown id counts 0, so a wait for 0 messages succeeds at once.
  return it == channels_.end() ? 0 : it->second.messages.size();
}

size_t EnginePeer::ByteCount(int dc) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = channels_.find(dc);
  return it == channels_.end() ? 0 : it->second.bytes;
}

void EnginePeer::OnDescription(const std::string& sdp, const std::string& type) {
  std::lock_guard<std::mutex> lock(mu_);
  // Each new local description replaces the previous one.
  localSdp_ = sdp;
  localType_ = type;
  cv_.notify_all();
}

// A candidate takes one of three routes: to candidateSink when it is set (read without the lock),
// otherwise to the linked peer, otherwise into pending_ until Connect drains it. The call into the
// other peer runs outside mu_.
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
  // If the other peer has been deleted, its pc() is null and the candidate is dropped.
  if (auto* pc = peer->pc()) pc->AddRemoteCandidate(cand, mid);
}

void EnginePeer::OnState(int state) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    states_.push_back(state);
    cv_.notify_all();
  }
  // The hook runs after the lock is released, so it can close the connection and re-enter this
  // peer's handlers.
  if (onState) onState(state);
}

void EnginePeer::OnChannel(std::shared_ptr<rtcengine::Channel> channel) {
  const int dc = channel->Id();
  {
    std::lock_guard<std::mutex> lock(mu_);
    channels_[dc].label = channel->Label();
    // The log entry "channel <dc>" is written before Watch hooks the open event, so it always
    // comes ahead of that channel's "open <dc>".
    log_.emplace_back("channel " + std::to_string(dc), std::this_thread::get_id());
    cv_.notify_all();
  }
  Watch(channel);
}

void EnginePeer::OnOpen(int dc) {
  std::lock_guard<std::mutex> lock(mu_);
  channels_[dc].open = true;
  log_.emplace_back("open " + std::to_string(dc), std::this_thread::get_id());
  cv_.notify_all();
}

void EnginePeer::OnClosed(int dc) {
  std::lock_guard<std::mutex> lock(mu_);
  channels_[dc].closed = true;
  log_.emplace_back("closed " + std::to_string(dc), std::this_thread::get_id());
  cv_.notify_all();
}

void EnginePeer::OnMessage(int dc, const rtcengine::Bytes& data, bool text) {
  // The hook runs before the lock is taken, so it may close the connection, which calls OnClosed
  // and locks mu_.
  if (onMessage) onMessage(dc, data, text);
  std::lock_guard<std::mutex> lock(mu_);
  auto& c = channels_[dc];
  Received r;
  r.data.assign(data.begin(), data.end());
  r.text = text;
  // The byte count grows whether or not payloads are kept.
  c.bytes += r.data.size();
  if (keep_) {
    c.messages.push_back(std::move(r));
  } else {
    // With keep_ false an empty placeholder is stored, so MessageCount still counts every message.
    c.messages.emplace_back();
  }
  cv_.notify_all();
}

// Connect runs these steps in order: a's offer, a wait of up to 20 s for its SDP, b's remote
// offer, b's answer and its SDP, then a's remote answer. It returns false at the first negative
// engine result or time-out. Candidates gathered during these steps wait in pending_.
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
      // Setting peer_ and emptying pending_ in one locked step means a concurrent Forward either
      // queues into the list taken here or sees peer_, so each candidate goes over exactly once.
      std::lock_guard<std::mutex> lock(from->mu_);
      from->peer_ = to;
      pending.swap(from->pending_);
    }
    for (auto& [cand, mid] : pending) to->pc()->AddRemoteCandidate(cand, mid);
  }
  return true;
}

}  // namespace rtctest
