/*
 * Fronts a blob Store for a host: Put, PutKind and Delete change the store first and then announce
 * the change through the syncer, and reads and listings go straight to the store. New picks the
 * syncer: the caller's factory when given, else a relay-backed Syncer when the transport has a
 * send function, else a LocalSyncer that does nothing. Blobs the syncer receives reach the
 * observers through a callback that holds the Manager only weakly. A self-rearming clock timer
 * prunes old tombstones for as long as the Manager lives.
 */
#include "stash/manager.h"

#include <algorithm>
#include <optional>
#include <sstream>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "stash/syncer.h"

namespace stash {

namespace {

// The synchroniser of a stash that stays on this host.
class LocalSyncer : public SyncerInterface {
 public:
  void AnnounceBlob(const std::string&, const BlobMeta&) override {}
  void AnnounceDelete(const std::string&, int64_t, int64_t, const std::string&) override {}
  void HandleMessage(const std::string&, std::string_view) override {}
  void SyncWith(const std::string&) override {}
};

}  // namespace

Manager::Manager(std::shared_ptr<Store> store, base::Clock* clock) : store_(std::move(store)), clock_(clock) {}

// timer_mu_ guards prune_timer_, which ArmPruning replaces from the timer callback.
Manager::~Manager() {
  std::lock_guard<std::mutex> lock(timer_mu_);
  if (prune_timer_) prune_timer_->Stop();
}

base::Result<std::shared_ptr<Manager>> Manager::New(const std::string& data_dir, TransportFuncs transport,
                                                    Options opts) {
  base::Clock* clock = opts.clock ? opts.clock : &base::Clock::Real();
  auto store = Store::New(data_dir, clock);
  if (!store.ok()) return store.error();
  std::shared_ptr<Manager> m(new Manager(*store, clock));
  // Weak, so the syncer holding this callback keeps no Manager alive.
  std::weak_ptr<Manager> weak = m;
  BlobReceived received = [weak](const std::string& hash, const BlobMeta& meta) {
    if (auto self = weak.lock()) self->DispatchObservers(hash, meta);
  };
  if (opts.new_syncer) {
    m->syncer_ = opts.new_syncer(m->store_, std::move(transport), std::move(received));
  } else if (transport.SendFunc) {
    SyncerOptions so;
    so.clock = clock;
    m->syncer_ = Syncer::New(m->store_, std::make_shared<RelayTransport>(std::move(transport)), std::move(received), so);
  }
  if (!m->syncer_) m->syncer_ = std::make_shared<LocalSyncer>();
  // Must run after m is held by a shared_ptr, since ArmPruning uses weak_from_this.
  m->ArmPruning();
  return m;
}

void Manager::ArmPruning() {
  std::weak_ptr<Manager> weak = weak_from_this();
  std::lock_guard<std::mutex> lock(timer_mu_);
  // Each firing prunes tombstones older than kTombstoneMaxAge, then arms the next run, replacing
  // prune_timer_.
  prune_timer_ = clock_->AfterFunc(kPruneEvery, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->store_->PruneTombstones(kTombstoneMaxAge);
    self->ArmPruning();
  });
}

base::Result<std::string> Manager::Put(const std::string& name, std::istream& content, const std::string& origin) {
  auto hash = store_->Put(name, content, origin);
  if (!hash.ok()) return hash.error();
  // The metadata is read back from the store, so the announcement and the log carry what was
  // stored.
  BlobMeta meta = store_->GetMetaOrDefault(*hash, origin);
  syncer_->AnnounceBlob(*hash, meta);
  QV_LOG("stash: put {:.12} {} ({} bytes)", *hash, base::Quote(name), meta.Size);
  return hash;
}

base::Result<std::string> Manager::PutKind(const std::string& name, const std::string& kind, std::string_view bytes,
                                           const std::string& origin) {
  std::istringstream in{std::string(bytes)};
  auto hash = store_->PutKind(name, kind, in, origin);
  if (!hash.ok()) return hash.error();
  BlobMeta meta = store_->GetMetaOrDefault(*hash, origin);
  syncer_->AnnounceBlob(*hash, meta);
  QV_LOG("stash: put {:.12} kind={} {} ({} bytes)", *hash, base::SafeText(kind), base::Quote(name), meta.Size);
  // Unlike Put, a kind-tagged put also notifies local observers.
  DispatchObservers(*hash, meta);
  return hash;
}

std::optional<Manager::Latest> Manager::LatestByKind(const std::string& kind) {
  Entries all = store_->FindByKind(kind);
  // Points into `all`, so it is valid only while `all` lives.
  const std::pair<const std::string, BlobMeta>* best = nullptr;
  for (const auto& e : all) {
    // Entries come in ascending hash order: ">=" lets a greater hash win a tie.
    if (!best || e.second.Time >= best->second.Time) best = &e;
  }
  if (!best) return std::nullopt;
  auto opened = store_->Get(best->first);
  // Any failure to open or read the blob yields nullopt, and the error is dropped.
  if (!opened.ok()) return std::nullopt;
  std::ostringstream out;
  out << opened->reader->rdbuf();
  // bad() reports a read error that happened while the whole stream was copied.
  if (opened->reader->bad()) return std::nullopt;
  std::string bytes = std::move(out).str();
  return Latest{best->first, best->second, std::move(bytes)};
}

void Manager::OnBlobReceived(BlobReceived fn) {
  std::lock_guard<std::mutex> lock(obs_mu_);
  observers_.push_back(std::move(fn));
}

void Manager::DispatchObservers(const std::string& hash, const BlobMeta& meta) {
  std::vector<BlobReceived> copy;
  {
    std::lock_guard<std::mutex> lock(obs_mu_);
    // Observers run on a copy outside obs_mu_, so one of them may register another without
    // deadlock.
    copy = observers_;
  }
  for (auto& fn : copy) fn(hash, meta);
}

base::Error Manager::Delete(const std::string& key) {
  std::string hash = store_->ResolveHash(key);
  // A key that resolves to no hash is announced to nobody.
  if (hash.empty()) return store_->Delete(key);  // "stash: not found"
  if (auto err = store_->Delete(hash)) return err;
  // The tombstone left by the delete supplies the time, Lamport counter and origin sent to peers.
  BlobMeta tomb = store_->GetMetaOrDefault(hash, "");
  syncer_->AnnounceDelete(hash, tomb.DeletedAt, tomb.Lamport, tomb.From);
  QV_LOG("stash: deleted {:.12}", hash);
  return {};
}

void Manager::HandleMessage(const std::string& host, std::string_view message) {
  syncer_->HandleMessage(host, message);
}

void Manager::OnHostsChanged(const std::vector<std::string>& hosts) {
  for (const auto& h : hosts) syncer_->SyncWith(h);
}

void Manager::OnLinkUp(const std::string& host) {
  // Per-host sync state is dropped first, so a returning link syncs from scratch.
  syncer_->ForgetHost(host);
  syncer_->SyncWith(host);
}

void Manager::OnLinkLost(const std::string& host) { syncer_->ForgetHost(host); }

base::Result<std::unique_ptr<std::istream>> Manager::IPCGet(const std::string& key) {
  auto opened = store_->Get(key);
  if (!opened.ok()) return opened.error();
  return std::move(opened->reader);
}

base::Result<datachannel::StashDCHandler::Blob> Manager::DCGet(const std::string& key) {
  auto opened = store_->Get(key);
  if (!opened.ok()) return opened.error();
  Blob b;
  b.reader = std::move(opened->reader);
  b.name = opened->meta.Name;
  b.size = opened->meta.Size;
  return b;
}

std::vector<IPCEntry> Manager::IPCList() {
  std::vector<IPCEntry> rows;
  for (const auto& [hash, m] : store_->List()) rows.push_back(IPCEntry{hash, m.Name, m.Size, m.Time, m.From});
  // Newest first; entries with equal times keep the order List gave them.
  std::stable_sort(rows.begin(), rows.end(), [](const IPCEntry& a, const IPCEntry& b) { return a.Time > b.Time; });
  return rows;
}

base::Result<std::string> Manager::IPCListJSON() {
  base::Json arr = base::Json::array();
  for (const auto& r : IPCList()) {
    arr.push_back({{"hash", r.Hash}, {"name", r.Name}, {"size", r.Size}, {"time", r.Time}, {"from", r.From}});
  }
  // Marshal may throw; its message becomes the returned error.
  try {
    return base::Marshal(arr);
  } catch (const std::exception& e) {
    return base::Error(e.what());
  }
}

}  // namespace stash
