// Extension points of the channel router and the control dispatcher: the
// per-client handlers of the other channels and the groups of control
// operations that other components provide. The dispatcher knows which
// message types belong to which group; a group that is not installed gets
// the behaviour of a missing handler (nothing happens, speech refuses).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace datachannel {

class ControlHandler;

// One decoded control request, as the dispatcher hands it on. The payload
// points into the queued message and stays valid during Handle only.
struct Request {
  uint8_t type = 0;
  uint16_t session_id = 0;
  uint8_t flags = 0;
  std::string_view payload;
};

// What a group uses of its handler (control_handler.h): ClientID(),
// DataDir(), Sessions(), Terminal() (read at every send), the slots
// (StashMgr, AllowlistMgr, SharedMgr, TTSMgr, STTMgr), SendControl() and
// SendError() for replies, Writer().Lock() to keep several messages together
// (a speech header and its 0x77 frames), TaskPool::Tasks() (tasks.h) for
// work that must not hold the worker, and the upload tables (uploads.h),
// whose entries it opens with the handler as owner.
//
// A group of control operations for one client's control channel. Made when
// the channel's handler is made (one object per handler, so it may keep
// per-client state), called on the client's control worker one request at a
// time, told when the channel closes.
class ControlOps {
 public:
  virtual ~ControlOps() = default;
  virtual void Handle(const Request& req) = 0;
  // The channel closed: drop whatever the group holds for this client.
  virtual void Closed() {}
};

// Session operations: 0x11 create, 0x14 restart/settings, 0x15 attach,
// 0x16 detach, 0x20 resize, 0x22 prompt response, 0x24 list, 0x25 hide,
// 0x26 rename, 0x27 unhide, 0x30 browse.
class SessionOps : public ControlOps {
 public:
  // Sends this client the session list (0x10); the router's list broadcast.
  // May run on any thread.
  virtual void SendSessionList() = 0;
};

// Speech: 0x75 speech request, 0x79 audio upload.
class SpeechOps : public ControlOps {
 public:
  // A spoken broadcast to this client (0x76 then 0x77 frames). Any thread.
  virtual void PushTTS(const std::vector<float>& samples, int sample_rate) = 0;
};

// The groups a control handler is given, each made for that handler.
// Stash: 0x63-0x66 (only when the stash slot is set). Documents: 0x69
// (allow-list slot), 0x71 and 0x73 (shared-document slot). Files: 0x6b,
// 0x6d, 0x6f, 0x70.
struct ControlOpsFactories {
  std::function<std::unique_ptr<SessionOps>(ControlHandler&)> session;
  std::function<std::unique_ptr<ControlOps>(ControlHandler&)> stash;
  std::function<std::unique_ptr<ControlOps>(ControlHandler&)> documents;
  std::function<std::unique_ptr<ControlOps>(ControlHandler&)> files;
  std::function<std::unique_ptr<SpeechOps>(ControlHandler&)> speech;
};

// A client's terminal-channel handler. Sends on a closed channel are dropped.
class TerminalHandler {
 public:
  virtual ~TerminalHandler() = default;
  // Terminal output 0x01, one frame, unchunked.
  virtual void SendData(uint16_t session_id, std::string_view data) = 0;
  // Screen frame 0x05, one frame, unchunked.
  virtual void SendScreenUpdate(uint16_t session_id, std::string_view frame) = 0;
  // Chat event 0x08, chunked.
  virtual void SendChatEvent(uint16_t session_id, std::string_view json) = 0;
  // Messages handled so far, and whether received ones wait in its queue; the
  // control watchdog counts a client whose backlog is being worked off as
  // alive (its pings wait behind that backlog on the engine's thread).
  virtual uint64_t Handled() const { return 0; }
  virtual bool Backlogged() const { return false; }
};

// A client's input-channel handler; it serves its channel until it closes.
class InputHandler {
 public:
  virtual ~InputHandler() = default;
};

// A client's tunnel-channel handler.
class TunnelHandler {
 public:
  virtual ~TunnelHandler() = default;
  // Cancels pending forwarded requests and closes forwarded WebSockets.
  virtual void Close() = 0;
};

// What the router and the control channel need of the session registry.
class SessionRegistry {
 public:
  virtual ~SessionRegistry() = default;
  // Kills a session; an unknown id does nothing.
  virtual void Kill(uint16_t session_id) = 0;
  // Marks the client (not) backgrounded in every live session.
  virtual void SetClientBackgrounded(const std::string& client_id, bool background) = 0;
  // DetachClient(client_id) on every live session.
  virtual void DetachClientEverywhere(const std::string& client_id) = 0;
};

}  // namespace datachannel
