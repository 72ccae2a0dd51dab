// What the stand-in WebRTC peers (AiortcPeer, ChromiumPeer) share: the
// commands they take, as JSON objects, and the events they report, kept in
// arrival order for Wait. Each peer brings its own way of passing them (the
// lines of a child process, a page's requests).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace testsupport {

class ScriptedPeer {
 public:
  using Match = std::function<bool(const base::Json& event)>;

  virtual ~ScriptedPeer() = default;
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  // Commands.
  virtual void Command(const base::Json& command) = 0;
  void Answer(const std::string& answerSdp);
  void AddCandidate(const std::string& candidate, const std::string& mid);
  void SendMessage(const std::string& label, const std::string& bytes, bool binary = true);
  void SetEcho(bool on);
  void Close();

  // Events. Wait returns the first event of that name (and match) not yet
  // returned by an earlier Wait; nullopt on time-out (by default the peer's
  // own) or once the peer is gone.
  std::optional<base::Json> Wait(const std::string& event, const Match& match = {},
                                 std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  std::vector<base::Json> Events() const;
  // Called for every event, before it is kept (on the thread that got it).
  void OnEvent(std::function<void(const base::Json&)> fn);
  // The decoded bytes of a "message" event.
  static std::string Data(const base::Json& event);
  bool Exited() const;

 protected:
  explicit ScriptedPeer(std::chrono::milliseconds default_wait) : default_wait_(default_wait) {}
  // One event from the peer.
  void Deliver(base::Json event);
  // Reads events, one JSON object a line, from fd until it ends; then the
  // peer counts as gone.
  void ReadEventLines(int fd);
  // Writes one command as a line to fd (false once the peer is gone).
  static bool WriteCommandLine(int fd, const base::Json& command);

 private:
  const std::chrono::milliseconds default_wait_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<base::Json> events_;
  std::vector<bool> taken_;
  bool exited_ = false;
  std::function<void(const base::Json&)> onEvent_;
};

}  // namespace testsupport
