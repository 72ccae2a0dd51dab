/*
 * Sends one request over a connected Unix stream socket and reads one reply back. DialPath builds
 * the socket address, connects, retrying on EINTR, and wraps the descriptor in a Client. The
 * Client owns that descriptor and a JsonStreamReader bound to it. Send writes a newline-ended
 * compact JSON line, then asks the reader for the next complete object and parses it into a
 * Response. A move hands the descriptor over and leaves -1 behind, so Close in the moved-from
 * object does nothing.
 */
#include "status/client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/errno_text.h"
#include "base/json.h"
#include "status/json_stream.h"

namespace status {

// The reply limit is 64 times the request limit: with kMaxRequestBytes at 1 << 20, a reply may be
// up to 64 MiB.
Client::Client(int fd) : fd_(fd), reader_(std::make_unique<JsonStreamReader>(fd, kMaxRequestBytes * 64)) {}

Client::~Client() { Close(); }

Client::Client(Client&& o) noexcept : fd_(o.fd_), reader_(std::move(o.reader_)) { o.fd_ = -1; }

Client& Client::operator=(Client&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    reader_ = std::move(o.reader_);
    o.fd_ = -1;
  }
  return *this;
}

void Client::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

base::Result<Response> Client::Send(const Request& req) {
  if (fd_ < 0) return base::Error("status client: connection closed");
  std::string line = base::Marshal(req.ToJson()) + "\n";
  std::string_view data = line;
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE. A short send
    // leaves the rest in data for the next pass.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Errorf("write unix: {}", base::ErrnoText(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  std::string text;
  switch (reader_->Next(&text)) {
    case JsonStreamReader::Result::kValue:
      break;
    case JsonStreamReader::Result::kEnd:
      // The peer closed before any byte of a reply arrived.
      return base::Error("EOF");
    case JsonStreamReader::Result::kMalformed:
      return base::Error("unexpected EOF or malformed reply");
    case JsonStreamReader::Result::kTooLarge:
      return base::Error("reply too large");
    case JsonStreamReader::Result::kTooDeep:
      return base::Error("reply nested too deeply");
    case JsonStreamReader::Result::kReadError:
      return base::Errorf("read unix: {}", base::ErrnoText(errno));
  }
  auto j = base::ParseJSON(text);
  if (!j) return j.error();
  return Response::FromJson(*j);
}

base::Result<Client> DialPath(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path needs room for a terminating zero byte, so a path of exactly its size is refused.
  // addr is zero-filled, so the memcpy leaves the terminator in place.
  if (path.size() >= sizeof addr.sun_path) return base::Errorf("dial unix {}: connect: invalid argument", path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("dial unix {}: socket: {}", path, base::ErrnoText(errno));
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // errno is saved before close can overwrite it.
    int e = errno;
    ::close(fd);
    return base::Errorf("dial unix {}: connect: {}", path, base::ErrnoText(e));
  }
  return Client(fd);
}

base::Result<Client> Dial() { return DialPath(SocketPath()); }

}  // namespace status
