/*
 * Path helpers and whole-file operations built on POSIX calls, with failures returned as
 * base::Error values whose texts name the path and the C library's error text. WriteFileAtomic
 * builds its temporary name from DirName and BaseName, and MakeDirs grows a path one part at a
 * time with JoinPath. ReadFile marks a missing file with the kind "notexist" so callers can test
 * it, while MoveAsideCorrupt logs and returns a name instead of an error. FileLock takes an
 * exclusive flock in its constructor and releases it by closing the descriptor in its destructor.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/log.h"
#include "base/strings.h"

namespace base {

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  // An absolute b replaces a: JoinPath("/var", "/etc") is "/etc".
  if (!b.empty() && b.front() == '/') return std::string(b);
  std::string out(a);
  if (out.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // "x" gives ".", "/x" gives "/", and "a/b/" gives "a/b", since trailing slashes are not stripped
  // here.
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are dropped first, so "a/b/" gives "b"; "/" keeps its one slash and gives "".
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, std::string_view temp_prefix) {
  const std::string prefix = temp_prefix.empty() ? "." + BaseName(path) + ".tmp-" : std::string(temp_prefix);
  std::string tmpl = JoinPath(DirName(path), prefix + "XXXXXX");
  // mkstemp replaces the six X's in place and opens the new file; keeping it in the target's
  // folder lets rename stay on one file system.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Errorf("create temp file for {}: {}", path, strerror(errno));
  // The message is formatted first, so errno still holds the failed call's code when close and
  // unlink run; every later failure removes the temporary file.
  auto fail = [&](const char* what) {
    Error e = Errorf("{} {}: {}", what, tmpl, strerror(errno));
    ::close(fd);
    ::unlink(tmpl.c_str());
    return e;
  };
  // mkstemp creates the file as 0600, so the wanted mode is set before any data is written.
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  const char* p = data.data();
  size_t left = data.size();
  // A short write advances p and writes the rest; EINTR retries the same piece.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The data reaches the disk before the new name can point at it.
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    Error e = Errorf("close {}: {}", tmpl, strerror(errno));
    ::unlink(tmpl.c_str());
    return e;
  }
  // rename swaps the file in one step: a reader sees either the old contents or the new ones.
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    Error e = Errorf("rename {} {}: {}", tmpl, path, strerror(errno));
    ::unlink(tmpl.c_str());
    return e;
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    // errno is saved before formatting; only ENOENT gets the "notexist" kind.
    return Error(fmt::format("open {}: {}", path, strerror(e)), e == ENOENT ? "notexist" : "");
  }
  std::string out;
  char buf[65536];
  // Reads 64 KiB at a time until read returns 0 at end of file.
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Errorf("read {}: {}", path, strerror(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Error MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  std::string cur;
  for (const std::string& part : Split(path, "/")) {
    // For an absolute path cur starts as "/", so the parts build "/a", then "/a/b"; empty parts
    // from doubled slashes are skipped.
    if (cur.empty() && path[0] == '/') cur = "/";
    if (part.empty()) continue;
    cur = JoinPath(cur, part);
    // EEXIST is accepted, so folders that already exist are passed over.
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return Errorf("mkdir {}: {}", cur, strerror(errno));
  }
  return {};
}

std::string MoveAsideCorrupt(const std::string& path, std::string_view why) {
  std::string aside = fmt::format("{}.corrupt-{}", path, static_cast<long long>(::time(nullptr)));
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    QV_LOG("store: cannot move unreadable {} aside: {}", path, strerror(errno));
    return "";
  }
  QV_LOG("store: {} was unreadable ({}); kept it as {}", path, SafeText(why), aside);
  return aside;
}

FileLock::FileLock(const std::string& path) {
  // The lock file is created as 0600 when missing.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return;
  // EINTR retries the wait; any other failure closes the file and leaves fd_ at -1, so locked()
  // reads false.
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
}

FileLock::~FileLock() {
  // Closing the descriptor releases the flock.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace base
