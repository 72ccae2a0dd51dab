// The engine over Google's WebRTC: one factory with its network, worker and
// signalling threads for the whole process, and a dispatcher thread per peer
// connection that delivers the callbacks.
//
// Rules that keep it sound:
// - our locks only guard our own fields (a connection's channel list, the
//   references to WebRTC's objects); no WebRTC call is made while holding
//   one, because WebRTC's proxies block on the signalling thread, which may be
//   waiting to post an event that needs them;
// - callbacks never run on WebRTC's threads: the signalling thread only
//   queues them, so a callback may block or call back into the engine;
// - WebRTC objects are released while the factory's threads still run (the
//   threads live as long as the process).
#include "rtc/engine/engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/data_channel_interface.h"
#include "api/jsep.h"
#include "api/peer_connection_interface.h"
#include "api/scoped_refptr.h"
#include "api/sctp_transport_interface.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "api/transport/field_trial_based_config.h"
#include "api/transport/sctp_transport_factory_interface.h"
#include "base/log.h"
#include "media/sctp/dcsctp_transport.h"
#include "net/dcsctp/public/dcsctp_socket_factory.h"
#include "net/dcsctp/socket/dcsctp_socket.h"
#include "rtc/engine/dispatcher.h"
#include "rtc/engine/engine_log.h"
#include "rtc/engine/sdp_text.h"
#include "rtc_base/logging.h"
#include "rtc_base/thread.h"
#include "system_wrappers/include/clock.h"

namespace rtcengine {
namespace {

constexpr auto kOperationTimeout = std::chrono::seconds(15);
constexpr int kDefaultMaxMessageSize = 256 * 1024;

struct Dc;
struct PcState;

// dcsctp sockets with larger windows than its defaults, which are sized for
// browsers on constrained links.
class TunedSocketFactory : public dcsctp::DcSctpSocketFactory {
 public:
  std::unique_ptr<dcsctp::DcSctpSocketInterface> Create(absl::string_view log_prefix,
                                                        dcsctp::DcSctpSocketCallbacks& callbacks,
                                                        std::unique_ptr<dcsctp::PacketObserver> packet_observer,
                                                        const dcsctp::DcSctpOptions& options) override {
    dcsctp::DcSctpOptions tuned = options;
    tuned.max_receiver_window_buffer_size = 8 * 1024 * 1024;
    tuned.max_send_buffer_size = 4 * 1024 * 1024;
    return std::make_unique<dcsctp::DcSctpSocket>(log_prefix, callbacks, std::move(packet_observer), tuned);
  }
};

// SCTP for data channels: dcsctp, always.
class DcsctpFactory : public webrtc::SctpTransportFactoryInterface {
 public:
  explicit DcsctpFactory(rtc::Thread* network) : network_(network) {}
  std::unique_ptr<cricket::SctpTransportInternal> CreateSctpTransport(rtc::PacketTransportInternal* channel) override {
    return std::make_unique<webrtc::DcSctpTransport>(network_, channel, webrtc::Clock::GetRealTimeClock(),
                                                     std::make_unique<TunedSocketFactory>());
  }

 private:
  rtc::Thread* network_;
};

int ToState(webrtc::PeerConnectionInterface::PeerConnectionState s) {
  using S = webrtc::PeerConnectionInterface::PeerConnectionState;
  switch (s) {
    case S::kNew: return kNew;
    case S::kConnecting: return kConnecting;
    case S::kConnected: return kConnected;
    case S::kDisconnected: return kDisconnected;
    case S::kFailed: return kFailed;
    case S::kClosed: return kClosed;
  }
  return kNew;
}

std::atomic<int> livePcs{0};
std::atomic<int> liveDcs{0};
std::atomic<int> nextId{1};

bool OnSignalingThread();
template <typename Fn>
void RunOnSignaling(Fn&& fn);

// One peer connection and its observer (called on the signalling thread).
struct PcState : webrtc::PeerConnectionObserver, std::enable_shared_from_this<PcState> {
  PcState() { livePcs++; }
  ~PcState() override { livePcs--; }
  PcState(const PcState&) = delete;
  PcState& operator=(const PcState&) = delete;

  const int id = nextId.fetch_add(1);
  int maxMessageSize = kDefaultMaxMessageSize;
  bool autoNegotiation = true;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
  std::shared_ptr<Dispatcher> dispatcher = Dispatcher::Start();
  PeerEvents hooks;

  std::atomic<bool> closed{false};
  std::atomic<bool> closedReported{false};
  std::atomic<bool> released{false};
  std::atomic<int> remoteMaxMessageSize{0};
  std::mutex pcMu;  // guards the pc reference (read by every call, dropped by the release)
  std::mutex channelsMu;  // guards channels
  std::vector<std::shared_ptr<Dc>> channels;  // until released

  rtc::scoped_refptr<webrtc::PeerConnectionInterface> Get() {
    std::lock_guard<std::mutex> lock(pcMu);
    return pc;
  }
  std::vector<std::shared_ptr<Dc>> Channels() {
    std::lock_guard<std::mutex> lock(channelsMu);
    return channels;
  }

  void PostState(int state) {
    if (state == kClosed && closedReported.exchange(true)) return;
    EngineLog(LogLevel::kDebug, "peer connection {}: state {}", id, state);
    dispatcher->Post([weak = weak_from_this(), state] {
      if (auto self = weak.lock()) self->hooks.state_change.Call(state);
    });
  }

  void PostDescription(std::string sdp, std::string type) {
    dispatcher->Post([weak = weak_from_this(), sdp = std::move(sdp), type = std::move(type)] {
      if (auto self = weak.lock()) self->hooks.local_description.Call(sdp, type);
    });
  }

  // webrtc::PeerConnectionObserver
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
  void OnRenegotiationNeeded() override {}
  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) override {
    PostState(ToState(state));
  }
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {
    std::string text;
    if (!candidate || !candidate->ToString(&text)) return;
    std::string mid = candidate->sdp_mid();
    dispatcher->Post([weak = weak_from_this(), text = std::move(text), mid = std::move(mid)] {
      if (auto self = weak.lock()) self->hooks.local_candidate.Call(text, mid);
    });
  }
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) override;
};

// One data channel and its observer (called on the signalling thread).
struct Dc : Channel, webrtc::DataChannelObserver, std::enable_shared_from_this<Dc> {
  Dc() { liveDcs++; }
  ~Dc() override { liveDcs--; }
  Dc(const Dc&) = delete;
  Dc& operator=(const Dc&) = delete;

  const int id = nextId.fetch_add(1);
  std::string label;
  std::weak_ptr<PcState> owner;
  std::shared_ptr<Dispatcher> dispatcher;
  std::mutex channelMu;  // guards channel (dropped by the release)
  rtc::scoped_refptr<webrtc::DataChannelInterface> channel;
  ChannelEvents hooks;

  rtc::scoped_refptr<webrtc::DataChannelInterface> Get() {
    std::lock_guard<std::mutex> lock(channelMu);
    return channel;
  }

  std::atomic<bool> open{false};
  std::atomic<bool> openReported{false};
  std::atomic<bool> closedReported{false};

  // Flow control: the bytes WebRTC still queues for this channel, as last
  // seen on the signalling thread, and the senders waiting for it to fall.
  // Waiters are woken straight from the signalling thread (never through the
  // dispatcher, whose thread may itself be a waiting sender).
  std::mutex flowMu;
  std::condition_variable flowCv;
  uint64_t buffered = 0;  // guarded by flowMu
  bool released = false;  // guarded by flowMu

  void SetBuffered(uint64_t amount) {
    {
      std::lock_guard<std::mutex> lock(flowMu);
      buffered = amount;
    }
    flowCv.notify_all();
  }
  void WakeSenders(bool release = false) {
    {
      std::lock_guard<std::mutex> lock(flowMu);
      if (release) released = true;
    }
    flowCv.notify_all();
  }

  void PostOpen() {
    if (openReported.exchange(true)) return;
    dispatcher->Post([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->hooks.open.Call();
    });
  }
  void PostClosed() {
    open = false;
    WakeSenders();
    if (closedReported.exchange(true)) return;
    dispatcher->Post([weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      self->hooks.closed.Call();
      self->hooks.Clear();  // nothing more is reported for a closed channel
    });
  }

  // Channel
  int Id() const override { return id; }
  const std::string& Label() const override { return label; }
  ChannelEvents& Events() override { return hooks; }
  int Send(std::string_view data, bool text) override;
  bool IsOpen() override {
    auto pc = owner.lock();
    return pc && !pc->closed && open;
  }
  int BufferedAmount() override;
  int WaitSendable(size_t length) override;
  void Close() override;

  // webrtc::DataChannelObserver
  void OnStateChange() override {
    auto ch = Get();
    auto state = ch ? ch->state() : webrtc::DataChannelInterface::kClosed;
    if (state == webrtc::DataChannelInterface::kOpen) {
      open = true;
      PostOpen();
    } else if (state == webrtc::DataChannelInterface::kClosing || state == webrtc::DataChannelInterface::kClosed) {
      open = false;
      WakeSenders();
      if (state == webrtc::DataChannelInterface::kClosed) PostClosed();
    }
  }
  void OnMessage(const webrtc::DataBuffer& buffer) override {
    const auto* bytes = buffer.data.cdata();
    size_t length = buffer.data.size();
    const bool text = !buffer.binary;
    if (text) length = std::find(bytes, bytes + length, 0) - bytes;  // text ends at its first zero
    Bytes data(bytes, bytes + length);
    dispatcher->Post([weak = weak_from_this(), data = std::move(data), text]() mutable {
      if (auto self = weak.lock()) self->hooks.message.Call(std::move(data), text);
    });
  }
  void OnBufferedAmountChange(uint64_t) override {
    auto ch = Get();
    SetBuffered(ch ? ch->buffered_amount() : 0);
  }
};

// The factory and its threads, for the whole process.
class Factory {
 public:
  static Factory& Get() {
    static Factory* factory = new Factory();  // never destroyed: its threads serve until exit
    return *factory;
  }

  webrtc::PeerConnectionFactoryInterface* factory() { return factory_.get(); }
  rtc::Thread* signaling() { return signaling_.get(); }

 private:
  Factory() {
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);  // lines go through InitLogger's sink only
    network_ = rtc::Thread::CreateWithSocketServer();
    network_->SetName("rtc-network", nullptr);
    network_->Start();
    worker_ = rtc::Thread::Create();
    worker_->SetName("rtc-worker", nullptr);
    worker_->Start();
    signaling_ = rtc::Thread::Create();
    signaling_->SetName("rtc-signaling", nullptr);
    signaling_->Start();

    webrtc::PeerConnectionFactoryDependencies deps;
    deps.network_thread = network_.get();
    deps.worker_thread = worker_.get();
    deps.signaling_thread = signaling_.get();
    deps.task_queue_factory = webrtc::CreateDefaultTaskQueueFactory();
    deps.trials = std::make_unique<webrtc::FieldTrialBasedConfig>();
    deps.sctp_factory = std::make_unique<DcsctpFactory>(network_.get());
    factory_ = webrtc::CreateModularPeerConnectionFactory(std::move(deps));
    if (factory_) {
      webrtc::PeerConnectionFactoryInterface::Options options;
      options.network_ignore_mask = 0;  // loopback too: local peers and tests
      factory_->SetOptions(options);
    } else {
      EngineLog(LogLevel::kError, "rtc engine: creating the peer connection factory failed");
    }
  }

  std::unique_ptr<rtc::Thread> network_, worker_, signaling_;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
};

// Watches a channel and adds it to its connection. Runs where the channel's
// events cannot yet have been delivered to anyone.
std::shared_ptr<Dc> Adopt(const std::shared_ptr<PcState>& owner,
                          rtc::scoped_refptr<webrtc::DataChannelInterface> channel) {
  auto dc = std::make_shared<Dc>();
  dc->label = channel->label();
  dc->owner = owner;
  dc->dispatcher = owner->dispatcher;
  dc->channel = std::move(channel);
  std::lock_guard<std::mutex> lock(owner->channelsMu);
  owner->channels.push_back(dc);
  return dc;
}

void PcState::OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) {
  auto self = shared_from_this();
  auto dc = Adopt(self, channel);
  EngineLog(LogLevel::kDebug, "peer connection {}: remote channel {} ({})", id, dc->id, dc->label);
  // The announcement goes first; an already open channel reports open next,
  // and only then are its queued messages released (by RegisterObserver).
  dispatcher->Post([weak = weak_from_this(), dc] {
    if (auto self = weak.lock()) self->hooks.data_channel.Call(dc);
  });
  if (channel->state() == webrtc::DataChannelInterface::kOpen) {
    dc->open = true;
    dc->PostOpen();
  }
  channel->RegisterObserver(dc.get());
}

// Waits for an operation completed on the signalling thread.
template <typename T>
std::optional<T> Await(std::future<T>& f) {
  if (f.wait_for(kOperationTimeout) != std::future_status::ready) return std::nullopt;
  return f.get();
}

class CreateObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  std::future<std::unique_ptr<webrtc::SessionDescriptionInterface>> Result() { return done_.get_future(); }
  void OnSuccess(webrtc::SessionDescriptionInterface* desc) override {
    done_.set_value(std::unique_ptr<webrtc::SessionDescriptionInterface>(desc));
  }
  void OnFailure(webrtc::RTCError error) override {
    EngineLog(LogLevel::kError, "rtc engine: creating a description failed: {}", error.message());
    done_.set_value(nullptr);
  }

 private:
  std::promise<std::unique_ptr<webrtc::SessionDescriptionInterface>> done_;
};

class SetRemoteObserver : public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  std::future<webrtc::RTCError> Result() { return done_.get_future(); }
  void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override { done_.set_value(std::move(error)); }

 private:
  std::promise<webrtc::RTCError> done_;
};

class SetLocalObserver : public webrtc::SetLocalDescriptionObserverInterface {
 public:
  explicit SetLocalObserver(std::weak_ptr<PcState> pc) : pc_(std::move(pc)) {}
  std::future<webrtc::RTCError> Result() { return done_.get_future(); }
  // On the signalling thread, before any candidate of this description is
  // reported: the description is queued first.
  void OnSetLocalDescriptionComplete(webrtc::RTCError error) override {
    if (error.ok()) {
      auto owner = pc_.lock();
      if (auto pc = owner ? owner->Get() : nullptr) {
        const auto* desc = pc->local_description();
        std::string sdp;
        if (desc && desc->ToString(&sdp)) owner->PostDescription(std::move(sdp), webrtc::SdpTypeToString(desc->GetType()));
      }
    }
    done_.set_value(std::move(error));
  }

 private:
  std::weak_ptr<PcState> pc_;
  std::promise<webrtc::RTCError> done_;
};

bool OnSignalingThread() { return rtc::Thread::Current() == Factory::Get().signaling(); }

// Runs fn on the signalling thread and waits for it. Unlike WebRTC's own
// blocking calls it costs no per-call set-up on threads WebRTC does not know.
template <typename Fn>
void RunOnSignaling(Fn&& fn) {
  if (OnSignalingThread()) {
    fn();
    return;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Factory::Get().signaling()->PostTask([&] {
    fn();
    std::lock_guard<std::mutex> lock(mu);
    done = true;
    cv.notify_one();
  });
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return done; });
}

int SetLocal(const std::shared_ptr<PcState>& p, std::string type) {
  if (OnSignalingThread()) return kFailure;
  auto pc = p->Get();
  if (p->closed || !pc) return kFailure;
  if (type.empty()) {
    auto state = pc->signaling_state();
    type = state == webrtc::PeerConnectionInterface::kHaveRemoteOffer ? "answer" : "offer";
  }
  auto create = rtc::make_ref_counted<CreateObserver>();
  auto created = create->Result();
  webrtc::PeerConnectionInterface::RTCOfferAnswerOptions options;
  if (type == "answer") {
    pc->CreateAnswer(create.get(), options);
  } else if (type == "offer") {
    pc->CreateOffer(create.get(), options);
  } else {
    return kInvalid;
  }
  auto desc = Await(created);
  if (!desc || !*desc) return kFailure;
  std::unique_ptr<webrtc::SessionDescriptionInterface> local = std::move(*desc);
  // Advertise the largest message we accept.
  std::string sdp;
  if (local->ToString(&sdp)) {
    auto munged = webrtc::CreateSessionDescription(local->GetType(), SetMaxMessageSize(sdp, p->maxMessageSize));
    if (munged) local = std::move(munged);
  }
  auto set = rtc::make_ref_counted<SetLocalObserver>(p);
  auto applied = set->Result();
  pc->SetLocalDescription(std::move(local), set);
  auto err = Await(applied);
  if (!err) return kFailure;
  if (!err->ok()) {
    EngineLog(LogLevel::kError, "peer connection {}: setting the local {} failed: {}", p->id, type, err->message());
    return kFailure;
  }
  return kOk;
}

// Lets go of WebRTC's channel and of the callbacks; wakes waiting senders for good.
void ReleaseChannel(const std::shared_ptr<Dc>& dc) {
  rtc::scoped_refptr<webrtc::DataChannelInterface> channel;
  {
    std::lock_guard<std::mutex> lock(dc->channelMu);
    channel.swap(dc->channel);
  }
  if (channel) channel->UnregisterObserver();
  dc->WakeSenders(/*release=*/true);
  dc->hooks.Clear();
}

int Dc::Send(std::string_view data, bool text) {
  if (text) data = data.substr(0, data.find('\0'));
  auto pc = owner.lock();
  if (!pc || pc->closed || !open) return kFailure;
  const size_t length = data.size();
  webrtc::DataBuffer buffer(rtc::CopyOnWriteBuffer(data.empty() ? "" : data.data(), length), !text);
  int rc = kFailure;
  // One hop to the signalling thread for the checks and the send together, so
  // a message that would make WebRTC close the channel is refused instead.
  RunOnSignaling([&] {
    auto ch = Get();
    if (!ch || ch->state() != webrtc::DataChannelInterface::kOpen) return;
    int max = pc->remoteMaxMessageSize.load();
    auto peer = pc->Get();
    if (max == 0 && peer) {
      if (auto sctp = peer->GetSctpTransport()) {
        auto info = sctp->Information();
        if (info.MaxMessageSize()) {
          max = static_cast<int>(std::min<double>(*info.MaxMessageSize(), 1 << 30));
          pc->remoteMaxMessageSize = max;
        }
      }
    }
    if (max > 0 && length > static_cast<size_t>(max)) return;
    if (ch->buffered_amount() + length > kMaxBufferedAmount) {
      SetBuffered(ch->buffered_amount());
      return;
    }
    if (ch->Send(buffer)) rc = kOk;
    SetBuffered(ch->buffered_amount());
  });
  return rc;
}

int Dc::WaitSendable(size_t length) {
  if (length > kMaxBufferedAmount || OnSignalingThread()) return kFailure;
  auto pc = owner.lock();
  if (!pc) return kFailure;
  std::unique_lock<std::mutex> lock(flowMu);
  flowCv.wait(lock, [&] { return released || pc->closed || !open || buffered + length <= kMaxBufferedAmount; });
  if (released || pc->closed || !open) return kFailure;
  return kOk;
}

int Dc::BufferedAmount() {
  if (OnSignalingThread()) return kFailure;
  uint64_t amount = 0;
  RunOnSignaling([&] {
    if (auto ch = Get()) amount = ch->buffered_amount();
  });
  return static_cast<int>(std::min<uint64_t>(amount, INT32_MAX));
}

void Dc::Close() {
  auto self = shared_from_this();
  if (auto pc = owner.lock()) {
    std::lock_guard<std::mutex> lock(pc->channelsMu);
    auto& list = pc->channels;
    list.erase(std::remove(list.begin(), list.end(), self), list.end());
  }
  if (auto ch = Get()) ch->Close();
  ReleaseChannel(self);
}

// Closes the connection: WebRTC's close, then whatever WebRTC did not report
// itself is reported, then nothing more. A second close (from another
// thread, or from a callback that the first close is delivering) returns at
// once.
void CloseConnection(const std::shared_ptr<PcState>& p) {
  if (p->closed.exchange(true)) return;
  if (auto pc = p->Get()) pc->Close();
  for (auto& dc : p->Channels()) dc->PostClosed();
  p->PostState(kClosed);
  p->dispatcher->Seal();
  EngineLog(LogLevel::kDebug, "peer connection {}: closed", p->id);
}

// Closes, then lets go of WebRTC's connection and channels and of every
// callback; the dispatcher thread ends.
void ReleaseConnection(const std::shared_ptr<PcState>& p) {
  CloseConnection(p);
  if (p->released.exchange(true)) return;
  std::vector<std::shared_ptr<Dc>> channels;
  {
    std::lock_guard<std::mutex> lock(p->channelsMu);
    channels.swap(p->channels);
  }
  for (auto& dc : channels) ReleaseChannel(dc);
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> last;
  {
    std::lock_guard<std::mutex> lock(p->pcMu);
    last.swap(p->pc);
  }
  last = nullptr;  // WebRTC ends the connection on its own threads
  p->hooks.Clear();
  p->dispatcher->Stop();
}

// The connection as its owner holds it: dropping the last reference releases it.
class Peer final : public PeerConnection {
 public:
  explicit Peer(std::shared_ptr<PcState> state) : p_(std::move(state)) {}
  ~Peer() override { ReleaseConnection(p_); }

  int Id() const override { return p_->id; }
  PeerEvents& Events() override { return p_->hooks; }
  int SetLocalDescription(const std::string& type) override { return SetLocal(p_, type); }
  int SetRemoteDescription(const std::string& sdp, const std::string& type) override;
  int AddRemoteCandidate(const std::string& candidate, const std::string& mid) override;
  std::shared_ptr<Channel> CreateDataChannel(const std::string& label) override;
  int RemoteMaxMessageSize() override;
  void Close() override { ReleaseConnection(p_); }

 private:
  const std::shared_ptr<PcState> p_;
};

int Peer::SetRemoteDescription(const std::string& sdp, const std::string& type) {
  if (p_->closed || OnSignalingThread()) return kFailure;
  const std::string typeText = type.empty() ? "offer" : type;
  auto sdpType = webrtc::SdpTypeFromString(typeText);
  if (!sdpType) return kInvalid;
  webrtc::SdpParseError parseError;
  auto desc = webrtc::CreateSessionDescription(*sdpType, sdp, &parseError);
  if (!desc) {
    EngineLog(LogLevel::kError, "peer connection {}: unreadable remote {}: {}", p_->id, typeText,
              parseError.description);
    return kInvalid;
  }
  auto set = rtc::make_ref_counted<SetRemoteObserver>();
  auto applied = set->Result();
  auto peer = p_->Get();
  if (!peer) return kFailure;
  peer->SetRemoteDescription(std::move(desc), set);
  auto err = Await(applied);
  if (!err || !err->ok()) {
    EngineLog(LogLevel::kError, "peer connection {}: setting the remote {} failed: {}", p_->id, typeText,
              err ? err->message() : "timed out");
    return kFailure;
  }
  if (p_->autoNegotiation && *sdpType == webrtc::SdpType::kOffer) return SetLocal(p_, "answer");
  return kOk;
}

int Peer::AddRemoteCandidate(const std::string& candidate, const std::string& mid) {
  if (p_->closed || OnSignalingThread()) return kFailure;
  std::string text = NormalizeCandidate(candidate);
  if (text.empty()) return kOk;  // end of candidates
  webrtc::SdpParseError parseError;
  std::unique_ptr<webrtc::IceCandidateInterface> parsed(webrtc::CreateIceCandidate(mid, 0, text, &parseError));
  if (!parsed) return kInvalid;
  auto peer = p_->Get();
  if (!peer) return kFailure;
  return peer->AddIceCandidate(parsed.get()) ? kOk : kFailure;
}

std::shared_ptr<Channel> Peer::CreateDataChannel(const std::string& label) {
  if (p_->closed || OnSignalingThread()) return nullptr;
  webrtc::DataChannelInit init;  // reliable, ordered, in band
  auto peer = p_->Get();
  if (!peer) return nullptr;
  auto created = peer->CreateDataChannelOrError(label, &init);
  if (!created.ok()) {
    EngineLog(LogLevel::kError, "peer connection {}: creating a channel failed: {}", p_->id, created.error().message());
    return nullptr;
  }
  auto channel = created.MoveValue();
  auto dc = Adopt(p_, channel);
  channel->RegisterObserver(dc.get());
  if (channel->state() == webrtc::DataChannelInterface::kOpen) {
    dc->open = true;
    dc->PostOpen();
  }
  return dc;
}

int Peer::RemoteMaxMessageSize() {
  if (int cached = p_->remoteMaxMessageSize.load()) return cached;
  auto peer = p_->Get();
  if (p_->closed || !peer || OnSignalingThread()) return 0;
  auto sctp = peer->GetSctpTransport();
  if (!sctp) return 0;
  auto info = sctp->Information();
  if (!info.MaxMessageSize()) return 0;
  int max = static_cast<int>(std::min<double>(*info.MaxMessageSize(), 1 << 30));
  if (info.state() == webrtc::SctpTransportState::kConnected) p_->remoteMaxMessageSize = max;
  return max;
}

class WebRtcEngine final : public Engine {
 public:
  std::shared_ptr<PeerConnection> CreatePeerConnection(const Config& config) override;
  LiveCounts Live() const override {
    LiveCounts counts;
    counts.peer_connections = livePcs.load();
    counts.data_channels = liveDcs.load();
    counts.event_threads = Dispatcher::Live();
    return counts;
  }
};

std::shared_ptr<PeerConnection> WebRtcEngine::CreatePeerConnection(const Config& config) {
  auto& factory = Factory::Get();
  if (!factory.factory()) return nullptr;

  webrtc::PeerConnectionInterface::RTCConfiguration rtcConfig;
  rtcConfig.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
  rtcConfig.bundle_policy = webrtc::PeerConnectionInterface::kBundlePolicyMaxBundle;
  rtcConfig.rtcp_mux_policy = webrtc::PeerConnectionInterface::kRtcpMuxPolicyRequire;
  for (const auto& text : config.ice_servers) {
    auto url = ParseIceServerUrl(text);
    if (!url) {
      EngineLog(LogLevel::kWarning, "rtc engine: ignoring ICE server URL of unknown form");
      continue;
    }
    webrtc::PeerConnectionInterface::IceServer server;
    server.urls.push_back(url->url);
    server.username = url->username;
    server.password = url->password;
    rtcConfig.servers.push_back(std::move(server));
  }

  auto pc = std::make_shared<PcState>();
  pc->autoNegotiation = config.auto_negotiation;
  if (config.max_message_size > 0) pc->maxMessageSize = config.max_message_size;

  webrtc::PeerConnectionDependencies deps(pc.get());
  auto created = factory.factory()->CreatePeerConnectionOrError(rtcConfig, std::move(deps));
  if (!created.ok()) {
    EngineLog(LogLevel::kError, "rtc engine: creating a peer connection failed: {}", created.error().message());
    pc->dispatcher->Stop();
    return nullptr;
  }
  pc->pc = created.MoveValue();
  EngineLog(LogLevel::kDebug, "peer connection {}: created", pc->id);
  return std::make_shared<Peer>(std::move(pc));
}

}  // namespace

std::shared_ptr<Engine> WebRtc() {
  static const auto engine = std::make_shared<WebRtcEngine>();
  return engine;
}

}  // namespace rtcengine
