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
#include "stash/sha256.h"

namespace stash {

// A blob arriving from another host in pieces: written to a temporary file in
// the blob folder and hashed as it grows, so memory stays flat whatever its
// size. The file is removed with the object unless the store took it.
class IncomingBlob {
 public:
  ~IncomingBlob();
  IncomingBlob(const IncomingBlob&) = delete;
  IncomingBlob& operator=(const IncomingBlob&) = delete;
  base::Error Write(std::string_view bytes);
  int64_t Size() const { return size_; }
  // The SHA-256 of the bytes written; no write is taken afterwards.
  const std::string& Digest();

 private:
  friend class Store;
  IncomingBlob(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
  Sha256 digest_;
  std::string hex_;  // set by Digest
  int64_t size_ = 0;
};

class Store : public std::enable_shared_from_this<Store> {
 public:
  // When a change reaches the manifest file: at once, or within kSaveDelay
  // together with the changes around it (what a synchronisation of
  // thousands of entries does; the file is written at the latest when the
  // store goes).
  enum class Save { kNow, kSoon };
  static constexpr auto kSaveDelay = std::chrono::milliseconds(250);
  ~Store();

  // Creates <data>/stash/blobs (mode 0755) and loads the manifest; an
  // unreadable manifest is logged, renamed aside and the store starts empty.
  // `clock` gives record times (its wall clock); the real one when empty.
  static base::Result<std::shared_ptr<Store>> New(const std::string& data_dir, base::Clock* clock = nullptr);

  // The origin recorded on local deletions.
  void SetHostName(const std::string& name);
  // clock := max(clock, stamp); nothing is saved.
  void ObserveLamport(int64_t stamp);
  int64_t Lamport() const;
  // MetaNewer(candidate, current record of hash).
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
  // A new, empty incoming blob.
  base::Result<std::unique_ptr<IncomingBlob>> BeginIncoming();
  // PutBlob for a blob gathered in pieces: refused (and the file removed)
  // unless its bytes hash to `hash`. The record the manifest holds when the
  // blob is adopted stays (`meta` is recorded only when there is none): a
  // manifest merged while the bytes arrived may have brought a newer one.
  // Refused with "deleted on this host" when that record is a tombstone.
  base::Error PutIncoming(const std::string& hash, const BlobMeta& meta, IncomingBlob& blob, Save save = Save::kNow);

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
  void ApplyDelete(const std::string& hash, int64_t deleted_at, int64_t stamp, const std::string& origin,
                   Save save = Save::kNow);
  // Forgets tombstones whose DeletedAt is set and older than max_age.
  void PruneTombstones(base::Duration max_age);

  // The full hash a key names: itself when it is an entry, else the one
  // entry it prefixes; "" for no match, an ambiguous prefix or a key that is
  // not lower-case hex.
  std::string ResolveHash(const std::string& key) const;
  // A copy of the entry, or an empty record with From = origin.
  BlobMeta GetMetaOrDefault(const std::string& hash, const std::string& origin) const;
  // Stores a copy of a received record (nothing for a missing one).
  void OverwriteMeta(const std::string& hash, const BlobMeta* meta, Save save = Save::kNow);
  // The key resolves and its blob file exists.
  bool HasBlob(const std::string& key) const;

  // Unix milliseconds on the store's clock.
  int64_t NowMs() const;
  const std::string& Dir() const { return dir_; }

 private:
  Store(std::string data_dir, base::Clock* clock);
  void LoadManifest();
  void SaveManifest();
  // Copies the stream into a new temporary blob file, hashing it.
  struct Temp {
    std::string path;
    std::string hash;
    int64_t size = 0;
  };
  base::Result<Temp> WriteTemp(std::istream& content, bool prefixed_errors);
  // Moves a checked temporary file to the blob's name (dropping it when the
  // file is there already) and records the entry: always, or only when there
  // is none (and not at all over a tombstone).
  enum class Record { kReplace, kKeepCurrent };
  base::Error AdoptTemp(const std::string& hash, const BlobMeta& meta, const std::string& temp_path,
                        Save save = Save::kNow, Record record = Record::kReplace);
  void Persist(Save save);
  void RecordReceived(const std::string& hash, const BlobMeta& meta, Record record = Record::kReplace);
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
  std::mutex soon_mu_;
  std::shared_ptr<base::Timer> soon_;  // a save armed by Save::kSoon
};

}  // namespace stash
