#include "relay/copy_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "folderstream/folderstream.h"
#include "relay/shell_target.h"

namespace relay {
namespace {

namespace fs = std::filesystem;

std::string Errno(int e) { return std::strerror(e); }

// The path on this host: absolute as given, else under the home folder.
std::string Resolve(const std::string& path) {
  if (base::HasPrefix(path, "/")) return fs::path(path).lexically_normal().string();
  std::string home = base::HomeDir();
  fs::path p = home.empty() ? fs::path(path) : fs::path(home) / path;
  return p.lexically_normal().string();
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An unnamed file in `dir` (mode 0600), gone once closed: a folder stream
// waits there instead of in memory.
int SpoolFile(const std::string& dir, std::string* err) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string tmpl = base::JoinPath(dir, ".qcp-spool-XXXXXX");
  fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    *err = "create spool file in " + dir + ": " + Errno(errno);
    return -1;
  }
  ::unlink(tmpl.c_str());
  return fd;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads a spooled stream from its start.
folderstream::Source FileSource(int fd) {
  ::lseek(fd, 0, SEEK_SET);
  return [fd](char* buf, size_t n) -> base::Result<size_t> {
    for (;;) {
      ssize_t k = ::read(fd, buf, n);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return base::Error("read spool: " + Errno(errno));
      return static_cast<size_t>(k);
    }
  };
}

// One folder push: the stream is spooled, then extracted on a clean close.
struct DirPush {
  std::mutex mu;
  int fd = -1;
  std::string target;
  int64_t received = 0;
  bool failed = false;
  void CloseFile() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~DirPush() { CloseFile(); }
};

void HandleQCPPushDir(const StreamPtr& s, const OpenPayload& p, std::string target) {
  if (IsDir(target) && !p.name.empty()) {
    std::string name = base::BaseName(p.name);
    if (name.empty() || name == ".." || name == "/") {
      s->SendOpenErr("invalid name: " + p.name);
      return;
    }
    if (name != ".") target = base::JoinPath(target, name);
  }
  if (auto err = base::MakeDirs(target, 0755)) {
    s->SendOpenErr("create directory: " + err.message());
    return;
  }
  if (!IsDir(target)) {
    s->SendOpenErr("create directory: mkdir " + target + ": not a directory");
    return;
  }
  std::string err;
  auto push = std::make_shared<DirPush>();
  push->target = target;
  push->fd = SpoolFile(target, &err);
  if (push->fd < 0) {
    s->SendOpenErr("create file: " + err);
    return;
  }
  std::weak_ptr<Stream> weak = s;
  const std::string peer = base::SafeText(s->RemoteHost);
  s->OnData = [push, weak](std::string data) {
    auto st = weak.lock();
    std::lock_guard<std::mutex> lock(push->mu);
    if (push->failed || push->fd < 0) return;
    if (!WriteAll(push->fd, data)) {
      std::string why = "write spool: " + Errno(errno);
      QV_LOG("qcp push write error: {}", why);
      push->failed = true;
      push->CloseFile();
      if (st) st->SendClose(1, "write error: " + why);
      return;
    }
    push->received += static_cast<int64_t>(data.size());
    if (st && AckDue(push->received, static_cast<int64_t>(data.size()))) st->SendAck(push->received);
  };
  s->OnClose = [push, weak, peer](int64_t code, std::string text) {
    auto st = weak.lock();
    std::lock_guard<std::mutex> lock(push->mu);
    if (push->failed) return;
    if (code != 0 || !text.empty()) {
      push->CloseFile();
      return;
    }
    folderstream::ExtractHooks hooks;
    hooks.unsafe = [](const std::string& name) {
      QV_LOG("qcp push dir: skipping unsafe path: {}", base::SafeText(name));
    };
    hooks.create_failed = [](const std::string& path, const std::string& why) {
      QV_LOG("qcp push dir: create {}: {}", base::SafeText(path), base::SafeText(why));
    };
    auto res = folderstream::Extract(FileSource(push->fd), push->target, hooks);
    push->CloseFile();
    if (res.stop == folderstream::ExtractResult::kGzip) {
      QV_LOG("qcp push dir: gzip error: {}", base::SafeText(res.error));
      if (st) st->SendClose(1, "gzip error: " + res.error);
      return;
    }
    if (res.stop == folderstream::ExtractResult::kTar) {
      QV_LOG("qcp push dir: tar error: {}", base::SafeText(res.error));
      if (st) st->SendClose(1, "tar error: " + res.error);
      return;
    }
    QV_LOG("qcp push dir: extracted {} files to {} from {}", res.files, base::SafeText(push->target), peer);
    if (!st) return;
    if (res.failed > 0) {
      st->SendClose(1, std::to_string(res.failed) + " entries failed");
    } else {
      st->SendClose(0, "");
    }
  };
  s->Ready();
  s->SendOpenOK(OpenOKPayload{"qcp-push"});
  QV_LOG("qcp push dir: receiving tar stream to {} from {}", base::SafeText(target), peer);
}

// Sends bytes in chunks under the window; false when the receiver went.
bool SendAll(const StreamPtr& s, std::string_view data) {
  while (!data.empty()) {
    std::string_view piece = data.substr(0, kChunkSize);
    if (!s->SendDataWait(piece)) return false;
    data.remove_prefix(piece.size());
  }
  return true;
}

void HandleQCPPullDir(const StreamPtr& s, const std::string& path, const std::string& spool_dir) {
  const std::string peer = base::SafeText(s->RemoteHost);
  // The sender stops when the stream ends; the peer's close changes nothing else.
  s->OnClose = [](int64_t, std::string) {};
  s->Ready();
  OpenOKPayload ok;
  ok.kind = "qcp-pull";
  ok.dir = true;
  s->SendOpenOK(ok);
  QV_LOG("qcp pull dir: sending {}/ to {}", base::SafeText(path), peer);
  std::string err;
  int fd = SpoolFile(spool_dir, &err);
  if (fd < 0) {
    s->SendClose(1, "tar error: " + err);
    return;
  }
  base::Error werr;
  {
    folderstream::Writer w([fd](std::string_view data) -> base::Error {
      if (!WriteAll(fd, data)) return base::Error("write spool: " + Errno(errno));
      return {};
    });
    werr = w.AddTree(path);
    if (!werr) werr = w.Close();
  }
  if (werr) {
    ::close(fd);
    s->SendClose(1, "tar error: " + werr.message());
    return;
  }
  auto src = FileSource(fd);
  std::string buf(kChunkSize, '\0');
  for (;;) {
    auto n = src(buf.data(), buf.size());
    if (!n.ok()) {
      s->SendClose(1, "tar error: " + n.error().message());
      break;
    }
    if (*n == 0) {
      s->SendClose(0, "");
      QV_LOG("qcp pull dir: sent {}/ to {}", base::SafeText(path), peer);
      break;
    }
    if (!SendAll(s, std::string_view(buf.data(), *n))) break;  // the receiver went
  }
  ::close(fd);
}

// One file push.
struct Push {
  std::mutex mu;
  int fd = -1;
  std::string tmp, target;
  int64_t received = 0;
  bool failed = false;
  void CloseFile() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

uint32_t ModeWord(mode_t mode) {
  uint32_t w = mode & 0777;
  if (mode & S_ISUID) w |= 1u << 23;
  if (mode & S_ISGID) w |= 1u << 22;
  if (mode & S_ISVTX) w |= 1u << 20;
  return w;
}

mode_t FileMode(uint32_t w) {
  mode_t m = w & 0777;
  if (w & (1u << 23)) m |= S_ISUID;
  if (w & (1u << 22)) m |= S_ISGID;
  if (w & (1u << 20)) m |= S_ISVTX;
  return m;
}

void HandleQCPPush(const StreamPtr& s, const OpenPayload& p) {
  if (p.path.empty()) {
    s->SendOpenErr("path required");
    return;
  }
  std::string target = Resolve(p.path);
  if (p.dir) return HandleQCPPushDir(s, p, target);
  if (base::HasSuffix(p.path, "/") && !IsDir(target)) {
    // A path that names a folder must be one: nothing is created for it.
    s->SendOpenErr("not a directory: " + p.path);
    return;
  }
  if (IsDir(target)) {
    if (p.name.empty()) {
      s->SendOpenErr("target path is a directory (send source filename with Name field)");
      return;
    }
    // Only the last element of the name: nothing lands outside the folder.
    std::string name = base::BaseName(p.name);
    if (name.empty() || name == "." || name == ".." || name == "/") {
      s->SendOpenErr("invalid name: " + p.name);
      return;
    }
    target = base::JoinPath(target, name);
  }
  if (auto err = base::MakeDirs(base::DirName(target), 0755)) {
    s->SendOpenErr("create directory: " + err.message());
    return;
  }
  auto push = std::make_shared<Push>();
  push->target = target;
  push->tmp = target + ".qcp-tmp";
  // A link planted at the temporary name is replaced, never followed.
  ::unlink(push->tmp.c_str());
  push->fd = ::open(push->tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (push->fd < 0) {
    s->SendOpenErr("create file: open " + push->tmp + ": " + Errno(errno));
    return;
  }
  std::weak_ptr<Stream> weak = s;
  const std::string peer = base::SafeText(s->RemoteHost);
  s->OnData = [push, weak](std::string data) {
    auto st = weak.lock();
    std::lock_guard<std::mutex> lock(push->mu);
    if (push->failed || push->fd < 0) return;
    std::string_view rest = data;
    while (!rest.empty()) {
      ssize_t n = ::write(push->fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        std::string why = "write " + push->tmp + ": " + Errno(errno);
        QV_LOG("qcp push write error: {}", base::SafeText(why));
        push->failed = true;
        push->CloseFile();
        ::unlink(push->tmp.c_str());
        if (st) st->SendClose(1, "write error: " + why);
        return;
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    push->received += static_cast<int64_t>(data.size());
    if (st && AckDue(push->received, static_cast<int64_t>(data.size()))) st->SendAck(push->received);
  };
  uint32_t mode = p.mode;
  s->OnClose = [push, weak, mode, peer](int64_t code, std::string text) {
    auto st = weak.lock();
    std::lock_guard<std::mutex> lock(push->mu);
    if (push->failed) return;
    push->CloseFile();
    if (code != 0 || !text.empty()) {
      ::unlink(push->tmp.c_str());
      return;
    }
    if (::rename(push->tmp.c_str(), push->target.c_str()) != 0) {
      std::string why = "rename " + push->tmp + " " + push->target + ": " + Errno(errno);
      QV_LOG("qcp push rename error: {}", base::SafeText(why));
      ::unlink(push->tmp.c_str());
      if (st) st->SendClose(1, why);
      return;
    }
    if (mode != 0) (void)::chmod(push->target.c_str(), FileMode(mode));
    QV_LOG("qcp push: received {} ({} bytes) from {}", base::SafeText(push->target), push->received, peer);
    if (st) st->SendClose(0, "");
  };
  s->Ready();
  s->SendOpenOK(OpenOKPayload{"qcp-push"});
  QV_LOG("qcp push: receiving {} ({} bytes) from {}", base::SafeText(target), p.size, peer);
}

void HandleQCPPull(const StreamPtr& s, const OpenPayload& p, const std::string& spool_dir) {
  if (p.path.empty()) {
    s->SendOpenErr("path required");
    return;
  }
  std::string path = Resolve(p.path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    s->SendOpenErr("stat: lstat " + path + ": " + Errno(errno));
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    std::string spool = spool_dir;
    if (spool.empty()) {
      const char* tmp = std::getenv("TMPDIR");
      spool = tmp && *tmp ? tmp : "/tmp";
    }
    return HandleQCPPullDir(s, path, spool);
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    s->SendOpenErr("open file: open " + path + ": " + Errno(errno));
    return;
  }
  const std::string peer = base::SafeText(s->RemoteHost);
  // The peer's close ends the sender through the stream's closed flag.
  s->OnClose = [](int64_t, std::string) {};
  s->Ready();
  OpenOKPayload ok;
  ok.kind = "qcp-pull";
  ok.size = st.st_size;
  ok.mode = ModeWord(st.st_mode);
  s->SendOpenOK(ok);
  QV_LOG("qcp pull: sending {} ({} bytes) to {}", base::SafeText(path), static_cast<int64_t>(st.st_size), peer);
  // Sent from this handler's own thread, as fast as the receiver takes it.
  std::string buf(kChunkSize, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      s->SendClose(1, "read error: read " + path + ": " + Errno(errno));
      break;
    }
    if (n == 0) {
      s->SendClose(0, "");
      QV_LOG("qcp pull: sent {} to {}", base::SafeText(path), peer);
      break;
    }
    if (!s->SendDataWait(std::string_view(buf.data(), static_cast<size_t>(n)))) break;  // the receiver went
  }
  ::close(fd);
}

}  // namespace relay
