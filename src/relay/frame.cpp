/*
 * Reads and writes length-prefixed frames on the relay socket and turns frame bodies into Control
 * or IPCRequest values. ReadFrame pulls in a 4-byte big-endian header and then the body.
 * WriteFrame builds the header and body as one buffer and sends it. FrameConn puts its mutex
 * around each write so that writers on several threads never interleave frames.
 */
#include "relay/frame.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "relay/message.h"

namespace relay {
namespace {

// 0: clean end before any byte; -1: error or end inside; 1: read whole.
int ReadFull(int fd, char* buf, size_t n, std::string* why) {
  size_t got = 0;
  // Loops until all n bytes arrive. It returns 0 only when the end comes before the first byte.
  // For example, a header that gets 2 of its 4 bytes before the end returns -1 with "unexpected
  // EOF".
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      *why = std::strerror(errno);
      return -1;
    }
    if (r == 0) {
      if (got == 0) return 0;
      *why = "unexpected EOF";
      return -1;
    }
    got += static_cast<size_t>(r);
  }
  return 1;
}

}  // namespace

base::Result<std::string> ReadFrame(int fd) {
  unsigned char hdr[4];
  std::string why;
  int r = ReadFull(fd, reinterpret_cast<char*>(hdr), 4, &why);
  if (r == 0) return base::Error("EOF", "eof");
  if (r < 0) return base::Error(why);
  // Header bytes 00 00 01 02 give a length of 258.
  uint32_t len = (uint32_t{hdr[0]} << 24) | (uint32_t{hdr[1]} << 16) | (uint32_t{hdr[2]} << 8) | hdr[3];
  // The check comes before the body buffer is allocated, so a bad header never costs more than 4
  // MiB.
  if (len > kMaxFrame) return base::Errorf("frame too large: {}", len);
  std::string body(len, '\0');
  if (len > 0) {
    r = ReadFull(fd, body.data(), len, &why);
    // Here 0 means the peer closed right after a header, which is not a clean end.
    if (r == 0) return base::Error("unexpected EOF");
    if (r < 0) return base::Error(why);
  }
  return body;
}

base::Error WriteFrame(int fd, std::string_view body) {
  // The header and body share one buffer so that a single send loop writes the whole frame.
  // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE.
  std::string buf(4 + body.size(), '\0');
  uint32_t len = static_cast<uint32_t>(body.size());
  buf[0] = static_cast<char>(len >> 24);
  buf[1] = static_cast<char>(len >> 16);
  buf[2] = static_cast<char>(len >> 8);
  buf[3] = static_cast<char>(len);
  std::memcpy(buf.data() + 4, body.data(), body.size());
  std::string_view rest = buf;
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error(std::strerror(errno));
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::optional<Control> ParseControl(std::string_view body) {
  // A cheap first test: any body that does not start with "{" is data, with no JSON parse.
  if (body.empty() || body[0] != '{') return std::nullopt;
  auto j = base::ParseJSON(body);
  if (!j.ok() || !j->is_object()) return std::nullopt;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  bool ok = true;
  Control c;
  c.ctrl = StringMember(*j, "ctrl", &ok);
  c.cols = IntMember(*j, "cols", &ok, kMin, kMax);
  c.rows = IntMember(*j, "rows", &ok, kMin, kMax);
  c.bytes = IntMember(*j, "bytes", &ok, kMin, kMax);
  c.total = IntMember(*j, "total", &ok, kMin, kMax);
  c.error = StringMember(*j, "error", &ok);
  c.size = IntMember(*j, "size", &ok, kMin, kMax);
  // The bounds given for mode match uint32_t.
  c.mode = static_cast<uint32_t>(IntMember(*j, "mode", &ok, 0, 0xFFFFFFFFLL));
  c.exitCode = IntMember(*j, "exitCode", &ok, kMin, kMax);
  // A member of the wrong type or an empty ctrl makes the body data, not a control.
  if (!ok || c.ctrl.empty()) return std::nullopt;
  return c;
}

std::optional<IPCRequest> ParseIPCRequest(std::string_view body) {
  auto j = base::ParseJSON(body);
  if (!j.ok()) return std::nullopt;
  // A JSON null body yields a request with every field at its default.
  if (j->is_null()) return IPCRequest{};
  if (!j->is_object()) return std::nullopt;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  bool ok = true;
  IPCRequest r;
  r.cmd = StringMember(*j, "cmd", &ok);
  r.host = StringMember(*j, "host", &ok);
  r.cols = IntMember(*j, "cols", &ok, kMin, kMax);
  r.rows = IntMember(*j, "rows", &ok, kMin, kMax);
  r.remoteCmd = StringListMember(*j, "remoteCmd", &ok);
  r.forceTTY = BoolMember(*j, "forceTTY", &ok);
  r.remotePath = StringMember(*j, "remotePath", &ok);
  r.name = StringMember(*j, "name", &ok);
  r.localPath = StringMember(*j, "localPath", &ok);
  r.size = IntMember(*j, "size", &ok, kMin, kMax);
  r.mode = static_cast<uint32_t>(IntMember(*j, "mode", &ok, 0, 0xFFFFFFFFLL));
  r.dir = BoolMember(*j, "dir", &ok);
  if (!ok) return std::nullopt;
  return r;
}


base::Json ToJson(const Control& c) {
  base::Json j = base::Json::object();
  // Zero and empty fields are left out, so exitCode 0 sends no "exitCode" key.
  if (!c.ctrl.empty()) j["ctrl"] = c.ctrl;
  if (c.cols) j["cols"] = c.cols;
  if (c.rows) j["rows"] = c.rows;
  if (c.bytes) j["bytes"] = c.bytes;
  if (c.total) j["total"] = c.total;
  if (!c.error.empty()) j["error"] = c.error;
  if (c.size) j["size"] = c.size;
  if (c.mode) j["mode"] = c.mode;
  if (c.exitCode) j["exitCode"] = c.exitCode;
  return j;
}

void FrameConn::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  // Close may run twice, once explicitly and once from the destructor, but the descriptor is
  // closed only once.
  if (closed_) return;
  closed_ = true;
  ::close(fd_);
}

base::Error FrameConn::Write(std::string_view body) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return base::Error("connection closed");
  return WriteFrame(fd_, body);
}

base::Error FrameConn::WriteData(std::string_view data) {
  if (data.empty()) return {};
  // A chunk such as {"ctrl":"x"} is sent as "{" and then the rest, and neither part parses as a
  // control. The lock is held across both frames so no other frame lands between them.
  if (ParseControl(data)) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return base::Error("connection closed");
    if (auto err = WriteFrame(fd_, data.substr(0, 1))) return err;
    return WriteFrame(fd_, data.substr(1));
  }
  return Write(data);
}

}  // namespace relay
