#include "cli/qcp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "cli/human.h"
#include "relay/copy_target.h"
#include "relay/frame.h"
#include "relay/ipc_server.h"

namespace cli {
namespace {

void ErrOut(const std::string& s) { (void)!::write(2, s.data(), s.size()); }

int Fail(const std::string& s) {
  ErrOut(s);
  return 1;
}

std::string Errno(int e) { return std::strerror(e); }

// The progress line goes to a terminal only, at most ten times a second and
// once at the end; a shorter line after a longer one clears the rest.
class Progress {
 public:
  Progress() : tty_(::isatty(2) == 1) {}
  void Update(int64_t done, int64_t total, const std::string& name, bool last = false) {
    if (!tty_) return;
    auto now = std::chrono::steady_clock::now();
    if (!last && shown_ && now - at_ < std::chrono::milliseconds(100)) return;
    at_ = now;
    shown_ = true;
    Show(ProgressLine(done, total, name));
  }
  // Clears what a progress line left before a summary or error line.
  std::string Clear() {
    if (!tty_ || width_ == 0) return "";
    std::string s = "\r" + std::string(width_, ' ');
    width_ = 0;
    return s;
  }

 private:
  void Show(const std::string& line) {
    size_t w = base::DecodeUTF8(line).size() - 1;  // without the "\r"
    std::string out = line;
    if (w < width_) out += std::string(width_ - w, ' ');
    width_ = std::max(width_, w);
    ErrOut(out);
  }
  bool tty_;
  bool shown_ = false;
  size_t width_ = 0;
  std::chrono::steady_clock::time_point at_{};
};

struct Conn {
  std::shared_ptr<relay::FrameConn> conn;
  base::Json reply;
};

// Connects, writes the request and reads the reply; prints and returns 1 on
// a failure.
int Open(const base::Json& request, Conn* out) {
  auto fd = relay::DialRelay();
  if (!fd.ok()) return Fail("qcp: cannot connect to quorvane host: " + fd.error().message() + "\n");
  out->conn = std::make_shared<relay::FrameConn>(*fd);
  if (auto err = out->conn->WriteJSON(request)) return Fail("qcp: " + err.message() + "\n");
  auto f = relay::ReadFrame(out->conn->fd());
  if (!f.ok()) return Fail("qcp: " + f.error().message() + "\n");
  auto j = base::ParseJSON(*f);
  if (!j.ok() || !j->is_object()) return Fail("qcp: invalid response\n");
  if (!base::GetBool(*j, "ok")) return Fail("qcp: " + base::GetString(*j, "error") + "\n");
  out->reply = *j;
  return 0;
}

// The end of a push: the daemon's "done" (or its close) is success; an
// error or refusal fails; a bare end of the connection is a lost connection.
int WaitDone(relay::FrameConn& conn, Progress& progress) {
  for (;;) {
    auto f = relay::ReadFrame(conn.fd());
    if (!f.ok()) return Fail(progress.Clear() + "\rqcp: connection lost\n");
    if (f->empty() || (*f)[0] != '{') continue;
    auto j = base::ParseJSON(*f);
    if (!j.ok() || !j->is_object()) continue;
    std::string ctrl = base::GetString(*j, "ctrl");
    if (ctrl == "error" || ctrl == "open-err") {
      return Fail(progress.Clear() + "\rqcp: " + base::GetString(*j, "error") + "\n");
    }
    return 0;
  }
}

// After a failed write: the refusal the daemon sent before it closed, if any.
std::string PendingRefusal(relay::FrameConn& conn) {
  for (;;) {
    auto f = relay::ReadFrame(conn.fd());
    if (!f.ok()) return "";
    auto ctl = relay::ParseControl(*f);
    if (ctl && (ctl->ctrl == "error" || ctl->ctrl == "open-err")) return ctl->error;
  }
}

std::string LastElement(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return ".";
  return base::BaseName(p);
}

int Push(const std::string& src, const std::string& host, const std::string& path) {
  struct stat lst {};
  if (::lstat(src.c_str(), &lst) != 0) return Fail("qcp: lstat " + src + ": " + Errno(errno) + "\n");
  if (S_ISDIR(lst.st_mode)) return Fail("\rqcp: tar error: folder copies are not built yet\n");
  int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("qcp: open " + src + ": " + Errno(errno) + "\n");
  struct stat st {};
  ::fstat(fd, &st);
  base::Json req = base::Json::object();
  req["cmd"] = "qcp-push";
  req["host"] = host;
  req["remotePath"] = path;
  req["name"] = LastElement(src);
  req["size"] = static_cast<int64_t>(st.st_size);
  req["mode"] = relay::ModeWord(st.st_mode);
  Conn c;
  if (int code = Open(req, &c)) {
    ::close(fd);
    return code;
  }
  Progress progress;
  int64_t sent = 0;
  std::string buf(32768, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Fail(progress.Clear() + "\rqcp: read error: read " + src + ": " + Errno(e) + "\n");
    }
    if (n == 0) break;
    if (auto err = c.conn->WriteData(std::string_view(buf.data(), static_cast<size_t>(n)))) {
      ::close(fd);
      std::string refusal = PendingRefusal(*c.conn);
      if (!refusal.empty()) return Fail(progress.Clear() + "\rqcp: " + refusal + "\n");
      return Fail(progress.Clear() + "\rqcp: write error: " + err.message() + "\n");
    }
    sent += n;
    progress.Update(sent, st.st_size, src);
  }
  ::close(fd);
  progress.Update(sent, st.st_size, src, true);
  (void)c.conn->WriteJSON(base::Json{{"ctrl", "eof"}});
  if (int code = WaitDone(*c.conn, progress)) return code;
  ErrOut(progress.Clear() + "\r" + src + " \xE2\x86\x92 " + host + ":" + path + "  " + HumanSize(sent) + "\n");
  return 0;
}

int Pull(const std::string& host, const std::string& remote, const std::string& local) {
  base::Json req = base::Json::object();
  req["cmd"] = "qcp-pull";
  req["host"] = host;
  req["remotePath"] = remote;
  Conn c;
  if (int code = Open(req, &c)) return code;
  if (base::GetBool(c.reply, "dir")) return Fail("\rqcp: tar: folder copies are not built yet\n");
  std::string dest = local;
  struct stat st {};
  if (::stat(local.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) dest = base::JoinPath(local, LastElement(remote));
  std::string tmp = dest + ".qcp-tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Fail("qcp: create " + dest + ": open " + tmp + ": " + Errno(errno) + "\n");
  auto drop = [&] {
    ::close(fd);
    ::unlink(tmp.c_str());
  };
  Progress progress;
  int64_t received = 0;
  for (;;) {
    auto f = relay::ReadFrame(c.conn->fd());
    if (!f.ok()) {
      drop();
      return Fail(progress.Clear() + "\rqcp: connection lost\n");
    }
    if (auto ctl = relay::ParseControl(*f)) {
      if (ctl->ctrl == "error" || ctl->ctrl == "open-err") {
        drop();
        return Fail(progress.Clear() + "\rqcp: " + ctl->error + "\n");
      }
      if (ctl->ctrl == "eof") break;
      continue;
    }
    std::string_view rest = *f;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        int e = errno;
        drop();
        return Fail(progress.Clear() + "\rqcp: write error: write " + tmp + ": " + Errno(e) + "\n");
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    received += static_cast<int64_t>(f->size());
    progress.Update(received, 0, remote);
  }
  progress.Update(received, 0, remote, true);
  ::close(fd);
  if (::rename(tmp.c_str(), dest.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail("qcp: rename: rename " + tmp + " " + dest + ": " + Errno(e) + "\n");
  }
  ErrOut(progress.Clear() + "\r" + host + ":" + remote + " \xE2\x86\x92 " + dest + "  " + HumanSize(received) + "\n");
  return 0;
}

}  // namespace

std::pair<std::string, std::string> ParseHostPath(const std::string& s) {
  size_t i = s.find(':');
  if (i == std::string::npos || i == 0) return {"", s};
  if (i == 1 && s.size() > 2 && (s[2] == '/' || s[2] == '\\')) return {"", s};
  return {s.substr(0, i), s.substr(i + 1)};
}

std::string ProgressLine(int64_t done, int64_t total, const std::string& name) {
  if (total > 0) {
    char pct[32];
    std::snprintf(pct, sizeof pct, "%.0f%%", static_cast<double>(done) * 100.0 / static_cast<double>(total));
    return "\r" + name + "  " + HumanSize(done) + " / " + HumanSize(total) + "  " + pct;
  }
  return "\r" + name + "  " + HumanSize(done);
}

int RunQCP(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    return Fail(
        "Usage:\n"
        "  qcp <src> <host>:<dst>                 (push file or dir)\n"
        "  qcp <host>:<src> <dst>                 (pull file or dir)\n"
        "  qcp <src1> <src2> ... <host>:<dst>     (push multiple to dir)\n");
  }
  auto [src_host, src_path] = ParseHostPath(args.front());
  auto [dst_host, dst_path] = ParseHostPath(args.back());
  if (!src_host.empty() && !dst_host.empty()) return Fail("qcp: cannot copy between two remote hosts\n");
  if (!src_host.empty()) {
    if (args.size() > 2) return Fail("qcp: multiple remote sources not supported\n");
    return Pull(src_host, src_path, args.back());
  }
  if (!dst_host.empty()) {
    if (args.size() > 2) return Fail("\rqcp: tar error: copies of several sources are not built yet\n");
    return Push(args.front(), dst_host, dst_path);
  }
  return Fail("qcp: at least one path must be remote (host:path)\n");
}

}  // namespace cli
