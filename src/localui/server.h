// The local pairing page on 127.0.0.1: the page itself, the start route that
// registers a fresh pairing code with the portal, the status route, a thread
// dump under /debug/, and a background poller per pairing that picks up the
// claim and hands the token to the daemon.
//
// Only requests addressed to the loopback address it serves are answered:
// the Host header must be 127.0.0.1:<port> or localhost:<port>, and an Origin
// header, when present, must be that same origin. Anything else gets 403, so
// another web site open in the user's browser cannot start pairings or read
// codes (DNS rebinding, cross-site requests).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "e2e/keys.h"

namespace localui {

using OnPairedFunc = std::function<void(const std::string& token)>;

class Server {
 public:
  // e2e_key may be absent: the start route then refuses. on_paired may be
  // called twice with the same token, possibly from two threads at once.
  Server(std::optional<e2e::PrivateKey> e2e_key, std::string host_name, std::string portal_base, std::string data_dir,
         OnPairedFunc on_paired);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on 127.0.0.1 (a free port), serves, logs the URL and writes
  // localui.port in the data directory. The listen error is returned as is.
  base::Result<int> Start();
  // Closes the listener and stops the pollers.
  void Close();
  int port() const;

  // For tests: the clock of the pollers (default the real one).
  void SetClock(base::Clock* clock);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// localui.New: fills the fields, starts nothing.
std::unique_ptr<Server> New(std::optional<e2e::PrivateKey> e2e_key, std::string host_name, std::string portal_base,
                            std::string data_dir, OnPairedFunc on_paired);

}  // namespace localui
