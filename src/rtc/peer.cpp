/*
 * Builds the daemon's peer connections and data channels on one process-wide engine, which a test
 * may swap through SetEngine. CurrentEngine reads it under g_mu and falls back to WebRTC while
 * none is installed. Outgoing and adopted channels both pass through AdoptChannel, which wraps a
 * non-null engine channel in a DataChannel.
 */
#include "rtc/peer.h"

#include <mutex>

#include "rtc/worker.h"

namespace rtc {

namespace {

std::mutex g_mu;
std::shared_ptr<rtcengine::Engine> g_engine;  // a test's engine; WebRTC when empty

}  // namespace

void InitLogger(int level) { rtcengine::InitLogger(static_cast<rtcengine::LogLevel>(level)); }

std::shared_ptr<rtcengine::Engine> CurrentEngine() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_engine ? g_engine : rtcengine::WebRtc();
}

void SetEngine(std::shared_ptr<rtcengine::Engine> engine) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_engine = std::move(engine);
}

std::shared_ptr<DataChannel> AdoptChannel(std::shared_ptr<rtcengine::Channel> channel) {
  if (!channel) return nullptr;
  return std::make_shared<DataChannel>(std::move(channel));
}

std::shared_ptr<DataChannel> CreateDataChannel(PeerConnection& pc, const std::string& label) {
  return AdoptChannel(pc.CreateDataChannel(label));
}

std::shared_ptr<PeerConnection> CreatePeerConnection(const PeerConfig& config) {
  rtcengine::Config c;
  c.ice_servers = config.iceServers;
  c.auto_negotiation = false;
  c.max_message_size = config.maxMessageSize;
  // Negotiation is left to the caller, so callbacks can be attached before any description exists.
  return CurrentEngine()->CreatePeerConnection(c);
}

void CloseLater(std::shared_ptr<PeerConnection> pc) {
  if (!pc) return;
  // The lambda takes over this reference, so the connection stays alive at least until the worker
  // has closed it.
  RunOnCloseWorker([pc = std::move(pc)] { pc->Close(); });
}

}  // namespace rtc
