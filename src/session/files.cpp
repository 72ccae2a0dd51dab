// Folder listings, ranged reads, uploads and deletes for the file browser,
// and the path finder for chat text.
#include "session/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>

#include <re2/re2.h>

#include "base/errno_text.h"
#include "base/files.h"
#include "base/strings.h"

namespace session {
namespace {

// Formats the op, the path and the errno text, and tags ENOENT with the kind notexist so that
// callers can tell a missing path from other failures.
base::Error OpError(std::string_view op, const std::string& path, int err) {
  return base::Error(fmt::format("{} {}: {}", op, path, base::ErrnoText(err)), err == ENOENT ? "notexist" : "");
}

// Lexical clean: repeated separators, "." and ".." resolved.
std::string Clean(const std::string& path) {
  // Works on the text alone and follows no links: a//b/./c/../d gives a/b/d, ../x stays ../x, /..
  // gives / and a/.. gives ".".
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  for (const auto& p : base::Split(path, "/")) {
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      // A leading .. is kept in a relative path so the result still points above its start; above
      // the root it is dropped.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
      continue;
    }
    parts.push_back(p);
  }
  std::string out = (rooted ? "/" : "") + base::Join(parts, "/");
  return out.empty() ? "." : out;
}

std::string JoinClean(const std::string& a, const std::string& b) {
  if (a.empty()) return Clean(b);
  return Clean(a + "/" + b);
}

// Both slash kinds are accepted after the tilde, so ~\docs also counts as relative to home.
bool TildeSlash(const std::string& p) { return p.size() >= 2 && p[0] == '~' && (p[1] == '/' || p[1] == '\\'); }

// Maps a readdir type code to the type bits that ModeWord sets, without permission bits; regular
// and unknown types give 0.
uint32_t TypeFlagsOfDirent(unsigned char t) {
  switch (t) {
    case DT_DIR: return kModeDir;
    case DT_LNK: return kModeSymlink;
    case DT_BLK: return kModeDevice;
    case DT_CHR: return kModeDevice | kModeCharDevice;
    case DT_FIFO: return kModeNamedPipe;
    case DT_SOCK: return kModeSocket;
    default: return 0;
  }
}

struct DirItem {
  std::string name;
  unsigned char type;
};

// Every entry of a folder but "." and "..", in the folder's order.
base::Result<std::vector<DirItem>> ReadDirItems(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return OpError("open", dir, errno);
  std::vector<DirItem> out;
  while (true) {
    // errno is zeroed before each readdir because a null return means both end and error, and only
    // a set errno tells them apart.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      const int err = errno;
      ::closedir(d);
      if (err) return OpError("readdirent", dir, err);
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char t = e->d_type;
    // When the file system reports no type, lstat decides, but it tells only folder, link or
    // regular; a failed lstat leaves DT_UNKNOWN.
    if (t == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat((dir + "/" + name).c_str(), &st) == 0) {
        t = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
    }
    out.push_back({std::move(name), t});
  }
  return out;
}

std::string Lower(const std::string& s) { return base::ToLower(s); }

}  // namespace

// Keeps the permission bits and turns the file type and the setuid, setgid and sticky bits into
// flag words: a folder with 0755 gives 0755 plus kModeDir.
uint32_t ModeWord(unsigned m) {
  uint32_t w = m & 0777;
  switch (m & S_IFMT) {
    case S_IFDIR: w |= kModeDir; break;
    case S_IFLNK: w |= kModeSymlink; break;
    case S_IFBLK: w |= kModeDevice; break;
    case S_IFCHR: w |= kModeDevice | kModeCharDevice; break;
    case S_IFIFO: w |= kModeNamedPipe; break;
    case S_IFSOCK: w |= kModeSocket; break;
    default: break;
  }
  if (m & S_ISUID) w |= kModeSetuid;
  if (m & S_ISGID) w |= kModeSetgid;
  if (m & S_ISVTX) w |= kModeSticky;
  return w;
}

base::Json ToJson(const FileEntry& e) {
  return base::Json{{"name", e.Name},   {"size", e.Size},           {"mtime", e.Mtime},
                    {"isDir", e.IsDir}, {"isSymlink", e.IsSymlink}, {"mode", e.Mode}};
}

// isDir and line are written only when set, so a plain file hit without a line number has just
// text and resolved.
base::Json ToJson(const chatPathHit& h) {
  base::Json j{{"text", h.Text}, {"resolved", h.Resolved}};
  if (h.IsDir) j["isDir"] = true;
  if (h.Line != 0) j["line"] = h.Line;
  return j;
}

std::string ResolvePath(const std::string& path) {
  // An empty path and a bare ~ both mean the home folder; any other path, relative ones included,
  // is returned as is without cleaning.
  if (path.empty() || path == "~") return base::HomeDir();
  if (TildeSlash(path)) return JoinClean(base::HomeDir(), path.substr(2));
  return path;
}

DirListing ListDir(const std::string& path) {
  DirListing out;
  out.resolved = ResolvePath(path);
  auto items = ReadDirItems(out.resolved);
  if (!items) {
    out.err = items.error();
    return out;
  }
  for (const auto& it : *items) {
    FileEntry e;
    e.Name = it.name;
    e.IsDir = it.type == DT_DIR;
    e.IsSymlink = it.type == DT_LNK;
    e.Mode = TypeFlagsOfDirent(it.type);
    const std::string full = out.resolved + "/" + it.name;
    struct stat st {};
    // stat follows links, so a link to a folder is listed as a folder with the target's size and
    // mode while IsSymlink comes from the entry; a broken link falls back to lstat and keeps its
    // link mode, and if both fail only the type flags remain.
    if (::stat(full.c_str(), &st) == 0) {
      e.Size = st.st_size;
      e.Mtime = st.st_mtim.tv_sec;
      e.Mode = ModeWord(st.st_mode);
      e.IsDir = S_ISDIR(st.st_mode);
    } else if (::lstat(full.c_str(), &st) == 0) {
      e.Size = st.st_size;
      e.Mtime = st.st_mtim.tv_sec;
      e.Mode = ModeWord(st.st_mode);
    }
    out.entries.push_back(std::move(e));
  }
  // Folders come before everything else, then names compare without regard to case; stable_sort
  // keeps readdir order for names that are equal once lowered.
  std::stable_sort(out.entries.begin(), out.entries.end(), [](const FileEntry& a, const FileEntry& b) {
    if (a.IsDir != b.IsDir) return a.IsDir;
    return Lower(a.Name) < Lower(b.Name);
  });
  return out;
}

base::Result<std::vector<std::string>> Browse(const std::string& dir) {
  auto items = ReadDirItems(dir);
  if (!items) return items.error();
  std::vector<std::string> names;
  for (const auto& it : *items) {
    // Only entries whose type is DT_DIR count, so links to folders are left out, and names
    // starting with a dot are hidden; the result is sorted by byte value.
    if (it.type == DT_DIR && !base::HasPrefix(it.name, ".")) names.push_back(it.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

FileRange ReadFileRange(const std::string& path, int64_t offset, int64_t length) {
  FileRange out;
  // Non-blocking: opening a FIFO without a writer must not wait.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    out.err = OpError("open", path, errno);
    return out;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.err = OpError("stat", path, errno);
    return out;
  }
  // size is filled before the type checks, so it is also reported along with the folder and
  // not-regular errors.
  out.size = st.st_size;
  if (S_ISDIR(st.st_mode)) {
    out.err = base::Error("is a directory");
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.err = base::Error("not a regular file");
    return out;
  }
  // A non-positive length returns the size and no data, without error.
  if (length <= 0) return out;
  // The length is capped at kMaxReadRange and then cut at the end of file: size 100, offset 90 and
  // length 50 read 10 bytes, and an offset at or past the end reads nothing.
  length = std::min(length, kMaxReadRange);
  if (offset >= out.size) return out;
  if (offset >= 0 && offset + length > out.size) length = out.size - offset;
  if (offset < 0) {
    out.err = base::Error(fmt::format("read {}: negative offset", path));
    return out;
  }
  out.data.resize(static_cast<size_t>(length));
  size_t got = 0;
  // pread is looped because it may return fewer bytes than asked; EINTR retries, and a zero read
  // stops early, so data is cut to what was actually read.
  while (got < out.data.size()) {
    const ssize_t n = ::pread(fd, out.data.data() + got, out.data.size() - got, offset + static_cast<int64_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      out.err = OpError("read", path, errno);
      out.data.clear();
      return out;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.data.resize(got);
  return out;
}

// Puts " (n)" before the extension of the last path element, tries n from 1 to 999 and returns the
// first candidate stat reports missing: /d/a.txt tries /d/a (1).txt, while /d.x/f gives /d.x/f (1)
// because a dot in a folder name is ignored; "" when none is free.
std::string PickRenamed(const std::string& dst) {
  const size_t slash = dst.rfind('/');
  const size_t elem = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = dst.rfind('.');
  std::string base = dst, ext;
  if (dot != std::string::npos && dot >= elem) {
    base = dst.substr(0, dot);
    ext = dst.substr(dot);
  }
  for (int n = 1; n <= 999; ++n) {
    std::string candidate = fmt::format("{} ({}){}", base, n, ext);
    struct stat st {};
    // A candidate that stat fails on for any reason other than ENOENT is treated as taken.
    if (::stat(candidate.c_str(), &st) != 0 && errno == ENOENT) return candidate;
  }
  return "";
}

UploadTarget ResolveUploadPath(const std::string& dst, UploadMode mode) {
  UploadTarget out;
  struct stat st {};
  // Only a target that stat reports missing is free; any other stat error is returned.
  if (::stat(dst.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      out.path = dst;
      return out;
    }
    out.err = OpError("stat", dst, errno);
    return out;
  }
  out.exists = true;
  // exists is set for every existing target, and only kRename picks a new name; the other modes
  // reuse dst.
  if (mode != UploadMode::kRename) {
    out.path = dst;
    return out;
  }
  out.path = PickRenamed(dst);
  if (out.path.empty()) out.err = base::Errorf("no free numbered name beside {}", dst);
  return out;
}

base::Error WriteFileAtomic(const std::string& path, std::string_view body) {
  // A replaced file keeps its permissions; a new one is private.
  mode_t mode = 0600;
  struct stat st {};
  // Only a regular file's permission bits are kept, and the 0777 mask drops setuid, setgid and
  // sticky.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 0777;
  return base::WriteFileAtomic(path, body, mode, ".qv-upload-");
}

namespace {

// Counts the tree below (and including) path without following links.
base::Error CountTree(const std::string& path, DeleteStats& stats) {
  struct stat st {};
  // lstat makes a link count as one entry of its own size without following it; children go in
  // name order, and the first error stops the count.
  if (::lstat(path.c_str(), &st) != 0) return OpError("lstat", path, errno);
  stats.Count++;
  if (!S_ISDIR(st.st_mode)) {
    stats.TotalBytes += st.st_size;
    return {};
  }
  auto items = ReadDirItems(path);
  if (!items) return items.error();
  std::sort(items->begin(), items->end(), [](const DirItem& a, const DirItem& b) { return a.name < b.name; });
  for (const auto& it : *items) {
    if (auto err = CountTree(path + "/" + it.name, stats)) return err;
  }
  return {};
}

// Removes the tree; goes on past failures and returns the first.
base::Error RemoveTree(const std::string& path) {
  struct stat st {};
  // A path already gone counts as removed, so entries that vanish during removal are not errors.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? base::Error() : OpError("lstat", path, errno);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return OpError("unlinkat", path, errno);
    return {};
  }
  base::Error first;
  auto items = ReadDirItems(path);
  if (!items) {
    first = items.error();
  } else {
    for (const auto& it : *items) {
      auto err = RemoveTree(path + "/" + it.name);
      if (err && !first) first = err;
    }
  }
  // The folder's own rmdir failure is reported only when nothing below it failed first.
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT && !first) first = OpError("unlinkat", path, errno);
  return first;
}

}  // namespace

DeleteResult Delete(const std::string& path, bool recursive, bool dry_run) {
  DeleteResult out;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    out.err = OpError("lstat", path, errno);
    return out;
  }
  // A recursive folder delete counts the whole tree first and removes nothing when the count
  // fails, returning the partial counts; with dry_run only the counts come back.
  if (S_ISDIR(st.st_mode) && recursive) {
    DeleteStats counted;
    if (auto err = CountTree(path, counted)) {
      out.stats = counted;
      out.err = err;
      return out;
    }
    out.stats = counted;
    if (!dry_run) out.err = RemoveTree(path);
    return out;
  }
  if (S_ISDIR(st.st_mode)) {
    // Without recursive, a folder is removed only when it reads as empty; a folder that cannot be
    // read is left for rmdir to decide.
    auto items = ReadDirItems(path);
    if (items && !items->empty()) {
      out.err = base::Error("directory not empty");
      return out;
    }
    out.stats = {1, 0};
    if (!dry_run && ::rmdir(path.c_str()) != 0) out.err = OpError("remove", path, errno);
    return out;
  }
  // Anything else counts as one entry of its lstat size, so a link counts its own size and not its
  // target's.
  out.stats = {1, st.st_size};
  if (!dry_run && ::unlink(path.c_str()) != 0) out.err = OpError("remove", path, errno);
  return out;
}

namespace {

const RE2& PathCandidateRe() {
  // The pattern is compiled once and never freed. It matches drive-letter, absolute, tilde,
  // dot-relative and slash-separated relative paths, or a bare name with an extension of up to
  // eight characters, each optionally followed by :line or :line:col.
  static const RE2* re = new RE2(
      R"(((?:[A-Za-z]:[\\/][\w./\\\-+@%]+|/[\w./\\\-+@%]+|~[/\\][\w./\\\-+@%]*|\.{1,2}[/\\][\w./\\\-+@%]+|[\w][\w\-+@%]*(?:[/\\][\w.\-+@%]+)+|[\w][\w\-+@%]*\.[A-Za-z][\w]{0,7})(?::\d+(?::\d+)?)?))");
  return *re;
}

const RE2& PathLineSuffixRe() {
  // Captures the line of a trailing :line or :line:col; the column is matched but not kept.
  static const RE2* re = new RE2(R"(:(\d+)(?::\d+)?$)");
  return *re;
}

// "" when the token cannot be resolved.
std::string ResolveChatPath(const std::string& cwd, const std::string& p) {
  if (p == "~") return base::HomeDir();
  if (TildeSlash(p)) return JoinClean(base::HomeDir(), p.substr(2));
  // Absolute paths are kept without cleaning; relative ones need a cwd to be joined against and
  // cleaned, so without one they are skipped.
  if (base::HasPrefix(p, "/")) return p;
  if (cwd.empty()) return "";
  return JoinClean(cwd, p);
}

}  // namespace

std::vector<chatPathHit> ScanChatPaths(const std::string& cwd, std::string_view text) {
  std::vector<chatPathHit> hits;
  if (text.empty()) return hits;
  re2::StringPiece input(text.data(), text.size());
  std::set<std::string> seen;
  std::string match;
  // At most 200 candidates are examined, duplicates and misses included, which bounds the work on
  // long text.
  for (int n = 0; n < 200 && RE2::FindAndConsume(&input, PathCandidateRe(), &match); ++n) {
    std::string tok = match;
    while (!tok.empty() && std::string_view(".,;!?)]}>").find(tok.back()) != std::string_view::npos) tok.pop_back();
    // Tokens are deduplicated after stripping, so each distinct token is handled once.
    if (tok.empty() || !seen.insert(tok).second) continue;
    std::string path_part = tok;
    int line = 0;
    re2::StringPiece groups[2];
    if (PathLineSuffixRe().Match(tok, 0, tok.size(), RE2::UNANCHORED, groups, 2)) {
      path_part = tok.substr(0, static_cast<size_t>(groups[0].data() - tok.data()));
      int v = 0;
      auto [end, ec] = std::from_chars(groups[1].data(), groups[1].data() + groups[1].size(), v);
      line = ec == std::errc() && end == groups[1].data() + groups[1].size() ? v : 0;
    }
    const std::string resolved = ResolveChatPath(cwd, path_part);
    if (resolved.empty()) continue;
    struct stat st {};
    // Only tokens that name something existing at the time of the scan are kept, and a folder hit
    // never carries a line.
    if (::stat(resolved.c_str(), &st) != 0) continue;
    chatPathHit h;
    h.Text = tok;
    h.Resolved = resolved;
    h.IsDir = S_ISDIR(st.st_mode);
    h.Line = h.IsDir ? 0 : line;
    hits.push_back(std::move(h));
  }
  return hits;
}

}  // namespace session
