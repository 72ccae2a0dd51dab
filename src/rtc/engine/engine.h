// The WebRTC engine: peer connections and data channels as C++ objects with
// callback slots. Only src/rtc/engine/ sees the WebRTC headers; everything
// else goes through these declarations, and tests put their own Engine in its
// place (tests/support/fake_rtc.h).
//
// Callbacks run on the engine's own threads (one per peer connection, in the
// order the events happened); the strings and bytes they receive are theirs.
// A callback may call back into the engine, close its own connection included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace rtcengine {

using Bytes = std::vector<uint8_t>;

// The states of a peer connection, in the order a connection passes them.
enum State : int {
  kNew = 0,
  kConnecting = 1,
  kConnected = 2,
  kDisconnected = 3,
  kFailed = 4,
  kClosed = 5,
};

// The results of the engine's operations.
enum Status : int {
  kOk = 0,
  kInvalid = -1,  // a bad argument (unreadable description or candidate, unknown type)
  kFailure = -2,  // the engine refused the operation
};

enum class LogLevel : int {
  kNone = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kVerbose = 6,
};

// The largest queue of unsent bytes one channel may hold; a send that would go
// past it fails with kFailure instead of closing the channel.
inline constexpr size_t kMaxBufferedAmount = 16u * 1024u * 1024u;

// One callback slot. Setting and reading are atomic with respect to each
// other: a reader gets either the old or the new function, never a torn one.
// The function runs outside the slot's lock, so it may set the slot again.
template <typename Signature>
class Hook {
 public:
  using Fn = std::function<Signature>;

  void Set(Fn fn) {
    auto next = fn ? std::make_shared<const Fn>(std::move(fn)) : nullptr;
    std::lock_guard<std::mutex> lock(mu_);
    fn_.swap(next);
  }
  std::shared_ptr<const Fn> Get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return fn_;
  }
  // Calls the function when one is set; false when the slot is empty.
  template <typename... Args>
  bool Call(Args&&... args) const {
    auto fn = Get();
    if (!fn) return false;
    (*fn)(std::forward<Args>(args)...);
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Fn> fn_;
};

class Channel;

// The callbacks of one peer connection. The engine reports nothing before a
// description is set, so they may be set after the connection is made.
struct PeerEvents {
  Hook<void(const std::string& sdp, const std::string& type)> local_description;
  Hook<void(const std::string& candidate, const std::string& mid)> local_candidate;
  Hook<void(int state)> state_change;
  // A channel the remote peer opened; it reports open (when it is) and its
  // messages only after this callback returned.
  Hook<void(std::shared_ptr<Channel> channel)> data_channel;

  // Empties every slot: no later event reaches anyone.
  void Clear() {
    local_description.Set(nullptr);
    local_candidate.Set(nullptr);
    state_change.Set(nullptr);
    data_channel.Set(nullptr);
  }
};

// The callbacks of one data channel. After the closed callback the engine
// empties every slot: nothing more is reported for a closed channel.
struct ChannelEvents {
  Hook<void()> open;
  Hook<void()> closed;
  // Text messages arrive cut at their first zero byte.
  Hook<void(Bytes data, bool is_text)> message;

  void Clear() {
    open.Set(nullptr);
    closed.Set(nullptr);
    message.Set(nullptr);
  }
};

// A reliable, ordered data channel negotiated in band. It lives as long as its
// peer connection: closing or releasing the connection closes it.
class Channel {
 public:
  virtual ~Channel() = default;

  // A number for log lines and tests; never reused while the process runs.
  virtual int Id() const = 0;
  virtual const std::string& Label() const = 0;
  virtual ChannelEvents& Events() = 0;

  // Sends one message: binary, or text cut at its first zero byte. kFailure
  // when the channel is not open, the queue has no room or the message is
  // larger than the peer accepts; the message is then not sent at all.
  virtual int Send(std::string_view data, bool text = false) = 0;
  virtual bool IsOpen() = 0;
  // Bytes queued and not yet sent; negative when it cannot be known.
  virtual int BufferedAmount() = 0;
  // Waits until `length` more bytes fit in the send queue (kMaxBufferedAmount):
  // kOk then, kFailure at once when the channel or its connection closes (also
  // while waiting), when the length can never fit, or when called on the
  // engine's own signalling thread.
  virtual int WaitSendable(size_t length) = 0;
  // Closes this channel alone.
  virtual void Close() = 0;
};

// One peer connection. Dropping the last reference closes it.
class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  // A number for log lines and tests; never reused while the process runs.
  virtual int Id() const = 0;
  virtual PeerEvents& Events() = 0;

  // type: "offer" or "answer"; empty picks what the signalling state allows.
  virtual int SetLocalDescription(const std::string& type) = 0;
  // With automatic negotiation on, an offer is answered at once.
  virtual int SetRemoteDescription(const std::string& sdp, const std::string& type) = 0;
  // The candidate with or without its "a=" prefix; an empty one ends the
  // remote candidates.
  virtual int AddRemoteCandidate(const std::string& candidate, const std::string& mid) = 0;
  // A reliable, ordered channel negotiated in band; nullptr when refused.
  virtual std::shared_ptr<Channel> CreateDataChannel(const std::string& label) = 0;
  // The largest message the remote peer accepts (0 before the connection is up).
  virtual int RemoteMaxMessageSize() = 0;
  // Closes the connection and its channels (state callback kClosed, each
  // channel's closed callback), releases what the engine holds for it and
  // empties every slot. No callback runs after it returns, unless it is called
  // from one of the connection's own callbacks: then it drops what is queued.
  // A second call does nothing.
  virtual void Close() = 0;
};

// The settings of a new peer connection.
struct Config {
  // "stun:host:port", "turn:host:port", "turn:user:pass@host:port",
  // "turns:...", optionally followed by "?transport=udp|tcp".
  std::vector<std::string> ice_servers;
  // Offers and answers are made only when asked for (SetLocalDescription).
  bool auto_negotiation = true;
  // The largest message this side accepts; 0 means the default (256 KiB).
  int max_message_size = 0;
};

// Engine objects alive now: peer connections and channels not yet released
// (a closed one lives on until the engine's threads let go of it) and the
// threads that deliver their callbacks. For leak checks.
struct LiveCounts {
  int peer_connections = 0;
  int data_channels = 0;
  int event_threads = 0;
};

class Engine {
 public:
  virtual ~Engine() = default;
  // nullptr when the engine refuses.
  virtual std::shared_ptr<PeerConnection> CreatePeerConnection(const Config& config) = 0;
  virtual LiveCounts Live() const = 0;
};

// The engine over Google's WebRTC; one for the whole process.
std::shared_ptr<Engine> WebRtc();

// Engine log lines at or above `level` go to `sink`, or to our logger when
// there is none.
void InitLogger(LogLevel level, std::function<void(LogLevel level, const std::string& line)> sink = nullptr);

}  // namespace rtcengine
