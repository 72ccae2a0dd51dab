/*
 * Implements the stash subcommands as JSON and data frames over the relay socket. Every subcommand
 * starts with Open, which dials, writes one JSON request and reads one reply that must be an
 * object with "ok" true. Put then streams the file as 64 KiB data frames and ends with a
 * {"ctrl":"eof"} frame, then reads one more frame that carries the hash or an error. Get reads
 * frames until an eof or error control frame and writes every other frame to the output file. Ls
 * expects one JSON array frame, and Rm needs only the acknowledgement. Failures are printed
 * through Fatal with a "stash: " prefix and give exit code 1.
 */
#include "cli/stash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "cli/err_out.h"
#include "cli/human.h"
#include "relay/frame.h"
#include "relay/ipc_server.h"

namespace cli {
namespace {

// Writes straight to fd 1. The result is ignored and a short write is not retried.
void Out(const std::string& s) { (void)!::write(1, s.data(), s.size()); }
int Fatal(const std::string& msg) {
  ErrOut("stash: " + msg + "\n");
  return 1;
}

int Usage() {
  ErrOut(
      "Usage:\n"
      "  stash put <file>         \xE2\x80\x94 store a file\n"
      "  stash get <hash> [path]  \xE2\x80\x94 download a file\n"
      "  stash ls                 \xE2\x80\x94 list all files\n"
      "  stash rm <hash>          \xE2\x80\x94 delete a file\n");
  return 1;
}

// Strings shorter than 12 bytes are returned whole.
std::string First12(const std::string& s) { return s.substr(0, 12); }

// A frame, or the message of the failure to read one.
base::Result<std::string> ReadOne(int fd) {
  auto f = relay::ReadFrame(fd);
  if (f.ok()) return f;
  // A "frame too large" error passes through unchanged, while every other read error gets a "read"
  // prefix.
  if (base::HasPrefix(f.error().message(), "frame too large")) return f.error();
  return f.error().Wrap("read");
}

// Connects and sends the request; then reads the reply. Returns the
// connection, or the exit code after a failure was printed.
struct Session {
  // Left null when dialing fails. It is kept even when the request or reply failed.
  std::shared_ptr<relay::FrameConn> conn;
  // Nonzero means a failure has already been printed, and the caller only returns this code.
  int code = 0;
};

// A reply that fails to parse or is not an object is reported with an empty message, so only
// "stash: " is printed. An object without "ok" true is reported with its "error" string.
Session Open(const base::Json& request) {
  Session s;
  auto fd = relay::DialRelay();
  if (!fd.ok()) {
    s.code = Fatal("cannot connect to quorvane host: " + fd.error().message());
    return s;
  }
  s.conn = std::make_shared<relay::FrameConn>(*fd);
  if (auto err = s.conn->WriteJSON(request)) {
    s.code = Fatal("write: " + err.message());
    return s;
  }
  auto reply = ReadOne(s.conn->fd());
  if (!reply.ok()) {
    s.code = Fatal(reply.error().message());
    return s;
  }
  auto j = base::ParseJSON(*reply);
  bool ok = j.ok() && j->is_object() && base::GetBool(*j, "ok");
  if (!ok) s.code = Fatal(j.ok() && j->is_object() ? base::GetString(*j, "error") : "");
  return s;
}

int Put(const std::string& path) {
  // The file is opened and checked before the daemon is contacted, so a missing file or a
  // directory fails without any request being sent.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fatal("open: " + std::string(std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Fatal("stat: " + std::string(std::strerror(e)));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Fatal(path + " is a directory");
  }
  // Only the base name travels as remotePath; "/tmp/a/report.pdf" is stored as "report.pdf".
  std::string name = base::BaseName(path);
  base::Json req = base::Json::object();
  req["cmd"] = "stash-put";
  req["remotePath"] = name;
  Session s = Open(req);
  if (s.code) {
    ::close(fd);
    return s.code;
  }
  // Each successful read becomes one data frame of at most 65536 bytes.
  std::string buf(65536, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Fatal("read: " + std::string(std::strerror(e)));
    }
    if (n == 0) break;
    if (auto err = s.conn->WriteData(std::string_view(buf.data(), static_cast<size_t>(n)))) {
      ::close(fd);
      return Fatal("write: " + err.message());
    }
  }
  ::close(fd);
  // The eof control frame ends the upload. The daemon answers with one frame that holds either
  // "hash" or ctrl "error".
  if (auto err = s.conn->WriteJSON(base::Json{{"ctrl", "eof"}})) return Fatal("write: " + err.message());
  auto result = ReadOne(s.conn->fd());
  if (!result.ok()) return Fatal(result.error().message());
  auto j = base::ParseJSON(*result);
  // A reply that is not a JSON object is replaced by an empty object, so the lookups below always
  // run on an object.
  base::Json r = j.ok() && j->is_object() ? *j : base::Json::object();
  if (base::GetString(r, "ctrl") == "error") return Fatal(base::GetString(r, "error"));
  // The size printed comes from fstat at open time, not from the bytes that were sent.
  Out(First12(base::GetString(r, "hash")) + "  " + name + " (" + HumanSize(st.st_size) + ")\n");
  return 0;
}

int Get(const std::string& key, const std::string& out_path) {
  base::Json req = base::Json::object();
  req["cmd"] = "stash-get";
  req["remotePath"] = key;
  Session s = Open(req);
  if (s.code) return s.code;
  // Without a path, the file is named after the first 12 characters of the key.
  std::string path = out_path.empty() ? First12(key) : out_path;
  // An existing file is truncated. The 0666 mode is further limited by the umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Fatal("create: " + std::string(std::strerror(errno)));
  int64_t written = 0;
  for (;;) {
    auto f = ReadOne(s.conn->fd());
    if (!f.ok()) {
      ::close(fd);
      return Fatal(f.error().message());
    }
    if (auto ctl = relay::ParseControl(*f)) {
      // An error control frame also deletes the partly written file. A read failure or a write
      // failure leaves it in place.
      if (ctl->ctrl == "eof") break;
      if (ctl->ctrl == "error") {
        ::close(fd);
        ::unlink(path.c_str());
        return Fatal(ctl->error);
      }
    }
    std::string_view rest = *f;
    while (!rest.empty()) {
      // Loops until the whole frame is written, retrying on EINTR. A write that returns 0 is
      // treated as a failure.
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        int e = errno;
        ::close(fd);
        return Fatal("write: " + std::string(std::strerror(e)));
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    // Counts whole frames, which equals the bytes written to the file because partial writes are
    // completed above.
    written += static_cast<int64_t>(f->size());
  }
  ::close(fd);
  Out(path + " (" + HumanSize(written) + ")\n");
  return 0;
}

int Ls() {
  Session s = Open(base::Json{{"cmd", "stash-ls"}});
  if (s.code) return s.code;
  auto f = ReadOne(s.conn->fd());
  if (!f.ok()) return Fatal(f.error().message());
  auto j = base::ParseJSON(*f);
  if (!j.ok()) return Fatal("parse list: " + j.error().message());
  if (!j->is_array()) return Fatal("parse list: not a list of entries");
  if (j->empty()) {
    Out("(empty)\n");
    return 0;
  }
  // Entry times are compared as milliseconds since the epoch, and the age is in whole seconds. For
  // example, now 1,000,000 ms and time 940,500 ms give 59 s.
  int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The header row goes first, and AlignColumns pads every row to common column widths.
  std::vector<std::vector<std::string>> rows = {{"HANDLE", "NAME", "SIZE", "FROM", "AGE"}};
  for (const auto& e : *j) {
    // A single non-object entry aborts the whole listing before anything is printed.
    if (!e.is_object()) return Fatal("parse list: an entry is not an object");
    int64_t age = (now_ms - base::GetInt(e, "time")) / 1000;
    rows.push_back({First12(base::GetString(e, "hash")), base::GetString(e, "name"),
                    HumanSize(base::GetInt(e, "size")), base::GetString(e, "from"), HumanAge(age)});
  }
  Out(AlignColumns(rows));
  return 0;
}

int Rm(const std::string& key) {
  base::Json req = base::Json::object();
  req["cmd"] = "stash-rm";
  req["remotePath"] = key;
  Session s = Open(req);
  if (s.code) return s.code;
  // Deletion is confirmed only by Open's ok reply. No further frame is read.
  Out("deleted\n");
  return 0;
}

}  // namespace

// "list", "del" and "delete" are aliases. Extra arguments are ignored, and an unknown or missing
// subcommand prints the usage and returns 1.
int RunStash(const std::vector<std::string>& args) {
  if (args.empty()) return Usage();
  const std::string& sub = args[0];
  if (sub == "put") {
    if (args.size() < 2) {
      ErrOut("Usage: stash put <file>\n");
      return 1;
    }
    return Put(args[1]);
  }
  if (sub == "get") {
    if (args.size() < 2) {
      ErrOut("Usage: stash get <hash> [path]\n");
      return 1;
    }
    return Get(args[1], args.size() > 2 ? args[2] : "");
  }
  if (sub == "ls" || sub == "list") return Ls();
  if (sub == "rm" || sub == "del" || sub == "delete") {
    if (args.size() < 2) {
      ErrOut("Usage: stash rm <hash>\n");
      return 1;
    }
    return Rm(args[1]);
  }
  return Usage();
}

}  // namespace cli
