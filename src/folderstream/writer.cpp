/*
 * Builds the folder stream with libarchive: a gzip-filtered, restricted PAX tar whose output goes
 * to the Sink through Impl::Out. AddTree and AddSource clean the given path. Add writes one entry
 * for each object seen by lstat, and Walk recurses into folders in sorted name order. The first
 * sink error is kept in sink_err; it ends later calls and is returned in place of libarchive's
 * message. Each public call switches the thread to UTF-8 names while it runs, and Close must run
 * before destruction for the archive to be finished.
 */
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "base/files.h"
#include "folderstream/errno_string.h"
#include "folderstream/folderstream.h"
#include "folderstream/locale.h"

namespace folderstream {
namespace {

// The cleaned form of a path, as the walk names it ("a//b/" → "a/b").
std::string CleanPath(const std::string& p) {
  // "a/../.." gives "..", "/.." gives "/", and an empty result becomes ".".
  std::vector<std::string> parts;
  bool abs = !p.empty() && p[0] == '/';
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string c = p.substr(i, j - i);
    i = j + 1;
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!abs) {
        parts.push_back(c);
      }
      continue;
    }
    parts.push_back(c);
  }
  std::string out = abs ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) out += (k ? "/" : "") + parts[k];
  if (out.empty()) out = ".";
  return out;
}

// "dir/sub/" gives "sub", "/" stays "/", and "" gives ".".
std::string LastElement(const std::string& path) {
  std::string c = CleanPath(path);
  if (c == "/") return "/";
  size_t k = c.rfind('/');
  return k == std::string::npos ? c : c.substr(k + 1);
}

}  // namespace

struct Writer::Impl {
  Sink sink;
  archive* a = nullptr;
  archive_entry* entry = nullptr;
  base::Error sink_err;
  bool closed = false;
  std::map<uid_t, std::string> users;
  std::map<gid_t, std::string> groups;

  // Only the first sink error is kept. Returning -1 makes the current libarchive call fail, and
  // ArchiveError then reports sink_err.
  static la_ssize_t Out(struct archive*, void* self, const void* buf, size_t n) {
    auto* me = static_cast<Impl*>(self);
    if (auto err = me->sink(std::string_view(static_cast<const char*>(buf), n))) {
      if (!me->sink_err) me->sink_err = err;
      return -1;
    }
    return static_cast<la_ssize_t>(n);
  }

  base::Error ArchiveError(const std::string& what) {
    if (sink_err) return sink_err;
    const char* s = archive_error_string(a);
    return base::Error(what + ": " + (s ? s : "archive error"));
  }

  // Caches the looked-up name for each id, including an empty one when the lookup fails, so each
  // id is resolved once per Writer. An empty name is left out of the entry.
  const std::string& User(uid_t uid) {
    auto it = users.find(uid);
    if (it != users.end()) return it->second;
    struct passwd pw {}, *res = nullptr;
    char buf[4096];
    std::string name;
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &res) == 0 && res) name = res->pw_name;
    return users[uid] = name;
  }
  const std::string& Group(gid_t gid) {
    auto it = groups.find(gid);
    if (it != groups.end()) return it->second;
    struct group gr {}, *res = nullptr;
    char buf[4096];
    std::string name;
    if (::getgrgid_r(gid, &gr, buf, sizeof buf, &res) == 0 && res) name = res->gr_name;
    return groups[gid] = name;
  }

  // One entry for the object at `path` (not followed), named `name`.
  base::Error Add(const std::string& path, const std::string& name, const struct stat& st) {
    archive_entry_clear(entry);
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_perm(entry, st.st_mode & 07777);
    archive_entry_set_uid(entry, st.st_uid);
    archive_entry_set_gid(entry, st.st_gid);
    if (const std::string& u = User(st.st_uid); !u.empty()) archive_entry_set_uname(entry, u.c_str());
    if (const std::string& g = Group(st.st_gid); !g.empty()) archive_entry_set_gname(entry, g.c_str());
    // The modification time rounded to the nearest second; no access or
    // change time.
    time_t mtime = st.st_mtim.tv_sec + (st.st_mtim.tv_nsec >= 500000000 ? 1 : 0);
    // With tv_sec 10 and tv_nsec 600000000 the entry gets 11; with 400000000 it gets 10.
    archive_entry_set_mtime(entry, mtime, 0);
    int fd = -1;
    if (S_ISREG(st.st_mode)) {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_size(entry, st.st_size);
      // The file is opened before its header is written. fstat on the descriptor confirms it is
      // still a regular file, since the path may have been replaced after lstat.
      fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return base::Error("open " + path + ": " + Errno(errno));
      struct stat now {};
      if (::fstat(fd, &now) != 0 || !S_ISREG(now.st_mode)) {
        ::close(fd);
        return base::Error("open " + path + ": changed while being read");
      }
    } else if (S_ISDIR(st.st_mode)) {
      archive_entry_set_filetype(entry, AE_IFDIR);
    } else if (S_ISLNK(st.st_mode)) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      std::string target(4096, '\0');
      ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      // readlink adds no terminator, so the text is cut to the length it returned; a target longer
      // than the buffer is cut to 4096 bytes.
      target.resize(n > 0 ? static_cast<size_t>(n) : 0);  // unreadable: an empty text
      archive_entry_set_symlink(entry, target.c_str());
    } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
      archive_entry_set_filetype(entry, S_ISCHR(st.st_mode) ? AE_IFCHR : AE_IFBLK);
      archive_entry_set_rdev(entry, st.st_rdev);
    } else if (S_ISFIFO(st.st_mode)) {
      archive_entry_set_filetype(entry, AE_IFIFO);
    } else {
      return base::Error(path + ": sockets not supported");
    }
    // The header's size comes from lstat, and the read loop below never goes past it.
    if (archive_write_header(a, entry) < ARCHIVE_WARN) {
      if (fd >= 0) ::close(fd);
      return ArchiveError("write header " + name);
    }
    if (fd < 0) return {};
    std::string buf(64 * 1024, '\0');
    int64_t left = st.st_size;
    base::Error err;
    while (left > 0) {
      // Reads are capped at left, so a file that grew after lstat contributes only its first
      // st_size bytes.
      ssize_t n = ::read(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(left, buf.size())));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = base::Error("read " + path + ": " + Errno(errno));
        break;
      }
      if (n == 0) break;  // shrunk meanwhile: the entry is padded
      if (archive_write_data(a, buf.data(), static_cast<size_t>(n)) < 0) {
        err = ArchiveError("write " + name);
        break;
      }
      left -= n;
    }
    ::close(fd);
    return err;
  }

  // Collects and sorts a folder's names before recursing, so each directory stream is closed
  // before descending and entries come in byte order.
  base::Error Walk(const std::string& dir, const std::string& prefix) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return base::Error("open " + dir + ": " + Errno(errno));
    std::vector<std::string> names;
    // readdir returns null both at the end and on error; errno is cleared first so that only an
    // error leaves it set.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    int e = errno;
    ::closedir(d);
    if (e != 0) return base::Error("read " + dir + ": " + Errno(e));
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      // Avoids "//name" when walking from the root.
      std::string path = dir == "/" ? "/" + n : dir + "/" + n;
      std::string name = prefix.empty() ? n : prefix + "/" + n;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) return base::Error("lstat " + path + ": " + Errno(errno));
      if (auto err = Add(path, name, st)) return err;
      // The decision uses lstat's result, so a link to a folder becomes a link entry and is not
      // descended.
      if (S_ISDIR(st.st_mode)) {
        if (auto err = Walk(path, name)) return err;
      }
    }
    return {};
  }
};

Writer::Writer(Sink sink) : impl_(std::make_unique<Impl>()) {
  Utf8Names names;
  impl_->sink = std::move(sink);
  impl_->a = archive_write_new();
  impl_->entry = archive_entry_new();
  archive_write_add_filter_gzip(impl_->a);
  archive_write_set_format_pax_restricted(impl_->a);
  // Block size 0 turns off output blocking, so bytes go to the sink without being padded to full
  // blocks.
  archive_write_set_bytes_per_block(impl_->a, 0);
  // An open failure is kept in sink_err, so every later call returns it.
  if (archive_write_open(impl_->a, impl_.get(), nullptr, &Impl::Out, nullptr) != ARCHIVE_OK) {
    impl_->sink_err = impl_->ArchiveError("open archive");
  }
}

Writer::~Writer() {
  archive_entry_free(impl_->entry);
  // Without Close the archive is dropped unfinished: nothing more is written.
  if (!impl_->closed) {
    // archive_write_free finishes an archive that is still open; the replaced sink makes that
    // output fail instead of reaching the real sink.
    impl_->sink = [](std::string_view) { return base::Error("abandoned"); };
  }
  archive_write_free(impl_->a);
}

base::Error Writer::AddTree(const std::string& dir) {
  Utf8Names names;
  if (impl_->sink_err) return impl_->sink_err;
  return impl_->Walk(CleanPath(dir), "");
}

base::Error Writer::AddSource(const std::string& path) {
  Utf8Names names;
  if (impl_->sink_err) return impl_->sink_err;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Error("lstat " + path + ": " + Errno(errno));
  std::string base = CleanPath(path);
  std::string name = LastElement(path);
  if (S_ISDIR(st.st_mode)) {
    // The folder's own entry gets a trailing slash, and its contents follow beneath its last
    // element: "/home/u/docs/" gives "docs/", then "docs/a.txt".
    if (auto err = impl_->Add(base, name + "/", st)) return err;
    return impl_->Walk(base, name);
  }
  return impl_->Add(base, name, st);
}

base::Error Writer::Close() {
  Utf8Names names;
  // Set before closing, so the destructor leaves the sink alone even when close fails.
  impl_->closed = true;
  if (archive_write_close(impl_->a) != ARCHIVE_OK) return impl_->ArchiveError("close archive");
  return impl_->sink_err;
}

}  // namespace folderstream
