#include "relay/copy_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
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

bool WriteAllWithErrno(int fd, std::string_view data) {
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

// Reads a file from its start; a failure names `what`.
folderstream::Source FileSource(int fd, std::string what) {
  ::lseek(fd, 0, SEEK_SET);
  return [fd, what = std::move(what)](char* buf, size_t n) -> base::Result<size_t> {
    for (;;) {
      ssize_t k = ::read(fd, buf, n);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return base::Error("read " + what + ": " + Errno(errno));
      return static_cast<size_t>(k);
    }
  };
}

// One push being received: its bytes go to `fd` (the temporary file of a
// file push, the spool of a folder push) and are acknowledged. The callbacks
// of one stream run one at a time; the lock keeps a late close from a
// second thread in order behind a write.
struct Incoming {
  std::mutex mu;
  int fd = -1;
  int64_t received = 0;
  bool failed = false;
  // What the write error names ("write spool", "write <temporary file>").
  std::string write_what;
  // Drops what was written: after a failed write and after an unclean close.
  std::function<void()> discard = [] {};
  // A clean close: puts the bytes in place and answers the peer (the stream
  // is null once it is gone). The file is still open.
  std::function<void(Incoming&, const StreamPtr&)> finish;
  void CloseFile() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~Incoming() { CloseFile(); }
};

// Installs the callbacks that receive a push, then answers the open.
void Receive(const StreamPtr& s, std::shared_ptr<Incoming> in) {
  std::weak_ptr<Stream> weak = s;
  s->OnData = [in, weak](std::string data) {
    auto st = weak.lock();
    std::lock_guard<std::mutex> lock(in->mu);
    if (in->failed || in->fd < 0) return;
    if (!WriteAllWithErrno(in->fd, data)) {
      std::string why = in->write_what + ": " + Errno(errno);
      QV_LOG("qcp push write error: {}", base::SafeText(why));
      in->failed = true;
      in->CloseFile();
      in->discard();
      if (st) st->SendClose(1, "write error: " + why);
      return;
    }
    in->received += static_cast<int64_t>(data.size());
    if (st && AckDue(in->received, static_cast<int64_t>(data.size()))) st->SendAck(in->received);
  };
  s->OnClose = [in, weak](int64_t code, std::string text) {
    auto st = weak.lock();
    std::lock_guard<std::mutex> lock(in->mu);
    if (in->failed) return;
    if (code != 0 || !text.empty()) {
      in->CloseFile();
      in->discard();
      return;
    }
    in->finish(*in, st);
    in->CloseFile();
  };
  s->Ready();
  s->SendOpenOK(OpenOKPayload{"qcp-push"});
}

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
  auto in = std::make_shared<Incoming>();
  in->fd = SpoolFile(target, &err);
  if (in->fd < 0) {
    s->SendOpenErr("create file: " + err);
    return;
  }
  in->write_what = "write spool";
  const std::string peer = base::SafeText(s->RemoteHost);
  in->finish = [target, peer](Incoming& in, const StreamPtr& st) {
    folderstream::ExtractHooks hooks;
    hooks.unsafe = [](const std::string& name) {
      QV_LOG("qcp push dir: skipping unsafe path: {}", base::SafeText(name));
    };
    hooks.create_failed = [](const std::string& path, const std::string& why) {
      QV_LOG("qcp push dir: create {}: {}", base::SafeText(path), base::SafeText(why));
    };
    auto res = folderstream::Extract(FileSource(in.fd, "spool"), target, hooks);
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
    QV_LOG("qcp push dir: extracted {} files to {} from {}", res.files, base::SafeText(target), peer);
    if (!st) return;
    if (res.failed > 0) {
      st->SendClose(1, std::to_string(res.failed) + " entries failed");
    } else {
      st->SendClose(0, "");
    }
  };
  Receive(s, in);
  QV_LOG("qcp push dir: receiving tar stream to {} from {}", base::SafeText(target), peer);
}

// Sends what `src` reads, in chunks under the window, then the close: 0 at
// the end, 1 with `fail` and the error when a read fails. Nothing more once
// the receiver went. True when all was sent.
bool SendAllOf(const StreamPtr& s, const folderstream::Source& src, const std::string& fail) {
  std::string buf(kChunkSize, '\0');
  for (;;) {
    auto n = src(buf.data(), buf.size());
    if (!n.ok()) {
      s->SendClose(1, fail + n.error().message());
      return false;
    }
    if (*n == 0) {
      s->SendClose(0, "");
      return true;
    }
    if (!s->SendDataWait(std::string_view(buf.data(), *n))) return false;  // the receiver went
  }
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
      if (!WriteAllWithErrno(fd, data)) return base::Error("write spool: " + Errno(errno));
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
  if (SendAllOf(s, FileSource(fd, "spool"), "tar error: ")) {
    QV_LOG("qcp pull dir: sent {}/ to {}", base::SafeText(path), peer);
  }
  ::close(fd);
}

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
  const std::string tmp = target + ".qcp-tmp";
  auto in = std::make_shared<Incoming>();
  // A link planted at the temporary name is replaced, never followed.
  ::unlink(tmp.c_str());
  in->fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (in->fd < 0) {
    s->SendOpenErr("create file: open " + tmp + ": " + Errno(errno));
    return;
  }
  in->write_what = "write " + tmp;
  in->discard = [tmp] { ::unlink(tmp.c_str()); };
  const std::string peer = base::SafeText(s->RemoteHost);
  in->finish = [tmp, target, mode = p.mode, peer](Incoming& in, const StreamPtr& st) {
    in.CloseFile();
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
      std::string why = "rename " + tmp + " " + target + ": " + Errno(errno);
      QV_LOG("qcp push rename error: {}", base::SafeText(why));
      ::unlink(tmp.c_str());
      if (st) st->SendClose(1, why);
      return;
    }
    if (mode != 0) (void)::chmod(target.c_str(), FileMode(mode));
    QV_LOG("qcp push: received {} ({} bytes) from {}", base::SafeText(target), in.received, peer);
    if (st) st->SendClose(0, "");
  };
  Receive(s, in);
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
  if (SendAllOf(s, FileSource(fd, path), "read error: ")) {
    QV_LOG("qcp pull: sent {} to {}", base::SafeText(path), peer);
  }
  ::close(fd);
}

}  // namespace relay
