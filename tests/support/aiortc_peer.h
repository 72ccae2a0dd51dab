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

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace testsupport {

class AiortcPeer {
 public:
  using Match = std::function<bool(const base::Json& event)>;

  // loopback: aiortc gathers only 127.0.0.1 (a peer on this machine).
  static base::Result<std::unique_ptr<AiortcPeer>> Start(bool loopback = true);
  ~AiortcPeer();
  AiortcPeer(const AiortcPeer&) = delete;
  AiortcPeer& operator=(const AiortcPeer&) = delete;

  // Commands.
  void Offer(const std::vector<std::string>& labels, bool trickle = true, int maxMessageSize = 0, bool echo = false);
  void Accept(const std::string& offerSdp, bool trickle = true, int maxMessageSize = 0, bool echo = false);
  void Answer(const std::string& answerSdp);
  void AddCandidate(const std::string& candidate, const std::string& mid);
  void SendMessage(const std::string& label, const std::string& bytes, bool binary = true);
  void SetEcho(bool on);
  void Close();
  void Command(const base::Json& command);

  // Events. Wait returns the first event of that name (and match) not yet
  // returned by an earlier Wait; nullopt on time-out.
  std::optional<base::Json> Wait(const std::string& event, const Match& match = {},
                                 std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::vector<base::Json> Events() const;
  // Called on the reader thread for every event, before it is stored.
  void OnEvent(std::function<void(const base::Json&)> fn);
  // The decoded bytes of a "message" event.
  static std::string Data(const base::Json& event);
  bool Exited() const;
  // The peer's process id (its own process group), for tests that stop it.
  pid_t Pid() const { return pid_; }

 private:
  AiortcPeer() = default;
  void ReadLoop();

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<base::Json> events_;
  std::vector<bool> taken_;
  bool exited_ = false;
  std::function<void(const base::Json&)> onEvent_;
  std::mutex writeMu_;
};

}  // namespace testsupport
