/*
 * Implements a fake WebRTC engine whose peer connections and channels keep their state in one
 * table inside FakeRtc, guarded by mu_. FakeChannel and FakePeer hold only a weak_ptr to their
 * FakeRtc, so once it is gone their calls return kInvalid, false or nullptr instead of reaching
 * freed state. Tests fire events through Open, Deliver, CloseChannel, FireState and
 * AnnounceChannel. Each of these looks up the hook under mu_ and runs it after the lock is
 * released, so a hook may call back into the engine, for example to send a reply. Every recorded
 * send wakes sent_cv_ for the WaitForSent functions.
 */
#include "fake_rtc.h"

namespace testsupport {

// A channel of the stand-in: its state lives in the FakeRtc's table.
class FakeRtc::FakeChannel final : public rtcengine::Channel {
 public:
  FakeChannel(std::weak_ptr<FakeRtc> owner, int id, std::string label)
      : owner_(std::move(owner)), id_(id), label_(std::move(label)) {}

  int Id() const override { return id_; }
  const std::string& Label() const override { return label_; }
  rtcengine::ChannelEvents& Events() override { return events_; }

  // The channel must still be in the table, or the result is kInvalid. It must not be marked by
  // FailSends, or the result is kFailure. Text is cut at its first zero byte, as Deliver does for
  // incoming text, so "ab\0c" is recorded as "ab".
  int Send(std::string_view data, bool text) override {
    auto owner = owner_.lock();
    if (!owner) return rtcengine::kInvalid;
    if (text) data = data.substr(0, data.find('\0'));
    std::lock_guard<std::mutex> lock(owner->mu_);
    auto* c = owner->Find(id_);
    if (!c) return rtcengine::kInvalid;
    if (c->fail) return rtcengine::kFailure;
    Message m;
    m.data.assign(data.begin(), data.end());
    m.text = text;
    c->sent.push_back(std::move(m));
    // Wakes WaitForSent and WaitForSentType, which re-check their condition under mu_.
    owner->sent_cv_.notify_all();
    return rtcengine::kOk;
  }
  bool IsOpen() override {
    auto owner = owner_.lock();
    if (!owner) return false;
    std::lock_guard<std::mutex> lock(owner->mu_);
    auto* c = owner->Find(id_);
    return c && c->open;
  }
  int BufferedAmount() override {
    auto owner = owner_.lock();
    if (!owner) return rtcengine::kInvalid;
    std::lock_guard<std::mutex> lock(owner->mu_);
    auto* c = owner->Find(id_);
    return c ? c->buffered : rtcengine::kInvalid;
  }
  // The stand-in has no queue of its own: there is room at once.
  int WaitSendable(size_t) override { return rtcengine::kOk; }
  // Only records "close-dc <id>". IsOpen keeps its value until a test calls CloseChannel.
  void Close() override {
    if (auto owner = owner_.lock()) owner->Record("close-dc " + std::to_string(id_));
  }

 private:
  const std::weak_ptr<FakeRtc> owner_;
  const int id_;
  const std::string label_;
  rtcengine::ChannelEvents events_;
};

// A peer connection of the stand-in: every call is recorded and succeeds.
class FakeRtc::FakePeer final : public rtcengine::PeerConnection {
 public:
  FakePeer(std::weak_ptr<FakeRtc> owner, int id) : owner_(std::move(owner)), id_(id) {}

  int Id() const override { return id_; }
  rtcengine::PeerEvents& Events() override { return events_; }
  int SetLocalDescription(const std::string& type) override {
    Record("local " + std::to_string(id_) + " " + type);
    return rtcengine::kOk;
  }
  int SetRemoteDescription(const std::string&, const std::string& type) override {
    Record("remote " + std::to_string(id_) + " " + type);
    return rtcengine::kOk;
  }
  int AddRemoteCandidate(const std::string&, const std::string&) override {
    Record("candidate " + std::to_string(id_));
    return rtcengine::kOk;
  }
  // mu_ is already held here, so the call goes straight into calls_. Record would lock mu_ a
  // second time, and std::mutex is not recursive.
  std::shared_ptr<rtcengine::Channel> CreateDataChannel(const std::string& label) override {
    auto owner = owner_.lock();
    if (!owner) return nullptr;
    std::lock_guard<std::mutex> lock(owner->mu_);
    auto channel = owner->MakeChannelLocked(label);
    owner->calls_.push_back("create-dc " + std::to_string(id_) + " " + label);
    return channel;
  }
  int RemoteMaxMessageSize() override { return 0; }
  // Counted on every call, so a test sees a second close.
  void Close() override {
    // The hooks are cleared before anything else, so a later FireState finds no callback and
    // StateCallback returns nullptr, even when the FakeRtc no longer exists.
    events_.Clear();
    auto owner = owner_.lock();
    if (!owner) return;
    std::lock_guard<std::mutex> lock(owner->mu_);
    owner->calls_.push_back("close " + std::to_string(id_));
    owner->closes_[id_]++;
  }

 private:
  void Record(std::string call) {
    if (auto owner = owner_.lock()) owner->Record(std::move(call));
  }

  const std::weak_ptr<FakeRtc> owner_;
  const int id_;
  rtcengine::PeerEvents events_;
};

// Called only under mu_. Peers and channels share this counter, so an id names just one object,
// and the first id is 1000.
int FakeRtc::NextId() { return next_++; }

FakeRtc::Channel* FakeRtc::Find(int id) {
  auto it = channels_.find(id);
  return it == channels_.end() ? nullptr : &it->second;
}

const FakeRtc::Channel* FakeRtc::Find(int id) const {
  auto it = channels_.find(id);
  return it == channels_.end() ? nullptr : &it->second;
}

// The caller must hold mu_. The table entry keeps a shared_ptr to the channel object, so the
// object lives as long as the FakeRtc. Entries are never erased, so ids stay valid after a close.
std::shared_ptr<FakeRtc::FakeChannel> FakeRtc::MakeChannelLocked(const std::string& label) {
  const int id = NextId();
  auto object = std::make_shared<FakeChannel>(weak_from_this(), id, label);
  channels_[id].label = label;
  channels_[id].object = object;
  return object;
}

void FakeRtc::Record(std::string call) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back(std::move(call));
}

// Callers use the returned pointer after mu_ is released. The table's shared_ptr keeps the object,
// and with it these events, alive.
rtcengine::ChannelEvents* FakeRtc::EventsOf(int id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto* c = Find(id);
  return c && c->object ? &c->object->Events() : nullptr;
}

// The channel is made under mu_, but rtc::AdoptChannel runs with the lock released, so adoption
// cannot deadlock if it calls the channel's methods, which lock mu_. The wrapper's address is then
// mapped to the engine id for HandleOf.
std::shared_ptr<rtc::DataChannel> FakeRtc::NewChannel(const std::string& label) {
  std::shared_ptr<FakeChannel> channel;
  {
    std::lock_guard<std::mutex> lock(mu_);
    channel = MakeChannelLocked(label);
  }
  auto dc = rtc::AdoptChannel(channel);
  std::lock_guard<std::mutex> lock(mu_);
  ids_[dc.get()] = channel->Id();
  return dc;
}

// Looks up the wrapper's address first, so the id is found even after the wrapper is closed.
// Wrappers not made by NewChannel fall back to dc.Id().
int FakeRtc::HandleOf(const rtc::DataChannel& dc) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = ids_.find(&dc);
  if (it != ids_.end()) return it->second;
  return dc.Id();
}

// Marks the channel open before the open hook runs, so a hook that checks IsOpen already sees
// true.
void FakeRtc::Open(const rtc::DataChannel& dc) {
  int id = HandleOf(dc);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto* c = Find(id)) c->open = true;
  }
  if (auto* events = EventsOf(id)) events->open.Call();
}

void FakeRtc::Deliver(const rtc::DataChannel& dc, std::string_view data, bool text) {
  Deliver(dc, rtc::Bytes(data.begin(), data.end()), text);
}

// Text is cut at the first zero byte, so the bytes 'h','i',0,'x' arrive as "hi". Nothing is
// delivered for an id that has no channel object.
void FakeRtc::Deliver(const rtc::DataChannel& dc, const rtc::Bytes& data, bool text) {
  auto* events = EventsOf(HandleOf(dc));
  if (!events) return;
  rtc::Bytes bytes = data;
  if (text) bytes.erase(std::find(bytes.begin(), bytes.end(), 0), bytes.end());  // text ends at its first zero
  events->message.Call(std::move(bytes), text);
}

void FakeRtc::CloseChannel(const rtc::DataChannel& dc) { CloseChannel(HandleOf(dc)); }

// IsOpen turns false first. The closed hook then runs, and the hooks are cleared so that nothing
// more is reported for this channel.
void FakeRtc::CloseChannel(int channel) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto* c = Find(channel)) c->open = false;
  }
  auto* events = EventsOf(channel);
  if (!events) return;
  events->closed.Call();
  events->Clear();
}

// The weak_ptr is locked under mu_, and the callback runs after the lock is released. A connection
// whose last owner has dropped it is skipped.
void FakeRtc::FireState(int pc, int state) {
  std::shared_ptr<FakePeer> peer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = peers_.find(pc);
    if (it != peers_.end()) peer = it->second.lock();
  }
  if (peer) peer->Events().state_change.Call(state);
}

// Nothing is announced unless both the connection and the channel exist. The channel object, for
// example one from NewRemoteChannel, is passed to the data_channel hook.
void FakeRtc::AnnounceChannel(int pc, int channel) {
  std::shared_ptr<FakePeer> peer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = peers_.find(pc);
    if (it != peers_.end()) peer = it->second.lock();
  }
  auto object = ChannelOf(channel);
  if (peer && object) peer->Events().data_channel.Call(object);
}

std::shared_ptr<const std::function<void(int)>> FakeRtc::StateCallback(int pc) const {
  std::shared_ptr<FakePeer> peer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = peers_.find(pc);
    if (it != peers_.end()) peer = it->second.lock();
  }
  return peer ? peer->Events().state_change.Get() : nullptr;
}

std::vector<FakeRtc::Message> FakeRtc::Sent(const rtc::DataChannel& dc) const {
  int id = HandleOf(dc);
  std::lock_guard<std::mutex> lock(mu_);
  const auto* c = Find(id);
  return c ? c->sent : std::vector<Message>{};
}

// Returns true at once if count messages have already been sent. Otherwise the predicate runs
// again after each send until the time-out.
bool FakeRtc::WaitForSent(const rtc::DataChannel& dc, size_t count, std::chrono::milliseconds timeout) const {
  int id = HandleOf(dc);
  std::unique_lock<std::mutex> lock(mu_);
  return sent_cv_.wait_for(lock, timeout, [&] {
    const auto* c = Find(id);
    return c && c->sent.size() >= count;
  });
}

// next is kept between wake-ups, so each message is inspected only once. For example, from=2 with
// three messages sent checks index 2, and the next send checks index 3. Empty messages never
// match.
bool FakeRtc::WaitForSentType(const rtc::DataChannel& dc, size_t from, uint8_t type,
                              std::chrono::milliseconds timeout) const {
  int id = HandleOf(dc);
  std::unique_lock<std::mutex> lock(mu_);
  size_t next = from;  // messages before it are looked at already
  return sent_cv_.wait_for(lock, timeout, [&] {
    const auto* c = Find(id);
    for (; c && next < c->sent.size(); ++next) {
      const auto& d = c->sent[next].data;
      if (!d.empty() && static_cast<uint8_t>(d[0]) == type) return true;
    }
    return false;
  });
}

void FakeRtc::FailSends(const rtc::DataChannel& dc, bool fail) {
  int id = HandleOf(dc);
  std::lock_guard<std::mutex> lock(mu_);
  if (auto* c = Find(id)) c->fail = fail;
}

void FakeRtc::SetBufferedAmount(const rtc::DataChannel& dc, int amount) {
  int id = HandleOf(dc);
  std::lock_guard<std::mutex> lock(mu_);
  if (auto* c = Find(id)) c->buffered = amount;
}

std::vector<std::string> FakeRtc::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

// Returns zero for a connection that was never closed; each FakePeer::Close call adds one.
int FakeRtc::CloseCount(int pc) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = closes_.find(pc);
  return it == closes_.end() ? 0 : it->second;
}

int FakeRtc::NewRemoteChannel(const std::string& label) {
  std::lock_guard<std::mutex> lock(mu_);
  return MakeChannelLocked(label)->Id();
}

std::shared_ptr<rtcengine::Channel> FakeRtc::ChannelOf(int id) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto* c = Find(id);
  return c ? c->object : nullptr;
}

// The config is not used. The table keeps only a weak_ptr, so the connection dies when the caller
// drops it, and Live stops counting it.
std::shared_ptr<rtcengine::PeerConnection> FakeRtc::CreatePeerConnection(const rtcengine::Config&) {
  std::lock_guard<std::mutex> lock(mu_);
  const int id = NextId();
  auto peer = std::make_shared<FakePeer>(weak_from_this(), id);
  peers_[id] = peer;
  calls_.push_back("create " + std::to_string(id));
  return peer;
}

// A connection counts while its weak_ptr has not expired. Channels count every table entry, closed
// ones included, because entries are never removed.
rtcengine::LiveCounts FakeRtc::Live() const {
  std::lock_guard<std::mutex> lock(mu_);
  rtcengine::LiveCounts counts;
  for (const auto& [id, peer] : peers_) counts.peer_connections += peer.expired() ? 0 : 1;
  counts.data_channels = static_cast<int>(channels_.size());
  return counts;
}

}  // namespace testsupport
