// The local debug server: a test page on 127.0.0.1 that lists, creates and
// shows sessions, their screen text as JSON, and a WebSocket per viewer that
// streams a session's screen updates in the terminal channel's frames and
// takes input, resize and scrollback requests back.
//
//   auto srv = debug::Server::New(manager);
//   auto port = srv->Start();               // then route OnFrame to BroadcastFrame
//   ...
//   srv->Close();
//
// No authentication of its own: it listens on the loopback address only and
// answers 403 to a Host other than 127.0.0.1:<port> / localhost:<port> and to
// a present Origin that is not one of the server's own (so other web pages
// in the user's browser cannot reach it, WebSocket upgrades included).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "session/manager.h"

namespace debug {

// Message types on the viewer WebSocket (the terminal channel's).
inline constexpr uint8_t kMsgInput = 0x02;
inline constexpr uint8_t kMsgScreen = 0x05;
inline constexpr uint8_t kMsgScrollReq = 0x06;
inline constexpr uint8_t kMsgScrollData = 0x07;
inline constexpr uint8_t kMsgResize = 0x20;

// A viewer whose unsent messages pile up past this is disconnected, so a
// page that stops reading never holds up the frame path.
inline constexpr size_t kViewerQueueLimit = 256;

// Plain HTTP connections served at once; a new one beyond it replaces the
// oldest idle one.
inline constexpr size_t kMaxConnections = 32;
// Viewers at once; a further upgrade gets 503.
inline constexpr size_t kMaxViewers = 16;
// How long a connection may wait without sending a complete request.
inline constexpr base::Duration kIdleTimeout = std::chrono::seconds(10);

class Server {
 public:
  static std::shared_ptr<Server> New(std::shared_ptr<session::Manager> mgr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The clock of the idle time-out (tests pass a FakeClock); before Start.
  void SetClock(base::Clock* clock);
  // The host's name, which the page shows in its title (GET /api/host);
  // before Start.
  void SetHostName(std::string name);

  // Listens on 127.0.0.1 on a free port, serves on threads of its own and
  // returns the port ("debug: listening on http://127.0.0.1:P").
  base::Result<int> Start();
  // Stops listening. Open viewer connections stay until the server goes.
  void Close();
  int Port() const;

  // One encoded screen frame of s for every viewer of s (never blocks).
  void BroadcastFrame(const session::SessionPtr& s, std::string_view frame);

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// True when QUORVANE_DEBUG is exactly "1".
bool EnabledByEnv();

// The daemon's start-up step: nothing (null) unless EnabledByEnv(); else
// starts a server, logging "debug: test page at http://127.0.0.1:P", or on
// failure "debug: <error> (debug server disabled)" and null.
std::shared_ptr<Server> StartFromEnv(std::shared_ptr<session::Manager> mgr, const std::string& host_name = "");

// The renderer script the page loads: "web/app/src/termrender.js" under the
// working folder, then under the source tree; else the built-in renderer.
std::string LoadTermRenderJS();

// The test page and the built-in renderer script.
std::string_view TestPageHTML();
std::string BuiltinTermRenderJS();

}  // namespace debug
