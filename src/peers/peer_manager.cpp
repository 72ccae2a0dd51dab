#include "peers/peer_manager.h"

#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "e2e/crypto.h"
#include "rtc/ice_servers.h"
#include "rtc/peer.h"
#include "rtc/video.h"
#include "rtc/worker.h"
#include "rtc/state_name.h"
#include "signaling/client.h"
#include "signaling/envelope.h"

namespace peers {

// The WebRTC layer's names used here.
using rtc::BuildVideoFragments;
using rtc::Connection;
using rtc::CreatePeerConnection;
using rtc::DrainCloseWorker;
using rtc::ICEServers;
using rtc::PeerConfig;
using rtc::PeerConnection;
using rtc::RunOnCloseWorker;
using rtc::SendVideoFragment;
using rtc::StateName;
using rtc::VideoFragmentCount;
using rtc::VideoFrameInfo;
using rtc::kMaxICEServers;
using rtc::kVideoMaxFragments;
using rtc::kVideoMaxPicture;
using rtc::AdoptChannel;
using rtc::ShouldFilterCandidate;

struct PeerManager::Impl : std::enable_shared_from_this<PeerManager::Impl> {
  PeerManager* owner;
  signaling::Client* sig;
  std::mutex mu;  // guards peers; taken before any connection or channel lock
  std::map<std::string, std::shared_ptr<Connection>> peers;
  // Connections reported "disconnected", with the timer that ends their grace.
  std::map<const Connection*, std::shared_ptr<base::Timer>> grace;
  // Connections not up yet, with the timer that ends their wait, and the
  // order they came in.
  std::map<const Connection*, std::shared_ptr<base::Timer>> pending;
  std::map<const Connection*, uint64_t> pending_order;
  uint64_t offers = 0;
  // Clients that have been connected since the start (bounded): a known
  // client's offer may take the place of a stranger's pending one.
  std::set<std::string> known;
  // Offers refused since the last summary line, and its timer.
  int refused = 0;
  // An offer was refused, or a pending one abandoned, since the pending table
  // last emptied: its memory is trimmed once the table is empty.
  bool flooded = false;
  std::shared_ptr<base::Timer> refusal_log;
  // The trim that gives the memory of a flood's connections back.
  std::shared_ptr<base::Timer> trim;
  bool closed = false;
  std::atomic<uint32_t> frameID{0};

  base::Clock& clock() { return owner->Clock ? *owner->Clock : base::Clock::Real(); }

  // Stops the connection's grace timer, if one runs.
  void StopGrace(const Connection* conn) {
    std::shared_ptr<base::Timer> timer;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = grace.find(conn);
      if (it == grace.end()) return;
      timer = std::move(it->second);
      grace.erase(it);
    }
    timer->Stop();
  }

  // The connection is up, gone, or `abandoned` (never connected): it no
  // longer counts as pending. True when it was pending.
  bool EndPending(const Connection* conn, bool abandoned = false) {
    std::shared_ptr<base::Timer> timer;
    bool trim = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = pending.find(conn);
      if (it == pending.end()) return false;
      timer = std::move(it->second);
      pending.erase(it);
      pending_order.erase(conn);
      if (abandoned) flooded = true;  // trimmed after the last pending one
      trim = pending.empty() && flooded;
      if (trim) flooded = false;
    }
    if (timer) timer->Stop();
    if (trim) ScheduleTrim();
    return true;
  }

  // After a flood of offers, gives the memory of the closed connections back
  // to the system once they are all gone. The engine releases a closed
  // connection's memory on its own threads after the close returns, so the
  // trim waits a little (measured: trimming at once left 5 MB of 14), and
  // again once the engine's timers of those connections have run out.
  void ScheduleTrim(bool late = false) {
    std::weak_ptr<Impl> weak = weak_from_this();
    auto timer = clock().AfterFunc(late ? kFloodLateTrimDelay : kFloodTrimDelay, [weak, late, fn = owner->TrimMemory] {
      if (fn) RunOnCloseWorker(fn);
      if (auto self = weak.lock(); self && !late) self->ScheduleTrim(true);
    });
    std::shared_ptr<base::Timer> old;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (closed) {
        old = std::move(timer);
      } else {
        old = std::move(trim);
        trim = std::move(timer);
      }
    }
    if (old) old->Stop();
  }

  // The client of conn is up: it is known from now on. Under mu.
  void RememberLocked(const std::string& clientID) {
    if (known.size() >= kMaxKnownClients) known.erase(known.begin());
    known.insert(clientID);
  }

  // Takes the oldest pending offer of a client that was never connected out
  // of the table, for a known client's new offer; nullptr when there is none.
  // Under mu.
  std::shared_ptr<Connection> MakeRoomLocked() {
    std::shared_ptr<Connection> oldest;
    uint64_t at = 0;
    for (const auto& [id, conn] : peers) {
      auto it = pending_order.find(conn.get());
      if (it == pending_order.end() || known.count(id)) continue;
      if (!oldest || it->second < at) {
        oldest = conn;
        at = it->second;
      }
    }
    if (!oldest) return nullptr;
    peers.erase(oldest->ClientID);
    return oldest;
  }

  // Why an offer from clientID cannot be taken now; empty when it can. Under mu.
  std::string RefusalLocked(const std::string& clientID) {
    auto it = peers.find(clientID);
    const Connection* own = it == peers.end() ? nullptr : it->second.get();
    int waiting = static_cast<int>(pending.size()) - (own && pending.count(own) ? 1 : 0);
    if (waiting >= kMaxPendingPeers) return fmt::format("too many pending connections ({})", kMaxPendingPeers);
    int up = static_cast<int>(peers.size() - pending.size());
    bool own_up = own && !pending.count(own);
    if (!own_up && up >= kMaxConnectedPeers) return fmt::format("too many connected clients ({})", kMaxConnectedPeers);
    return "";
  }

  // Logs the first refusal of a period in full and the rest as one line.
  void LogRefusal(const std::string& clientID, const std::string& why) {
    std::lock_guard<std::mutex> lock(mu);
    flooded = true;
    if (refusal_log) {
      ++refused;
      return;
    }
    QV_LOG("rtc: refused offer: {} (client={})", why, base::SafeText(clientID));
    std::weak_ptr<Impl> weak = weak_from_this();
    refusal_log = clock().AfterFunc(kRefusalLogPeriod, [weak] {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard<std::mutex> lock(self->mu);
      if (self->refused > 0) {
        QV_LOG("rtc: refused {} offers in the last {} s", self->refused,
               std::chrono::duration_cast<std::chrono::seconds>(kRefusalLogPeriod).count());
      }
      self->refused = 0;
      self->refusal_log.reset();
    });
  }

  void StartPending(const std::shared_ptr<Connection>& conn) {
    std::weak_ptr<Impl> weak = weak_from_this();
    std::weak_ptr<Connection> wconn = conn;
    std::weak_ptr<PeerConnection> pc = conn->Peer();
    auto timer = clock().AfterFunc(kPendingTimeout, [weak, wconn, pc] {
      RunOnCloseWorker([weak, wconn, pc] {
        auto self = weak.lock();
        auto c = wconn.lock();
        if (!self || !c) return;
        if (!self->EndPending(c.get(), /*abandoned=*/true)) return;  // up or gone meanwhile
        // Never up, so never announced: closed without OnDisconnect.
        self->StopGrace(c.get());
        if (self->RemoveIfCurrent(c)) {
          QV_LOG("rtc: offer not connected within {} s, closed (client={})",
                 std::chrono::duration_cast<std::chrono::seconds>(kPendingTimeout).count(), base::SafeText(c->ClientID));
        }
        Forget(pc);
        c->Close();
      });
    });
    std::lock_guard<std::mutex> lock(mu);
    if (closed) {
      timer->Stop();
      return;
    }
    pending[conn.get()] = std::move(timer);
    pending_order[conn.get()] = ++offers;
  }

  void Send(const std::string& clientID, const std::string& type, std::string payload) {
    if (!sig) return;
    signaling::Envelope env;
    env.type = type;
    env.to = "client:" + clientID;
    env.payload = std::move(payload);
    (void)sig->Send(env);  // a lost envelope is made good by the client's retry
  }

  // No later event of the connection reaches us.
  static void Forget(const std::weak_ptr<PeerConnection>& pc) {
    if (auto p = pc.lock()) p->Events().Clear();
  }

  // Takes `conn` out of the table when it is still the client's current one.
  bool RemoveIfCurrent(const std::shared_ptr<Connection>& conn) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = peers.find(conn->ClientID);
    if (it == peers.end() || it->second != conn) return false;
    peers.erase(it);
    return true;
  }

  void OnLocalDescription(const std::shared_ptr<Connection>& conn, const std::string& sdp, const std::string& type);
  void OnLocalCandidate(const std::shared_ptr<Connection>& conn, const std::string& candidate, const std::string& mid);
  void OnStateChange(const std::shared_ptr<Connection>& conn, const std::weak_ptr<PeerConnection>& pc, int state);
  void StartGrace(const std::shared_ptr<Connection>& conn, const std::weak_ptr<PeerConnection>& pc);
  // The client of `conn` is gone: out of the table, OnDisconnect when it was
  // the current connection, the engine's connection released (at once when
  // already on the close worker, else queued there).
  void Depart(const std::shared_ptr<Connection>& conn, const std::weak_ptr<PeerConnection>& pc, const char* why,
              bool onCloseWorker = false);
  void OnDataChannel(const std::shared_ptr<Connection>& conn, std::shared_ptr<rtcengine::Channel> channel);
};

void PeerManager::Impl::OnLocalDescription(const std::shared_ptr<Connection>& conn, const std::string& sdp,
                                           const std::string& type) {
  if (type != "answer") return;
  const std::string id = base::SafeText(conn->ClientID);
  if (conn->E2EVerified) {
    // The offer was sealed: the answer goes sealed or not at all.
    base::Error err;
    if (!owner->E2EKey || conn->E2EClientPubKey().size() != e2e::kKeySize ||
        conn->E2ESharedSecret().size() != e2e::kKeySize) {
      err = base::Error("missing key material");
    } else {
      e2e::KeyBytes secret{};
      std::copy(conn->E2ESharedSecret().begin(), conn->E2ESharedSecret().end(), secret.begin());
      e2e::PublicKey client;
      std::copy(conn->E2EClientPubKey().begin(), conn->E2EClientPubKey().end(), client.bytes.begin());
      auto sealed = e2e::EncryptAnswer(sdp, type, secret, client, *owner->E2EKey);
      if (sealed.ok()) {
        QV_LOG("rtc: E2E answer encrypted (client={})", id);
        Send(conn->ClientID, "answer", std::move(*sealed));
        return;
      } else {
        err = sealed.error();
      }
    }
    // Never answer a sealed offer in clear: drop the connection instead.
    QV_LOG("rtc: E2E encrypt answer failed: {} (client={})", err.message(), id);
    QV_LOG("rtc: sealed offer dropped, no answer sent (client={})", id);
    if (RemoveIfCurrent(conn)) Forget(conn->Peer());
    RunOnCloseWorker([conn] { conn->Close(); });
    return;
  }
  signaling::SDPPayload plain;
  plain.sdp = sdp;
  plain.type = type;
  Send(conn->ClientID, "answer", base::Marshal(signaling::ToJson(plain)));
}

void PeerManager::Impl::OnLocalCandidate(const std::shared_ptr<Connection>& conn, const std::string& candidate,
                                         const std::string& mid) {
  if (ShouldFilterCandidate(candidate)) return;
  QV_LOG("rtc: local ICE candidate: {} (client={})", base::SafeText(candidate), base::SafeText(conn->ClientID));
  signaling::ICEPayload p;
  p.candidate = candidate;
  p.sdp_mid = mid;
  p.sdp_mline_index = 0;
  Send(conn->ClientID, "ice-candidate", base::Marshal(signaling::ToJson(p)));
}

void PeerManager::Impl::OnStateChange(const std::shared_ptr<Connection>& conn, const std::weak_ptr<PeerConnection>& pc,
                                      int state) {
  QV_LOG("rtc: connection state: {} (client={})", StateName(state), base::SafeText(conn->ClientID));
  if (state == 2) {
    EndPending(conn.get());
    {
      std::lock_guard<std::mutex> lock(mu);
      RememberLocked(conn->ClientID);
    }
    StopGrace(conn.get());  // recovered
    return;
  }
  if (state == 3) {
    StartGrace(conn, pc);
    return;
  }
  if (state < 4) return;
  Depart(conn, pc, StateName(state).c_str());
}

void PeerManager::Impl::StartGrace(const std::shared_ptr<Connection>& conn, const std::weak_ptr<PeerConnection>& pc) {
  std::weak_ptr<Impl> weak = weak_from_this();
  std::weak_ptr<Connection> wconn = conn;
  std::lock_guard<std::mutex> lock(mu);
  if (closed || grace.count(conn.get())) return;
  grace[conn.get()] = clock().AfterFunc(owner->DisconnectGrace, [weak, wconn, pc] {
    // Not on the timer thread: a departure calls into the router and sessions.
    RunOnCloseWorker([weak, wconn, pc] {
      auto self = weak.lock();
      auto c = wconn.lock();
      if (!self || !c) return;
      {
        std::lock_guard<std::mutex> lock(self->mu);
        if (self->grace.erase(c.get()) == 0) return;  // recovered or gone meanwhile
      }
      self->Depart(c, pc, "still disconnected after the grace period", /*onCloseWorker=*/true);
    });
  });
}

void PeerManager::Impl::Depart(const std::shared_ptr<Connection>& conn, const std::weak_ptr<PeerConnection>& pc,
                               const char* why, bool onCloseWorker) {
  StopGrace(conn.get());
  EndPending(conn.get());
  const bool current = RemoveIfCurrent(conn);
  Forget(pc);  // no later event of this connection reaches us
  if (current) {
    QV_LOG("rtc: client {} gone ({})", base::SafeText(conn->ClientID), why);
    if (owner->OnDisconnect) owner->OnDisconnect(conn->ClientID);
  }
  // Release the engine's connection and its channels; not from inside its own callback.
  if (onCloseWorker) {
    conn->Close();
  } else {
    RunOnCloseWorker([conn] { conn->Close(); });
  }
}

void PeerManager::Impl::OnDataChannel(const std::shared_ptr<Connection>& conn,
                                      std::shared_ptr<rtcengine::Channel> channel) {
  auto dc = AdoptChannel(std::move(channel));
  QV_LOG("rtc: data channel opened: {} (client={})", base::SafeText(dc->Label()), base::SafeText(conn->ClientID));
  conn->AddDataChannel(dc);
  EndPending(conn.get());
  {
    std::lock_guard<std::mutex> lock(mu);
    RememberLocked(conn->ClientID);
  }
  if (dc->Label() == "control") {
    // A client closes its control channel only when it leaves; an aborted
    // SCTP association closes it too.
    std::weak_ptr<Impl> weak = weak_from_this();
    std::weak_ptr<Connection> wconn = conn;
    std::weak_ptr<PeerConnection> pc = conn->Peer();
    dc->WatchClosed([weak, wconn, pc] {
      auto self = weak.lock();
      auto c = wconn.lock();
      if (self && c) self->Depart(c, pc, "control channel closed");
    });
  }
  if (owner->OnDataChannel) owner->OnDataChannel(conn->ClientID, dc);
}

PeerManager::PeerManager(signaling::Client* sig) : impl_(std::make_shared<Impl>()) {
  impl_->owner = this;
  impl_->sig = sig;
}

PeerManager::~PeerManager() {
  Close();
  // Connections dropped by their state hooks may still be closing.
  DrainCloseWorker();
}

std::unique_ptr<PeerManager> NewPeerManager(signaling::Client* sig) { return std::make_unique<PeerManager>(sig); }

base::Error PeerManager::HandleOffer(const std::string& clientID, std::string_view payload) {
  auto offer = signaling::ParseSDPPayload(payload);
  if (!offer.ok()) return offer.error().Wrap("unmarshal offer");
  const std::string id = base::SafeText(clientID);
  std::string refusal;
  std::shared_ptr<Connection> evicted;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    refusal = impl_->RefusalLocked(clientID);
    // A client that was connected before goes ahead of strangers' offers.
    if (base::HasPrefix(refusal, "too many pending") && impl_->known.count(clientID)) {
      evicted = impl_->MakeRoomLocked();
      if (evicted) refusal.clear();
    }
  }
  if (evicted) {
    QV_LOG("rtc: pending offer of client={} closed for known client={}", base::SafeText(evicted->ClientID), id);
    impl_->EndPending(evicted.get());
    Impl::Forget(evicted->Peer());
    RunOnCloseWorker([evicted] { evicted->Close(); });
  }
  if (!refusal.empty()) {
    // Refused before any work: the client may try again later.
    impl_->LogRefusal(clientID, refusal);
    impl_->Send(clientID, "error", base::Marshal(base::Json{{"error", "host busy: " + refusal}}));
    return {};
  }

  std::string sdp = offer->sdp;
  std::vector<uint8_t> secret;
  std::vector<uint8_t> clientKey;
  if (offer->e2e && E2EKey) {
    auto opened = e2e::DecryptOffer(payload, *E2EKey);
    if (!opened.ok()) return opened.error().Wrap("e2e decrypt offer");
    sdp = opened->sdp;
    secret.assign(opened->shared_secret.begin(), opened->shared_secret.end());
    if (auto parsed = e2e::ParsePublicKey(offer->ephemeral_pub_key); parsed.ok()) {
      clientKey.assign(parsed->bytes.begin(), parsed->bytes.end());
    }
    if (opened->client_key.empty()) {
      QV_LOG("rtc: E2E offer decrypted, no client key (legacy client={})", id);
    } else if (DataDir.empty() || e2e::IsAuthorizedClient(DataDir, opened->client_key)) {
      QV_LOG("rtc: E2E offer decrypted, client authenticated (client={})", id);
    } else {
      QV_LOG("rtc: E2E offer decrypted, new client key \u2014 will record via control DC (client={})", id);
    }
  } else if (RequireE2E) {
    impl_->Send(clientID, "e2e-required", "");
    return base::Errorf("rejected non-E2E offer from client={} (require_e2e=true)", id);
  }

  PeerConfig config;
  config.iceServers = ICEServers();
  if (config.iceServers.size() > kMaxICEServers) config.iceServers.resize(kMaxICEServers);

  // The hooks need the connection, which needs the engine's connection: set
  // them after creation; the engine reports nothing before a description is set.
  auto pc = CreatePeerConnection(config);
  if (!pc) return base::Errorf("rtcCreatePeerConnection failed: {}", static_cast<int>(rtcengine::kFailure));
  auto conn = std::make_shared<Connection>(clientID, pc, std::move(secret), std::move(clientKey));
  std::weak_ptr<Impl> weak = impl_;
  std::weak_ptr<Connection> wconn = conn;
  std::weak_ptr<PeerConnection> wpc = pc;
  auto& hooks = pc->Events();
  hooks.local_description.Set([weak, wconn](const std::string& s, const std::string& t) {
    auto self = weak.lock();
    auto c = wconn.lock();
    if (self && c) self->OnLocalDescription(c, s, t);
  });
  hooks.local_candidate.Set([weak, wconn](const std::string& cand, const std::string& mid) {
    auto self = weak.lock();
    auto c = wconn.lock();
    if (self && c) self->OnLocalCandidate(c, cand, mid);
  });
  hooks.state_change.Set([weak, conn, wpc](int state) {
    // Holds the connection: a failed one must still be released.
    if (auto self = weak.lock()) self->OnStateChange(conn, wpc, state);
  });
  hooks.data_channel.Set([weak, wconn](std::shared_ptr<rtcengine::Channel> dc) {
    auto self = weak.lock();
    auto c = wconn.lock();
    if (self && c) self->OnDataChannel(c, std::move(dc));
  });

  if (int rc = pc->SetRemoteDescription(sdp, "offer"); rc < 0) {
    conn->Close();
    return base::Errorf("rtcSetRemoteDescription failed: {}", rc);
  }
  if (int rc = pc->SetLocalDescription("answer"); rc < 0) {
    conn->Close();
    return base::Errorf("rtcSetLocalDescription failed: {}", rc);
  }

  std::shared_ptr<Connection> old;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    auto it = impl_->peers.find(clientID);
    if (it != impl_->peers.end() && it->second != conn) {
      QV_LOG("rtc: replacing old peer for client={}", id);
      old = std::move(it->second);
    }
    impl_->peers[clientID] = conn;
  }
  if (old) {
    impl_->EndPending(old.get());
    impl_->StopGrace(old.get());
    RunOnCloseWorker([old] { old->Close(); });
  }
  impl_->StartPending(conn);
  return {};
}

base::Error PeerManager::HandleICECandidate(const std::string& clientID, std::string_view payload) {
  std::shared_ptr<Connection> conn = Get(clientID);
  if (!conn) return base::Errorf("no connection for client {}", base::SafeText(clientID));
  auto ice = signaling::ParseICEPayload(payload);
  if (!ice.ok()) return ice.error().Wrap("unmarshal ice");
  if (auto pc = conn->Peer()) pc->AddRemoteCandidate(ice->candidate, ice->sdp_mid);
  return {};
}

int PeerManager::Count() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return static_cast<int>(impl_->peers.size());
}

int PeerManager::ConnectedCount() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  int n = 0;
  for (const auto& [id, conn] : impl_->peers) {
    if (!impl_->pending.count(conn.get())) ++n;
  }
  return n;
}

std::shared_ptr<Connection> PeerManager::Get(const std::string& clientID) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->peers.find(clientID);
  return it == impl_->peers.end() ? nullptr : it->second;
}

void PeerManager::ClosePeer(const std::string& clientID) {
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    auto it = impl_->peers.find(clientID);
    if (it == impl_->peers.end()) return;
    conn = std::move(it->second);
    impl_->peers.erase(it);
  }
  impl_->StopGrace(conn.get());
  impl_->EndPending(conn.get());
  conn->Close();
}

void PeerManager::Close() {
  std::map<std::string, std::shared_ptr<Connection>> all;
  std::map<const Connection*, std::shared_ptr<base::Timer>> grace;
  std::map<const Connection*, std::shared_ptr<base::Timer>> pending;
  std::shared_ptr<base::Timer> refusal_log, trim;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->closed = true;
    all.swap(impl_->peers);
    grace.swap(impl_->grace);
    pending.swap(impl_->pending);
    impl_->pending_order.clear();
    refusal_log = std::move(impl_->refusal_log);
    trim = std::move(impl_->trim);
  }
  for (auto& [conn, timer] : grace) timer->Stop();
  for (auto& [conn, timer] : pending) timer->Stop();
  if (refusal_log) refusal_log->Stop();
  if (trim) trim->Stop();
  // Closing waits for the connections' callbacks, which may need the lock.
  for (auto& [id, conn] : all) conn->Close();
}

uint32_t PeerManager::CurrentFrameID() const { return impl_->frameID.load(); }

void PeerManager::BroadcastVideo(std::span<const uint8_t> data, bool isKeyframe, uint16_t cursorX, uint16_t cursorY,
                                 bool cursorVisible) {
  const uint32_t f = impl_->frameID.fetch_add(1) + 1;
  struct Target {
    std::shared_ptr<rtcengine::Channel> channel;
    std::string clientID;
  };
  std::vector<Target> targets;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    for (auto& [id, conn] : impl_->peers) {
      auto dc = conn->GetDataChannel("video");
      if (dc && dc->IsOpen()) {
        if (auto channel = dc->EngineChannel()) targets.push_back({std::move(channel), id});
      }
    }
  }
  if (targets.empty()) {
    if (f <= 3) QV_LOG("rtc: BroadcastVideo frame {}: no video DCs found", f);
    return;
  }
  if (f <= 3) {
    QV_LOG("rtc: BroadcastVideo frame {}: sending {} bytes key={} to {} client(s)", f, data.size(), isKeyframe,
           targets.size());
  }
  const size_t count = VideoFragmentCount(data.size());
  if (count > kVideoMaxFragments) {
    // Cut, the picture would be garbage to the decoder and to every picture
    // that refers to it: drop it and start over from a key frame.
    QV_LOG("rtc: BroadcastVideo frame {}: picture of {} bytes is over the {}-byte limit, dropped; key frame requested",
           f, data.size(), kVideoMaxPicture);
    if (OnKeyFrameNeeded) OnKeyFrameNeeded();
    return;
  }
  const auto fragments = BuildVideoFragments(VideoFrameInfo{f, isKeyframe, cursorX, cursorY, cursorVisible}, data);
  for (const auto& t : targets) {
    for (const auto& msg : fragments) SendVideoFragment(*t.channel, msg);
  }
  if (f <= 10 || f % 300 == 0 || isKeyframe) {
    QV_LOG("rtc: broadcast frame {}, peers={}, sent={}, frags={}, size={}, key={}", f, targets.size(), targets.size(),
           count, data.size(), isKeyframe);
  }
}

}  // namespace peers
