// A real WebRTC peer for tests: Debian's aiortc, run as a child process
// (aiortc_peer.py) and driven by JSON lines. See the script for the commands
// and events.
//
//   auto peer = testsupport::AiortcPeer::Start();
//   peer->OnEvent([&](const base::Json& e) { ... candidates to the engine ... });
//   peer->Offer({"control", "video"});
//   auto offer = peer->Wait("description");
//   ... answer with the engine ...
//   peer->Answer(answerSdp);
//   peer->Wait("state", [](auto& e) { return e["state"] == "connected"; });
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "support/scripted_peer.h"

namespace testsupport {

class AiortcPeer : public ScriptedPeer {
 public:
  // loopback: aiortc gathers only 127.0.0.1 (a peer on this machine).
  static base::Result<std::unique_ptr<AiortcPeer>> Start(bool loopback = true);
  ~AiortcPeer() override;

  // pingLabel: that channel sends a real client's keep-alive ping every second.
  void Offer(const std::vector<std::string>& labels, bool trickle = true, int maxMessageSize = 0, bool echo = false,
             const std::string& pingLabel = "");
  void Accept(const std::string& offerSdp, bool trickle = true, int maxMessageSize = 0, bool echo = false);
  void Command(const base::Json& command) override;
  // The peer's process id (its own process group), for tests that stop it.
  pid_t Pid() const { return pid_; }

 private:
  AiortcPeer() : ScriptedPeer(std::chrono::seconds(20)) {}

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::thread reader_;
  std::mutex writeMu_;
};

}  // namespace testsupport
