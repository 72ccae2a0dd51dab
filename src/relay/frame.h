// Frames of the relay socket: a 4-byte big-endian length and that many bytes
// of body. A body is a control when it starts with "{" and decodes as a
// control object with a non-empty "ctrl"; anything else is data. So that a
// data chunk never reads as a control, writers split such a chunk into its
// first byte and the rest. The daemon and the companion commands share these.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace relay {

inline constexpr uint32_t kMaxFrame = 4 * 1024 * 1024;

// Reads one frame. A clean end before a frame is an error of kind "eof"; a
// length over 4 MiB is "frame too large: N" (nothing of the body is read).
base::Result<std::string> ReadFrame(int fd);
base::Error WriteFrame(int fd, std::string_view body);

// The request, the first frame a command sends. Keys match without regard
// to case; a member of the wrong type makes the whole request invalid.
struct IPCRequest {
  std::string cmd, host;
  int64_t cols = 0, rows = 0;
  std::vector<std::string> remoteCmd;
  bool forceTTY = false;
  std::string remotePath, name, localPath;
  int64_t size = 0;
  uint32_t mode = 0;
  bool dir = false;
};
std::optional<IPCRequest> ParseIPCRequest(std::string_view body);

struct Control {
  std::string ctrl;
  int64_t cols = 0;
  int64_t rows = 0;
  int64_t bytes = 0;
  int64_t total = 0;
  std::string error;
  int64_t size = 0;
  uint32_t mode = 0;
  int64_t exitCode = 0;
};
std::optional<Control> ParseControl(std::string_view body);
base::Json ToJson(const Control& c);

// A connection with one lock around each frame write, so frames of several
// writers never interleave.
class FrameConn {
 public:
  explicit FrameConn(int fd) : fd_(fd) {}
  ~FrameConn() { Close(); }
  FrameConn(const FrameConn&) = delete;
  FrameConn& operator=(const FrameConn&) = delete;
  // The descriptor for the connection's one reader.
  int fd() const { return fd_; }
  // Closes the connection; later writes fail without touching a descriptor.
  void Close();
  base::Error Write(std::string_view body);
  base::Error WriteJSON(const base::Json& j) { return Write(base::Marshal(j)); }
  base::Error WriteControl(const Control& c) { return WriteJSON(ToJson(c)); }
  // Writes bytes as data, split when the whole chunk would read as a control.
  base::Error WriteData(std::string_view data);

 private:
  int fd_;
  bool closed_ = false;
  std::mutex mu_;
};

}  // namespace relay
