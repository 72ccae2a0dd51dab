// Feeds arbitrary bytes to the relay socket's frame reader (through a socket
// pair), then every frame to the request and control readers.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "relay/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)relay::ParseIPCRequest(in);
  if (auto c = relay::ParseControl(in)) {
    if (c->ctrl.empty() || !relay::ParseControl(base::Marshal(relay::ToJson(*c)))) __builtin_trap();
  }
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  if (size > 65536) in = in.substr(0, 65536);
  size_t off = 0;
  while (off < in.size()) {
    ssize_t n = ::write(fds[0], in.data() + off, in.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fds[0]);
  for (;;) {
    auto f = relay::ReadFrame(fds[1]);
    if (!f.ok()) break;
    if (f->size() > relay::kMaxFrame) __builtin_trap();
    (void)relay::ParseIPCRequest(*f);
    (void)relay::ParseControl(*f);
  }
  ::close(fds[1]);
  return 0;
}
