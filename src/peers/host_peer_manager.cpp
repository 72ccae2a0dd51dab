/*
 * Keeps at most one link per other host in a map keyed by host name, with every field guarded by
 * one mutex. UpdatePeers records the online set, drops links of hosts that left, and starts
 * Connect tasks for the hosts this side dials. Connect creates a peer connection and its "relay"
 * channel, sets the local offer and arms a watchdog. Engine callbacks send descriptions and
 * candidates as envelopes and report state changes, which mark a link connected or tear it down
 * and schedule a redial. The IsCurrent identity check stops late events of a replaced link from
 * touching its successor, and Close stops timers, closes links and waits for tasks.
 */
#include "peers/host_peer_manager.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "base/json.h"
#include "base/log.h"
#include "base/thread.h"
#include "base/strings.h"
#include "rtc/candidate_filter.h"
#include "rtc/data_channel.h"
#include "rtc/peer.h"
#include "rtc/state_name.h"
#include "signaling/client.h"
#include "signaling/envelope.h"

namespace peers {

// The WebRTC layer's names used here.
using rtc::Bytes;
using rtc::CreateDataChannel;
using rtc::CreatePeerConnection;
using rtc::DataChannel;
using rtc::PeerConfig;
using rtc::PeerConnection;
using rtc::StateName;
using rtc::ShouldFilterCandidate;

namespace {

// One link to another host.
struct HostPeerConn {
  std::string hostName;
  std::shared_ptr<PeerConnection> pc;   // none once closed
  std::shared_ptr<DataChannel> dc;      // none until created or received
  int state = 0;                        // 0 connecting, 1 connected, 2 closed
  bool initiator = false;               // true when this host dialled
};

using Link = std::shared_ptr<HostPeerConn>;

}  // namespace

// Byte-wise comparison through string_view's operator<: with "alpha" and "beta", "alpha" dials and
// "beta" answers; equal names give false both ways, so a host never dials itself.
bool DialsHost(std::string_view local, std::string_view remote) { return local < remote; }

// Shared ownership lets tasks and timers keep the state alive through shared_from_this, which is
// valid because the constructor makes it with make_shared.
struct HostPeerManager::Impl : std::enable_shared_from_this<Impl> {
  // Raw back pointer used to reach the user's callbacks.
  HostPeerManager* owner = nullptr;
  signaling::Client* sig = nullptr;
  std::string localName;
  HostPeerOptions opts;
  base::Clock* clock = nullptr;

  std::mutex mu;  // guards everything below and every link's fields
  // At most one link per host name; a link is current only while this map holds that very pointer.
  std::map<std::string, Link> peers;
  // The last host list; a pending redial is dropped when its host is no longer in it.
  std::set<std::string> online;
  // Set once by Close and never reset; Go, After, UpdatePeers and HandleHostOffer check it.
  bool closed = false;
  std::set<std::shared_ptr<base::Timer>> timers;  // armed and not yet run
  base::TaskGroup tasks{"p2p-task"};  // dials and closes; Close waits for them

  // Starts fn on a task thread. Closing work runs also after Close began.
  void Go(std::function<void()> fn, bool evenWhenClosed = false) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (closed && !evenWhenClosed) return;
    }
    // The captured self keeps Impl alive until fn returns, even if the manager is destroyed
    // meanwhile.
    tasks.Go([self = shared_from_this(), fn = std::move(fn)] { fn(); });
  }

  // Runs fn on the clock's timer thread after d, unless closed by then.
  void After(base::Duration d, std::function<void()> fn) {
    // The timer holds only a weak pointer, so an armed timer does not keep the manager alive.
    std::weak_ptr<Impl> weak = shared_from_this();
    // The callback needs its own timer to remove it from the set, but the timer exists only after
    // AfterFunc returns, so it is handed over through this shared slot.
    auto holder = std::make_shared<std::weak_ptr<base::Timer>>();
    std::lock_guard<std::mutex> lock(mu);
    if (closed) return;
    // AfterFunc is called with mu held; a callback that fires at once blocks on mu until the timer
    // is in the set.
    auto timer = clock->AfterFunc(d, [weak, holder, fn = std::move(fn)] {
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard<std::mutex> lock(self->mu);
        if (auto t = holder->lock()) self->timers.erase(t);
        if (self->closed) return;
      }
      fn();
    });
    *holder = timer;
    timers.insert(std::move(timer));
  }

  void SendEnvelope(const std::string& type, const std::string& host, std::string payload) {
    if (!sig) return;
    signaling::Envelope env;
    env.type = type;
    // Envelopes are addressed to another host by prefixing "host:" to its name.
    env.to = "host:" + host;
    env.payload = std::move(payload);
    (void)sig->Send(env);  // a lost offer or answer is made good by the dialler's watchdog
  }

  // Caller must hold mu. Compares pointers, not names, so a link replaced by a newer one for the
  // same host is no longer current.
  bool IsCurrent(const Link& link) {
    auto it = peers.find(link->hostName);
    return it != peers.end() && it->second == link;
  }

  void RemovePeer(const Link& link) {
    std::lock_guard<std::mutex> lock(mu);
    if (IsCurrent(link)) peers.erase(link->hostName);
  }

  // Marks the channel closed and closes the peer connection, once. Never on
  // an engine callback thread.
  void CloseConn(const Link& link) {
    std::shared_ptr<DataChannel> dc;
    std::shared_ptr<PeerConnection> pc;
    {
      std::lock_guard<std::mutex> lock(mu);
      dc = link->dc;
      // The connection is moved out under the lock, so a later CloseConn of the same link finds
      // none; state 2 makes Connected and the watchdog skip the link.
      pc = std::move(link->pc);
      link->state = 2;
    }
    if (dc) dc->Close();
    if (pc) pc->Close();
  }

  std::shared_ptr<PeerConnection> CreatePC() {
    PeerConfig config;
    config.iceServers = {opts.stunURL};
    return CreatePeerConnection(config);
  }

  void Connect(const std::string& host);
  // Reported on a task that runs even after Close began.
  void LinkLost(const std::string& host) {
    if (!owner->OnLinkLost) return;
    auto self = shared_from_this();
    Go([self, host] {
      if (self->owner->OnLinkLost) self->owner->OnLinkLost(host);
    }, true);
  }
  void ChannelOpen(const std::string& host) {
    if (!owner->OnChannelOpen) return;
    auto self = shared_from_this();
    Go([self, host] {
      if (self->owner->OnChannelOpen) self->owner->OnChannelOpen(host);
    });
  }
  void ScheduleReconnect(const std::string& host);
  void SetupCallbacks(const Link& link, const std::shared_ptr<PeerConnection>& pc);
  void SetupDCCallbacks(const Link& link, const std::shared_ptr<DataChannel>& dc);
  void OnStateChange(const Link& link, const std::weak_ptr<PeerConnection>& pc, int state);
  void OnDataChannel(const Link& link, std::shared_ptr<rtcengine::Channel> channel);
};

// Runs on a task thread; every failure path schedules a redial rather than returning an error.
void HostPeerManager::Impl::Connect(const std::string& host) {
  const std::string name = base::SafeText(host);
  QV_LOG("p2p: initiating connection to {}", name);
  auto pc = CreatePC();
  if (!pc) {
    QV_LOG("p2p: create PC failed for {}: rtcCreatePeerConnection failed: {}", name,
           static_cast<int>(rtcengine::kFailure));
    ScheduleReconnect(host);
    return;
  }
  auto link = std::make_shared<HostPeerConn>();
  link->hostName = host;
  link->pc = pc;
  link->initiator = true;
  {
    std::unique_lock<std::mutex> lock(mu);
    // Checked after the slow connection creation: an offer from the same host may have registered
    // a link meanwhile, or Close may have run, and the fresh connection is then discarded.
    if (closed || peers.count(host)) {
      bool wasClosed = closed;
      lock.unlock();
      if (!wasClosed) QV_LOG("p2p: already have connection to {}, aborting", name);
      pc->Close();
      return;
    }
    // Registered before the callbacks are set so that their events find the link current.
    peers[host] = link;
  }
  SetupCallbacks(link, pc);
  // The channel is created before the offer is made so the offer describes it.
  auto dc = CreateDataChannel(*pc, "relay");
  if (!dc) {
    QV_LOG("p2p: create data channel failed for {}", name);
    RemovePeer(link);
    CloseConn(link);
    ScheduleReconnect(host);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    link->dc = dc;
  }
  SetupDCCallbacks(link, dc);
  // Setting the local offer triggers the local_description callback, which sends host-offer.
  if (int rc = pc->SetLocalDescription("offer"); rc < 0) {
    QV_LOG("p2p: set local description (offer) failed for {}: {}", name, rc);
    RemovePeer(link);
    CloseConn(link);
    ScheduleReconnect(host);
    return;
  }
  std::weak_ptr<Impl> weak = shared_from_this();
  // After opts.watchdog (15 s by default) the dial is dropped only if it is still current and
  // still connecting; a link that connected or was replaced is left alone.
  After(opts.watchdog, [weak, link] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard<std::mutex> lock(self->mu);
      if (!self->IsCurrent(link) || link->state != 0) return;
      self->peers.erase(link->hostName);
    }
    QV_LOG("p2p: connection to {} timed out", base::SafeText(link->hostName));
    self->Go([self, link] { self->CloseConn(link); }, true);
    self->ScheduleReconnect(link->hostName);
  });
}

void HostPeerManager::Impl::ScheduleReconnect(const std::string& host) {
  // Only the dialling side redials; with "a" and "b", a failure at "b" returns here at once and
  // "b" waits for a new offer from "a".
  if (!DialsHost(localName, host)) return;
  std::weak_ptr<Impl> weak = shared_from_this();
  After(opts.redial, [weak, host] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard<std::mutex> lock(self->mu);
      // By the time the redial fires, a link may already exist (an offer arrived) or the host may
      // have left; either cancels it.
      if (self->peers.count(host) || !self->online.count(host)) return;
    }
    self->Go([self, host] { self->Connect(host); });
  });
}

void HostPeerManager::Impl::SetupCallbacks(const Link& link, const std::shared_ptr<PeerConnection>& pc) {
  std::weak_ptr<Impl> weak = shared_from_this();
  const std::string host = link->hostName;
  // Weak, so the callbacks stored in the connection do not keep that connection alive.
  std::weak_ptr<PeerConnection> wpc = pc;
  auto& hooks = pc->Events();
  hooks.local_description.Set([weak, host](const std::string& sdp, const std::string& type) {
    auto self = weak.lock();
    if (!self) return;
    signaling::SDPPayload p;
    p.sdp = sdp;
    p.type = type;
    self->SendEnvelope(type == "offer" ? "host-offer" : "host-answer", host, base::Marshal(signaling::ToJson(p)));
  });
  hooks.local_candidate.Set([weak, host](const std::string& candidate, const std::string& mid) {
    auto self = weak.lock();
    if (!self || ShouldFilterCandidate(candidate)) return;
    signaling::ICEPayload p;
    p.candidate = candidate;
    p.sdp_mid = mid;
    // Sent as 0 for every candidate, the connection carrying only the one channel.
    p.sdp_mline_index = 0;
    self->SendEnvelope("host-ice-candidate", host, base::Marshal(signaling::ToJson(p)));
  });
  hooks.state_change.Set([weak, link, wpc](int state) {
    if (auto self = weak.lock()) self->OnStateChange(link, wpc, state);
  });
  hooks.data_channel.Set([weak, link](std::shared_ptr<rtcengine::Channel> dc) {
    if (auto self = weak.lock()) self->OnDataChannel(link, std::move(dc));
  });
}

void HostPeerManager::Impl::OnStateChange(const Link& link, const std::weak_ptr<PeerConnection>& pc, int state) {
  const std::string name = base::SafeText(link->hostName);
  const std::string stateName = StateName(state);
  QV_LOG("p2p: connection to {}: {}", name, stateName);
  // State 2 marks the link connected; states below 4 other than 2 are only logged, and 4 and above
  // tear the link down.
  if (state == 2) {
    {
      std::lock_guard<std::mutex> lock(mu);
      // A link that is no longer current still logs and reports OnConnected but does not change
      // its state.
      if (IsCurrent(link)) link->state = 1;
    }
    QV_LOG("p2p: connected to {}", name);
    if (owner->OnConnected) {
      auto self = shared_from_this();
      Go([self, host = link->hostName] {
        if (self->owner->OnConnected) self->owner->OnConnected(host);
      });
    }
    return;
  }
  if (state < 4) return;
  bool current = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (IsCurrent(link)) {
      current = true;
      link->state = 2;
      peers.erase(link->hostName);
    }
  }
  // The manager stops listening before the close runs, so events triggered by closing do not
  // re-enter it.
  if (auto p = pc.lock()) p->Events().Clear();  // no later event of this connection reaches us
  // Release the engine's connection and its channels; not on this thread,
  // which is the connection's own callback thread.
  auto self = shared_from_this();
  Go([self, link] { self->CloseConn(link); }, true);
  // When the link was not current, whoever removed or replaced it already handled the loss, so no
  // report and no redial follow.
  if (current) {
    QV_LOG("p2p: lost connection to {} ({}), will reconnect", name, stateName);
    LinkLost(link->hostName);
    ScheduleReconnect(link->hostName);
  }
}

// Reached on the answering side, where the dialler's channel arrives with the connection.
void HostPeerManager::Impl::OnDataChannel(const Link& link, std::shared_ptr<rtcengine::Channel> channel) {
  auto dc = rtc::AdoptChannel(std::move(channel));
  QV_LOG("p2p: received data channel {} from {}", base::Quote(dc->Label()), base::SafeText(link->hostName));
  {
    std::lock_guard<std::mutex> lock(mu);
    // Stored only on a current link, but its callbacks are set either way.
    if (IsCurrent(link)) link->dc = dc;
  }
  SetupDCCallbacks(link, dc);
}

void HostPeerManager::Impl::SetupDCCallbacks(const Link& link, const std::shared_ptr<DataChannel>& dc) {
  std::weak_ptr<Impl> weak = shared_from_this();
  const std::string host = link->hostName;
  dc->OnMessage([weak, host](Bytes data) {
    auto self = weak.lock();
    // Called directly on the engine's thread, without a task.
    if (self && self->owner->OnMessage) self->owner->OnMessage(host, std::move(data));
  });
  dc->OnOpen([weak, host] {
    QV_LOG("p2p: data channel open to {}", base::SafeText(host));
    if (auto self = weak.lock()) self->ChannelOpen(host);
  });
  // A channel received from the other host may be open already.
  if (dc->IsOpen()) ChannelOpen(host);
}

HostPeerManager::HostPeerManager(signaling::Client* sig, std::string localName, HostPeerOptions opts)
    : impl_(std::make_shared<Impl>()) {
  impl_->owner = this;
  impl_->sig = sig;
  impl_->localName = std::move(localName);
  impl_->opts = std::move(opts);
  // A clock passed in the options wins; otherwise the real clock.
  impl_->clock = impl_->opts.clock ? impl_->opts.clock : &base::Clock::Real();
}

HostPeerManager::~HostPeerManager() { Close(); }

std::unique_ptr<HostPeerManager> NewHostPeerManager(signaling::Client* sig, std::string localName,
                                                   HostPeerOptions opts) {
  return std::make_unique<HostPeerManager>(sig, std::move(localName), std::move(opts));
}

// The online set is replaced as a whole; any link to a host missing from names is closed.
void HostPeerManager::UpdatePeers(const std::vector<std::string>& names) {
  std::set<std::string> set(names.begin(), names.end());
  std::vector<Link> gone;
  std::vector<std::string> dial;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->closed) return;
    impl_->online = set;
    for (auto it = impl_->peers.begin(); it != impl_->peers.end();) {
      if (set.count(it->first)) {
        ++it;
        continue;
      }
      QV_LOG("p2p: peer {} went offline, closing", base::SafeText(it->first));
      gone.push_back(it->second);
      it = impl_->peers.erase(it);
    }
    std::set<std::string> seen;
    for (const auto& name : names) {
      // Skips its own name, hosts that already have a link, and hosts that dial this one; with
      // local "m" and names ["a","z","z","m"], only "z" is dialled, once.
      if (name == impl_->localName || impl_->peers.count(name) || !DialsHost(impl_->localName, name)) continue;
      if (seen.insert(name).second) dial.push_back(name);
    }
  }
  auto self = impl_;
  for (auto& link : gone) {
    // Closing and the loss report run on tasks, outside the lock taken above.
    impl_->Go([self, link] { self->CloseConn(link); }, true);
    impl_->LinkLost(link->hostName);
  }
  for (auto& name : dial) impl_->Go([self, name] { self->Connect(name); });
}

// An offer is accepted from any host, whichever side the dialling rule names.
void HostPeerManager::HandleHostOffer(const std::string& fromHost, std::string_view payload) {
  const std::string name = base::SafeText(fromHost);
  auto offer = signaling::ParseSDPPayload(payload);
  if (!offer.ok()) {
    QV_LOG("p2p: unmarshal offer from {}: {}", name, offer.error().message());
    return;
  }
  QV_LOG("p2p: received offer from {}", name);
  // The link this offer supersedes is closed before the new connection
  // exists: closing it later, while the new pair is in its handshake, made
  // both ends of the new pair fail.
  Link old;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->closed) return;
    auto it = impl_->peers.find(fromHost);
    if (it != impl_->peers.end()) {
      old = std::move(it->second);
      impl_->peers.erase(it);
    }
  }
  if (old) {
    QV_LOG("p2p: replacing existing connection to {}", name);
    impl_->CloseConn(old);
    impl_->LinkLost(fromHost);
  }
  auto pc = impl_->CreatePC();
  if (!pc) {
    QV_LOG("p2p: create PC failed for {} (answer): rtcCreatePeerConnection failed: {}", name,
           static_cast<int>(rtcengine::kFailure));
    // Nothing is scheduled here: the dialler's watchdog drops its dial and redials.
    return;
  }
  auto link = std::make_shared<HostPeerConn>();
  link->hostName = fromHost;
  link->pc = pc;
  link->initiator = false;
  {
    std::unique_lock<std::mutex> lock(impl_->mu);
    if (impl_->closed) {
      lock.unlock();
      pc->Close();
      return;
    }
    // Registered before SetRemoteDescription so the callbacks see the link as current.
    impl_->peers[fromHost] = link;
  }
  impl_->SetupCallbacks(link, pc);
  if (int rc = pc->SetRemoteDescription(offer->sdp, "offer"); rc < 0) {
    QV_LOG("p2p: set remote description failed for {}: {}", name, rc);
    impl_->RemovePeer(link);
    impl_->CloseConn(link);
    return;
  }
  // Setting the answer triggers local_description, which sends host-answer back.
  if (int rc = pc->SetLocalDescription("answer"); rc < 0) {
    QV_LOG("p2p: set local description (answer) failed for {}: {}", name, rc);
    impl_->RemovePeer(link);
    impl_->CloseConn(link);
  }
}

void HostPeerManager::HandleHostAnswer(const std::string& fromHost, std::string_view payload) {
  const std::string name = base::SafeText(fromHost);
  auto answer = signaling::ParseSDPPayload(payload);
  if (!answer.ok()) {
    QV_LOG("p2p: unmarshal answer from {}: {}", name, answer.error().message());
    return;
  }
  std::shared_ptr<PeerConnection> pc;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    auto it = impl_->peers.find(fromHost);
    if (it != impl_->peers.end()) pc = it->second->pc;
  }
  if (!pc) {
    QV_LOG("p2p: received answer from {} but no connection", name);
    return;
  }
  QV_LOG("p2p: received answer from {}", name);
  // The result is not checked; a connection that never comes up is dropped by the dialler's
  // watchdog.
  pc->SetRemoteDescription(answer->sdp, "answer");
}

void HostPeerManager::HandleHostICECandidate(const std::string& fromHost, std::string_view payload) {
  auto ice = signaling::ParseICEPayload(payload);
  // A bad payload or a candidate for a host without a link is dropped without a log.
  if (!ice.ok()) return;
  std::shared_ptr<PeerConnection> pc;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    auto it = impl_->peers.find(fromHost);
    if (it != impl_->peers.end()) pc = it->second->pc;
  }
  if (!pc) return;
  pc->AddRemoteCandidate(ice->candidate, ice->sdp_mid);
}

bool HostPeerManager::Send(const std::string& hostName, std::span<const uint8_t> data) {
  std::shared_ptr<DataChannel> dc;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    auto it = impl_->peers.find(hostName);
    if (it == impl_->peers.end()) return false;
    dc = it->second->dc;
  }
  if (!dc || !dc->IsOpen()) return false;
  // The channel's Send result tests true on failure, so it is negated into this function's success
  // flag.
  return !dc->Send(data);
}

bool HostPeerManager::Send(const std::string& hostName, std::string_view data) {
  return Send(hostName, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// The channel pointer is held outside the lock, so it stays valid through the wait even if its
// link is removed.
base::Error HostPeerManager::SendPaced(const std::string& hostName, std::string_view data) {
  std::shared_ptr<DataChannel> dc;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    auto it = impl_->peers.find(hostName);
    if (it != impl_->peers.end()) dc = it->second->dc;
  }
  if (!dc || !dc->IsOpen()) return base::Errorf("no P2P connection to {}", hostName);
  if (auto err = dc->SendPaced(data)) return err;
  // A channel closed under the wait sends nothing and reports no error.
  if (!dc->IsOpen()) return base::Errorf("no P2P connection to {}", hostName);
  return {};
}

std::vector<std::string> HostPeerManager::Connected() {
  std::vector<std::string> out;
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (auto& [name, link] : impl_->peers) {
    // Only links whose connection reached state 2 count; connecting links are left out.
    if (link->state == 1) out.push_back(name);
  }
  return out;
}

void HostPeerManager::Close() {
  std::vector<Link> links;
  std::set<std::shared_ptr<base::Timer>> timers;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->closed = true;
    // Timers are taken out under the lock and stopped outside it, since a firing timer's callback
    // takes mu.
    timers.swap(impl_->timers);
    for (auto& [name, link] : impl_->peers) links.push_back(link);
    impl_->peers.clear();
    impl_->online.clear();
  }
  for (auto& t : timers) t->Stop();
  // Links are closed on the calling thread before waiting for tasks, which still run the closing
  // work already queued.
  for (auto& link : links) impl_->CloseConn(link);
  impl_->tasks.Close();
}

}  // namespace peers
