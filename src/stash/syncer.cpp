/*
 * Replicates stash entries and blob files between hosts over a relay transport. Raw JSON from a
 * host enters HandleMessage, which dispatches by type to handlers that check the payload, let the
 * store decide which entry wins, and request blobs still missing. A request holds a pending slot
 * per hash with a sequence id and an expiry timer. Data chunks are gathered per (host, hash)
 * transfer and adopted into the store once the final chunk arrives and the digest matches. Serving
 * a request streams the blob in kChunkSize pieces and ends with an empty final chunk; timers are
 * stopped and transfers released only after mu_ is let go.
 */
#include "stash/syncer.h"

#include <istream>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"

namespace stash {

// ---- the transport ----

std::string WrapMessage(const StashMsg& msg) {
  // The envelope is built by concatenation, so Data goes in verbatim and must already be valid
  // JSON text; an empty Data becomes null. The fixed text is 32 characters, and the reserve of 40
  // leaves room for escapes in the type.
  std::string out;
  out.reserve(msg.Data.size() + msg.Type.size() + 40);
  out += "{\"data\":";
  out += msg.Data.empty() ? "null" : msg.Data;
  out += ",\"stash\":true,\"type\":";
  out += base::Marshal(base::Json(msg.Type));
  out += '}';
  return out;
}

base::Error RelayTransport::SendTo(const std::string& host, const StashMsg& msg) {
  // Without a send function there is no link, which is reported as an error naming the host.
  if (!f_.SendFunc) return base::Errorf("no P2P connection to {}", host);
  return f_.SendFunc(host, WrapMessage(msg));
}

base::Error RelayTransport::SendPaced(const std::string& host, const StashMsg& msg) {
  // With no paced sender it falls back to SendTo, which still errors when no send function exists
  // either.
  if (!f_.PacedSendFunc) return SendTo(host, msg);
  return f_.PacedSendFunc(host, WrapMessage(msg));
}

base::Error RelayTransport::Broadcast(const StashMsg& msg) {
  // The message is wrapped once and the same text goes to each online host; per-host errors are
  // discarded and the result is always no error.
  if (!f_.SendFunc) return {};
  const std::string wire = WrapMessage(msg);
  for (const auto& host : OnlineHosts()) (void)f_.SendFunc(host, wire);
  return {};
}

std::vector<std::string> RelayTransport::OnlineHosts() {
  // With no online function the list is empty, so Broadcast reaches nobody.
  return f_.OnlineFunc ? f_.OnlineFunc() : std::vector<std::string>{};
}

// ---- messages ----

namespace {

// Changes that arrive from other hosts reach the manifest file together.
constexpr Store::Save kSoon = Store::Save::kSoon;

// Host names are passed through SafeText before they reach the log.
std::string Host(const std::string& host) { return base::SafeText(host); }

// A member of a payload object; nullptr when absent or null.
const base::Json* Member(const base::Json& obj, const char* key) {
  // An explicit null counts as absent, so callers see an optional member only when it carries a
  // value.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Used for every wrong-type payload or member; the error names the actual JSON type found.
base::Error NotObject(const base::Json& v, const char* what) {
  return base::Errorf("json: cannot unmarshal {} into {}", v.type_name(), what);
}

// The "hash" member: exactly 64 lower-case hex digits.
base::Result<std::string> ReadHash(const base::Json& obj) {
  // Missing, non-string and malformed hashes each give their own error; the echoed value is cut to
  // 80 characters and sanitised so an overlong one stays short in the log.
  const base::Json* h = Member(obj, "hash");
  if (!h) return base::Error("missing hash");
  if (!h->is_string()) return base::Errorf("json: cannot unmarshal {} into field hash of type string", h->type_name());
  std::string hash = h->get<std::string>();
  if (!IsHash(hash)) return base::Errorf("invalid hash {}", base::Quote(base::SafeText(hash.substr(0, 80))));
  return hash;
}

// Yields one `"hash":meta` member of an entries object, so entries can be joined with commas.
std::string EntryText(const std::string& hash, const BlobMeta& meta) {
  return base::Marshal(base::Json(hash)) + ":" + base::Marshal(ToJson(meta));
}

// Base64 grows the chunk by 4/3, hence the reserve: a full 32768-byte chunk encodes to 43692
// characters. With with_chunk false the chunk member is null, which is how the final message is
// sent.
std::string DataChunkText(const std::string& hash, int64_t offset, std::string_view chunk, bool with_chunk,
                          bool final) {
  std::string out;
  out.reserve(hash.size() + chunk.size() * 4 / 3 + 80);
  out += "{\"hash\":";
  out += base::Marshal(base::Json(hash));
  out += ",\"offset\":";
  out += std::to_string(offset);
  out += ",\"chunk\":";
  if (with_chunk) {
    out += '"';
    out += base::Base64Encode(chunk);
    out += '"';
  } else {
    out += "null";
  }
  out += final ? ",\"final\":true}" : ",\"final\":false}";
  return out;
}

}  // namespace

// kOverhead is the wrapped size of an empty manifest (54 characters), computed once. Before
// appending an entry to a non-empty body, the check adds overhead, body, one comma and the entry;
// past max_bytes the body is flushed first. With max_bytes 200 and 80-byte entries, the second
// entry gives 54+80+1+80=215 and starts a new message, so each message holds one entry. An entry
// that alone exceeds max_bytes still goes out in a message of its own.
std::vector<StashMsg> ManifestMessages(const Entries& entries, size_t max_bytes) {
  static const size_t kOverhead = WrapMessage(StashMsg{"manifest", "{\"entries\":{}}"}).size();
  std::vector<StashMsg> out;
  std::string body;
  size_t count = 0;
  auto flush = [&] {
    out.push_back(StashMsg{"manifest", "{\"entries\":{" + body + "}}"});
    body.clear();
    count = 0;
  };
  for (const auto& [hash, meta] : entries) {
    std::string entry = EntryText(hash, meta);
    if (count > 0 && kOverhead + body.size() + 1 + entry.size() > max_bytes) flush();
    if (count > 0) body += ',';
    body += entry;
    count++;
  }
  // Flushes the last partial body, or, for an empty set, produces the single message with no
  // entries.
  if (count > 0 || out.empty()) flush();
  return out;
}

// ---- the synchroniser ----

Syncer::Syncer(std::shared_ptr<Store> store, std::shared_ptr<Transport> transport, BlobReceived on_received,
               SyncerOptions opts)
    : store_(std::move(store)),
      transport_(std::move(transport)),
      on_received_(std::move(on_received)),
      opts_(opts),
      clock_(opts.clock ? opts.clock : &base::Clock::Real()) {}

// The constructor is private, so New is the only way to build one, and always inside a shared_ptr;
// RequestBlob relies on weak_from_this for its timer callbacks.
std::shared_ptr<Syncer> Syncer::New(std::shared_ptr<Store> store, std::shared_ptr<Transport> transport,
                                    BlobReceived on_received, SyncerOptions opts) {
  return std::shared_ptr<Syncer>(new Syncer(std::move(store), std::move(transport), std::move(on_received), opts));
}

// closed_ stops new requests and chunks from registering. Timers are stopped after the lock is
// released; a callback that fires now fails to lock its weak pointer and does nothing.
Syncer::~Syncer() {
  std::map<std::string, PendingRequest> pending;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    pending.swap(pending_);
    transfers_.clear();
  }
  for (auto& [hash, p] : pending) {
    if (p.timer) p.timer->Stop();
  }
}

// The hashes come out in the map's sorted order.
std::vector<std::string> Syncer::Pending() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& [hash, p] : pending_) out.push_back(hash);
  return out;
}

size_t Syncer::Transfers() {
  std::lock_guard<std::mutex> lock(mu_);
  return transfers_.size();
}

// The message must parse, be an object and carry a string type; a missing data member becomes a
// JSON null. Unknown types are logged and dropped. The envelope's "stash" member is not checked
// here.
void Syncer::HandleMessage(const std::string& host, std::string_view raw) {
  auto parsed = base::ParseJSON(raw);
  if (!parsed.ok()) {
    QV_LOG("stash: unmarshal from {}: {}", Host(host), parsed.error().message());
    return;
  }
  const base::Json& msg = *parsed;
  if (!msg.is_object()) {
    QV_LOG("stash: unmarshal from {}: {}", Host(host), NotObject(msg, "a stash message").message());
    return;
  }
  auto t = msg.find("type");
  if (t == msg.end() || !t->is_string()) {
    QV_LOG("stash: unmarshal from {}: message without a string type", Host(host));
    return;
  }
  const std::string type = t->get<std::string>();
  static const base::Json kNull;
  auto d = msg.find("data");
  const base::Json& data = d == msg.end() ? kNull : *d;
  if (type == "announce") {
    HandleAnnounce(host, data);
  } else if (type == "manifest-req") {
    HandleManifestReq(host);
  } else if (type == "manifest") {
    HandleManifest(host, data);
  } else if (type == "request") {
    HandleRequest(host, data);
  } else if (type == "data") {
    // raw_len is only for logging: the re-serialised size of data, or 4, the length of "null",
    // when the member is absent.
    HandleData(host, data, d == msg.end() ? 4 : base::Marshal(data).size());
  } else {
    QV_LOG("stash: unknown message type {} from {}", base::Quote(base::SafeText(type)), Host(host));
  }
}

// The local manifest goes out first, then a request for the peer's; each side then reconciles the
// other's entries.
void Syncer::SyncWith(const std::string& host) {
  QV_LOG("stash: syncing with {}", Host(host));
  SendManifest(host);
  (void)transport_->SendTo(host, StashMsg{"manifest-req", "null"});
}

void Syncer::SendManifest(const std::string& host) {
  for (const auto& m : ManifestMessages(store_->FullManifest(), opts_.manifest_max)) {
    (void)transport_->SendTo(host, m);
  }
}

// Reaches only the hosts online at this moment; send errors are ignored.
void Syncer::AnnounceBlob(const std::string& hash, const BlobMeta& meta) {
  base::Json data = {{"hash", hash}, {"meta", ToJson(meta)}};
  (void)transport_->Broadcast(StashMsg{"announce", base::Marshal(data)});
}

// A tombstone meta carrying the origin, deletion time and Lamport stamp is sent as an ordinary
// announce; receivers see Deleted and apply the delete.
void Syncer::AnnounceDelete(const std::string& hash, int64_t deleted_at, int64_t stamp, const std::string& origin) {
  BlobMeta tomb;
  tomb.From = origin;
  tomb.Deleted = true;
  tomb.DeletedAt = deleted_at;
  tomb.Lamport = stamp;
  AnnounceBlob(hash, tomb);
}

// False when the file is already present or the local entry is a tombstone.
bool Syncer::Wanted(const std::string& hash) {
  if (store_->HasBlob(hash)) return false;
  return !store_->GetMetaOrDefault(hash, "").Deleted;
}

void Syncer::HandleAnnounce(const std::string& host, const base::Json& data) {
  if (!data.is_object()) {
    QV_LOG("stash: invalid announce from {}: {}", Host(host), NotObject(data, "an announce").message());
    return;
  }
  auto hash = ReadHash(data);
  if (!hash.ok()) {
    QV_LOG("stash: invalid announce from {}: {}", Host(host), hash.error().message());
    return;
  }
  const base::Json* mj = Member(data, "meta");
  if (!mj) {
    QV_LOG("stash: invalid announce from {}: missing meta", Host(host));
    return;
  }
  auto meta = MetaFromJson(*mj);
  if (!meta.ok()) {
    QV_LOG("stash: invalid announce from {}: {}", Host(host), meta.error().message());
    return;
  }
  QV_LOG("stash: announce {:.12} from {} deleted={}", *hash, Host(host), meta->Deleted);
  // The store decides whether the tombstone wins; a delete never triggers a fetch.
  if (meta->Deleted) {
    store_->ApplyDelete(*hash, meta->DeletedAt, meta->Lamport, meta->From, kSoon);
    QV_LOG("stash: applied delete for {:.12} from {}", *hash, Host(host));
    return;
  }
  // A newer remote entry replaces the local meta and then the blob may be fetched. If the local
  // entry wins and the file is present, only the Lamport clock advances. If the local entry wins
  // but the file is missing, control falls through to the fetch.
  if (store_->Newer(*hash, *meta)) {
    store_->OverwriteMeta(*hash, &*meta, kSoon);
  } else if (store_->HasBlob(*hash)) {
    store_->ObserveLamport(meta->Lamport);
    QV_LOG("stash: already have {:.12} (local newer)", *hash);
    return;
  }
  if (!Wanted(*hash)) return;
  QV_LOG("stash: requesting {:.12} from {}", *hash, Host(host));
  RequestBlob(host, *hash);
}

void Syncer::HandleManifestReq(const std::string& host) {
  Entries all = store_->FullManifest();
  for (const auto& m : ManifestMessages(all, opts_.manifest_max)) (void)transport_->SendTo(host, m);
  QV_LOG("stash: sent manifest ({} entries) to {}", all.size(), Host(host));
}

// A missing or null entries member is treated as an empty object, so an empty manifest is valid.
void Syncer::HandleManifest(const std::string& host, const base::Json& data) {
  if (!data.is_object()) {
    QV_LOG("stash: invalid manifest from {}: {}", Host(host), NotObject(data, "a manifest").message());
    return;
  }
  const base::Json* ej = Member(data, "entries");
  static const base::Json kEmpty = base::Json::object();
  if (!ej) ej = &kEmpty;
  if (!ej->is_object()) {
    QV_LOG("stash: invalid manifest from {}: {}", Host(host), NotObject(*ej, "the manifest entries").message());
    return;
  }
  // Decoded whole first: a record of the wrong shape refuses the manifest.
  std::vector<std::pair<std::string, BlobMeta>> entries;
  size_t skipped = 0;
  for (auto it = ej->begin(); it != ej->end(); ++it) {
    // Keys that are not hashes, and null values, are counted and skipped. A malformed meta refuses
    // the whole manifest, and because decoding finishes before any store call, nothing from it is
    // applied.
    if (!IsHash(it.key()) || it->is_null()) {
      skipped++;
      continue;
    }
    auto meta = MetaFromJson(*it);
    if (!meta.ok()) {
      QV_LOG("stash: invalid manifest from {}: {}", Host(host), meta.error().message());
      return;
    }
    entries.emplace_back(it.key(), std::move(*meta));
  }
  if (skipped > 0) QV_LOG("stash: manifest from {}: skipped {} entries without a valid hash", Host(host), skipped);
  size_t requested = 0;
  for (const auto& [hash, meta] : entries) {
    if (meta.Deleted) {
      store_->ApplyDelete(hash, meta.DeletedAt, meta.Lamport, meta.From, kSoon);
      continue;
    }
    if (store_->Newer(hash, meta)) {
      store_->OverwriteMeta(hash, &meta, kSoon);
    } else {
      // Unlike in HandleAnnounce, the Lamport clock advances whenever the local entry is not
      // older, even when the file is missing.
      store_->ObserveLamport(meta.Lamport);
      if (store_->HasBlob(hash)) continue;
    }
    if (!Wanted(hash)) continue;
    RequestBlob(host, hash);
    requested++;
  }
  // The logged entry count includes the skipped keys.
  QV_LOG("stash: received manifest from {} ({} entries, requested {} blobs)", Host(host), entries.size() + skipped,
         requested);
}

// The pending slot is reserved under mu_ with a fresh id; an already pending hash, or a closed
// syncer, returns true without sending. The timer is attached afterwards only if the same id is
// still pending; otherwise it is stopped. The id makes stale timers harmless: if request 7 was
// cleared and request 8 made for the same hash, the firing of timer 7 calls Expire(hash, 7), which
// sees id 8 and returns.
bool Syncer::RequestBlob(const std::string& host, const std::string& hash) {
  std::weak_ptr<Syncer> weak = weak_from_this();
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || pending_.count(hash)) return true;
    id = ++next_id_;
    pending_[hash] = PendingRequest{host, id, nullptr};
  }
  // Armed outside mu_: a fake clock may run timers while it is held.
  auto timer = clock_->AfterFunc(opts_.request_expiry, [weak, hash, id] {
    if (auto self = weak.lock()) self->Expire(hash, id);
  });
  bool keep = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = pending_.find(hash);
    if (it != pending_.end() && it->second.id == id) {
      it->second.timer = timer;
      keep = true;
    }
  }
  if (!keep) timer->Stop();
  // On a send failure the slot is removed only if it still holds this id, so the hash can be
  // requested again.
  if (auto err = transport_->SendTo(host, StashMsg{"request", base::Marshal(base::Json{{"hash", hash}})})) {
    QV_LOG("stash: request blob {:.12} from {}: {}", hash, Host(host), err.message());
    std::shared_ptr<base::Timer> t;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = pending_.find(hash);
      if (it != pending_.end() && it->second.id == id) {
        t = it->second.timer;
        pending_.erase(it);
      }
    }
    if (t) t->Stop();
    return false;
  }
  return true;
}

// The slot is removed whatever its host or id; its timer is stopped outside the lock.
void Syncer::ClearPending(const std::string& hash) {
  std::shared_ptr<base::Timer> t;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = pending_.find(hash);
    if (it == pending_.end()) return;
    t = it->second.timer;
    pending_.erase(it);
  }
  if (t) t->Stop();
}

// Acts only when the id matches. The host's transfer for the hash is moved out and released when
// the function returns, after unlocking. If HandleData still holds a reference, its final identity
// check finds the transfer gone and discards it.
void Syncer::Expire(const std::string& hash, uint64_t id) {
  std::string host;
  std::shared_ptr<Transfer> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = pending_.find(hash);
    if (it == pending_.end() || it->second.id != id) return;
    host = it->second.host;
    pending_.erase(it);
    auto t = transfers_.find({host, hash});
    if (t != transfers_.end()) {
      dropped = std::move(t->second);
      transfers_.erase(t);
    }
  }
  QV_LOG("stash: request for {:.12} from {} expired", hash, Host(host));
}

// Only a chunk from the host the request went to restarts the timer, and it restarts from the full
// expiry.
void Syncer::Touch(const std::string& host, const std::string& hash) {
  std::shared_ptr<base::Timer> t;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = pending_.find(hash);
    if (it == pending_.end() || it->second.host != host) return;
    t = it->second.timer;
  }
  if (t) t->Reset(opts_.request_expiry);
}

// Requests and transfers tied to other hosts are untouched; the collected timers are stopped, and
// the transfers released, outside the lock.
void Syncer::ForgetHost(const std::string& host) {
  std::vector<std::shared_ptr<base::Timer>> timers;
  std::vector<std::shared_ptr<Transfer>> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.host == host) {
        if (it->second.timer) timers.push_back(it->second.timer);
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = transfers_.begin(); it != transfers_.end();) {
      if (it->first.first == host) {
        dropped.push_back(std::move(it->second));
        it = transfers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : timers) t->Stop();
}

// On a final chunk the transfer goes entirely. Otherwise only its blob is taken, which leaves an
// empty Transfer so later chunks take the broken-transfer path in HandleData until the final one
// arrives. Either way the pending slot is cleared, so the hash can be requested again.
void Syncer::DropTransfer(const std::string& host, const std::string& hash, bool final) {
  std::unique_ptr<IncomingBlob> blob;
  std::shared_ptr<Transfer> whole;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = transfers_.find({host, hash});
    if (it != transfers_.end()) {
      if (final) {
        whole = std::move(it->second);
        transfers_.erase(it);
      } else {
        blob = std::move(it->second->blob);  // later chunks of it are ignored
      }
    }
  }
  ClearPending(hash);
}

// The whole blob is served on the calling thread before that host's next message is handled.
void Syncer::HandleRequest(const std::string& host, const base::Json& data) {
  if (!data.is_object()) {
    QV_LOG("stash: invalid request from {}: {}", Host(host), NotObject(data, "a request").message());
    return;
  }
  auto hash = ReadHash(data);
  if (!hash.ok()) {
    QV_LOG("stash: invalid request from {}: {}", Host(host), hash.error().message());
    return;
  }
  auto opened = store_->Get(*hash);
  if (!opened.ok()) {
    QV_LOG("stash: request for unknown blob {:.12} from {}", *hash, Host(host));
    return;
  }
  QV_LOG("stash: sending blob {:.12} to {}", *hash, Host(host));
  std::istream& in = *opened->reader;
  std::string buf(kChunkSize, '\0');
  int64_t offset = 0;
  for (;;) {
    // A short read sets eof and fail, but not bad, so the loop goes on; the next read returns 0,
    // which ends it. A 70000-byte blob goes as chunks at offsets 0, 32768 and 65536 (4464 bytes),
    // then an empty final chunk at 70000. An empty blob sends only the final chunk, at offset 0.
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = static_cast<size_t>(in.gcount());
    if (in.bad()) {
      QV_LOG("stash: read blob {:.12} for send: read failed", *hash);
      return;
    }
    const bool end = n == 0;
    StashMsg msg{"data", DataChunkText(*hash, offset, std::string_view(buf.data(), n), !end, end)};
    if (auto err = transport_->SendPaced(host, msg)) {
      QV_LOG("stash: send blob {:.12} to {}: {}", *hash, Host(host), err.message());
      return;
    }
    if (end) return;
    offset += static_cast<int64_t>(n);
  }
}

// A missing offset means 0, a missing final means false, and a missing chunk means empty; the
// first bad field stops the checks.
void Syncer::HandleData(const std::string& host, const base::Json& data, size_t raw_len) {
  if (!data.is_object()) {
    QV_LOG("stash: invalid data chunk from {}: {} (raw: {} bytes)", Host(host), NotObject(data, "a data chunk").message(),
           raw_len);
    return;
  }
  auto hash = ReadHash(data);
  base::Error err;
  int64_t offset = 0;
  bool final = false;
  std::string chunk;
  if (!hash.ok()) err = hash.error();
  if (!err) {
    if (const base::Json* o = Member(data, "offset")) {
      // An unsigned value above INT64_MAX is refused rather than wrapped by get<int64_t>.
      if (!o->is_number_integer() || (o->is_number_unsigned() && o->get<uint64_t>() > INT64_MAX)) {
        err = base::Errorf("json: cannot unmarshal {} into field offset of type int64", o->type_name());
      } else {
        offset = o->get<int64_t>();
      }
    }
  }
  if (!err) {
    if (const base::Json* f = Member(data, "final")) {
      if (!f->is_boolean()) {
        err = base::Errorf("json: cannot unmarshal {} into field final of type bool", f->type_name());
      } else {
        final = f->get<bool>();
      }
    }
  }
  if (!err) {
    if (const base::Json* c = Member(data, "chunk")) {
      if (!c->is_string()) {
        err = base::Errorf("json: cannot unmarshal {} into field chunk of type []byte", c->type_name());
      } else if (auto decoded = base::Base64Decode(c->get_ref<const std::string&>()); !decoded.ok()) {
        err = decoded.error();
      } else if (decoded->size() > kChunkSize) {
        err = base::Errorf("chunk of {} bytes is larger than {}", decoded->size(), kChunkSize);
      } else {
        chunk = std::move(*decoded);
      }
    }
  }
  if (err) {
    QV_LOG("stash: invalid data chunk from {}: {} (raw: {} bytes)", Host(host), err.message(), raw_len);
    return;
  }
  QV_LOG("stash: data chunk {:.12} from {} offset={} len={} final={}", *hash, Host(host), offset, chunk.size(), final);

  // Transfers are keyed by host as well as hash, so the same blob arriving from two hosts is
  // gathered separately.
  const TransferKey key{host, *hash};
  std::shared_ptr<Transfer> tr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    auto it = transfers_.find(key);
    if (it != transfers_.end()) tr = it->second;
  }
  // The first chunk for a key opens an incoming blob; no pending request is required. If the blob
  // cannot be opened, the pending slot is cleared so the hash can be requested again.
  if (!tr) {
    auto blob = store_->BeginIncoming();
    if (!blob.ok()) {
      QV_LOG("stash: store blob {:.12} from {}: {}", *hash, Host(host), blob.error().message());
      ClearPending(*hash);
      return;
    }
    tr = std::make_shared<Transfer>();
    tr->blob = std::move(*blob);
    std::lock_guard<std::mutex> lock(mu_);
    transfers_[key] = tr;
  }
  if (!tr->blob) {
    // The rest of a transfer that broke.
    if (final) {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = transfers_.find(key);
      if (it != transfers_.end() && it->second == tr) transfers_.erase(it);
    }
    return;
  }
  // Each chunk must start where the gathered bytes end: after two full chunks, gathered is 65536,
  // so a repeated chunk at 32768 drops the transfer.
  if (offset != tr->gathered) {
    // A chunk lost, repeated or out of place: the bytes cannot hash right.
    QV_LOG("stash: blob {:.12} from {}: hash mismatch", *hash, Host(host));
    DropTransfer(host, *hash, final);
    return;
  }
  // The empty final chunk writes nothing.
  if (!chunk.empty()) {
    if (auto werr = tr->blob->Write(chunk)) {
      QV_LOG("stash: store blob {:.12} from {}: {}", *hash, Host(host), werr.message());
      DropTransfer(host, *hash, final);
      return;
    }
    tr->gathered += static_cast<int64_t>(chunk.size());
  }
  Touch(host, *hash);
  if (!final) return;

  {
    // Stores only if this transfer is still registered; Expire or ForgetHost may have removed it
    // meanwhile.
    std::lock_guard<std::mutex> lock(mu_);
    auto it = transfers_.find(key);
    if (it == transfers_.end() || it->second != tr) return;  // dropped meanwhile (expired, link lost)
    transfers_.erase(it);
  }
  // Cleared before the digest check, so a blob that fails the hash can be requested again.
  ClearPending(*hash);
  if (tr->blob->Digest() != *hash) {
    QV_LOG("stash: blob {:.12} from {}: hash mismatch", *hash, Host(host));
    return;
  }
  // A tombstone is refused by the store ("deleted on this host"), checked
  // when the blob is adopted.
  BlobMeta meta = store_->GetMetaOrDefault(*hash, host);
  const int64_t size = tr->blob->Size();
  if (auto perr = store_->PutIncoming(*hash, meta, *tr->blob, kSoon)) {
    QV_LOG("stash: store blob {:.12} from {}: {}", *hash, Host(host), perr.message());
    return;
  }
  QV_LOG("stash: received blob {:.12} ({} bytes) from {}", *hash, size, Host(host));
  // The callback receives its own copy of the meta.
  if (on_received_) on_received_(*hash, BlobMeta(meta));
}

}  // namespace stash
