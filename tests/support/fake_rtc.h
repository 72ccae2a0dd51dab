// A stand-in for the WebRTC engine, behind the engine's own interface: peer
// connections that record the calls made on them, and channels whose sends
// are recorded and whose open, message and closed events the test fires by
// hand.
//
//   auto rtc = testsupport::FakeRtc::Make();
//   auto dc = rtc->NewChannel("control");
//   handler.Attach(dc);            // code under test sets dc->OnMessage(...)
//   rtc->Open(*dc);                // runs the OnOpen hook
//   rtc->Deliver(*dc, "\x10\x00\x00\x00");
//   EXPECT_EQ(rtc->Sent(*dc).size(), 1u);
//
// For peer-connection code install it as the engine (ScopedEngine) so
// rtc::CreatePeerConnection reaches it. Connections and channels are named by
// their ids in the recorded calls and in the events a test fires.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/data_channel.h"
#include "rtc/engine/engine.h"
#include "rtc/peer.h"

namespace testsupport {

class FakeRtc : public rtcengine::Engine, public std::enable_shared_from_this<FakeRtc> {
 public:
  struct Message {
    rtc::Bytes data;
    bool text = false;
    std::string Str() const { return std::string(data.begin(), data.end()); }
  };

  static std::shared_ptr<FakeRtc> Make() { return std::shared_ptr<FakeRtc>(new FakeRtc()); }

  // A channel the way adoption makes one. It starts not open.
  std::shared_ptr<rtc::DataChannel> NewChannel(const std::string& label);
  // The id of the engine channel under dc (also after its close()).
  int HandleOf(const rtc::DataChannel& dc) const;

  // Events, delivered synchronously on the calling thread.
  void Open(const rtc::DataChannel& dc);
  void Deliver(const rtc::DataChannel& dc, std::string_view data, bool text = false);
  void Deliver(const rtc::DataChannel& dc, const rtc::Bytes& data, bool text = false);
  // The remote side closed the channel: IsOpen turns false, the closed hook
  // runs, and nothing more is reported for it.
  void CloseChannel(const rtc::DataChannel& dc);
  void CloseChannel(int channel);
  // The state callback of connection `pc`; nothing once its callbacks were
  // cleared or it is gone.
  void FireState(int pc, int state);
  // Connection `pc` announces channel `channel` as opened by the remote peer.
  void AnnounceChannel(int pc, int channel);
  // The state callback connection `pc` has now; nullptr once its callbacks
  // were cleared (or it is gone).
  std::shared_ptr<const std::function<void(int)>> StateCallback(int pc) const;

  // What was sent on a channel, in order.
  std::vector<Message> Sent(const rtc::DataChannel& dc) const;
  // Waits until at least `count` messages were sent; false on time-out.
  bool WaitForSent(const rtc::DataChannel& dc, size_t count,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until a message sent at index `from` or later has `type` as its
  // first byte; true when one has, false on time-out.
  bool WaitForSentType(const rtc::DataChannel& dc, size_t from, uint8_t type,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // From now on the engine refuses sends on this channel (Send returns an error).
  void FailSends(const rtc::DataChannel& dc, bool fail = true);
  void SetBufferedAmount(const rtc::DataChannel& dc, int amount);

  // Peer-connection calls seen, e.g. "create 1", "remote 1 offer",
  // "local 1 answer", "candidate 1", "close 1", "create-dc 1 relay".
  std::vector<std::string> Calls() const;
  int CloseCount(int pc) const;
  // A channel as if a remote peer opened it; its id for AnnounceChannel.
  int NewRemoteChannel(const std::string& label);
  // The engine's channel of that id; nullptr when there is none.
  std::shared_ptr<rtcengine::Channel> ChannelOf(int id) const;

  // rtcengine::Engine
  std::shared_ptr<rtcengine::PeerConnection> CreatePeerConnection(const rtcengine::Config& config) override;
  rtcengine::LiveCounts Live() const override;

 private:
  class FakePeer;
  class FakeChannel;
  friend class FakePeer;
  friend class FakeChannel;

  FakeRtc() = default;
  struct Channel {
    std::string label;
    bool open = false;
    bool fail = false;
    int buffered = 0;
    std::vector<Message> sent;
    std::shared_ptr<FakeChannel> object;
  };
  int NextId();
  Channel* Find(int id);
  const Channel* Find(int id) const;
  // A channel object of a new id; under mu_.
  std::shared_ptr<FakeChannel> MakeChannelLocked(const std::string& label);
  rtcengine::ChannelEvents* EventsOf(int id);
  void Record(std::string call);

  mutable std::mutex mu_;
  mutable std::condition_variable sent_cv_;
  int next_ = 1000;
  std::map<int, Channel> channels_;
  std::map<int, std::weak_ptr<FakePeer>> peers_;
  std::map<const rtc::DataChannel*, int> ids_;
  std::map<int, int> closes_;
  std::vector<std::string> calls_;
};

// Installs an engine for the lifetime of the object, restoring WebRTC after.
class ScopedEngine {
 public:
  explicit ScopedEngine(std::shared_ptr<rtcengine::Engine> engine) { rtc::SetEngine(std::move(engine)); }
  ~ScopedEngine() { rtc::SetEngine(nullptr); }
  ScopedEngine(const ScopedEngine&) = delete;
  ScopedEngine& operator=(const ScopedEngine&) = delete;
};

}  // namespace testsupport
