#include "rtc/backend.h"

#include <mutex>

#include "rtc/bridge.h"
#include "rtc/engine/engine.h"

namespace rtc {

namespace {

class Engine final : public Backend {
 public:
  int CreatePeerConnection(const rtcConfiguration* config) override { return bridge_create_peer_connection(config); }
  void SetupPcCallbacks(int pc) override { bridge_setup_pc_callbacks(pc); }
  int SetRemoteDescription(int pc, const char* sdp, const char* type) override {
    return bridge_set_remote_description(pc, sdp, type);
  }
  int SetLocalDescription(int pc, const char* type) override { return bridge_set_local_description(pc, type); }
  int AddRemoteCandidate(int pc, const char* candidate, const char* mid) override {
    return bridge_add_remote_candidate(pc, candidate, mid);
  }
  void ClosePeerConnection(int pc) override { bridge_close_peer_connection(pc); }
  int CreateDataChannel(int pc, const char* label) override { return bridge_create_data_channel(pc, label); }
  void SetupDcCallbacks(int dc) override { bridge_setup_dc_callbacks(dc); }
  int SendMessage(int dc, const char* data, int size) override { return rtcSendMessage(dc, data, size); }
  bool IsOpen(int dc) override { return rtcIsOpen(dc); }
  int GetBufferedAmount(int dc) override { return rtcGetBufferedAmount(dc); }
  int WaitSendable(int dc, size_t length) override { return rtcWaitSendable(dc, length); }
  int GetDataChannelLabel(int dc, char* buffer, int size) override {
    return rtcGetDataChannelLabel(dc, buffer, size);
  }
};

std::mutex g_mu;
std::shared_ptr<Backend> g_backend;

}  // namespace

std::shared_ptr<Backend> EngineBackend() {
  static const auto engine = std::make_shared<Engine>();
  return engine;
}

std::shared_ptr<Backend> CurrentBackend() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_backend ? g_backend : EngineBackend();
}

void SetBackend(std::shared_ptr<Backend> backend) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_backend = std::move(backend);
}

}  // namespace rtc
