// Replication of the stash between the user's hosts: five kinds of message
// (announce, manifest request, manifest, blob request, blob data) so that
// every host ends up with the same manifest entries, tombstones included, and
// the blob files that the live entries name.
//
// On the wire every message is one compact JSON object on the host link's
// "relay" channel, {"data":<payload>,"stash":true,"type":"<type>"}; the
// "stash" member tells it from relay stream messages.
//
// The synchroniser owns no storage: which of two entries wins and every write
// is a call into the store. A blob arriving in chunks goes into a temporary
// file in the blob folder, hashed as it grows; it is stored only when every
// chunk came at its offset and the bytes hash to the blob's name. One request
// per hash is outstanding at a time; a request expires after a minute without
// a chunk, and when the link to its host is lost or comes up anew.
//
// Threads: HandleMessage runs on the thread that delivers one host's messages
// in order (a blob request is served whole there, paced on the link); the
// announces on the thread of the local change; expiries on the clock's timer
// thread. mu_ guards pending_ and transfers_ and is never held while calling
// the store or the transport.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "stash/manager.h"
#include "stash/meta.h"
#include "stash/store.h"
#include "stash/transport.h"

namespace stash {

inline constexpr size_t kChunkSize = 32768;
inline constexpr auto kRequestExpiry = std::chrono::seconds(60);
// A manifest larger than this goes out as several "manifest" messages, each
// a valid manifest of part of the entries (the link refuses 256 KiB).
inline constexpr size_t kManifestMessageMax = 200 * 1024;

// The "manifest" messages for a set of entries: one when it fits in
// `max_bytes` of wire text, otherwise as many as needed (never an empty one
// for a non-empty set; an empty set gives one message with no entries).
std::vector<StashMsg> ManifestMessages(const Entries& entries, size_t max_bytes = kManifestMessageMax);

struct SyncerOptions {
  base::Clock* clock = nullptr;  // request expiry; the real clock when empty
  base::Duration request_expiry = kRequestExpiry;
  size_t manifest_max = kManifestMessageMax;
};

class Syncer : public SyncerInterface, public std::enable_shared_from_this<Syncer> {
 public:
  static std::shared_ptr<Syncer> New(std::shared_ptr<Store> store, std::shared_ptr<Transport> transport,
                                     BlobReceived on_received, SyncerOptions opts = {});
  ~Syncer() override;

  void HandleMessage(const std::string& host, std::string_view raw) override;
  void SyncWith(const std::string& host) override;
  void AnnounceBlob(const std::string& hash, const BlobMeta& meta) override;
  void AnnounceDelete(const std::string& hash, int64_t deleted_at, int64_t stamp, const std::string& origin) override;
  // The link to the host is gone, or came up anew: its requests and
  // transfers are dropped (their hashes can be requested again).
  void ForgetHost(const std::string& host) override;

  // Hashes with an outstanding request (for tests and the status).
  std::vector<std::string> Pending();
  // Transfers being gathered.
  size_t Transfers();

 private:
  Syncer(std::shared_ptr<Store> store, std::shared_ptr<Transport> transport, BlobReceived on_received,
         SyncerOptions opts);

  struct PendingRequest {
    std::string host;
    uint64_t id = 0;
    std::shared_ptr<base::Timer> timer;
  };
  struct Transfer {
    std::unique_ptr<IncomingBlob> blob;  // empty once it failed
    int64_t gathered = 0;
  };
  using TransferKey = std::pair<std::string, std::string>;  // (host, hash)

  void HandleAnnounce(const std::string& host, const base::Json& data);
  void HandleManifestReq(const std::string& host);
  void HandleManifest(const std::string& host, const base::Json& data);
  void HandleRequest(const std::string& host, const base::Json& data);
  void HandleData(const std::string& host, const base::Json& data, size_t raw_len);
  // True when a request went out or was already outstanding.
  bool RequestBlob(const std::string& host, const std::string& hash);
  // Whether the blob should be fetched: its file is missing and the winning
  // local entry is not a tombstone.
  bool Wanted(const std::string& hash);
  void SendManifest(const std::string& host);
  void ClearPending(const std::string& hash);
  void Expire(const std::string& hash, uint64_t id);
  // A chunk arrived for a pending hash from its host: the expiry restarts.
  void Touch(const std::string& host, const std::string& hash);
  // Ends a transfer that broke: its file goes, later chunks of it are
  // ignored until its final one, and the hash can be requested again.
  void DropTransfer(const std::string& host, const std::string& hash, bool final);

  const std::shared_ptr<Store> store_;
  const std::shared_ptr<Transport> transport_;
  const BlobReceived on_received_;
  const SyncerOptions opts_;
  base::Clock* const clock_;

  std::mutex mu_;
  std::map<std::string, PendingRequest> pending_;
  std::map<TransferKey, std::shared_ptr<Transfer>> transfers_;
  uint64_t next_id_ = 0;
  bool closed_ = false;
};

}  // namespace stash
