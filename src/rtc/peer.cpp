#include "rtc/peer.h"

#include <cstring>

#include "base/log.h"
#include "rtc/backend.h"
#include "rtc/engine/engine.h"
#include "rtc/registry.h"
#include "rtc/worker.h"

namespace rtc {

void InitLogger(int level) { rtcInitLogger(static_cast<rtcLogLevel>(level), nullptr); }

std::shared_ptr<DataChannel> setupDCCallbacks(int handle) {
  auto backend = CurrentBackend();
  char buffer[64];
  std::memset(buffer, 0, sizeof buffer);
  backend->GetDataChannelLabel(handle, buffer, sizeof buffer);  // a label that does not fit stays ""
  buffer[sizeof buffer - 1] = 0;
  auto dc = std::make_shared<DataChannel>(handle, std::string(buffer), backend);
  backend->Dcs().Store(handle, std::make_shared<dcCallbacks>());
  backend->SetupDcCallbacks(handle);
  return dc;
}

std::shared_ptr<DataChannel> CreateDataChannel(int pcHandle, const std::string& label) {
  int handle = CurrentBackend()->CreateDataChannel(pcHandle, label.c_str());
  if (handle < 0) return nullptr;
  return setupDCCallbacks(handle);
}

int CreatePeerConnection(const PeerConfig& config, std::shared_ptr<peerCallbacks> hooks) {
  std::vector<const char*> urls;
  urls.reserve(config.iceServers.size());
  for (const auto& url : config.iceServers) urls.push_back(url.c_str());
  rtcConfiguration c{};
  c.iceServers = urls.data();
  c.iceServersCount = static_cast<int>(urls.size());
  c.disableAutoNegotiation = true;
  c.maxMessageSize = config.maxMessageSize;
  auto backend = CurrentBackend();
  int pc = backend->CreatePeerConnection(&c);
  if (pc < 0) return pc;
  backend->Pcs().Store(pc, hooks ? std::move(hooks) : std::make_shared<peerCallbacks>());
  backend->SetupPcCallbacks(pc);
  return pc;
}

void closePeerConnection(int handle) {
  auto backend = CurrentBackend();
  backend->ClosePeerConnection(handle);
  backend->Pcs().Remove(handle);
}

void CloseLater(int handle) {
  RunOnCloseWorker([handle] { closePeerConnection(handle); });
}

}  // namespace rtc
