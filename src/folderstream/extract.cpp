/*
 * Unpacks a gzip-compressed tar stream from a Source into a destination folder. Extract reads and
 * checks the first ten bytes itself, then hands them, followed by the rest of the source, to
 * libarchive through Feed. Each entry's name is checked by ContainedPath. Contained folders, links
 * and regular files go to Extractor, which reaches every parent through Parent, starting from a
 * duplicate of the destination's descriptor and opening one component at a time without following
 * links. Skipped entries are counted in the shared ExtractResult and reported through the hooks,
 * and a gzip or tar read failure stops the loop with res.stop and res.error set.
 */
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "folderstream/errno_string.h"
#include "folderstream/folderstream.h"
#include "folderstream/locale.h"

namespace folderstream {
namespace {

// Splits on every '/' and keeps empty pieces: "a//b/" gives "a", "", "b", "", and "" gives one
// empty piece. The loop runs while i <= size so that a trailing slash yields a final empty piece.
std::vector<std::string> Split(const std::string& p) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Cleans components lexically: "." and empty ones dropped, ".." taking the
// one before it (none above the root of an absolute path).
void Push(std::vector<std::string>& parts, const std::string& c, bool abs) {
  if (c.empty() || c == ".") return;
  // In a relative path a ".." with nothing to take is kept: "." followed by "../x" gives "..",
  // "x", which ContainedPath then refuses.
  if (c == "..") {
    if (!parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else if (!abs) {
      parts.push_back(c);
    }
    return;
  }
  parts.push_back(c);
}

// Owns one descriptor and closes it on destruction. A move hands it over and leaves -1 behind, so
// each descriptor is closed once.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Feeds libarchive from the source; the first bytes were already read to
// check the gzip header.
struct Feed {
  const Source* src;
  std::string head;
  bool head_given = false;
  std::string failed;  // the source's own error, which libarchive words its own way
  std::vector<char> buf = std::vector<char>(64 * 1024);

  // On the first call it returns the saved header bytes, then whatever the source gives into buf;
  // a return of 0 is libarchive's end of input. On a source error the text is kept in failed, so
  // Extract reports it rather than libarchive's wording.
  static la_ssize_t Read(struct archive* a, void* self, const void** out) {
    auto* me = static_cast<Feed*>(self);
    if (!me->head_given) {
      me->head_given = true;
      if (!me->head.empty()) {
        *out = me->head.data();
        return static_cast<la_ssize_t>(me->head.size());
      }
    }
    auto n = (*me->src)(me->buf.data(), me->buf.size());
    if (!n.ok()) {
      me->failed = n.error().message();
      archive_set_error(a, EIO, "%s", me->failed.c_str());
      return -1;
    }
    *out = me->buf.data();
    return static_cast<la_ssize_t>(*n);
  }
};

// kUnsafe means a parent component is a link; kFailed is any other failure, with the reason in
// err.
enum class Place { kOk, kUnsafe, kFailed };

// Holds the destination descriptor, the hooks and a reference to the result being filled. Both
// Unsafe and Failed count the entry in res.failed before calling their hook, if one is set.
struct Extractor {
  int root;
  const ExtractHooks& hooks;
  ExtractResult& res;

  void Unsafe(const std::string& name) {
    res.failed++;
    if (hooks.unsafe) hooks.unsafe(name);
  }
  void Failed(const std::string& path, const std::string& err) {
    res.failed++;
    if (hooks.create_failed) hooks.create_failed(path, err);
  }

  // Opens the folder that holds rel's last component, one component at a
  // time without following links; missing folders are made with `mode`.
  Place Parent(const std::vector<std::string>& rel, mode_t mode, Fd* out, std::string* err) {
    // Starting from a duplicate lets the loop replace dir freely without closing the destination's
    // own descriptor.
    Fd dir(::dup(root));
    if (dir.fd < 0) {
      *err = Errno(errno);
      return Place::kFailed;
    }
    // Every component but the last is a folder to descend into. With a single component the loop
    // does not run and dir stays the destination.
    for (size_t i = 0; i + 1 < rel.size(); ++i) {
      const char* c = rel[i].c_str();
      int fd = ::openat(dir.fd, c, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) {
        // EEXIST means the folder appeared between the two calls; the second openat still refuses
        // a link.
        if (::mkdirat(dir.fd, c, mode) != 0 && errno != EEXIST) {
          *err = "mkdir: " + Errno(errno);
          return Place::kFailed;
        }
        fd = ::openat(dir.fd, c, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (fd < 0) {
        int e = errno;
        struct stat st {};
        // O_NOFOLLOW makes openat fail on a link, so a component that is a link is reported as
        // unsafe rather than as a failure.
        if (::fstatat(dir.fd, c, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return Place::kUnsafe;
        *err = Errno(e);
        return Place::kFailed;
      }
      dir = Fd(fd);
    }
    *out = std::move(dir);
    return Place::kOk;
  }

  void Folder(const std::string& name, const std::vector<std::string>& rel, mode_t perm) {
    if (rel.empty()) return;  // the destination itself
    Fd dir;
    std::string err;
    // Only a link among the parents is reported. On other failures dir stays -1 and no folder is
    // made.
    if (Parent(rel, perm, &dir, &err) == Place::kUnsafe) return Unsafe(name);
    if (dir.fd >= 0) (void)::mkdirat(dir.fd, rel.back().c_str(), perm);  // an existing folder keeps its mode
  }

  void Link(const std::string& name, const std::vector<std::string>& rel, const char* target) {
    if (rel.empty() || !target) return;
    Fd dir;
    std::string err;
    if (Parent(rel, 0755, &dir, &err) == Place::kUnsafe) return Unsafe(name);
    if (dir.fd < 0) return;
    const char* last = rel.back().c_str();
    // Anything already at the spot is removed first so that symlinkat can create the link. unlink
    // on a folder fails with EISDIR or EPERM, and the folder is then removed only if it is empty.
    if (::unlinkat(dir.fd, last, 0) != 0 && (errno == EISDIR || errno == EPERM)) {
      (void)::unlinkat(dir.fd, last, AT_REMOVEDIR);  // only an empty folder goes
    }
    (void)::symlinkat(target, dir.fd, last);
  }

  void File(archive* a, archive_entry* e, const std::string& name, const std::vector<std::string>& rel,
            const std::string& path) {
    // An entry naming the destination itself has no last component to create as a file.
    if (rel.empty()) return Failed(path, "is the destination folder");
    Fd dir;
    std::string err;
    switch (Parent(rel, 0755, &dir, &err)) {
      case Place::kUnsafe:
        return Unsafe(name);
      case Place::kFailed:
        return Failed(path, err);
      case Place::kOk:
        break;
    }
    const char* last = rel.back().c_str();
    // Only the permission bits are kept, so setuid, setgid and sticky bits are dropped. The mode
    // applies only when the file is new, and the umask still reduces it.
    mode_t perm = archive_entry_perm(e) & 0777;
    // O_NONBLOCK keeps openat from waiting on a named pipe already at the spot.
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    Fd f(::openat(dir.fd, last, flags, perm));
    // With O_NOFOLLOW, a link as the last component gives ELOOP. The retry adds O_EXCL, so
    // anything that appears after the unlink makes it fail rather than be opened.
    if (f.fd < 0 && errno == ELOOP) {
      // A link where the file lands is replaced, never followed.
      if (::unlinkat(dir.fd, last, 0) == 0) f = Fd(::openat(dir.fd, last, flags | O_EXCL, perm));
    }
    if (f.fd < 0) return Failed(path, Errno(errno));
    struct stat st {};
    // A device at the spot can pass openat; only a regular file is written.
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return Failed(path, "not a regular file");
    // Blocks at their offsets: the holes of a sparse entry stay holes.
    std::string write_err;
    for (;;) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      int rc = archive_read_data_block(a, &block, &size, &offset);
      if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) break;  // the end; a damaged stream fails at the next header
      // After a write error the loop keeps reading blocks, so libarchive consumes the rest of the
      // entry's data before the next header.
      if (!write_err.empty()) continue;
      const char* p = static_cast<const char*>(block);
      while (size > 0) {
        ssize_t w = ::pwrite(f.fd, p, size, offset);
        if (w < 0 && errno == EINTR) continue;
        // A pwrite that writes nothing is reported as a full disk.
        if (w <= 0) {
          write_err = Errno(w < 0 ? errno : ENOSPC);
          break;
        }
        p += w;
        size -= static_cast<size_t>(w);
        offset += w;
      }
    }
    // Sizing to the entry keeps a trailing hole: with only bytes 0 to 4095 written and an entry
    // size of 10000, the file still ends at 10000 bytes.
    if (write_err.empty() && archive_entry_size_is_set(e) && ::ftruncate(f.fd, archive_entry_size(e)) != 0) {
      write_err = Errno(errno);
    }
    if (!write_err.empty()) return Failed(path, write_err);
    // times[0] is the access time, left unchanged through UTIME_OMIT when the entry has none;
    // times[1] is the modification time. They are set after all writes so that the writes do not
    // change them again.
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    if (archive_entry_atime_is_set(e)) {
      times[0].tv_sec = archive_entry_atime(e);
      times[0].tv_nsec = archive_entry_atime_nsec(e);
    }
    times[1].tv_sec = archive_entry_mtime(e);
    times[1].tv_nsec = archive_entry_mtime_nsec(e);
    (void)::futimens(f.fd, times);
    // Counts a file only when all of its data was written; the result of futimens is not checked.
    res.files++;
  }
};

}  // namespace

// Both paths are cleaned into component lists by Push, and the cleaned dest must be a prefix of
// the joined result. For dest "out" and name "a/../../etc", full goes [out,a], [out], [], [etc];
// etc differs from out, so the result is false. For name "/x" the leading empty piece is dropped,
// and rel becomes "x".
bool ContainedPath(const std::string& dest, const std::string& name, std::string* rel) {
  bool abs = !dest.empty() && dest[0] == '/';
  std::vector<std::string> base;
  for (const auto& c : Split(dest)) Push(base, c, abs);
  std::vector<std::string> full = base;
  for (const auto& c : Split(name)) Push(full, c, abs);
  // Fewer components than dest means the name climbed out of it.
  if (full.size() < base.size()) return false;
  for (size_t i = 0; i < base.size(); ++i) {
    if (full[i] != base[i]) return false;
  }
  // Above a relative folder ("." + "../x").
  for (size_t i = base.size(); i < full.size(); ++i) {
    if (full[i] == "..") return false;
  }
  // rel gets the components after dest joined by '/', and is empty when name resolves to dest
  // itself.
  if (rel) {
    rel->clear();
    for (size_t i = base.size(); i < full.size(); ++i) *rel += (rel->empty() ? "" : "/") + full[i];
  }
  return true;
}

ExtractResult Extract(const Source& src, const std::string& dest, const ExtractHooks& hooks) {
  ExtractResult res;
  // The gzip header first: a stream that does not start as gzip fails here.
  Feed feed;
  feed.src = &src;
  // A gzip header is ten bytes, starting with 0x1f 0x8b and compression method 8. These bytes are
  // read here and replayed to libarchive by Feed.
  feed.head.resize(10);
  size_t got = 0;
  // The source may return fewer bytes than asked, so the loop gathers until it has ten bytes or
  // reaches the end.
  while (got < feed.head.size()) {
    auto n = src(feed.head.data() + got, feed.head.size() - got);
    if (!n.ok()) {
      res.stop = ExtractResult::kGzip;
      res.error = n.error().message();
      return res;
    }
    if (*n == 0) break;
    got += *n;
  }
  if (got < feed.head.size()) {
    res.stop = ExtractResult::kGzip;
    res.error = got == 0 ? "EOF" : "unexpected EOF";
    return res;
  }
  if (static_cast<unsigned char>(feed.head[0]) != 0x1f || static_cast<unsigned char>(feed.head[1]) != 0x8b ||
      feed.head[2] != 8) {
    res.stop = ExtractResult::kGzip;
    res.error = "invalid header";
    return res;
  }

  // The destination is opened once; every entry is placed relative to this descriptor.
  Fd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.fd < 0) {
    res.stop = ExtractResult::kTar;
    res.error = "open " + dest + ": " + Errno(errno);
    return res;
  }
  // Keeps the thread's character set UTF-8 until Extract returns, covering every header read
  // below.
  Utf8Names names;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  // The empty format lets input with no tar data read as an archive without entries.
  archive_read_support_format_empty(a);
  Extractor x{root.fd, hooks, res};
  if (archive_read_open(a, &feed, nullptr, &Feed::Read, nullptr) != ARCHIVE_OK) {
    res.stop = ExtractResult::kTar;
    const char* s = archive_error_string(a);
    res.error = !feed.failed.empty() ? feed.failed : s ? s : "unreadable archive";
    archive_read_free(a);
    return res;
  }
  for (;;) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) break;
    // ARCHIVE_WARN still gives a usable header; anything below it stops reading, preferring the
    // source's own error text.
    if (rc < ARCHIVE_WARN) {
      res.stop = ExtractResult::kTar;
      const char* s = archive_error_string(a);
      res.error = !feed.failed.empty() ? feed.failed : s ? s : "unreadable entry";
      break;
    }
    const char* p = archive_entry_pathname(e);
    std::string name = p ? p : "";
    std::string rel_text;
    // A name that leaves dest is refused before any of its components is used.
    if (!ContainedPath(dest, name, &rel_text)) {
      x.Unsafe(name);
      continue;
    }
    std::vector<std::string> rel;
    if (!rel_text.empty()) rel = Split(rel_text);
    // path only appears in create_failed messages.
    std::string path = rel_text.empty() ? dest : dest + "/" + rel_text;
    // Checked before the type, since a hard link entry can carry the regular file type.
    if (archive_entry_hardlink(e)) continue;  // hard links are not placed
    switch (archive_entry_filetype(e)) {
      case AE_IFDIR:
        x.Folder(name, rel, archive_entry_perm(e) & 0777);
        break;
      case AE_IFLNK:
        x.Link(name, rel, archive_entry_symlink(e));
        break;
      case AE_IFREG:
        x.File(a, e, name, rel, path);
        break;
      default:
        break;  // devices, named pipes and the rest are not placed
    }
  }
  archive_read_free(a);
  return res;
}

}  // namespace folderstream
