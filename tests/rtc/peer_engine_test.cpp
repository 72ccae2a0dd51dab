// The peer-connection layer (adoption, Connection) over the real
// engine: the offering and answering sequences, labels read through the
// engine, closing from a worker.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/connection.h"
#include "rtc/engine/engine.h"
#include "rtc/peer.h"

namespace {

// One side: its connection, what arrived, and its channels by label.
struct Side {
  // mu guards every field that the hooks write; cv wakes Wait.
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<rtc::PeerConnection> pc;
  std::string sdp;
  std::vector<std::pair<std::string, std::string>> candidates;
  Side* other = nullptr;
  bool linked = false;
  std::vector<int> states;
  std::vector<std::shared_ptr<rtc::DataChannel>> adopted;
  std::vector<std::string> opened;
  std::vector<std::string> messages;
  std::unique_ptr<rtc::Connection> conn;

  template <typename Pred>
  bool Wait(Pred pred) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), pred);
  }

  void Init() {
    rtc::PeerConfig config;
    pc = rtc::CreatePeerConnection(config);
    if (!pc) return;
    auto& hooks = pc->Events();
    hooks.local_description.Set([this](const std::string& s, const std::string&) {
      std::lock_guard<std::mutex> lock(mu);
      sdp = s;
      cv.notify_all();
    });
    // Candidates are buffered until Link; after that they go to the other side outside the lock.
    hooks.local_candidate.Set([this](const std::string& c, const std::string& m) {
      Side* to = nullptr;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (!linked) {
          candidates.emplace_back(c, m);
          return;
        }
        to = other;
      }
      to->pc->AddRemoteCandidate(c, m);
    });
    hooks.state_change.Set([this](int state) {
      std::lock_guard<std::mutex> lock(mu);
      states.push_back(state);
      cv.notify_all();
    });
    // Only a side with conn set, here link, passes adopted channels on to its Connection.
    hooks.data_channel.Set([this](std::shared_ptr<rtcengine::Channel> channel) {
      // Adopt before the open event is delivered: the hooks below see it.
      auto dc = rtc::AdoptChannel(std::move(channel));
      Watch(dc);
      if (conn) conn->AddDataChannel(dc);
    });
  }

  // The open hook captures a weak_ptr, so it owns nothing, and records "?" if the channel is
  // already gone.
  void Watch(const std::shared_ptr<rtc::DataChannel>& dc) {
    std::weak_ptr<rtc::DataChannel> weak = dc;
    dc->OnOpen([this, weak] {
      auto dc = weak.lock();
      std::lock_guard<std::mutex> lock(mu);
      opened.push_back(dc ? dc->Label() : "?");
      cv.notify_all();
    });
    dc->OnMessage([this](rtc::Bytes b) {
      std::lock_guard<std::mutex> lock(mu);
      messages.emplace_back(b.begin(), b.end());
      cv.notify_all();
    });
    std::lock_guard<std::mutex> lock(mu);
    adopted.push_back(dc);
  }

  // linked is set and the buffer emptied in one locked step, so a concurrent candidate is either
  // drained here or forwarded directly.
  void Link() {
    std::vector<std::pair<std::string, std::string>> pending;
    {
      std::lock_guard<std::mutex> lock(mu);
      linked = true;
      pending.swap(candidates);
    }
    for (auto& [c, m] : pending) other->pc->AddRemoteCandidate(c, m);
  }
};

TEST(PeerEngineTest, OfferingAndAnsweringThroughTheEngine) {
  Side host, link;  // host offers like a dialling host link; link answers
  host.other = &link;
  link.other = &host;
  host.Init();
  link.Init();
  ASSERT_TRUE(host.pc && link.pc);
  link.conn = std::make_unique<rtc::Connection>("client-1", link.pc);

  // The channels are created before the offer so that it includes them.
  auto relay = rtc::CreateDataChannel(*host.pc, "relay");
  ASSERT_TRUE(relay);
  host.Watch(relay);
  const std::string label63(63, 'a'), label64(64, 'b');
  auto long63 = rtc::CreateDataChannel(*host.pc, label63);
  auto long64 = rtc::CreateDataChannel(*host.pc, label64);
  ASSERT_TRUE(long63 && long64);
  EXPECT_EQ(long63->Label(), label63);
  // The 64-byte label is expected back empty, while 63 bytes keep theirs.
  EXPECT_EQ(long64->Label(), "");  // does not fit the 64-byte buffer
  ASSERT_EQ(host.pc->SetLocalDescription("offer"), rtcengine::kOk);
  ASSERT_TRUE(host.Wait([&] { return !host.sdp.empty(); }));
  ASSERT_EQ(link.pc->SetRemoteDescription(host.sdp, "offer"), rtcengine::kOk);
  ASSERT_EQ(link.pc->SetLocalDescription("answer"), rtcengine::kOk);
  ASSERT_TRUE(link.Wait([&] { return !link.sdp.empty(); }));
  ASSERT_EQ(host.pc->SetRemoteDescription(link.sdp, "answer"), rtcengine::kOk);
  host.Link();
  link.Link();

  // link sees all three channels open. host only watches relay, so one open is enough there.
  ASSERT_TRUE(link.Wait([&] { return link.opened.size() == 3; }));
  ASSERT_TRUE(host.Wait([&] { return !host.opened.empty(); }));
  EXPECT_TRUE(link.Wait([&] {
    for (int s : link.states)
      if (s == rtcengine::kConnected) return true;
    return false;
  }));
  auto remoteRelay = link.conn->GetDataChannel("relay");
  ASSERT_TRUE(remoteRelay);
  EXPECT_TRUE(link.conn->GetDataChannel(label63));
  // long64 is found on link under the empty label.
  EXPECT_TRUE(link.conn->GetDataChannel(""));
  EXPECT_TRUE(remoteRelay->IsOpen());

  // Send and SendText give a false value on success here, and a true value for the oversized
  // message below.
  EXPECT_FALSE(relay->Send(std::string_view("over the relay")));
  EXPECT_FALSE(remoteRelay->SendText("back"));
  ASSERT_TRUE(link.Wait([&] { return link.messages.size() == 1; }));
  ASSERT_TRUE(host.Wait([&] { return host.messages.size() == 1; }));
  EXPECT_EQ(link.messages[0], "over the relay");
  EXPECT_EQ(host.messages[0], "back");
  // Larger than the peer accepts: an error, and the channel stays open.
  std::string huge(4 * 1024 * 1024 + 1, 'h');
  EXPECT_TRUE(relay->Send(std::string_view(huge)));
  EXPECT_TRUE(relay->IsOpen());

  // Closing from inside a hook goes through the worker, never inline.
  bool relayClosed = false;
  const auto live = rtc::CurrentEngine()->Live();
  relay->OnClosed([&] {
    rtc::CloseLater(host.pc);
    std::lock_guard<std::mutex> lock(host.mu);
    relayClosed = true;
    host.cv.notify_all();
  });
  // Calling Close twice checks that the second call does nothing.
  link.conn->Close();
  link.conn->Close();
  EXPECT_EQ(link.conn->PeerId(), -1);
  EXPECT_FALSE(link.conn->Peer());
  EXPECT_FALSE(link.pc->Events().state_change.Get());  // the close let go of every callback
  EXPECT_FALSE(remoteRelay->IsOpen());
  EXPECT_FALSE(remoteRelay->Send(std::string_view("after close")));  // nothing, success
  ASSERT_TRUE(host.Wait([&] { return relayClosed; }));
  // The close worker closes the host's side: its callbacks go too.
  for (int i = 0; i < 500 && host.pc->Events().state_change.Get(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(host.pc->Events().state_change.Get());
  EXPECT_LE(rtc::CurrentEngine()->Live().event_threads, live.event_threads);
}

}  // namespace
