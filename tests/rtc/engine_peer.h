// A peer connection of the engine driven straight through its interface,
// recording every event, for tests and the benchmark. Channels are named by
// their ids.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rtc/engine/engine.h"

namespace rtctest {

struct Received {
  std::string data;
  bool text = false;
};

struct ChannelEvents {
  std::string label;
  bool open = false;
  bool closed = false;
  std::vector<Received> messages;
  size_t bytes = 0;
};

class EnginePeer {
 public:
  explicit EnginePeer(int maxMessageSize = 4 * 1024 * 1024, std::vector<std::string> iceServers = {});
  ~EnginePeer();
  EnginePeer(const EnginePeer&) = delete;
  EnginePeer& operator=(const EnginePeer&) = delete;

  // nullptr when the engine refused to make it, or after Delete.
  rtcengine::PeerConnection* pc() const { return pc_.get(); }
  int CreateChannel(const std::string& label);
  // The engine's channel of that id; nullptr when there is none.
  std::shared_ptr<rtcengine::Channel> Channel(int dc);
  // Sends on channel dc: the engine's result, kInvalid for an unknown channel.
  int Send(int dc, std::string_view data, bool text = false);
  // Returns the engine's result.
  int SetLocal(const char* type);
  int SetRemote(const std::string& sdp, const char* type);

  // Waits until pred() holds (checked after every event); false on time-out.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Snapshots, taken under the event lock.
  std::string LocalSdp();
  std::vector<int> States();
  bool HasState(int state);
  std::map<int, ChannelEvents> Channels();
  int ChannelByLabel(const std::string& label);  // -1 when not announced
  size_t MessageCount(int dc);
  size_t ByteCount(int dc);
  void KeepMessages(bool keep) { keep_ = keep; }
  // "channel <dc>", "open <dc>", "closed <dc>" in delivery order, each with
  // the id of the thread that delivered it.
  std::vector<std::pair<std::string, std::thread::id>> Log();

  // Hooks a test may set; they run on the engine's callback thread.
  std::function<void(int state)> onState;
  std::function<void(int dc, const rtcengine::Bytes& data, bool text)> onMessage;
  // Where local candidates go when the other side is not an EnginePeer; set
  // it before the local description.
  std::function<void(const std::string& candidate, const std::string& mid)> candidateSink;

  // Offer from `a`, answer from `b`, candidates trickled both ways.
  static bool Connect(EnginePeer& a, EnginePeer& b);
  void Delete();

 private:
  void OnDescription(const std::string& sdp, const std::string& type);
  void OnState(int state);
  void OnChannel(std::shared_ptr<rtcengine::Channel> channel);
  void OnOpen(int dc);
  void OnClosed(int dc);
  void OnMessage(int dc, const rtcengine::Bytes& data, bool text);
  void Watch(const std::shared_ptr<rtcengine::Channel>& channel);
  void Forward(const std::string& cand, const std::string& mid);

  std::shared_ptr<rtcengine::PeerConnection> pc_;
  bool keep_ = true;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string localSdp_, localType_;
  std::vector<int> states_;
  std::vector<std::pair<std::string, std::thread::id>> log_;
  std::map<int, ChannelEvents> channels_;
  std::map<int, std::shared_ptr<rtcengine::Channel>> objects_;  // by id
  std::vector<std::pair<std::string, std::string>> pending_;  // candidates not yet forwarded
  EnginePeer* peer_ = nullptr;  // where our candidates go once linked
};

}  // namespace rtctest
