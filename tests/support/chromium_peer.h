// A real browser peer for tests: headless Chromium in a network namespace
// of its own (a veth pair with private addresses and a default route, so
// Chromium gathers an ordinary host candidate that this process can reach),
// running chromium_page.html, which takes the same commands and reports the
// same events as AiortcPeer. Needs root (namespaces, veth).
//
//   auto peer = testsupport::ChromiumPeer::Start();
//   peer->Offer({"control", "terminal", "input", "tunnel", "video"});
//   auto offer = peer->Wait("description");
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "support/scripted_peer.h"
#include "support/temp_dir.h"

namespace testsupport {

// A network namespace joined to ours by a veth pair: hostAddress on our side,
// nsAddress inside, default route through us. Removed on destruction.
class NetNamespace {
 public:
  static base::Result<std::unique_ptr<NetNamespace>> Create();
  ~NetNamespace();
  const std::string& name() const { return name_; }
  const std::string& hostAddress() const { return hostAddress_; }
  const std::string& nsAddress() const { return nsAddress_; }
  // argv prefix that runs a program inside: {"ip", "netns", "exec", name}.
  std::vector<std::string> Exec() const { return {"ip", "netns", "exec", name_}; }

 private:
  NetNamespace() = default;
  std::string name_, hostIf_, hostAddress_, nsAddress_;
};

class ChromiumPeer : public ScriptedPeer {
 public:
  static base::Result<std::unique_ptr<ChromiumPeer>> Start();
  ~ChromiumPeer() override;

  void Offer(const std::vector<std::string>& labels, bool echo = false);
  void Accept(const std::string& offerSdp, bool echo = false);
  // Queued until the page asks for its next command.
  void Command(const base::Json& command) override;

 private:
  ChromiumPeer() : ScriptedPeer(std::chrono::seconds(30)) {}
  void Serve();
  void HandleConnection(int fd);

  std::unique_ptr<NetNamespace> ns_;
  std::optional<TempDir> profile_;
  pid_t browser_ = -1;
  int listen_ = -1;
  std::thread server_;
  std::vector<std::thread> connections_;
  std::mutex mu_;  // guards stopping_, connections_ and commands_
  std::condition_variable cv_;
  bool stopping_ = false;
  std::deque<base::Json> commands_;
};

}  // namespace testsupport
