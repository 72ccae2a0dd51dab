// The stash as the rest of the daemon sees it: the store plus announcements
// of local changes to the other hosts (through the synchroniser), the newest
// blob of a kind, observers of stored and received blobs, the listing that
// clients and the `stash` command show, and the hourly pruning of
// tombstones older than 30 days.
//
// It is the control channel's stash slot, and offers what the relay socket's
// stash commands need: Delete, IPCGet, IPCListJSON and Put.
#pragma once

#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "datachannel/slots.h"
#include "stash/store.h"
#include "stash/transport.h"

namespace stash {

inline constexpr auto kPruneEvery = std::chrono::hours(1);
inline constexpr auto kTombstoneMaxAge = std::chrono::hours(720);  // 30 days

// What the manager needs of the synchroniser. Calls come after the store has
// saved; none of them may fail the local change.
class SyncerInterface {
 public:
  virtual ~SyncerInterface() = default;
  virtual void AnnounceBlob(const std::string& hash, const BlobMeta& meta) = 0;
  virtual void AnnounceDelete(const std::string& hash, int64_t deleted_at, int64_t stamp, const std::string& origin) = 0;
  // One synchronisation message from a host.
  virtual void HandleMessage(const std::string& host, std::string_view message) = 0;
  // A full synchronisation with one host.
  virtual void SyncWith(const std::string& host) = 0;
  // The link to the host was lost or came up anew.
  virtual void ForgetHost(const std::string& /*host*/) {}
};

// Called with (hash, record) when a blob's content arrives from another host.
using BlobReceived = std::function<void(const std::string& hash, const BlobMeta& meta)>;
// Builds the synchroniser over the store and the transport; it calls
// `received` for every blob whose content arrives.
using SyncerFactory = std::function<std::shared_ptr<SyncerInterface>(std::shared_ptr<Store> store,
                                                                     TransportFuncs transport, BlobReceived received)>;

// One row of the listing.
struct IPCEntry {
  std::string Hash;
  std::string Name;
  int64_t Size = 0;
  int64_t Time = 0;
  std::string From;
};

struct ManagerOptions {
  base::Clock* clock = nullptr;  // record times and the pruning timer; real when empty
  // Without one the synchroniser over the transport is used; without a
  // send function either, the stash stays local.
  SyncerFactory new_syncer;
};

class Manager : public datachannel::StashDCHandler, public std::enable_shared_from_this<Manager> {
 public:
  using Options = ManagerOptions;
  static base::Result<std::shared_ptr<Manager>> New(const std::string& data_dir, TransportFuncs transport,
                                                    Options opts = {});
  ~Manager() override;

  Store& store() { return *store_; }

  // Stores a stream and announces it (also when the content was there).
  base::Result<std::string> Put(const std::string& name, std::istream& content, const std::string& origin) override;
  // Stores bytes with a kind, announces it and calls the observers on this
  // thread before returning.
  base::Result<std::string> PutKind(const std::string& name, const std::string& kind, std::string_view bytes,
                                    const std::string& origin);

  struct Latest {
    std::string hash;
    BlobMeta meta;
    std::string bytes;
  };
  // The live entry of the kind with the largest Time (ties: the greater
  // hash), read whole; nothing when there is none or it cannot be read.
  std::optional<Latest> LatestByKind(const std::string& kind);

  // Observers of blobs stored by PutKind or received from another host.
  void OnBlobReceived(BlobReceived fn);

  base::Error Delete(const std::string& key) override;
  void HandleMessage(const std::string& host, std::string_view message);
  // Syncs with each host, one after another (on the caller's thread).
  void OnHostsChanged(const std::vector<std::string>& hosts);
  // The relay channel to a host opened: requests to it from an earlier link
  // are dropped and a sync starts.
  void OnLinkUp(const std::string& host);
  // The link to a host is gone: its requests and transfers are dropped.
  void OnLinkLost(const std::string& host);

  base::Result<std::unique_ptr<std::istream>> IPCGet(const std::string& key);
  base::Result<Blob> DCGet(const std::string& key) override;
  std::string BlobPath(const std::string& hash) override { return store_->BlobPath(hash); }
  std::vector<IPCEntry> IPCList();
  // The listing as a JSON array, newest first ("[]" when empty).
  base::Result<std::string> IPCListJSON() override;
  Entries List() const { return store_->List(); }

 private:
  Manager(std::shared_ptr<Store> store, base::Clock* clock);
  void DispatchObservers(const std::string& hash, const BlobMeta& meta);
  void ArmPruning();

  std::shared_ptr<Store> store_;
  base::Clock* clock_;
  std::shared_ptr<SyncerInterface> syncer_;
  std::mutex obs_mu_;
  std::vector<BlobReceived> observers_;
  std::mutex timer_mu_;
  std::shared_ptr<base::Timer> prune_timer_;
};

}  // namespace stash
