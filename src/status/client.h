// The client half of the control socket: the status command, ring and speak.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "status/status.h"

namespace status {

class JsonStreamReader;

class Client {
 public:
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  // Writes the request as one compact JSON line and reads one reply. No
  // time-out: a notify that asks waits as long as the daemon does.
  base::Result<Response> Send(const Request& req);
  void Close();

 private:
  friend base::Result<Client> Dial();
  friend base::Result<Client> DialPath(const std::string& path);
  explicit Client(int fd);
  int fd_ = -1;
  std::unique_ptr<JsonStreamReader> reader_;
};

// Connects to ~/.quorvane/status.sock; the connection error as it came.
base::Result<Client> Dial();
base::Result<Client> DialPath(const std::string& path);

}  // namespace status
