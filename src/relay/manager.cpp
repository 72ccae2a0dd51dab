/*
 * Keeps the relay streams between this host and its peers. Streams this host opens live in local_
 * and streams others open to it live in remote_; both are keyed by host name and 16-bit id under
 * mu_. SendOpen sends the open, sealed when both a peer key and our private key exist, waits for a
 * link if the send fails, and then arms an answer timer. HandleIncoming routes each message from a
 * link to its stream, and HandleOpen builds served streams and runs the kind's handler on the task
 * group. EndHost, LinkLost and SetOnlineHosts end the streams of a host; peer keys are guarded by
 * peer_mu_ and saved to a file in the data directory.
 */
#include "relay/manager.h"

#include <sys/stat.h>


#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "e2e/relay.h"

namespace relay {
namespace {

// Message types that belong to an existing stream. "open" is handled apart, and any other type is
// dropped.
const std::set<std::string>& StreamTypes() {
  static const std::set<std::string> types = {"ack", "eof", "data", "close", "resize", "open-ok", "open-err"};
  return types;
}

// The side byte of a sealed message's nonce: 0 from the opening host, 1 from
// the serving host; -1 when the message carries no readable nonce.
int NonceSide(const RelayMsg& m) {
  // Only sealed messages, which carry ciphertext, have a nonce worth reading.
  if (m.ct.empty()) return -1;
  auto nonce = base::Base64URLDecode(m.nonce);
  // The nonce must decode to exactly 12 bytes; byte 10 holds the side.
  if (!nonce.ok() || nonce->size() != 12) return -1;
  return static_cast<unsigned char>((*nonce)[10]);
}

}  // namespace

std::shared_ptr<Manager> Manager::New(std::string host_name, std::string data_dir, SendFunc send,
                                      std::optional<e2e::PrivateKey> key, ManagerOptions opts) {
  std::shared_ptr<Manager> m(
      new Manager(std::move(host_name), std::move(data_dir), std::move(send), std::move(key), opts));
  // Keys from disk are loaded before the manager is returned, so the first GetPeerKey already sees
  // them.
  m->LoadPeerKeys();
  return m;
}

Manager::Manager(std::string host_name, std::string data_dir, SendFunc send, std::optional<e2e::PrivateKey> key,
                 ManagerOptions opts)
    : host_name_(std::move(host_name)),
      data_dir_(std::move(data_dir)),
      send_(std::move(send)),
      key_(std::move(key)),
      opts_(opts),
      clock_(opts.clock ? opts.clock : &base::Clock::Real()) {}

Manager::~Manager() { Close(); }

// Returns false when the group no longer takes tasks. An exception from fn is logged inside the
// task.
bool Manager::RunTask(std::function<void()> fn) {
  return tasks_->Go([fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      QV_LOG("PANIC in relay stream handler: {}", base::SafeText(e.what()));
    }
  });
}

// The order matters. The stream leaves local_ first, so later messages for its id find nothing;
// then the timer stops and the far side is told; last, the program's OnClose gets code -1 with
// why.
void Manager::EndStream(const StreamPtr& s, const std::string& why) {
  RemoveLocal(s);
  s->StopAnswerTimer();
  if (!s->closed()) s->SendClose(0, "");
  s->DeliverClose(-1, why);
}

// Hosts are gathered under mu_ and ended outside it, because EndHost takes mu_ itself. closed_
// makes CreateStream and HandleOpen refuse from now on.
void Manager::Close() {
  std::set<std::string> hosts;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    for (const auto& [key, s] : local_) hosts.insert(key.first);
    for (const auto& [key, s] : remote_) hosts.insert(key.first);
  }
  for (const auto& host : hosts) EndHost(host, "host shutting down");
  tasks_->Close();
}

std::string Manager::peer_keys_path() const { return base::JoinPath(data_dir_, "relay_peer_keys"); }

// Captures a copy of send_ and the host, so the returned function does not refer back to the
// manager.
StreamSendFunc Manager::MakeSendFunc(const std::string& host) {
  SendFunc send = send_;
  return [send, host](const RelayMsg& m) -> base::Error {
    std::string bytes = MarshalRelayMsg(m);
    base::Error err = send ? send(host, bytes) : base::Error("no send function");
    if (err) QV_LOG("relay: send to {} error: {}", base::SafeText(host), err.message());
    return err;
  };
}

StreamPtr Manager::CreateStream(const std::string& remote_host, const std::string& kind, bool initiator) {
  // Towards a host whose name sorts after ours ids are odd, before ours
  // even, so two hosts opening to each other never pick the same id.
  int parity = remote_host > host_name_ ? 1 : remote_host < host_name_ ? 0 : -1;
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return nullptr;
  // When the names are equal, parity is -1 and any id is allowed. 2*65536 tries pass every id
  // twice, so nullptr comes only when all usable ids toward this host are taken. Example: ours
  // "b", remote "c" gives parity 1, so even ids are skipped.
  for (int tries = 0; tries < 2 * 65536; ++tries) {
    // next_sid_ keeps counting; the cast wraps it into the 16-bit range.
    uint16_t id = static_cast<uint16_t>(next_sid_++);
    if (parity >= 0 && (id & 1) != parity) continue;
    Key k{remote_host, id};
    // An id already in use in either direction toward this host is skipped.
    if (local_.count(k) || remote_.count(k)) continue;
    auto s = std::make_shared<Stream>(id, remote_host, kind, initiator, MakeSendFunc(remote_host));
    s->SetTasks(tasks_);
    local_[k] = s;
    return s;
  }
  return nullptr;
}

void Manager::SendOpen(const StreamPtr& s, const OpenPayload& p) {
  const std::string host = s->RemoteHost;
  const std::string safe_host = base::SafeText(host);
  std::string payload = base::Marshal(ToJson(p));
  RelayMsg msg;
  msg.sid = s->ID;
  msg.type = "open";
  bool sealed = false;
  // Sealing needs both the peer's public key and our own private key; otherwise the open goes out
  // as plain JSON.
  std::string key_text = GetPeerKey(host);
  if (!key_text.empty() && key_) {
    // Any failing step returns from the lambda with sealed still false, which falls back to
    // plaintext.
    [&] {
      auto pub = e2e::ParsePublicKey(key_text);
      if (!pub.ok()) {
        QV_LOG("relay: parse peer key for {}: {}", safe_host, pub.error().message());
        return;
      }
      auto pair = e2e::DeriveRelaySendKey(*pub);
      if (!pair.ok()) {
        QV_LOG("relay: derive send key for {}: {}", safe_host, pair.error().message());
        return;
      }
      auto enc = e2e::NewRelayEncryptor(e2e::AsView(pair->AESKey), s->ID, e2e::RelaySide::kOpening);
      if (!enc.ok()) {
        QV_LOG("relay: create encryptor: {}", enc.error().message());
        return;
      }
      auto dec = e2e::NewRelayDecryptor(e2e::AsView(pair->AESKey), *enc);
      if (!dec.ok()) {
        QV_LOG("relay: create decryptor: {}", dec.error().message());
        return;
      }
      auto sealed_open = (*enc)->Encrypt(payload);
      if (!sealed_open.ok()) {
        QV_LOG("relay: create encryptor: {}", sealed_open.error().message());
        return;
      }
      // The stream gets its crypto only once the open is sealed, so any earlier failure leaves it
      // without crypto.
      s->SetCrypto(*enc, *dec);
      msg.ephPub = base::Base64URLEncode(e2e::AsView(pair->EphPub));
      msg.nonce = base::Base64URLEncode(
          std::string_view(reinterpret_cast<const char*>(sealed_open->nonce.data()), sealed_open->nonce.size()));
      msg.ct = base::Base64URLEncode(sealed_open->sealed);
      sealed = true;
    }();
  }
  if (!sealed) {
    auto j = base::ParseJSON(payload);
    // If the marshaled payload does not parse back, an empty object is sent as data.
    msg.data = j.ok() ? *j : base::Json::object();
  }

  // Hand it to the link; without one, wait for the link to open.
  auto waiter = std::make_shared<base::CancelToken>();
  std::shared_ptr<base::Timer> deadline;
  bool delivered = false;
  // Each round records link_gen_ before sending. If the send fails, the loop waits until LinkUp
  // bumps the generation, the stream closes, or the deadline cancels the waiter.
  for (bool first = true;; first = false) {
    uint64_t gen = link_gen_.load();
    if (s->closed()) break;
    std::string bytes = MarshalRelayMsg(msg);
    base::Error err = send_ ? send_(host, bytes) : base::Error("no send function");
    if (!err) {
      delivered = true;
      break;
    }
    // The waiter is registered and the deadline armed only on the first failure, so link_wait
    // bounds the whole wait rather than each round.
    if (first) {
      QV_LOG("relay: send to {} error: {}", safe_host, err.message());
      std::lock_guard<std::mutex> lock(mu_);
      waiters_.insert(waiter);
      deadline = clock_->AfterFunc(opts_.link_wait, [waiter] { waiter->Cancel(); });
    }
    // A true result (the deadline cancelled the waiter) ends the attempts; otherwise the loop
    // sends again.
    if (waiter->WaitUntil([&] { return link_gen_.load() != gen || s->closed(); })) break;
  }
  if (deadline) deadline->Stop();
  {
    std::lock_guard<std::mutex> lock(mu_);
    waiters_.erase(waiter);
  }
  // A sealed send logs encryption, and a send with no known key logs plaintext. A key that failed
  // to apply was logged in the sealing steps above.
  if (sealed) {
    QV_LOG("relay: stream {} to {}: E2E encrypted", s->ID, safe_host);
  } else if (key_text.empty()) {
    QV_LOG("relay: stream {} to {}: no peer key, plaintext", s->ID, safe_host);
  }
  if (!delivered) {
    // A stream that closed while waiting was already ended by whatever closed it. Only a send that
    // never got through is reported as an open error.
    if (s->closed()) return;
    RemoveLocal(s);
    s->DeliverOpenErr("no P2P connection to " + host);
    return;
  }
  WatchAnswer(s);
}

// The manager and the stream are held weakly, so the timer keeps neither alive.
void Manager::WatchAnswer(const StreamPtr& s) {
  std::weak_ptr<Manager> weak_mgr = shared_from_this();
  std::weak_ptr<Stream> weak_stream = s;
  s->ArmAnswerTimer([&] {
    return clock_->AfterFunc(opts_.answer_wait, [weak_mgr, weak_stream] {
      auto s = weak_stream.lock();
      auto m = weak_mgr.lock();
      // Acts only on a stream still in kNew, so an open-ok or close that arrived first leaves it
      // alone.
      if (!s || !m || s->state() != Stream::kNew || s->closed()) return;
      m->RemoveLocal(s);
      // A program the late open may still start there ends with this close.
      m->RunTask([s] {
        s->DeliverOpenErr("host " + s->RemoteHost + " did not answer");
        s->SendClose(0, "");
      });
    });
  });
}

// Erases only if the entry is this very stream, so a newer stream under the same key is kept.
void Manager::RemoveLocal(const StreamPtr& s) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = local_.find(Key{s->RemoteHost, s->ID});
  if (it != local_.end() && it->second == s) local_.erase(it);
}

void Manager::RemoveRemote(const StreamPtr& s) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = remote_.find(Key{s->RemoteHost, s->ID});
  if (it != remote_.end() && it->second == s) remote_.erase(it);
}

StreamPtr Manager::FindStream(const std::string& from, const RelayMsg& msg) {
  std::lock_guard<std::mutex> lock(mu_);
  Key k{from, msg.sid};
  auto l = local_.find(k);
  auto r = remote_.find(k);
  StreamPtr opened = l != local_.end() ? l->second : nullptr;
  StreamPtr served = r != remote_.end() ? r->second : nullptr;
  // open-ok and open-err answer our own opens; eof and resize go only to streams we serve.
  if (msg.type == "open-ok" || msg.type == "open-err") return opened;
  if (msg.type == "eof" || msg.type == "resize") return served;
  // If both exist, a nonce sealed by the serving end (side 1) marks a reply on our stream, and
  // side 0 marks a message for our served one. Unsealed messages default to ours.
  if (opened && served) {
    int side = NonceSide(msg);
    if (side == 1) return opened;  // sealed by the serving end: our stream
    if (side == 0) return served;
    return opened;
  }
  return opened ? opened : served;
}

void Manager::HandleIncoming(const std::string& from, std::string_view data) {
  const std::string safe_from = base::SafeText(from);
  auto parsed = ParseRelayMsg(data);
  if (!parsed.ok()) {
    QV_LOG("relay: unmarshal from {}: {}", safe_from, parsed.error().message());
    return;
  }
  const RelayMsg& msg = *parsed;
  // An open creates a stream, so it is handled before the lookup.
  if (msg.type == "open") {
    HandleOpen(from, msg);
    return;
  }
  if (!StreamTypes().count(msg.type)) {
    QV_LOG("relay: unknown message type {} from {}", base::Quote(msg.type), safe_from);
    return;
  }
  StreamPtr s = FindStream(from, msg);
  if (!s) {
    QV_LOG("relay: no stream for sid={} from {} type={}", msg.sid, safe_from, base::SafeText(msg.type));
    return;
  }
  // A payload that fails to decrypt is dropped without touching the stream, so its answer timer
  // keeps running.
  if (msg.type == "open-ok") {
    auto payload = s->DecryptPayload(msg);
    if (!payload.ok()) {
      QV_LOG("relay: decrypt open-ok: {}", payload.error().message());
      return;
    }
    s->StopAnswerTimer();
    s->SetState(Stream::kOpen);
    if (s->OnOpenOK) s->OnOpenOK(ParseOpenOK(*payload));
    return;
  }
  if (msg.type == "open-err") {
    auto payload = s->DecryptPayload(msg);
    if (!payload.ok()) {
      QV_LOG("relay: decrypt open-err: {}", payload.error().message());
      return;
    }
    s->StopAnswerTimer();
    RemoveLocal(s);
    s->DeliverOpenErr(ParseOpenErr(*payload));
    return;
  }
  if (msg.type == "close") {
    // On a stream we opened, the close ends it here. A served stream is marked closed and the
    // close goes through EnqueueOrDispatch, like its other messages.
    if (s->Initiator) {
      auto p = s->HandleClose(msg);
      if (!p.ok()) {
        QV_LOG("relay: decrypt close: {}", p.error().message());
        return;
      }
      s->StopAnswerTimer();
      RemoveLocal(s);
      s->DeliverClose(p->code, std::move(p->error));
    } else {
      RemoveRemote(s);
      s->MarkClosed();
      s->EnqueueOrDispatch(msg);
    }
    return;
  }
  // Served streams pass their messages through EnqueueOrDispatch; opened streams dispatch them at
  // once.
  if (s->Initiator) {
    s->DispatchMsg(msg);
  } else {
    s->EnqueueOrDispatch(msg);
  }
}

// The served stream starts with an empty kind, which is set once the payload has been read.
void Manager::HandleOpen(const std::string& from, const RelayMsg& msg) {
  const std::string safe_from = base::SafeText(from);
  auto s = std::make_shared<Stream>(msg.sid, from, "", false, MakeSendFunc(from));
  s->SetTasks(tasks_);
  std::string payload;
  // A sealed open needs ephPub and our private key. Each decode or decrypt failure drops the open
  // without any answer.
  if (!msg.ephPub.empty() && key_) {
    auto eph = base::Base64URLDecode(msg.ephPub);
    if (!eph.ok()) {
      QV_LOG("relay: decode ephPub from {}: {}", safe_from, eph.error().message());
      return;
    }
    auto key = e2e::DeriveRelayRecvKey(*eph, *key_);
    if (!key.ok()) {
      QV_LOG("relay: derive recv key from {}: {}", safe_from, key.error().message());
      return;
    }
    auto enc = e2e::NewRelayEncryptor(e2e::AsView(*key), msg.sid, e2e::RelaySide::kServing);
    if (!enc.ok()) {
      QV_LOG("relay: create encryptor: {}", enc.error().message());
      return;
    }
    auto dec = e2e::NewRelayDecryptor(e2e::AsView(*key), *enc);
    if (!dec.ok()) {
      QV_LOG("relay: create decryptor: {}", dec.error().message());
      return;
    }
    auto ct = base::Base64URLDecode(msg.ct);
    if (!ct.ok()) {
      QV_LOG("relay: decode CT from {}: {}", safe_from, ct.error().message());
      return;
    }
    auto nonce = base::Base64URLDecode(msg.nonce);
    if (!nonce.ok()) {
      QV_LOG("relay: decode nonce from {}: {}", safe_from, nonce.error().message());
      return;
    }
    auto opened = (*dec)->Decrypt(*ct, *nonce);
    if (!opened.ok()) {
      QV_LOG("relay: decrypt open from {}: {}", safe_from, opened.error().message());
      return;
    }
    s->SetCrypto(*enc, *dec);
    QV_LOG("relay: stream {} from {}: E2E decrypted", msg.sid, safe_from);
    payload = std::move(*opened);
  } else {
    // An unsealed open's data is marshaled back into payload text. A missing data field leaves the
    // text empty for ParseOpenPayload to handle.
    if (msg.data) payload = base::Marshal(*msg.data);
    if (msg.ephPub.empty()) QV_LOG("relay: stream {} from {}: plaintext (no ephPub)", msg.sid, safe_from);
  }
  auto p = ParseOpenPayload(payload);
  if (!p.ok()) {
    QV_LOG("relay: invalid open payload from {}: {}", safe_from, p.error().message());
    return;
  }
  s->Kind = p->kind;
  StreamPtr replaced;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Checked under mu_, so no served stream is added after Close has gathered the hosts.
    if (closed_) {
      s->SendOpenErr("host shutting down");
      return;
    }
    // A repeated open with the same host and id replaces the entry.
    auto& slot = remote_[Key{from, msg.sid}];
    replaced = slot;
    slot = s;
  }
  // A stream replaced by a new open under its id has ended for its program.
  if (replaced) replaced->MarkClosed();
  KindHandler handler;
  std::string missing;
  if (p->kind == "qsh") {
    handler = OnQSHOpen;
    missing = "qsh not supported";
  } else if (p->kind == "qcp-push") {
    handler = OnQCPPush;
    missing = "qcp-push not supported";
  } else if (p->kind == "qcp-pull") {
    handler = OnQCPPull;
    missing = "qcp-pull not supported";
  } else {
    s->SendOpenErr("unknown stream kind: " + p->kind);
    return;
  }
  // A known kind with no handler set is refused with its own message.
  if (!handler) {
    s->SendOpenErr(missing);
    return;
  }
  // The handler runs on the task group; if the group takes no more tasks, the opener is refused.
  if (!RunTask([handler, s, payload = *p] { handler(s, payload); })) s->SendOpenErr("host shutting down");
}

// Entries are moved out under mu_ and ended outside it, so callbacks can call back into the
// manager.
void Manager::EndHost(const std::string& host, const std::string& why) {
  std::vector<StreamPtr> opened, served;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = local_.begin(); it != local_.end();) {
      if (it->first.first == host) {
        opened.push_back(it->second);
        it = local_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = remote_.begin(); it != remote_.end();) {
      if (it->first.first == host) {
        served.push_back(it->second);
        it = remote_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : opened) {
    s->StopAnswerTimer();
    // Opened streams learn of the end through OnClose with code -1.
    s->DeliverClose(-1, why);
  }
  for (auto& s : served) {
    s->MarkClosed();
    RelayMsg close;
    close.sid = s->ID;
    close.type = "close";
    // Served streams get a close message built here, holding code -1 and why, base64-encoded in
    // data.
    close.data = base::Base64Encode(MarshalClose(ClosePayload{-1, why}));
    s->EnqueueOrDispatch(close);
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Wakes every waiting SendOpen so it re-checks its stream and the link generation.
  for (auto& w : waiters_) w->Notify();
}

void Manager::LinkUp(const std::string& host) {
  // The generation changes on every LinkUp, so a SendOpen that recorded the old value sends again.
  link_gen_.fetch_add(1);
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& w : waiters_) w->Notify();
}

void Manager::LinkLost(const std::string& host) { EndHost(host, "host " + host + " went offline"); }

size_t Manager::OpenedCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return local_.size();
}

size_t Manager::ServedCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return remote_.size();
}

// --- peer keys ---

void Manager::SetPeerKeys(const std::map<std::string, std::string>& keys) {
  // Our own name is never stored, and only entries that differ count as changes. Hosts absent from
  // keys keep their old entries.
  bool changed = false;
  {
    std::unique_lock lock(peer_mu_);
    for (const auto& [host, key] : keys) {
      if (host == host_name_) continue;
      auto it = peer_keys_.find(host);
      std::string current = it == peer_keys_.end() ? "" : it->second;
      if (current != key) {
        peer_keys_[host] = key;
        changed = true;
      }
    }
  }
  // The file is written only when something changed.
  if (!changed) return;
  SavePeerKeys();
  // The logged count is of the keys given, not of the keys changed.
  QV_LOG("relay: updated peer keys from client key ring ({} keys)", keys.size());
}

std::string Manager::GetPeerKey(const std::string& host) {
  std::shared_lock lock(peer_mu_);
  auto it = peer_keys_.find(host);
  return it == peer_keys_.end() ? "" : it->second;
}

std::map<std::string, std::string> Manager::GetAllPeerKeys() {
  std::shared_lock lock(peer_mu_);
  return peer_keys_;
}

// Each line is a host, one space, then the key. Lines without a space are skipped, and later lines
// override earlier ones for the same host. A missing or unreadable file leaves the table as it is.
void Manager::LoadPeerKeys() {
  auto text = base::ReadFile(peer_keys_path());
  if (!text.ok()) return;
  size_t n;
  {
    std::unique_lock lock(peer_mu_);
    for (const auto& raw : base::Split(*text, "\n")) {
      std::string_view line = base::TrimSpace(raw);
      if (line.empty()) continue;
      size_t sp = line.find(' ');
      if (sp == std::string_view::npos) continue;
      peer_keys_[std::string(line.substr(0, sp))] = std::string(line.substr(sp + 1));
    }
    n = peer_keys_.size();
  }
  if (n > 0) QV_LOG("relay: loaded {} peer keys from disk", n);
}

void Manager::SavePeerKeys() {
  // One save at a time, each writing the table as it stands when it runs, so
  // the last save holds every merge.
  std::lock_guard<std::mutex> save(save_mu_);
  std::string body;
  {
    std::shared_lock lock(peer_mu_);
    for (const auto& [host, key] : peer_keys_) {
      body += host;
      body += ' ';
      body += key;
      body += '\n';
    }
  }
  // An empty table still writes a file holding one newline.
  if (body.empty()) body = "\n";
  (void)base::MakeDirs(data_dir_, 0755);
  // Written atomically with mode 0600; a failure is only logged.
  if (auto err = base::WriteFileAtomic(peer_keys_path(), body, 0600)) {
    QV_LOG("relay: save peer keys: {}", err.message());
  }
}

// --- online hosts ---

void Manager::SetOnlineHosts(const std::vector<std::string>& hosts) {
  // Hosts in the old set but missing from the new one are ended after the lock is released.
  std::set<std::string> next(hosts.begin(), hosts.end());
  std::vector<std::string> left;
  {
    std::unique_lock lock(online_mu_);
    for (const auto& h : online_) {
      if (!next.count(h)) left.push_back(h);
    }
    online_ = std::move(next);
  }
  for (const auto& h : left) EndHost(h, "host " + h + " went offline");
}

bool Manager::IsHostOnline(const std::string& host) {
  std::shared_lock lock(online_mu_);
  return online_.count(host) > 0;
}

std::vector<std::string> Manager::OnlineHostsList() {
  std::shared_lock lock(online_mu_);
  return {online_.begin(), online_.end()};
}

}  // namespace relay
