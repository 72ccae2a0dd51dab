// The relay socket: ~/.quorvane/relay.sock, through which the companion
// commands (qsh, qcp, stash) reach the daemon. Each connection carries one
// request frame, a reply, then data and control frames until the operation
// ends; the daemon closes the connection. Only our own uid may connect.
#pragma once

#include <istream>
#include <memory>
#include <string>

#include "base/error.h"
#include "relay/manager.h"

namespace relay {

// The store behind the four stash commands.
class StashHandler {
 public:
  virtual ~StashHandler() = default;
  virtual base::Error Delete(const std::string& key) = 0;
  virtual base::Result<std::unique_ptr<std::istream>> IPCGet(const std::string& key) = 0;
  virtual base::Result<std::string> IPCListJSON() = 0;
  virtual base::Result<std::string> Put(const std::string& name, std::istream& data, const std::string& from) = 0;
};

// $HOME/.quorvane/relay.sock (".quorvane/relay.sock" without HOME).
std::string RelaySockPath();

class IPCServer {
 public:
  // `path` empty: RelaySockPath().
  IPCServer(std::shared_ptr<Manager> mgr, std::string path = "");
  ~IPCServer();
  IPCServer(const IPCServer&) = delete;
  IPCServer& operator=(const IPCServer&) = delete;

  // Set before Listen; empty when the stash did not start.
  std::shared_ptr<StashHandler> Stash;

  base::Error Listen();
  // Stops accepting; connections already accepted run to their end. The
  // socket file stays (the next start replaces it).
  void Close();
  const std::string& path() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Connects to the relay socket (the companion commands).
base::Result<int> DialRelay();

}  // namespace relay
