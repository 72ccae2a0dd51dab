/*
 * Keeps a cached copy of each name's active stash blob and pushes body changes to that name's
 * subscribers. New hooks a stash observer to Recompute. Replace checks the caller's base hash,
 * stores a version through the stash manager, tombstones the name's other versions and recomputes.
 * Recompute asks the manager for the newest version of the kind, updates blobs_ under mu_, then
 * runs the subscribers with no table lock held. A per-name recursive lock keeps Replace and
 * Recompute for one name in a single order.
 */
#include "sharedblobs/store.h"

#include "base/log.h"
#include "base/strings.h"

namespace sharedblobs {

Store::Store(std::shared_ptr<stash::Manager> mgr, std::string host) : mgr_(std::move(mgr)), from_(std::move(host)) {}

std::shared_ptr<Store> Store::New(std::shared_ptr<stash::Manager> mgr, std::string host) {
  std::shared_ptr<Store> s(new Store(std::move(mgr), std::move(host)));
  // The observer captures a weak pointer so the manager's callback does not keep the Store alive;
  // once the Store is gone, blobs that arrive are ignored.
  std::weak_ptr<Store> weak = s;
  s->mgr_->OnBlobReceived([weak](const std::string&, const stash::BlobMeta& meta) {
    // A blob without a kind belongs to no name, so it triggers no recompute.
    if (meta.Kind.empty()) return;
    if (auto self = weak.lock()) self->Recompute(meta.Kind);
  });
  return s;
}

// Locks are made on first use and stay in the table; handing out a shared_ptr lets the caller hold
// the lock after mu_ is released.
std::shared_ptr<std::recursive_mutex> Store::NameLock(const std::string& name) {
  std::unique_lock lock(mu_);
  auto& l = name_locks_[name];
  if (!l) l = std::make_shared<std::recursive_mutex>();
  return l;
}

void Store::Track(const std::string& name) {
  std::unique_lock lock(mu_);
  known_.insert(name);
}

void Store::Bootstrap() {
  std::vector<std::string> names;
  {
    std::shared_lock lock(mu_);
    // The names are copied so that Recompute, which takes the name lock and then mu_, runs without
    // mu_ already held.
    names.assign(known_.begin(), known_.end());
  }
  for (const auto& n : names) Recompute(n);
}

void Store::Subscribe(const std::string& name, Subscriber fn) {
  std::unique_lock lock(mu_);
  subs_[name].push_back(std::move(fn));
  known_.insert(name);
}

datachannel::SharedDCHandler::Doc Store::Get(const std::string& name) {
  std::shared_lock lock(mu_);
  auto it = blobs_.find(name);
  if (it == blobs_.end()) return {};
  return Doc{it->second.hash, it->second.body};
}

std::vector<std::string> Store::Names() {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, e] : blobs_) out.push_back(name);
  return out;
}

void Store::Recompute(const std::string& name) {
  auto name_lock = NameLock(name);
  // The lock is re-entrant because a subscriber called below may call Replace on this same name on
  // this thread.
  std::lock_guard<std::recursive_mutex> ordered(*name_lock);
  auto latest = mgr_->LatestByKind(name);
  bool changed = false;
  std::vector<Subscriber> subs;
  {
    std::unique_lock lock(mu_);
    auto it = blobs_.find(name);
    if (latest) {
      // A notify happens only when the hash differs from the cached one; the same version seen
      // twice (for example, once from PutKind's observer and again from Replace) changes nothing.
      changed = it == blobs_.end() || it->second.hash != latest->hash;
      if (changed) blobs_[name] = Entry{latest->hash, latest->bytes};
    } else if (it != blobs_.end()) {
      changed = true;
      blobs_.erase(it);
    }
    // Subscribers are copied under mu_ so they can run after it is released.
    if (auto s = subs_.find(name); s != subs_.end()) subs = s->second;
  }
  if (!changed) return;
  // When the name has no version left, subscribers hear an empty body.
  const std::string body = latest ? latest->bytes : std::string();
  if (latest) {
    QV_LOG("sharedblobs[{}]: active = {:.12} ({} bytes)", base::SafeText(name), latest->hash, body.size());
  } else {
    QV_LOG("sharedblobs[{}]: cleared", base::SafeText(name));
  }
  for (auto& fn : subs) fn(body);
}

base::Result<std::string> Store::Replace(const std::string& name, const std::string& base_hash,
                                         const std::string& body) {
  if (name.empty()) return base::Error("empty name");
  auto name_lock = NameLock(name);
  std::lock_guard<std::recursive_mutex> one_step(*name_lock);
  std::string active;
  {
    std::shared_lock lock(mu_);
    if (auto it = blobs_.find(name); it != blobs_.end()) active = it->second.hash;
  }
  // An empty base_hash skips the check. Otherwise it must equal the cached active hash, so a
  // client that saw an older version gets "stale base", as does any non-empty base when the name
  // has no active version.
  if (!base_hash.empty() && base_hash != active) {
    return base::Errorf("stale base (have {:.12}, client had {:.12})", active, base_hash);
  }
  // PutKind calls the observers, which recompute the name: the subscribers
  // have seen the new version before it returns.
  auto hash = mgr_->PutKind(name + ".blob", name, body, from_);
  if (!hash.ok()) return hash.error();
  // Every other version of this kind is deleted; a failed delete is only logged and the replace
  // still succeeds.
  for (const auto& [old, meta] : mgr_->store().FindByKind(name)) {
    if (old == *hash) continue;
    if (auto err = mgr_->Delete(old)) {
      QV_LOG("sharedblobs[{}]: tombstone old blob {:.12}: {}", base::SafeText(name), old, err.message());
    }
  }
  // If the observer already cached the new hash, this finds no change and sends no second
  // notification.
  Recompute(name);
  return hash;
}

}  // namespace sharedblobs
