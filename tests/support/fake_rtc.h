// A stand-in for the WebRTC engine in tests of channel consumers: channels
// whose sends are recorded and whose open, message and closed events the test
// fires by hand, through the same registry entry points the engine uses.
//
//   auto rtc = testsupport::FakeRtc::Make();
//   auto dc = rtc->NewChannel("control");
//   handler.Attach(dc);            // code under test sets dc->OnMessage(...)
//   rtc->Open(*dc);                // runs the OnOpen hook
//   rtc->Deliver(*dc, "\x10\x00\x00\x00");
//   EXPECT_EQ(rtc->Sent(*dc).size(), 1u);
//
// For peer-connection code install it as the backend (ScopedBackend) so
// rtc::CreatePeerConnection, rtc::CreateDataChannel and rtc::closePeerConnection
// reach it; it records every call.
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/backend.h"
#include "rtc/data_channel.h"

namespace testsupport {

class FakeRtc : public rtc::Backend, public std::enable_shared_from_this<FakeRtc> {
 public:
  struct Message {
    rtc::Bytes data;
    bool text = false;
    std::string Str() const { return std::string(data.begin(), data.end()); }
  };

  static std::shared_ptr<FakeRtc> Make() { return std::shared_ptr<FakeRtc>(new FakeRtc()); }

  // A channel the way the engine's adoption makes one: label stored, hook
  // table in this backend's channel table (dropped with the backend). It
  // starts not open.
  std::shared_ptr<rtc::DataChannel> NewChannel(const std::string& label);
  // The handle a channel was created with (also after its close()).
  int HandleOf(const rtc::DataChannel& dc) const;

  // Events, delivered synchronously on the calling thread.
  void Open(const rtc::DataChannel& dc);
  void Deliver(const rtc::DataChannel& dc, std::string_view data, bool text = false);
  void Deliver(const rtc::DataChannel& dc, const rtc::Bytes& data, bool text = false);
  // The remote side closed the channel: IsOpen turns false, the closed hook runs.
  void CloseChannel(const rtc::DataChannel& dc);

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
  // Label the next channel created through CreateDataChannel or reported by
  // the test with this handle; lets a test make labels of any length.
  void SetLabel(int handle, std::string label);

  // Peer-connection calls seen, e.g. "create 1", "setup-pc 1", "remote 1 offer",
  // "local 1 answer", "candidate 1", "close 1", "create-dc 1 relay", "setup-dc 2".
  std::vector<std::string> Calls() const;
  int CloseCount(int pc) const;
  // A handle for a channel as if the remote peer opened it on pc.
  int NewRemoteChannelHandle(const std::string& label);

  // rtc::Backend
  int CreatePeerConnection(const rtcConfiguration* config) override;
  void SetupPcCallbacks(int pc) override;
  int SetRemoteDescription(int pc, const char* sdp, const char* type) override;
  int SetLocalDescription(int pc, const char* type) override;
  int AddRemoteCandidate(int pc, const char* candidate, const char* mid) override;
  void ClosePeerConnection(int pc) override;
  int CreateDataChannel(int pc, const char* label) override;
  void SetupDcCallbacks(int dc) override;
  int SendMessage(int dc, const char* data, int size) override;
  bool IsOpen(int dc) override;
  int GetBufferedAmount(int dc) override;
  int GetDataChannelLabel(int dc, char* buffer, int size) override;

 private:
  FakeRtc() = default;
  struct Channel {
    std::string label;
    bool open = false;
    bool fail = false;
    int buffered = 0;
    std::vector<Message> sent;
  };
  int NextHandle();
  Channel* Find(int handle);
  const Channel* Find(int handle) const;

  mutable std::mutex mu_;
  mutable std::condition_variable sent_cv_;
  int next_ = 1000;
  std::map<int, Channel> channels_;
  std::map<const rtc::DataChannel*, int> handles_;
  std::map<int, int> closes_;
  std::vector<std::string> calls_;
};

// Installs a backend for the lifetime of the object, restoring the engine after.
class ScopedBackend {
 public:
  explicit ScopedBackend(std::shared_ptr<rtc::Backend> backend) { rtc::SetBackend(std::move(backend)); }
  ~ScopedBackend() { rtc::SetBackend(nullptr); }
  ScopedBackend(const ScopedBackend&) = delete;
  ScopedBackend& operator=(const ScopedBackend&) = delete;
};

}  // namespace testsupport
