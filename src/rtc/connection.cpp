#include "rtc/connection.h"

#include "rtc/peer.h"

namespace rtc {

Connection::Connection(std::string clientID, int pcHandle, std::vector<uint8_t> e2eSharedSecret,
                       std::vector<uint8_t> e2eClientPubKey)
    : ClientID(std::move(clientID)),
      E2EVerified(!e2eSharedSecret.empty()),
      e2eSharedSecret_(std::move(e2eSharedSecret)),
      e2eClientPubKey_(std::move(e2eClientPubKey)),
      pcHandle_(pcHandle) {}

int Connection::PcHandle() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pcHandle_;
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
  int handle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [label, dc] : dataChannels_) dc->close();
    handle = pcHandle_;
    pcHandle_ = -1;
  }
  // The engine's close waits for callbacks in flight, and those may need our
  // lock (a channel being added): close outside it.
  if (handle >= 0) closePeerConnection(handle);
}

}  // namespace rtc
