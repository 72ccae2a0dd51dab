// The PowerShell parser helper: an outside program that reads a command line
// and answers with PowerShell's syntax tree as JSON. One client owns one
// helper process and serves one request at a time.
//
// Frames in both directions are a 4-byte little-endian length and that many
// bytes. A request is the command text; a reply is the JSON that
// ParsePwshJSON reads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "cmdparse/types.h"

namespace cmdparse {

inline constexpr size_t kPwshMaxRequest = size_t{1} << 20;  // 1 MiB of command text
inline constexpr size_t kPwshMaxReply = size_t{8} << 20;    // 8 MiB of JSON
// How long one exchange with the helper may take before it is killed.
inline constexpr base::Duration kPwshExchangeTimeout = std::chrono::seconds(5);

class PwshClient {
 public:
  // exe_path: the helper program; "" means none. The clock times each
  // exchange (tests pass a FakeClock).
  explicit PwshClient(std::string exe_path, base::Clock& clock = base::Clock::Real(),
                      base::Duration timeout = kPwshExchangeTimeout);
  ~PwshClient();  // Close()
  PwshClient(const PwshClient&) = delete;
  PwshClient& operator=(const PwshClient&) = delete;

  // Sends the command to the helper (started when none runs) and decodes its
  // answer. A helper that closed its pipes is restarted and asked once more;
  // one that does not answer within the timeout is killed ("pwsh helper timed
  // out"). Writes to a helper that went away fail with EPIPE, so SIGPIPE must
  // be ignored (every role of this program does that first).
  base::Result<ParsedCommand> Parse(std::string_view src);

  // Kills and reaps the helper; later requests fail. Waits for a request in
  // progress (at most its timeout).
  void Close();

  // The running helper's process id, -1 when none runs.
  pid_t Pid();

 private:
  base::Error SpawnLocked();
  void KillLocked();
  // One request frame out and one reply body back.
  base::Result<std::string> ExchangeLocked(std::string_view src);

  const std::string exe_path_;
  base::Clock& clock_;
  const base::Duration timeout_;

  std::mutex mu_;  // held for a whole request, restart included
  bool closed_ = false;
  pid_t pid_ = -1;
  int stdin_ = -1;   // our end of the helper's standard input
  int stdout_ = -1;  // our end of the helper's standard output
};

}  // namespace cmdparse
