/*
 * Makes one engine peer connection and uses it to answer an offer from an AiortcPeer. Engine
 * callbacks fill shared state under mu_: the local SDP, candidates gathered before the answer, and
 * each opened channel, which is also passed to on_channel_. Connect runs the order strictly:
 * request the offer, apply it and the client's candidates, produce the answer, send it, flush the
 * held candidates, and wait for every label to open. Channel looks up kept channels, and Close
 * drops the connection.
 */
#include "support/answering_host.h"

#include <chrono>

#include "rtc/engine/engine.h"

namespace testsupport {

base::Error AnsweringHost::Connect(AiortcPeer& peer, const std::vector<std::string>& labels) {
  pc_ = rtc::CreatePeerConnection(rtc::PeerConfig{});
  if (!pc_) return base::Error("no peer connection");
  auto& hooks = pc_->Events();
  hooks.local_description.Set([this](const std::string& sdp, const std::string&) {
    std::lock_guard<std::mutex> lock(mu_);
    local_sdp_ = sdp;
    cv_.notify_all();
  });
  // Candidates gathered before the client has the answer are held in early_, since a WebRTC peer
  // cannot use remote candidates before its remote description is set.
  hooks.local_candidate.Set([this, &peer](const std::string& cand, const std::string& mid) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!answered_) {
      early_.emplace_back(cand, mid);
      return;
    }
    peer.AddCandidate(cand, mid);
  });
  hooks.data_channel.Set([this](std::shared_ptr<rtcengine::Channel> channel) {
    auto dc = rtc::AdoptChannel(std::move(channel));
    {
      std::lock_guard<std::mutex> lock(mu_);
      channels_.push_back(dc);
    }
    if (on_channel_) on_channel_(dc);
  });
  peer.Offer(labels, /*trickle=*/true);
  auto offer = peer.Wait("description");
  if (!offer) return base::Error("the client made no offer");
  if (pc_->SetRemoteDescription((*offer)["sdp"].get<std::string>(), "offer") < 0) {
    return base::Error("the engine refused the client's offer");
  }
  // Takes the client's trickled candidates until 300 ms pass without one.
  while (auto cand = peer.Wait("candidate", {}, std::chrono::milliseconds(300))) {
    pc_->AddRemoteCandidate((*cand)["candidate"].get<std::string>(), (*cand)["mid"].get<std::string>());
  }
  if (pc_->SetLocalDescription("answer") < 0) return base::Error("the engine made no answer");
  std::string answer;
  {
    std::unique_lock<std::mutex> lock(mu_);
    // The answer SDP arrives through the local_description hook; this waits up to 20 s for it.
    if (!cv_.wait_for(lock, std::chrono::seconds(20), [&] { return !local_sdp_.empty(); })) {
      return base::Error("no local answer within 20 s");
    }
    answer = local_sdp_;
  }
  peer.Answer(answer);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // answered_ is set and early_ flushed under one lock, so a candidate from the hook is neither
    // sent before the answer nor lost between the two.
    answered_ = true;
    for (auto& [c, m] : early_) peer.AddCandidate(c, m);
    early_.clear();
  }
  for (const auto& label : labels) {
    if (!peer.Wait("open", [&](const base::Json& e) { return e["label"] == label; })) {
      return base::Error("channel \"" + label + "\" never opened on the client");
    }
  }
  return {};
}

std::shared_ptr<rtc::DataChannel> AnsweringHost::Channel(const std::string& label) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& dc : channels_) {
    if (dc->Label() == label) return dc;
  }
  return nullptr;
}

void AnsweringHost::Close() {
  // pc_ is cleared, so a second Close, as in the destructor, does nothing.
  if (pc_) pc_->Close();
  pc_ = nullptr;
}

}  // namespace testsupport
