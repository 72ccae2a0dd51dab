/*
 * Carries out the qcp command. RunQCP picks a pull, a single push or a multi-source push from
 * which end has a host. Each one opens a relay connection, sends a JSON request and checks the
 * first reply in Open, then streams raw data frames and a JSON {"ctrl":"eof"} and watches for
 * control frames. Folders travel as a folderstream archive, passed through a SyncPipe between an
 * archiving or receiving thread and the calling thread. One Progress object throttles the progress
 * line shared by those threads, and Clear must be prepended to any summary or error line.
 */
#include "cli/qcp.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/thread.h"
#include "cli/err_out.h"
#include "cli/human.h"
#include "folderstream/folderstream.h"
#include "relay/copy_target.h"
#include "relay/frame.h"
#include "relay/ipc_server.h"

namespace cli {
namespace {

// Returns 1 so a caller can write "return Fail(...)" as its exit status.
int Fail(const std::string& s) {
  ErrOut(s);
  return 1;
}

std::string Errno(int e) { return std::strerror(e); }

// The progress line goes to a terminal only, at most ten times a second and
// once at the end; a shorter line after a longer one clears the rest.
class Progress {
 public:
  // Whether standard error is a terminal is decided once, when the object is built.
  Progress() : tty_(::isatty(2) == 1) {}
  void Update(int64_t done, int64_t total, const std::string& name, bool last = false) {
    if (tty_) Line(ProgressLine(done, total, name), last);
  }
  // A progress line of its own making.
  void Line(const std::string& line, bool last = false) {
    if (!tty_) return;
    std::lock_guard<std::mutex> lock(mu_);
    auto now = std::chrono::steady_clock::now();
    // Throttling: updates at 0, 50 and 120 ms show the first and third, and a last update is
    // always shown.
    if (!last && shown_ && now - at_ < std::chrono::milliseconds(100)) return;
    at_ = now;
    shown_ = true;
    Show(line);
  }
  // Clears what a progress line left before a summary or error line.
  std::string Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    // The blanks overwrite the widest line shown; callers add "\r" after them, and width_ goes
    // back to 0, so a second Clear returns "".
    if (!tty_ || width_ == 0) return "";
    std::string s = "\r" + std::string(width_, ' ');
    width_ = 0;
    return s;
  }

 private:
  void Show(const std::string& line) {
    // The line starts with "\r" and is measured in code points; width_ only grows, so it holds the
    // widest line shown since the last Clear.
    size_t w = base::DecodeUTF8(line).size() - 1;  // without the "\r"
    std::string out = line;
    // Example: a 25-wide line after a 30-wide one gets 5 blanks, hiding the old tail.
    if (w < width_) out += std::string(width_ - w, ' ');
    width_ = std::max(width_, w);
    ErrOut(out);
  }
  const bool tty_;
  std::mutex mu_;  // the receiving and unpacking threads of a folder pull
  bool shown_ = false;
  size_t width_ = 0;
  std::chrono::steady_clock::time_point at_{};
};

// The relay connection and the daemon's first reply, which Pull reads for "dir".
struct Conn {
  std::shared_ptr<relay::FrameConn> conn;
  base::Json reply;
};

// Connects, writes the request and reads the reply; prints and returns 1 on
// a failure.
int Open(const base::Json& request, Conn* out) {
  // Success needs a first frame that is a JSON object whose "ok" is true; otherwise the reply's
  // "error" text is printed.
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
    // Frames that are not JSON objects, such as stray data, are skipped.
    if (f->empty() || (*f)[0] != '{') continue;
    auto j = base::ParseJSON(*f);
    if (!j.ok() || !j->is_object()) continue;
    std::string ctrl = base::GetString(*j, "ctrl");
    if (ctrl == "error" || ctrl == "open-err") {
      return Fail(progress.Clear() + "\rqcp: " + base::GetString(*j, "error") + "\n");
    }
    // Any control object other than an error ends the push as a success.
    return 0;
  }
}

// After a failed write: the refusal the daemon sent before it closed, if any.
std::string PendingRefusal(relay::FrameConn& conn) {
  // Reads until a read fails, skipping every frame that is not an error control; "" when the
  // connection ends with no refusal.
  for (;;) {
    auto f = relay::ReadFrame(conn.fd());
    if (!f.ok()) return "";
    auto ctl = relay::ParseControl(*f);
    if (ctl && (ctl->ctrl == "error" || ctl->ctrl == "open-err")) return ctl->error;
  }
}

// Trailing slashes are dropped, but "/" itself is kept: "dir///" gives "dir", and "" gives ".".
std::string LastElement(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return ".";
  return base::BaseName(p);
}

// Sends a folder stream that `pack` writes: the archive task writes into a
// synchronous pipe, this thread sends what it reads as data frames. `line`
// makes the progress line and the summary from the bytes sent.
int PushStream(const base::Json& req, const std::function<base::Error(folderstream::Writer&)>& pack,
               const std::function<std::string(int64_t)>& line) {
  Conn c;
  if (int code = Open(req, &c)) return code;
  Progress progress;
  folderstream::SyncPipe pipe;
  // The archiving thread is the producer; once the reader side is closed, its writer callback
  // fails and pack stops at its next write.
  base::Thread task("qcp-archive", [&pipe, &pack] {
    folderstream::Writer w([&pipe](std::string_view data) -> base::Error {
      if (!pipe.Write(data)) return base::Error("stream ended");
      return {};
    });
    // The first error ends the pipe at once; only a complete walk closes
    // the archive.
    base::Error err = pack(w);
    // Close runs only after a complete walk, so a failed walk never ends as a well-formed archive;
    // CloseWrite hands the error to the reader's Read.
    if (!err) err = w.Close();
    pipe.CloseWrite(err);
  });
  int64_t sent = 0;
  std::string buf(32768, '\0');
  for (;;) {
    // Read fails when the writer closed with an error, and returns 0 at a clean end.
    auto n = pipe.Read(buf.data(), buf.size());
    if (!n.ok()) {
      // Closing the read side makes the archiving thread's next write fail, so it can finish.
      pipe.CloseRead();
      return Fail(progress.Clear() + "\rqcp: tar error: " + n.error().message() + "\n");
    }
    if (*n == 0) break;
    if (auto err = c.conn->WriteData(std::string_view(buf.data(), *n))) {
      pipe.CloseRead();
      std::string refusal = PendingRefusal(*c.conn);
      if (!refusal.empty()) return Fail(progress.Clear() + "\rqcp: " + refusal + "\n");
      return Fail(progress.Clear() + "\rqcp: write error: " + err.message() + "\n");
    }
    sent += static_cast<int64_t>(*n);
    progress.Line(line(sent));
  }
  // The pipe reached its clean end, so the writer has already closed it.
  task.Join();
  progress.Line(line(sent), true);
  (void)c.conn->WriteJSON(base::Json{{"ctrl", "eof"}});
  if (int code = WaitDone(*c.conn, progress)) return code;
  ErrOut(progress.Clear() + line(sent) + "\n");
  return 0;
}

int PushDir(const std::string& src, const std::string& host, const std::string& path) {
  base::Json req = base::Json::object();
  req["cmd"] = "qcp-push";
  req["host"] = host;
  req["remotePath"] = path;
  req["name"] = LastElement(src);
  req["dir"] = true;
  return PushStream(
      req, [&src](folderstream::Writer& w) { return w.AddTree(src); },
      [&](int64_t sent) {
        // Source with a trailing slash, the separator, host:path and bytes sent; there is no
        // total, because the archive size is not known beforehand.
        return "\r" + src + "/ \xE2\x86\x92 " + host + ":" + path + "  " + HumanSize(sent);
      });
}

int PushMulti(const std::vector<std::string>& srcs, const std::string& host, const std::string& path) {
  base::Json req = base::Json::object();
  req["cmd"] = "qcp-push";
  req["host"] = host;
  req["remotePath"] = path;
  req["dir"] = true;
  return PushStream(
      req,
      [&srcs](folderstream::Writer& w) -> base::Error {
        for (const auto& s : srcs) {
          // The first source that fails stops the whole archive, and the push fails.
          if (auto err = w.AddSource(s)) return err;
        }
        return {};
      },
      [&](int64_t sent) {
        return "\r" + std::to_string(srcs.size()) + " files \xE2\x86\x92 " + host + ":" + path + "  " +
               HumanSize(sent);
      });
}

// Receives a folder stream on the open connection and unpacks it into
// `local`: a receiving thread feeds the pipe, this thread extracts.
int PullDir(Conn& c, const std::string& host, const std::string& remote, const std::string& local) {
  // Creates the target folder, with any missing parents, before anything is received.
  if (auto err = base::MakeDirs(local, 0755)) return Fail("qcp: create dir " + local + ": " + err.message() + "\n");
  Progress progress;
  folderstream::SyncPipe pipe;
  std::atomic<int64_t> received{0};
  int fd = c.conn->fd();
  // Receiving thread: an error control closes the pipe with that message, which Extract then
  // reports; "eof" closes it cleanly; other control frames are skipped.
  base::Thread rx("qcp-receive", [&] {
    for (;;) {
      auto f = relay::ReadFrame(fd);
      if (!f.ok()) {
        pipe.CloseWrite(base::Error("connection lost"));
        return;
      }
      if (auto ctl = relay::ParseControl(*f)) {
        if (ctl->ctrl == "error" || ctl->ctrl == "open-err") {
          pipe.CloseWrite(base::Error(ctl->error));
          return;
        }
        if (ctl->ctrl == "eof") {
          pipe.CloseWrite();
          return;
        }
        continue;
      }
      // Write fails once extraction has closed the read side, and the thread returns.
      if (!pipe.Write(*f)) return;
      received += static_cast<int64_t>(f->size());
      progress.Update(received.load(), 0, remote + "/");
    }
  });
  folderstream::ExtractHooks hooks;
  // These lines go on below a cleared progress line.
  auto below = [&progress] {
    std::string s = progress.Clear();
    return s.empty() ? s : s + "\r";
  };
  hooks.unsafe = [below](const std::string& name) { ErrOut(below() + "qcp: skipping unsafe path: " + name + "\n"); };
  hooks.create_failed = [below](const std::string& path, const std::string& why) {
    ErrOut(below() + "qcp: create " + path + ": " + why + "\n");
  };
  // Extract pulls its input from the pipe until the stream ends or fails.
  auto res = folderstream::Extract([&pipe](char* buf, size_t n) { return pipe.Read(buf, n); }, local, hooks);
  // The receiving thread ends with the connection.
  pipe.CloseRead();
  ::shutdown(fd, SHUT_RD);
  // The receiving thread may sit in ReadFrame; shutting down the socket's read side makes that
  // read fail, so Join returns.
  rx.Join();
  if (res.stop == folderstream::ExtractResult::kGzip) return Fail(progress.Clear() + "\rqcp: gzip: " + res.error + "\n");
  if (res.stop == folderstream::ExtractResult::kTar) return Fail(progress.Clear() + "\rqcp: tar: " + res.error + "\n");
  progress.Update(received.load(), 0, remote + "/", true);
  ErrOut(progress.Clear() + "\r" + host + ":" + remote + "/ \xE2\x86\x92 " + local + "/  " + HumanSize(received.load()) +
         "\n");
  // Skipped and failed entries were named above; the copy is not whole.
  return res.failed > 0 ? 1 : 0;
}

int Push(const std::string& src, const std::string& host, const std::string& path) {
  struct stat lst {};
  // lstat, so only a real directory goes as a folder stream; anything else is opened and read as a
  // file.
  if (::lstat(src.c_str(), &lst) != 0) return Fail("qcp: lstat " + src + ": " + Errno(errno) + "\n");
  if (S_ISDIR(lst.st_mode)) return PushDir(src, host, path);
  int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("qcp: open " + src + ": " + Errno(errno) + "\n");
  struct stat st {};
  ::fstat(fd, &st);
  base::Json req = base::Json::object();
  req["cmd"] = "qcp-push";
  req["host"] = host;
  req["remotePath"] = path;
  req["name"] = LastElement(src);
  // The size from fstat is also the total behind the percentage in the progress line.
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
    // The daemon may have sent a refusal before closing; that message is shown in place of the
    // bare write error.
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
  // A "dir" reply means a folder stream follows on this connection.
  if (base::GetBool(c.reply, "dir")) return PullDir(c, host, remote, local);
  std::string dest = local;
  struct stat st {};
  // Pulling remote "/var/log/x.txt" into an existing directory "." writes "./x.txt".
  if (::stat(local.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) dest = base::JoinPath(local, LastElement(remote));
  // Data goes to a file beside the destination, which is renamed only after "eof"; every failure
  // before that closes and deletes it through drop.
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
    // Loops over short writes and retries on EINTR.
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
  // The rename replaces an existing file at the destination.
  if (::rename(tmp.c_str(), dest.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail("qcp: rename: rename " + tmp + " " + dest + ": " + Errno(e) + "\n");
  }
  ErrOut(progress.Clear() + "\r" + host + ":" + remote + " \xE2\x86\x92 " + dest + "  " + HumanSize(received) + "\n");
  return 0;
}

}  // namespace

// Splits at the first colon: "h:/p" gives ("h", "/p"), "a:b:c" gives ("a", "b:c"), and "C:x" gives
// host "C", since only a one-letter name followed by a slash counts as local.
std::pair<std::string, std::string> ParseHostPath(const std::string& s) {
  size_t i = s.find(':');
  if (i == std::string::npos || i == 0) return {"", s};
  if (i == 1 && s.size() > 2 && (s[2] == '/' || s[2] == '\\')) return {"", s};
  return {s.substr(0, i), s.substr(i + 1)};
}

std::string ProgressLine(int64_t done, int64_t total, const std::string& name) {
  if (total > 0) {
    char pct[32];
    // Rounded to a whole percent: 512 of 1024 gives "50%".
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
  // Only the first and last arguments are checked for a host, so middle sources of a multi-source
  // push are taken as local paths.
  auto [src_host, src_path] = ParseHostPath(args.front());
  auto [dst_host, dst_path] = ParseHostPath(args.back());
  if (!src_host.empty() && !dst_host.empty()) return Fail("qcp: cannot copy between two remote hosts\n");
  if (!src_host.empty()) {
    if (args.size() > 2) return Fail("qcp: multiple remote sources not supported\n");
    return Pull(src_host, src_path, args.back());
  }
  if (!dst_host.empty()) {
    // All arguments but the last are the sources.
    if (args.size() > 2) return PushMulti(std::vector<std::string>(args.begin(), args.end() - 1), dst_host, dst_path);
    return Push(args.front(), dst_host, dst_path);
  }
  return Fail("qcp: at least one path must be remote (host:path)\n");
}

}  // namespace cli
