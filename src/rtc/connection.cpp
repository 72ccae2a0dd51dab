#include "rtc/connection.h"

namespace rtc {

Connection::Connection(std::string clientID, std::shared_ptr<rtcengine::PeerConnection> pc,
                       std::vector<uint8_t> e2eSharedSecret,
                       std::vector<uint8_t> e2eClientPubKey)
    : ClientID(std::move(clientID)),
      E2EVerified(!e2eSharedSecret.empty()),
      e2eSharedSecret_(std::move(e2eSharedSecret)),
      e2eClientPubKey_(std::move(e2eClientPubKey)),
      pc_(std::move(pc)) {}

std::shared_ptr<rtcengine::PeerConnection> Connection::Peer() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pc_;
}

int Connection::PeerId() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pc_ ? pc_->Id() : -1;
}

void Connection::AddDataChannel(std::shared_ptr<DataChannel> dc) {
  if (!dc) return;
  std::lock_guard<std::mutex> lock(mu_);
  dataChannels_[dc->Label()] = std::move(dc);
}

std::shared_ptr<DataChannel> Connection::GetDataChannel(const std::string& label) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = dataChannels_.find(label);
  return it == dataChannels_.end() ? nullptr : it->second;
}

void Connection::Close() {
  std::shared_ptr<rtcengine::PeerConnection> pc;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [label, dc] : dataChannels_) dc->Close();
    pc = std::move(pc_);
  }
  // The engine's close waits for callbacks in flight, and those may need our
  // lock (a channel being added): close outside it.
  if (pc) pc->Close();
}

}  // namespace rtc
