// The on-disk half of the stash: blob files named by the SHA-256 of their
// content under <data>/stash/blobs/ (mode 0600) and the manifest
// <data>/stash/manifest.json recording every hash the host has heard of,
// tombstones included, with a Lamport clock for the synchroniser.
//
// Locks: mu_ guards the table, the host name and the clock; it is never
// held across file input and output and nothing else is taken under it.
// blob_mu_ is held around a blob file's create, rename and remove together
// with the table change that goes with it, so a deletion never removes the
// file of an entry that a concurrent put made live again. save_mu_ makes
// manifest writes one at a time; each writes the table as it is then.
// Order: save_mu_ or blob_mu_, then mu_.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "stash/manifest.h"
#include "stash/meta.h"

namespace stash {

class Store {
 public:
  // Creates <data>/stash/blobs (mode 0755) and loads the manifest; an
  // unreadable manifest is logged, renamed aside and the store starts empty.
  // `clock` gives record times (its wall clock); the real one when empty.
  static base::Result<std::shared_ptr<Store>> New(const std::string& data_dir, base::Clock* clock = nullptr);

  // The origin recorded on local deletions.
  void SetHostName(const std::string& name);
  // clock := max(clock, stamp); nothing is saved.
  void ObserveLamport(int64_t stamp);
  int64_t Lamport() const;
  // metaNewer(candidate, current record of hash).
  bool Newer(const std::string& hash, const BlobMeta& candidate) const;

  // Stores the stream as a blob and records a fresh live entry (a new stamp;
  // a tombstone of the same content comes back, a previous kind is dropped).
  base::Result<std::string> Put(const std::string& name, std::istream& content, const std::string& origin);
  // Put, with the entry's kind set (one change, one manifest write).
  base::Result<std::string> PutKind(const std::string& name, const std::string& kind, std::istream& content,
                                    const std::string& origin);
  // A blob received from another host: stored under `hash` with `meta` when
  // its content hashes to `hash` (the stream is not read when the file is
  // already there).
  base::Error PutBlob(const std::string& hash, const BlobMeta& meta, std::istream& content);

  struct Opened {
    std::unique_ptr<std::istream> reader;
    BlobMeta meta;
  };
  // A live blob by full hash or unique prefix: "stash: not found" or
  // "stash: open: <cause>".
  base::Result<Opened> Get(const std::string& key) const;
  // <data>/stash/blobs/<hash>; no lookup, no check.
  std::string BlobPath(const std::string& hash) const;

  Entries List() const;                              // live entries
  Entries FindByKind(const std::string& kind) const;  // live entries of exactly that kind
  Entries FullManifest() const;                      // everything, tombstones too

  // A local deletion: the entry becomes a tombstone (stamped again if it
  // already was one) and its file is removed.
  base::Error Delete(const std::string& key);
  // A tombstone from another host, applied when newer than the entry.
  void ApplyDelete(const std::string& hash, int64_t deleted_at, int64_t stamp, const std::string& origin);
  // Forgets tombstones whose DeletedAt is set and older than max_age.
  void PruneTombstones(base::Duration max_age);

  // The full hash a key names: itself when it is an entry, else the one
  // entry it prefixes; "" for no match, an ambiguous prefix or a key that is
  // not lower-case hex.
  std::string resolveHash(const std::string& key) const;
  // A copy of the entry, or an empty record with From = origin.
  BlobMeta getMetaOrDefault(const std::string& hash, const std::string& origin) const;
  // Stores a copy of a received record (nothing for a missing one).
  void OverwriteMeta(const std::string& hash, const BlobMeta* meta);
  // The key resolves and its blob file exists.
  bool HasBlob(const std::string& key) const;

  // Unix milliseconds on the store's clock.
  int64_t NowMs() const;
  const std::string& Dir() const { return dir_; }

 private:
  Store(std::string data_dir, base::Clock* clock);
  void loadManifest();
  void saveManifest();
  // Copies the stream into a new temporary blob file, hashing it.
  struct Temp {
    std::string path;
    std::string hash;
    int64_t size = 0;
  };
  base::Result<Temp> WriteTemp(std::istream& content, bool prefixed_errors);
  base::Result<std::string> PutRecord(const std::string& name, const std::string& kind, std::istream& content,
                                      const std::string& origin);
  // Removes the blob file when the entry is (still) a tombstone or gone.
  void RemoveDeadBlob(const std::string& hash);

  const std::string dir_;
  const std::string blob_dir_;
  base::Clock* const clock_;

  mutable std::shared_mutex mu_;
  Entries manifest_;
  std::string host_name_;
  int64_t lamport_ = 0;
  uint64_t generation_ = 0;  // bumped with every change of the table

  std::mutex blob_mu_;
  std::mutex save_mu_;
  uint64_t saved_generation_ = 0;  // under save_mu_
};

}  // namespace stash
