// The engine operations the peer-connection layer uses, behind an interface
// so tests can stand in for the engine. The default backend forwards to the
// bridge functions (bridge.h) and the engine's own calls.
#pragma once

#include <cstddef>
#include <memory>

struct rtcConfiguration;

namespace rtc {

class Backend {
 public:
  virtual ~Backend() = default;

  // Bridge operations (fixed call sequences, see bridge.h).
  virtual int CreatePeerConnection(const rtcConfiguration* config) = 0;
  virtual void SetupPcCallbacks(int pc) = 0;
  virtual int SetRemoteDescription(int pc, const char* sdp, const char* type) = 0;
  virtual int SetLocalDescription(int pc, const char* type) = 0;
  virtual int AddRemoteCandidate(int pc, const char* candidate, const char* mid) = 0;
  virtual void ClosePeerConnection(int pc) = 0;
  virtual int CreateDataChannel(int pc, const char* label) = 0;
  virtual void SetupDcCallbacks(int dc) = 0;

  // Direct engine calls. size < 0 sends zero-terminated text.
  virtual int SendMessage(int dc, const char* data, int size) = 0;
  virtual bool IsOpen(int dc) = 0;
  virtual int GetBufferedAmount(int dc) = 0;
  // Blocks until `length` more bytes fit in the channel's send queue; a
  // negative result once the channel closed. Backends without a queue of
  // their own have room at once.
  virtual int WaitSendable(int /*dc*/, size_t /*length*/) { return 0; }
  virtual int GetDataChannelLabel(int dc, char* buffer, int size) = 0;
};

// The backend new peer connections and channels use: the engine unless a
// test installed another one.
std::shared_ptr<Backend> CurrentBackend();
// Installs `backend` (nullptr restores the engine). For tests.
void SetBackend(std::shared_ptr<Backend> backend);

// The backend over the real engine.
std::shared_ptr<Backend> EngineBackend();

}  // namespace rtc
