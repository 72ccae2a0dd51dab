/*
 * Blobs are streamed into an exclusively created temporary file in the blob folder while being
 * hashed, then renamed to their hash, and the in-memory table is changed under mu_ with
 * generation_ bumped. SaveManifest writes the table only when its generation has moved past the
 * last one saved, either at once or through a single delayed timer armed by Persist(kSoon). Local
 * puts and deletions advance the Lamport clock, while received records and tombstones only raise
 * it to their stamp. Blob files are removed only through RemoveDeadBlob, which rechecks the entry
 * under blob_mu_.
 */
#include "stash/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "stash/sha256.h"

namespace stash {

namespace {

// The read size per loop in WriteTemp: a 150 KiB stream takes reads of 64, 64 and 22 KiB.
constexpr size_t kCopyBuffer = 64 * 1024;

std::string ErrnoText(int e) { return strerror(e); }

// Creates <dir>/.tmp-<random digits> exclusively, mode 0600.
base::Result<std::pair<int, std::string>> CreateTemp(const std::string& dir) {
  // One generator per thread, seeded once, so concurrent temp creations need no lock; the name is
  // the value modulo 10^10, at most ten decimal digits.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  // O_EXCL makes a taken name fail with EEXIST, which only retries; any other open error returns
  // at once.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = base::JoinPath(dir, ".tmp-" + std::to_string(rng() % 10000000000ULL));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{fd, path};
    if (errno != EEXIST) return base::Errorf("open {}: {}", path, ErrnoText(errno));
  }
  return base::Errorf("open {}/.tmp-*: too many attempts", dir);
}

// write may accept fewer bytes than asked, so the loop advances by what was written and retries
// after EINTR until all n bytes are out.
base::Error WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::Error(ErrnoText(errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// lstat does not follow a symbolic link, so a link at the blob's name counts as present even when
// its target is missing.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

Store::Store(std::string data_dir, base::Clock* clock)
    : dir_(base::JoinPath(data_dir, "stash")),
      blob_dir_(base::JoinPath(dir_, "blobs")),
      clock_(clock ? clock : &base::Clock::Real()) {}

base::Result<std::shared_ptr<Store>> Store::New(const std::string& data_dir, base::Clock* clock) {
  // The constructor is private, so the shared_ptr is built from new; Persist's weak_from_this
  // relies on the store being owned this way.
  std::shared_ptr<Store> s(new Store(data_dir, clock));
  // Only a failure to create the folders fails construction; manifest problems never do.
  if (auto err = base::MakeDirs(s->blob_dir_, 0755)) return err.Wrap("stash: create dirs");
  s->LoadManifest();
  return s;
}

Store::~Store() {
  // The timer is moved out under soon_mu_ and stopped after the lock is released, since its
  // callback takes soon_mu_ too.
  std::shared_ptr<base::Timer> t;
  {
    std::lock_guard<std::mutex> lock(soon_mu_);
    t = std::move(soon_);
  }
  if (t) t->Stop();
  SaveManifest();  // what waited for a later save
}

void Store::Persist(Save save) {
  if (save == Save::kNow) {
    SaveManifest();
    return;
  }
  std::lock_guard<std::mutex> lock(soon_mu_);
  if (soon_) return;  // one is armed: it writes this change too
  // The callback holds only a weak reference, so a pending timer does not keep the store alive,
  // and it does nothing once the store is gone.
  std::weak_ptr<Store> weak = weak_from_this();
  soon_ = clock_->AfterFunc(kSaveDelay, [weak] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard<std::mutex> l(self->soon_mu_);
      // soon_ is cleared before the write, so a change made during the write arms a fresh timer
      // instead of being skipped by the check above.
      self->soon_.reset();
    }
    self->SaveManifest();
  });
}

int64_t Store::NowMs() const {
  // The wall clock, because Time and DeletedAt are stored as Unix milliseconds.
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_->WallNow().time_since_epoch()).count();
}

std::string Store::BlobPath(const std::string& hash) const { return base::JoinPath(blob_dir_, hash); }

void Store::SetHostName(const std::string& name) {
  std::unique_lock lock(mu_);
  host_name_ = name;
}

void Store::ObserveLamport(int64_t stamp) {
  std::unique_lock lock(mu_);
  // Never lowers the clock: a stamp below the current value changes nothing.
  lamport_ = std::max(lamport_, stamp);
}

int64_t Store::Lamport() const {
  std::shared_lock lock(mu_);
  return lamport_;
}

bool Store::Newer(const std::string& hash, const BlobMeta& candidate) const {
  std::shared_lock lock(mu_);
  auto it = manifest_.find(hash);
  // A hash with no entry passes a null current record, so any candidate counts as newer.
  return MetaNewer(&candidate, it == manifest_.end() ? nullptr : &it->second);
}

// ---- the manifest file ----

void Store::LoadManifest() {
  const std::string path = base::JoinPath(dir_, "manifest.json");
  auto text = base::ReadFile(path);
  if (!text.ok()) return;  // missing or unreadable: start empty
  auto m = DecodeManifest(*text);
  if (!m.ok()) {
    QV_LOG("stash: load manifest: {}", m.error().message());
    // The undecodable file is moved aside, so the next save does not overwrite it.
    base::MoveAsideCorrupt(path, m.error().message());
    return;
  }
  std::unique_lock lock(mu_);
  manifest_ = std::move(m->entries);
  lamport_ = m->lamport;
  // The clock is raised to the highest entry stamp, so new stamps exceed every entry: a file with
  // lamport 3 and an entry stamped 9 starts at 9.
  for (const auto& [hash, meta] : manifest_) lamport_ = std::max(lamport_, meta.Lamport);
  if (m->dropped > 0) QV_LOG("stash: load manifest: skipped {} entries without a valid hash or record", m->dropped);
  if (!manifest_.empty()) {
    QV_LOG("stash: loaded {} entries from manifest (lamport={})", manifest_.size(), lamport_);
  }
}

void Store::SaveManifest() {
  // save_mu_ serialises writers; the table is encoded under a shared lock and written outside it,
  // so table users wait only for the encoding.
  std::lock_guard<std::mutex> save(save_mu_);
  std::string bytes;
  uint64_t generation = 0;
  {
    std::shared_lock lock(mu_);
    if (generation_ == saved_generation_) return;  // an earlier save already wrote this table
    generation = generation_;
    try {
      bytes = EncodeManifest(lamport_, manifest_);
    } catch (const std::exception& e) {
      QV_LOG("stash: marshal manifest: {}", e.what());
      return;
    }
  }
  if (auto err = base::WriteFileAtomic(base::JoinPath(dir_, "manifest.json"), bytes, 0644)) {
    QV_LOG("stash: write manifest: {}", err.message());
    return;
  }
  // Only a successful write records its generation, so after a failed write the next save retries
  // even with no new change.
  saved_generation_ = generation;
}

// ---- puts ----

base::Result<Store::Temp> Store::WriteTemp(std::istream& content, bool prefixed) {
  // prefixed adds the "stash: create temp" and "stash: write" prefixes; PutRecord asks for them,
  // PutBlob does not.
  auto created = CreateTemp(blob_dir_);
  if (!created.ok()) return prefixed ? created.error().Wrap("stash: create temp") : created.error();
  const int fd = created->first;
  const std::string path = created->second;
  Temp t{path, "", 0};
  // Every failure once the file exists closes the descriptor and unlinks the temp file before
  // returning.
  auto fail = [&](base::Error err) -> base::Result<Temp> {
    ::close(fd);
    ::unlink(path.c_str());
    return prefixed ? err.Wrap("stash: write") : err;
  };
  Sha256 digest;
  std::string buf(kCopyBuffer, '\0');
  // gcount gives the bytes of the last read even when it stopped at the end of the stream, and a
  // read of zero ends the loop.
  while (content) {
    content.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = static_cast<size_t>(content.gcount());
    if (n == 0) break;
    if (auto err = WriteAll(fd, buf.data(), n)) return fail(err.Wrap("write " + path));
    digest.Update(std::string_view(buf.data(), n));
    t.size += static_cast<int64_t>(n);
  }
  // Reaching the end sets eof and fail, which is the normal finish; only bad() counts as a stream
  // failure.
  if (content.bad()) return fail(base::Error("read: the stream failed"));
  // The content is synced before the caller renames the file to its final name.
  if (::fsync(fd) != 0) return fail(base::Errorf("sync {}: {}", path, ErrnoText(errno)));
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    base::Error err = base::Errorf("close {}: {}", path, ErrnoText(e));
    return prefixed ? err.Wrap("stash: write") : err;
  }
  t.hash = digest.HexDigest();
  return t;
}

base::Result<std::string> Store::PutRecord(const std::string& name, const std::string& kind, std::istream& content,
                                           const std::string& origin) {
  auto temp = WriteTemp(content, true);
  if (!temp.ok()) return temp.error();
  const std::string final_path = BlobPath(temp->hash);
  {
    // The existence check, rename and table change happen together under blob_mu_, so
    // RemoveDeadBlob sees either the old tombstone or the new live entry, never a state in
    // between.
    std::lock_guard<std::mutex> blobs(blob_mu_);
    if (Exists(final_path)) {
      ::unlink(temp->path.c_str());  // the same content is already there
    } else if (::rename(temp->path.c_str(), final_path.c_str()) != 0) {
      int e = errno;
      ::unlink(temp->path.c_str());
      return base::Errorf("stash: rename: rename {} {}: {}", temp->path, final_path, ErrnoText(e));
    }
    // The time is read before mu_ is taken, keeping the clock call out of the table lock.
    const int64_t now = NowMs();
    std::unique_lock lock(mu_);
    BlobMeta meta;
    meta.Name = name;
    meta.Size = temp->size;
    meta.Time = now;
    meta.From = origin;
    meta.Kind = kind;
    // With lamport_ at 7 the entry is stamped 8 and the clock stays at 8.
    meta.Lamport = ++lamport_;
    manifest_[temp->hash] = std::move(meta);
    generation_++;
  }
  // Local puts save at once rather than through Persist(kSoon).
  SaveManifest();
  return temp->hash;
}

base::Result<std::string> Store::Put(const std::string& name, std::istream& content, const std::string& origin) {
  return PutRecord(name, "", content, origin);
}

base::Result<std::string> Store::PutKind(const std::string& name, const std::string& kind, std::istream& content,
                                         const std::string& origin) {
  return PutRecord(name, kind, content, origin);
}

// Its callers hold blob_mu_. kKeepCurrent leaves any existing entry, live or tombstone, untouched
// and does not raise the clock either.
void Store::RecordReceived(const std::string& hash, const BlobMeta& meta, Record record) {
  std::unique_lock lock(mu_);
  if (record == Record::kKeepCurrent && manifest_.count(hash)) return;
  lamport_ = std::max(lamport_, meta.Lamport);
  manifest_[hash] = meta;
  generation_++;
}

base::Error Store::AdoptTemp(const std::string& hash, const BlobMeta& meta, const std::string& temp_path,
                             Save save, Record record) {
  const std::string final_path = BlobPath(hash);
  {
    std::lock_guard<std::mutex> blobs(blob_mu_);
    // Under kKeepCurrent a tombstone refuses the blob and drops the temp file; a live entry falls
    // through, keeps its record, and only the file is placed.
    if (record == Record::kKeepCurrent) {
      std::shared_lock lock(mu_);
      auto it = manifest_.find(hash);
      if (it != manifest_.end() && it->second.Deleted) {
        ::unlink(temp_path.c_str());
        return base::Error("deleted on this host");
      }
    }
    // Files are named by the hash of their content, so an existing file holds the same bytes and
    // the temp copy is dropped.
    if (Exists(final_path)) {
      ::unlink(temp_path.c_str());
    } else if (::rename(temp_path.c_str(), final_path.c_str()) != 0) {
      int e = errno;
      ::unlink(temp_path.c_str());
      return base::Errorf("rename {} {}: {}", temp_path, final_path, ErrnoText(e));
    }
    RecordReceived(hash, meta, record);
  }
  // Persist runs after blob_mu_ is released, keeping the manifest write out of that lock.
  Persist(save);
  return {};
}

base::Error Store::PutBlob(const std::string& hash, const BlobMeta& meta, std::istream& content) {
  // Only the first 80 characters of a bad hash are quoted in the error.
  if (!IsHash(hash)) return base::Errorf("invalid blob hash {}", base::Quote(hash.substr(0, 80)));
  bool present = false;
  {
    std::lock_guard<std::mutex> blobs(blob_mu_);
    // When the file exists the stream is never read, and the record replaces the entry outright,
    // whether that entry is live or a tombstone.
    if (Exists(BlobPath(hash))) {
      RecordReceived(hash, meta);  // the content is there already: only the record changes
      present = true;
    }
  }
  if (present) {
    SaveManifest();
    return {};
  }
  auto temp = WriteTemp(content, false);
  if (!temp.ok()) return temp.error();
  // A mismatch discards the temp file; the error shows the first 12 digits of each hash.
  if (temp->hash != hash) {
    ::unlink(temp->path.c_str());
    return base::Errorf("content of blob {:.12} hashes to {:.12}", hash, temp->hash);
  }
  return AdoptTemp(hash, meta, temp->path);
}

// After PutIncoming, fd_ is -1, and path_ is empty once the file was handed on, so only a partial
// or refused file is deleted here.
IncomingBlob::~IncomingBlob() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

const std::string& IncomingBlob::Digest() {
  // The digest is finalised once and cached; a non-empty hex_ also closes the blob to further
  // writes.
  if (hex_.empty()) hex_ = digest_.HexDigest();
  return hex_;
}

base::Error IncomingBlob::Write(std::string_view bytes) {
  if (fd_ < 0 || !hex_.empty()) return base::Error("incoming blob is closed");
  if (auto err = WriteAll(fd_, bytes.data(), bytes.size())) return err.Wrap("write " + path_);
  digest_.Update(bytes);
  size_ += static_cast<int64_t>(bytes.size());
  return {};
}

base::Result<std::unique_ptr<IncomingBlob>> Store::BeginIncoming() {
  auto created = CreateTemp(blob_dir_);
  if (!created.ok()) return created.error();
  return std::unique_ptr<IncomingBlob>(new IncomingBlob(created->first, created->second));
}

base::Error Store::PutIncoming(const std::string& hash, const BlobMeta& meta, IncomingBlob& blob, Save save) {
  if (!IsHash(hash)) return base::Errorf("invalid blob hash {}", base::Quote(hash.substr(0, 80)));
  if (blob.fd_ < 0) return base::Error("incoming blob is closed");
  // fd_ is set to -1 before any check, so this call owns the descriptor and closes it on every
  // path below.
  const std::string got = blob.Digest();
  const int fd = blob.fd_;
  blob.fd_ = -1;
  if (got != hash) {
    ::close(fd);
    return base::Errorf("content of blob {:.12} hashes to {:.12}", hash, got);
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return base::Errorf("sync {}: {}", blob.path_, ErrnoText(e));
  }
  if (::close(fd) != 0) return base::Errorf("close {}: {}", blob.path_, ErrnoText(errno));
  // path_ is emptied so the destructor does not unlink the file now passed to AdoptTemp, which
  // renames or removes it.
  std::string path = std::move(blob.path_);
  blob.path_.clear();
  return AdoptTemp(hash, meta, path, save, Record::kKeepCurrent);
}

// ---- lookups ----

std::string Store::ResolveHash(const std::string& key) const {
  if (!IsHashPrefix(key)) return "";
  std::shared_lock lock(mu_);
  if (manifest_.count(key)) return key;
  // Entries are sorted: every hash the key prefixes starts at lower_bound.
  auto it = manifest_.lower_bound(key);
  // Example: with entries "ab12…" and "ab9f…", key "ab" finds "ab12…" at lower_bound and "ab9f…"
  // next, so it is ambiguous, while "ab1" names only the first.
  if (it == manifest_.end() || it->first.compare(0, key.size(), key) != 0) return "";
  auto next = std::next(it);
  if (next != manifest_.end() && next->first.compare(0, key.size(), key) == 0) return "";  // ambiguous
  return it->first;
}

base::Result<Store::Opened> Store::Get(const std::string& key) const {
  // The table is locked again after ResolveHash, so the entry is looked up afresh and may have
  // become a tombstone or gone in between.
  const std::string hash = ResolveHash(key);
  if (hash.empty()) return base::Error("stash: not found");
  Opened out;
  {
    std::shared_lock lock(mu_);
    auto it = manifest_.find(hash);
    if (it == manifest_.end() || it->second.Deleted) return base::Error("stash: not found");
    out.meta = it->second;
  }
  const std::string path = BlobPath(hash);
  auto f = std::make_unique<std::ifstream>(path, std::ios::binary);
  if (!f->is_open()) return base::Errorf("stash: open: open {}: {}", path, ErrnoText(errno));
  out.reader = std::move(f);
  return out;
}

Entries Store::List() const {
  Entries out;
  std::shared_lock lock(mu_);
  for (const auto& [hash, meta] : manifest_) {
    if (!meta.Deleted) out.emplace(hash, meta);
  }
  return out;
}

Entries Store::FindByKind(const std::string& kind) const {
  Entries out;
  std::shared_lock lock(mu_);
  for (const auto& [hash, meta] : manifest_) {
    if (!meta.Deleted && meta.Kind == kind) out.emplace(hash, meta);
  }
  return out;
}

Entries Store::FullManifest() const {
  std::shared_lock lock(mu_);
  return manifest_;
}

// A snapshot by value; the default has no name, zero stamp and is not deleted.
BlobMeta Store::GetMetaOrDefault(const std::string& hash, const std::string& origin) const {
  std::shared_lock lock(mu_);
  auto it = manifest_.find(hash);
  if (it != manifest_.end()) return it->second;
  BlobMeta m;
  m.From = origin;
  return m;
}

bool Store::HasBlob(const std::string& key) const {
  const std::string hash = ResolveHash(key);
  // Only the file is checked, not whether the entry is live.
  return !hash.empty() && Exists(BlobPath(hash));
}

// ---- deletions ----

void Store::RemoveDeadBlob(const std::string& hash) {
  // blob_mu_ is taken before the check, as on the put paths, so no put can make the entry live
  // between the check and the unlink.
  std::lock_guard<std::mutex> blobs(blob_mu_);
  {
    std::shared_lock lock(mu_);
    auto it = manifest_.find(hash);
    if (it != manifest_.end() && !it->second.Deleted) return;  // a put made it live again
  }
  ::unlink(BlobPath(hash).c_str());  // a failure is ignored
}

base::Error Store::Delete(const std::string& key) {
  const std::string hash = ResolveHash(key);
  if (hash.empty()) return base::Error("stash: not found");
  {
    // The hash resolved under a shared lock may be gone by the time the exclusive lock is held,
    // hence the second lookup.
    const int64_t now = NowMs();
    std::unique_lock lock(mu_);
    auto it = manifest_.find(hash);
    if (it == manifest_.end()) return base::Error("stash: not found");
    BlobMeta& m = it->second;
    m.Deleted = true;
    m.DeletedAt = now;
    m.Lamport = ++lamport_;
    // Without a host name set, the entry keeps its previous origin.
    if (!host_name_.empty()) m.From = host_name_;
    generation_++;
  }
  RemoveDeadBlob(hash);
  SaveManifest();
  return {};
}

void Store::ApplyDelete(const std::string& hash, int64_t deleted_at, int64_t stamp, const std::string& origin,
                        Save save) {
  // Malformed hashes are ignored without an error.
  if (!IsHash(hash)) return;
  BlobMeta tomb;
  tomb.Deleted = true;
  tomb.DeletedAt = deleted_at;
  tomb.Lamport = stamp;
  tomb.From = origin;
  {
    std::unique_lock lock(mu_);
    // The clock is raised to the stamp even when the tombstone then loses below.
    lamport_ = std::max(lamport_, stamp);
    auto it = manifest_.find(hash);
    if (it != manifest_.end()) {
      // A tombstone that does not beat the current record changes nothing, not even the
      // generation; for example stamp 5 loses to a live entry stamped 6.
      if (!MetaNewer(&tomb, &it->second)) return;
      BlobMeta& m = it->second;
      m.Deleted = true;
      m.DeletedAt = deleted_at;
      m.Lamport = stamp;
      // Name, Size, Time and Kind of the entry are kept; only the deletion fields, stamp and
      // origin change.
      m.From = origin;
    } else {
      // An unknown hash still gets a tombstone, so later comparisons through Newer see it as
      // deleted.
      manifest_.emplace(hash, tomb);
    }
    generation_++;
  }
  RemoveDeadBlob(hash);
  Persist(save);
}

void Store::PruneTombstones(base::Duration max_age) {
  // Example: 720 hours is 2,592,000,000 ms, so at now = 3,000,000,000 the cutoff is 408,000,000,
  // and older tombstones are removed.
  const int64_t cutoff = NowMs() - std::chrono::duration_cast<std::chrono::milliseconds>(max_age).count();
  size_t removed = 0;
  {
    std::unique_lock lock(mu_);
    for (auto it = manifest_.begin(); it != manifest_.end();) {
      const BlobMeta& m = it->second;
      // A tombstone with DeletedAt 0 is never pruned here, since its age is unknown.
      if (m.Deleted && m.DeletedAt > 0 && m.DeletedAt < cutoff) {
        it = manifest_.erase(it);
        removed++;
      } else {
        ++it;
      }
    }
    if (removed > 0) generation_++;
  }
  if (removed == 0) return;
  SaveManifest();
  QV_LOG("stash: pruned {} tombstones", removed);
}

void Store::OverwriteMeta(const std::string& hash, const BlobMeta* meta, Save save) {
  // A null record or malformed hash is ignored; otherwise the copy replaces the entry whole with
  // no MetaNewer check, so the caller decides whether it wins.
  if (!meta || !IsHash(hash)) return;
  BlobMeta copy = *meta;
  {
    std::unique_lock lock(mu_);
    lamport_ = std::max(lamport_, copy.Lamport);
    manifest_[hash] = std::move(copy);
    generation_++;
  }
  Persist(save);
}

}  // namespace stash
