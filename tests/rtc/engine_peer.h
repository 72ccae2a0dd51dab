// A peer connection of the engine driven straight through its C interface,
// recording every event, for tests and the benchmark.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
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

  int pc() const { return pc_; }
  int CreateChannel(const std::string& label);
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
  std::function<void(int dc, const char* data, int size)> onMessage;
  // Where local candidates go when the other side is not an EnginePeer; set
  // it before the local description.
  std::function<void(const std::string& candidate, const std::string& mid)> candidateSink;

  // Offer from `a`, answer from `b`, candidates trickled both ways.
  static bool Connect(EnginePeer& a, EnginePeer& b);
  void Delete();

 private:
  static void OnDescription(int pc, const char* sdp, const char* type, void* user);
  static void OnCandidate(int pc, const char* cand, const char* mid, void* user);
  static void OnState(int pc, rtcState state, void* user);
  static void OnChannel(int pc, int dc, void* user);
  static void OnOpen(int dc, void* user);
  static void OnClosed(int dc, void* user);
  static void OnMessageCb(int dc, const char* data, int size, void* user);
  void Watch(int dc);
  void Forward(const std::string& cand, const std::string& mid);

  int pc_ = -1;
  bool keep_ = true;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string localSdp_, localType_;
  std::vector<int> states_;
  std::vector<std::pair<std::string, std::thread::id>> log_;
  std::map<int, ChannelEvents> channels_;
  std::vector<std::pair<std::string, std::string>> pending_;  // candidates not yet forwarded
  EnginePeer* peer_ = nullptr;  // where our candidates go once linked
};

}  // namespace rtctest
