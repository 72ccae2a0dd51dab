// The engine over Google's WebRTC: one factory with its network, worker and
// signalling threads for the whole process, peer connections and data
// channels known by integer handles, and a dispatcher thread per peer
// connection that delivers the callbacks.
//
// Rules that keep it sound:
// - our lock (Engine::mu) only guards the handle tables; no WebRTC call is
//   made while holding it, because WebRTC's proxies block on the signalling
//   thread, which may be waiting to post an event that needs the tables;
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
#include <unordered_map>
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
    case S::kNew: return RTC_NEW;
    case S::kConnecting: return RTC_CONNECTING;
    case S::kConnected: return RTC_CONNECTED;
    case S::kDisconnected: return RTC_DISCONNECTED;
    case S::kFailed: return RTC_FAILED;
    case S::kClosed: return RTC_CLOSED;
  }
  return RTC_NEW;
}

std::atomic<int> livePcs{0};
std::atomic<int> liveDcs{0};

// One peer connection and its observer (called on the signalling thread).
struct Pc : webrtc::PeerConnectionObserver, std::enable_shared_from_this<Pc> {
  Pc() { livePcs++; }
  ~Pc() override { livePcs--; }
  Pc(const Pc&) = delete;
  Pc& operator=(const Pc&) = delete;

  int handle = 0;
  int maxMessageSize = kDefaultMaxMessageSize;
  bool autoNegotiation = true;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
  std::shared_ptr<Dispatcher> events = Dispatcher::Start();

  std::atomic<rtcDescriptionCallbackFunc> onDescription{nullptr};
  std::atomic<rtcCandidateCallbackFunc> onCandidate{nullptr};
  std::atomic<rtcStateChangeCallbackFunc> onState{nullptr};
  std::atomic<rtcDataChannelCallbackFunc> onDataChannel{nullptr};
  std::atomic<void*> user{nullptr};

  std::atomic<bool> closed{false};
  std::atomic<bool> closedReported{false};
  std::atomic<int> remoteMaxMessageSize{0};
  std::mutex pcMu;  // guards the pc reference (read by every call, dropped by delete)

  rtc::scoped_refptr<webrtc::PeerConnectionInterface> Get() {
    std::lock_guard<std::mutex> lock(pcMu);
    return pc;
  }

  void PostState(int state) {
    if (state == RTC_CLOSED && closedReported.exchange(true)) return;
    EngineLog(RTC_LOG_DEBUG, "peer connection {}: state {}", handle, state);
    events->Post([weak = weak_from_this(), state] {
      auto self = weak.lock();
      if (!self) return;
      if (auto cb = self->onState.load()) cb(self->handle, static_cast<rtcState>(state), self->user.load());
    });
  }

  void PostDescription(std::string sdp, std::string type) {
    events->Post([weak = weak_from_this(), sdp = std::move(sdp), type = std::move(type)] {
      auto self = weak.lock();
      if (!self) return;
      if (auto cb = self->onDescription.load()) cb(self->handle, sdp.c_str(), type.c_str(), self->user.load());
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
    events->Post([weak = weak_from_this(), text = std::move(text), mid = std::move(mid)] {
      auto self = weak.lock();
      if (!self) return;
      if (auto cb = self->onCandidate.load()) cb(self->handle, text.c_str(), mid.c_str(), self->user.load());
    });
  }
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) override;
};

// One data channel and its observer (called on the signalling thread).
struct Dc : webrtc::DataChannelObserver, std::enable_shared_from_this<Dc> {
  Dc() { liveDcs++; }
  ~Dc() override { liveDcs--; }
  Dc(const Dc&) = delete;
  Dc& operator=(const Dc&) = delete;

  int handle = 0;
  std::string label;
  std::weak_ptr<Pc> owner;
  std::shared_ptr<Dispatcher> events;
  std::mutex channelMu;  // guards channel (dropped by delete)
  rtc::scoped_refptr<webrtc::DataChannelInterface> channel;

  rtc::scoped_refptr<webrtc::DataChannelInterface> Get() {
    std::lock_guard<std::mutex> lock(channelMu);
    return channel;
  }

  std::atomic<rtcOpenCallbackFunc> onOpen{nullptr};
  std::atomic<rtcClosedCallbackFunc> onClosed{nullptr};
  std::atomic<rtcMessageCallbackFunc> onMessage{nullptr};
  std::atomic<void*> user{nullptr};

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
    events->Post([weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      if (auto cb = self->onOpen.load()) cb(self->handle, self->user.load());
    });
  }
  void PostClosed() {
    open = false;
    WakeSenders();
    if (closedReported.exchange(true)) return;
    events->Post([weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      if (auto cb = self->onClosed.load()) cb(self->handle, self->user.load());
    });
  }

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
    std::string bytes(reinterpret_cast<const char*>(buffer.data.cdata()), buffer.data.size());
    bool binary = buffer.binary;
    events->Post([weak = weak_from_this(), bytes = std::move(bytes), binary] {
      auto self = weak.lock();
      if (!self) return;
      auto cb = self->onMessage.load();
      if (!cb) return;
      if (binary) {
        cb(self->handle, bytes.data(), static_cast<int>(bytes.size()), self->user.load());
      } else {
        cb(self->handle, bytes.c_str(), -1, self->user.load());  // c_str() ends with the zero
      }
    });
  }
  void OnBufferedAmountChange(uint64_t) override {
    auto ch = Get();
    SetBuffered(ch ? ch->buffered_amount() : 0);
  }
};

class Engine {
 public:
  static Engine& Get() {
    static Engine* engine = new Engine();  // never destroyed: its threads serve until exit
    return *engine;
  }

  webrtc::PeerConnectionFactoryInterface* factory() { return factory_.get(); }
  rtc::Thread* signaling() { return signaling_.get(); }

  int NewHandle() { return next_.fetch_add(1); }

  void AddPc(const std::shared_ptr<Pc>& pc) {
    std::lock_guard<std::mutex> lock(mu_);
    pcs_[pc->handle] = pc;
  }
  void AddDc(const std::shared_ptr<Dc>& dc) {
    std::lock_guard<std::mutex> lock(mu_);
    dcs_[dc->handle] = dc;
  }
  std::shared_ptr<Pc> FindPc(int handle) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = pcs_.find(handle);
    return it == pcs_.end() ? nullptr : it->second;
  }
  std::shared_ptr<Dc> FindDc(int handle) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = dcs_.find(handle);
    return it == dcs_.end() ? nullptr : it->second;
  }
  std::vector<std::shared_ptr<Dc>> ChannelsOf(int pcHandle) {
    std::vector<std::shared_ptr<Dc>> out;
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [h, dc] : dcs_) {
      auto owner = dc->owner.lock();
      if (owner && owner->handle == pcHandle) out.push_back(dc);
    }
    return out;
  }
  // Takes the peer connection and its channels out of the tables.
  std::shared_ptr<Pc> TakePc(int handle, std::vector<std::shared_ptr<Dc>>* channels) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = pcs_.find(handle);
    if (it == pcs_.end()) return nullptr;
    auto pc = std::move(it->second);
    pcs_.erase(it);
    for (auto d = dcs_.begin(); d != dcs_.end();) {
      auto owner = d->second->owner.lock();
      if (!owner || owner == pc) {
        channels->push_back(std::move(d->second));
        d = dcs_.erase(d);
      } else {
        ++d;
      }
    }
    return pc;
  }
  std::shared_ptr<Dc> TakeDc(int handle) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = dcs_.find(handle);
    if (it == dcs_.end()) return nullptr;
    auto dc = std::move(it->second);
    dcs_.erase(it);
    return dc;
  }

 private:
  Engine() {
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);  // lines go through rtcInitLogger's sink only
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
      EngineLog(RTC_LOG_ERROR, "rtc engine: creating the peer connection factory failed");
    }
  }

  std::unique_ptr<rtc::Thread> network_, worker_, signaling_;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
  std::atomic<int> next_{1};
  std::mutex mu_;  // guards the tables only
  std::unordered_map<int, std::shared_ptr<Pc>> pcs_;
  std::unordered_map<int, std::shared_ptr<Dc>> dcs_;
};

// Watches a channel and publishes it under a new handle. Runs where the
// channel's events cannot yet have been delivered to anyone.
std::shared_ptr<Dc> Adopt(const std::shared_ptr<Pc>& owner, rtc::scoped_refptr<webrtc::DataChannelInterface> channel) {
  auto dc = std::make_shared<Dc>();
  dc->handle = Engine::Get().NewHandle();
  dc->label = channel->label();
  dc->owner = owner;
  dc->events = owner->events;
  dc->channel = std::move(channel);
  Engine::Get().AddDc(dc);
  return dc;
}

void Pc::OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) {
  auto self = shared_from_this();
  auto dc = Adopt(self, channel);
  EngineLog(RTC_LOG_DEBUG, "peer connection {}: remote channel {} ({})", handle, dc->handle, dc->label);
  // The announcement goes first; an already open channel reports open next,
  // and only then are its queued messages released (by RegisterObserver).
  events->Post([weak = weak_from_this(), dcHandle = dc->handle] {
    auto self = weak.lock();
    if (!self) return;
    if (auto cb = self->onDataChannel.load()) cb(self->handle, dcHandle, self->user.load());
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
    EngineLog(RTC_LOG_ERROR, "rtc engine: creating a description failed: {}", error.message());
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
  explicit SetLocalObserver(std::weak_ptr<Pc> pc) : pc_(std::move(pc)) {}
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
  std::weak_ptr<Pc> pc_;
  std::promise<webrtc::RTCError> done_;
};

bool OnSignalingThread() { return rtc::Thread::Current() == Engine::Get().signaling(); }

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
  Engine::Get().signaling()->PostTask([&] {
    fn();
    std::lock_guard<std::mutex> lock(mu);
    done = true;
    cv.notify_one();
  });
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return done; });
}

int SetLocal(const std::shared_ptr<Pc>& p, std::string type) {
  if (OnSignalingThread()) return RTC_ERR_FAILURE;
  auto pc = p->Get();
  if (p->closed || !pc) return RTC_ERR_FAILURE;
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
    return RTC_ERR_INVALID;
  }
  auto desc = Await(created);
  if (!desc || !*desc) return RTC_ERR_FAILURE;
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
  if (!err) return RTC_ERR_FAILURE;
  if (!err->ok()) {
    EngineLog(RTC_LOG_ERROR, "peer connection {}: setting the local {} failed: {}", p->handle, type, err->message());
    return RTC_ERR_FAILURE;
  }
  return RTC_ERR_SUCCESS;
}

void ReleaseChannel(const std::shared_ptr<Dc>& dc) {
  rtc::scoped_refptr<webrtc::DataChannelInterface> channel;
  {
    std::lock_guard<std::mutex> lock(dc->channelMu);
    channel.swap(dc->channel);
  }
  if (channel) channel->UnregisterObserver();
  dc->WakeSenders(/*release=*/true);
}

}  // namespace
}  // namespace rtcengine

using rtcengine::Dc;
using rtcengine::Engine;
using rtcengine::EngineLog;
using rtcengine::Pc;

int rtcCreatePeerConnection(const rtcConfiguration* config) {
  if (!config) return RTC_ERR_INVALID;
  auto& engine = Engine::Get();
  if (!engine.factory()) return RTC_ERR_FAILURE;

  webrtc::PeerConnectionInterface::RTCConfiguration rtcConfig;
  rtcConfig.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
  rtcConfig.bundle_policy = webrtc::PeerConnectionInterface::kBundlePolicyMaxBundle;
  rtcConfig.rtcp_mux_policy = webrtc::PeerConnectionInterface::kRtcpMuxPolicyRequire;
  for (int i = 0; i < config->iceServersCount; i++) {
    const char* text = config->iceServers ? config->iceServers[i] : nullptr;
    if (!text) continue;
    auto url = rtcengine::ParseIceServerUrl(text);
    if (!url) {
      EngineLog(RTC_LOG_WARNING, "rtc engine: ignoring ICE server URL of unknown form");
      continue;
    }
    webrtc::PeerConnectionInterface::IceServer server;
    server.urls.push_back(url->url);
    server.username = url->username;
    server.password = url->password;
    rtcConfig.servers.push_back(std::move(server));
  }

  auto pc = std::make_shared<Pc>();
  pc->handle = engine.NewHandle();
  pc->autoNegotiation = !config->disableAutoNegotiation;
  if (config->maxMessageSize > 0) pc->maxMessageSize = config->maxMessageSize;

  webrtc::PeerConnectionDependencies deps(pc.get());
  auto created = engine.factory()->CreatePeerConnectionOrError(rtcConfig, std::move(deps));
  if (!created.ok()) {
    EngineLog(RTC_LOG_ERROR, "rtc engine: creating a peer connection failed: {}", created.error().message());
    pc->events->Stop();
    return RTC_ERR_FAILURE;
  }
  pc->pc = created.MoveValue();
  engine.AddPc(pc);
  EngineLog(RTC_LOG_DEBUG, "peer connection {}: created", pc->handle);
  return pc->handle;
}

int rtcClosePeerConnection(int handle) {
  auto p = Engine::Get().FindPc(handle);
  if (!p) return RTC_ERR_INVALID;
  // A second close (from another thread, or from a callback that the first
  // close is delivering) returns at once.
  if (p->closed.exchange(true)) return RTC_ERR_SUCCESS;
  if (auto pc = p->Get()) pc->Close();
  // Whatever WebRTC did not report itself is reported now, then nothing more.
  for (auto& dc : Engine::Get().ChannelsOf(handle)) dc->PostClosed();
  p->PostState(RTC_CLOSED);
  p->events->Seal();
  EngineLog(RTC_LOG_DEBUG, "peer connection {}: closed", handle);
  return RTC_ERR_SUCCESS;
}

int rtcDeletePeerConnection(int handle) {
  if (!Engine::Get().FindPc(handle)) return RTC_ERR_INVALID;
  rtcClosePeerConnection(handle);
  std::vector<std::shared_ptr<Dc>> channels;
  auto p = Engine::Get().TakePc(handle, &channels);
  if (!p) return RTC_ERR_SUCCESS;  // deleted meanwhile by another thread
  for (auto& dc : channels) rtcengine::ReleaseChannel(dc);
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> last;
  {
    std::lock_guard<std::mutex> lock(p->pcMu);
    last.swap(p->pc);
  }
  last = nullptr;  // WebRTC ends the connection on its own threads
  p->events->Stop();
  return RTC_ERR_SUCCESS;
}

void rtcSetUserPointer(int id, void* ptr) {
  if (auto p = Engine::Get().FindPc(id)) p->user = ptr;
  if (auto d = Engine::Get().FindDc(id)) d->user = ptr;
}

int rtcSetLocalDescriptionCallback(int pc, rtcDescriptionCallbackFunc cb) {
  auto p = Engine::Get().FindPc(pc);
  if (!p) return RTC_ERR_INVALID;
  p->onDescription = cb;
  return RTC_ERR_SUCCESS;
}

int rtcSetLocalCandidateCallback(int pc, rtcCandidateCallbackFunc cb) {
  auto p = Engine::Get().FindPc(pc);
  if (!p) return RTC_ERR_INVALID;
  p->onCandidate = cb;
  return RTC_ERR_SUCCESS;
}

int rtcSetStateChangeCallback(int pc, rtcStateChangeCallbackFunc cb) {
  auto p = Engine::Get().FindPc(pc);
  if (!p) return RTC_ERR_INVALID;
  p->onState = cb;
  return RTC_ERR_SUCCESS;
}

int rtcSetDataChannelCallback(int pc, rtcDataChannelCallbackFunc cb) {
  auto p = Engine::Get().FindPc(pc);
  if (!p) return RTC_ERR_INVALID;
  p->onDataChannel = cb;
  return RTC_ERR_SUCCESS;
}

int rtcSetLocalDescription(int pc, const char* type) {
  auto p = Engine::Get().FindPc(pc);
  if (!p) return RTC_ERR_INVALID;
  return rtcengine::SetLocal(p, type ? type : "");
}

int rtcSetRemoteDescription(int pc, const char* sdp, const char* type) {
  auto p = Engine::Get().FindPc(pc);
  if (!p || !sdp) return RTC_ERR_INVALID;
  if (p->closed || rtcengine::OnSignalingThread()) return RTC_ERR_FAILURE;
  std::string typeText = type && *type ? type : "offer";
  auto sdpType = webrtc::SdpTypeFromString(typeText);
  if (!sdpType) return RTC_ERR_INVALID;
  webrtc::SdpParseError parseError;
  auto desc = webrtc::CreateSessionDescription(*sdpType, sdp, &parseError);
  if (!desc) {
    EngineLog(RTC_LOG_ERROR, "peer connection {}: unreadable remote {}: {}", pc, typeText, parseError.description);
    return RTC_ERR_INVALID;
  }
  auto set = rtc::make_ref_counted<rtcengine::SetRemoteObserver>();
  auto applied = set->Result();
  auto peer = p->Get();
  if (!peer) return RTC_ERR_FAILURE;
  peer->SetRemoteDescription(std::move(desc), set);
  auto err = rtcengine::Await(applied);
  if (!err || !err->ok()) {
    EngineLog(RTC_LOG_ERROR, "peer connection {}: setting the remote {} failed: {}", pc, typeText,
              err ? err->message() : "timed out");
    return RTC_ERR_FAILURE;
  }
  if (p->autoNegotiation && *sdpType == webrtc::SdpType::kOffer) return rtcengine::SetLocal(p, "answer");
  return RTC_ERR_SUCCESS;
}

int rtcAddRemoteCandidate(int pc, const char* cand, const char* mid) {
  auto p = Engine::Get().FindPc(pc);
  if (!p || !cand) return RTC_ERR_INVALID;
  if (p->closed || rtcengine::OnSignalingThread()) return RTC_ERR_FAILURE;
  std::string text = rtcengine::NormalizeCandidate(cand);
  if (text.empty()) return RTC_ERR_SUCCESS;  // end of candidates
  webrtc::SdpParseError parseError;
  std::unique_ptr<webrtc::IceCandidateInterface> candidate(
      webrtc::CreateIceCandidate(mid ? mid : "", 0, text, &parseError));
  if (!candidate) return RTC_ERR_INVALID;
  auto peer = p->Get();
  if (!peer) return RTC_ERR_FAILURE;
  return peer->AddIceCandidate(candidate.get()) ? RTC_ERR_SUCCESS : RTC_ERR_FAILURE;
}

int rtcCreateDataChannel(int pc, const char* label) {
  auto p = Engine::Get().FindPc(pc);
  if (!p) return RTC_ERR_INVALID;
  if (p->closed || rtcengine::OnSignalingThread()) return RTC_ERR_FAILURE;
  webrtc::DataChannelInit init;  // reliable, ordered, in band
  auto peer = p->Get();
  if (!peer) return RTC_ERR_FAILURE;
  auto created = peer->CreateDataChannelOrError(label ? label : "", &init);
  if (!created.ok()) {
    EngineLog(RTC_LOG_ERROR, "peer connection {}: creating a channel failed: {}", pc, created.error().message());
    return RTC_ERR_FAILURE;
  }
  auto channel = created.MoveValue();
  auto dc = rtcengine::Adopt(p, channel);
  channel->RegisterObserver(dc.get());
  if (channel->state() == webrtc::DataChannelInterface::kOpen) {
    dc->open = true;
    dc->PostOpen();
  }
  return dc->handle;
}

int rtcDeleteDataChannel(int dc) {
  auto d = Engine::Get().TakeDc(dc);
  if (!d) return RTC_ERR_INVALID;
  if (auto channel = d->Get()) channel->Close();
  rtcengine::ReleaseChannel(d);
  return RTC_ERR_SUCCESS;
}

int rtcSetOpenCallback(int id, rtcOpenCallbackFunc cb) {
  auto d = Engine::Get().FindDc(id);
  if (!d) return RTC_ERR_INVALID;
  d->onOpen = cb;
  return RTC_ERR_SUCCESS;
}

int rtcSetClosedCallback(int id, rtcClosedCallbackFunc cb) {
  auto d = Engine::Get().FindDc(id);
  if (!d) return RTC_ERR_INVALID;
  d->onClosed = cb;
  return RTC_ERR_SUCCESS;
}

int rtcSetMessageCallback(int id, rtcMessageCallbackFunc cb) {
  auto d = Engine::Get().FindDc(id);
  if (!d) return RTC_ERR_INVALID;
  d->onMessage = cb;
  return RTC_ERR_SUCCESS;
}

int rtcSendMessage(int id, const char* data, int size) {
  auto d = Engine::Get().FindDc(id);
  if (!d || (!data && size != 0)) return RTC_ERR_INVALID;
  auto owner = d->owner.lock();
  if (!owner || owner->closed || !d->open) return RTC_ERR_FAILURE;
  size_t length = size >= 0 ? static_cast<size_t>(size) : std::strlen(data);
  webrtc::DataBuffer buffer(rtc::CopyOnWriteBuffer(data, length), size >= 0);
  int rc = RTC_ERR_FAILURE;
  // One hop to the signalling thread for the checks and the send together, so
  // a message that would make WebRTC close the channel is refused instead.
  rtcengine::RunOnSignaling([&] {
    auto channel = d->Get();
    if (!channel || channel->state() != webrtc::DataChannelInterface::kOpen) return;
    int max = owner->remoteMaxMessageSize.load();
    auto peer = owner->Get();
    if (max == 0 && peer) {
      if (auto sctp = peer->GetSctpTransport()) {
        auto info = sctp->Information();
        if (info.MaxMessageSize()) {
          max = static_cast<int>(std::min<double>(*info.MaxMessageSize(), 1 << 30));
          owner->remoteMaxMessageSize = max;
        }
      }
    }
    if (max > 0 && length > static_cast<size_t>(max)) return;
    if (channel->buffered_amount() + length > RTC_MAX_BUFFERED_AMOUNT) {
      d->SetBuffered(channel->buffered_amount());
      return;
    }
    if (channel->Send(buffer)) rc = RTC_ERR_SUCCESS;
    d->SetBuffered(channel->buffered_amount());
  });
  return rc;
}

int rtcWaitSendable(int id, size_t length) {
  auto d = Engine::Get().FindDc(id);
  if (!d) return RTC_ERR_INVALID;
  if (length > RTC_MAX_BUFFERED_AMOUNT || rtcengine::OnSignalingThread()) return RTC_ERR_FAILURE;
  auto owner = d->owner.lock();
  if (!owner) return RTC_ERR_FAILURE;
  std::unique_lock<std::mutex> lock(d->flowMu);
  d->flowCv.wait(lock, [&] {
    return d->released || owner->closed || !d->open || d->buffered + length <= RTC_MAX_BUFFERED_AMOUNT;
  });
  if (d->released || owner->closed || !d->open) return RTC_ERR_FAILURE;
  return RTC_ERR_SUCCESS;
}

bool rtcIsOpen(int id) {
  auto d = Engine::Get().FindDc(id);
  if (!d) return false;
  auto owner = d->owner.lock();
  return owner && !owner->closed && d->open;
}

int rtcGetBufferedAmount(int id) {
  auto d = Engine::Get().FindDc(id);
  if (!d) return RTC_ERR_INVALID;
  if (rtcengine::OnSignalingThread()) return RTC_ERR_FAILURE;
  uint64_t amount = 0;
  rtcengine::RunOnSignaling([&] {
    if (auto channel = d->Get()) amount = channel->buffered_amount();
  });
  return static_cast<int>(std::min<uint64_t>(amount, INT32_MAX));
}

int rtcGetDataChannelLabel(int dc, char* buffer, int size) {
  auto d = Engine::Get().FindDc(dc);
  if (!d) return RTC_ERR_INVALID;
  if (!buffer || size <= 0) return RTC_ERR_INVALID;
  int need = static_cast<int>(d->label.size()) + 1;
  if (need > size) return RTC_ERR_TOO_SMALL;
  std::memcpy(buffer, d->label.c_str(), need);
  return need;
}

int rtcGetRemoteMaxMessageSize(int pc) {
  auto p = Engine::Get().FindPc(pc);
  if (!p) return RTC_ERR_INVALID;
  if (int cached = p->remoteMaxMessageSize.load()) return cached;
  auto peer = p->Get();
  if (p->closed || !peer || rtcengine::OnSignalingThread()) return 0;
  auto sctp = peer->GetSctpTransport();
  if (!sctp) return 0;
  auto info = sctp->Information();
  if (!info.MaxMessageSize()) return 0;
  int max = static_cast<int>(std::min<double>(*info.MaxMessageSize(), 1 << 30));
  if (info.state() == webrtc::SctpTransportState::kConnected) p->remoteMaxMessageSize = max;
  return max;
}

rtcLiveCounts rtcGetLiveCounts() {
  rtcLiveCounts counts;
  counts.peerConnections = rtcengine::livePcs.load();
  counts.dataChannels = rtcengine::liveDcs.load();
  counts.eventThreads = rtcengine::Dispatcher::Live();
  return counts;
}
