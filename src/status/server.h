// The daemon's local control socket. Programs of the same user ask for the
// status, pair, set the token, stop the daemon, push a notification or speak
// a text; the server forwards each command to the callback the daemon set.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "status/status.h"

namespace status {

using PairFunc = std::function<base::Error(const std::string& code)>;
using SetTokenFunc = std::function<base::Error(const std::string& token)>;
using StopFunc = std::function<void()>;
// title, body, session key, ask → the answer text. `hung_up` is cancelled
// when the asker closes its connection while the function still runs, so a
// question nobody waits for any more can end at once.
using NotifyFunc = std::function<base::Result<std::string>(const std::string& title, const std::string& body,
                                                           const std::string& session_uuid, bool ask,
                                                           const std::shared_ptr<base::CancelToken>& hung_up)>;
using SpeakFunc = std::function<base::Error(const std::string& text, const std::string& voice)>;

// Connections served at once; a new one beyond it replaces the oldest idle one.
inline constexpr size_t kMaxConnections = 64;
// How long a connection may wait without sending a complete request.
inline constexpr base::Duration kIdleTimeout = std::chrono::seconds(10);

class Server {
 public:
  // State "starting", no clients, no UI port, no callbacks.
  Server(std::string version, std::string host_name, std::string portal, bool paired);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void SetPairFunc(PairFunc f);
  void SetTokenFunc(status::SetTokenFunc f);
  void SetStopFunc(StopFunc f);
  void SetNotifyFunc(NotifyFunc f);
  void SetSpeakFunc(SpeakFunc f);

  void SetState(const State& state);
  // n > 0 makes the state "streaming"; n <= 0 turns "streaming" back into
  // "connected"; other states stay.
  void SetClients(int64_t n);
  void SetUIPort(int64_t port);
  void SetPaired(bool paired);
  Status GetStatus() const;

  // The clock of the idle time-out (tests pass a FakeClock); before Listen.
  void SetClock(base::Clock* clock);

  // Opens ~/.quorvane/status.sock (mode 0600; only our own uid may talk to
  // it) and starts accepting connections on a thread of its own.
  base::Error Listen();
  // Stops accepting and waits for the accept loop. The socket file stays;
  // connections being served go on.
  void Close();

  const std::string& path() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace status
