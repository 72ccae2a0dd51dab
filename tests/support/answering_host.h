// The host side of a connection to a real WebRTC client (AiortcPeer): one
// engine peer connection answering the client's offer, candidates trickled
// both ways, every channel the client opens kept and handed to a callback
// (a channel router, say).
//
//   testsupport::AnsweringHost host([&](auto dc) { router.HandleDataChannel("phone-1", dc); });
//   auto err = host.Connect(*peer, {"control"});
//   ASSERT_FALSE(err) << err.message();
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "rtc/peer.h"
#include "support/aiortc_peer.h"

namespace testsupport {

class AnsweringHost {
 public:
  using ChannelFn = std::function<void(std::shared_ptr<rtc::DataChannel>)>;

  explicit AnsweringHost(ChannelFn on_channel) : on_channel_(std::move(on_channel)) {}
  ~AnsweringHost() { Close(); }
  AnsweringHost(const AnsweringHost&) = delete;
  AnsweringHost& operator=(const AnsweringHost&) = delete;

  // Has the client offer these channels, answers, and returns once each of
  // them is open on the client's side.
  base::Error Connect(AiortcPeer& peer, const std::vector<std::string>& labels = {"control"});
  // The engine channel the client opened with this label (null before).
  std::shared_ptr<rtc::DataChannel> Channel(const std::string& label);
  // Closes the peer connection (and with it every channel).
  void Close();

 private:
  ChannelFn on_channel_;
  std::shared_ptr<rtc::PeerConnection> pc_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string local_sdp_;
  bool answered_ = false;
  std::vector<std::pair<std::string, std::string>> early_;  // candidates before the answer
  std::vector<std::shared_ptr<rtc::DataChannel>> channels_;
};

}  // namespace testsupport
