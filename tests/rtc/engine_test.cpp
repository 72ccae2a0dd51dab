// The engine between two of its own peer connections on loopback.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine_peer.h"
#include "rtc/engine/engine.h"

namespace {

using rtctest::EnginePeer;

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xff);
  return s;
}

// Two engine peers with a "relay" channel open on both sides.
struct Pair {
  EnginePeer a, b;
  int relay = -1;   // a's channel
  int remote = -1;  // b's channel

  bool Open(const std::string& label = "relay") {
    relay = a.CreateChannel(label);
    if (relay <= 0 || !EnginePeer::Connect(a, b)) return false;
    if (!a.WaitFor([&] { return a.Channels()[relay].open; })) return false;
    if (!b.WaitFor([&] { return b.ChannelByLabel(label) >= 0; })) return false;
    remote = b.ChannelByLabel(label);
    return b.WaitFor([&] { return b.Channels()[remote].open; });
  }
};

size_t CountEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d)) n++;
    closedir(d);
  }
  return n;
}

TEST(EngineTest, ConnectsAndAnnouncesChannelBeforeItOpens) {
  Pair p;
  ASSERT_TRUE(p.Open());
  EXPECT_TRUE(p.a.HasState(RTC_CONNECTED));
  EXPECT_TRUE(p.b.HasState(RTC_CONNECTED));
  EXPECT_TRUE(rtcIsOpen(p.relay));
  EXPECT_TRUE(rtcIsOpen(p.remote));
  auto log = p.b.Log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0].first, "channel " + std::to_string(p.remote));
  EXPECT_EQ(log[1].first, "open " + std::to_string(p.remote));
  EXPECT_EQ(log[0].second, log[1].second);  // same thread
  EXPECT_NE(log[0].second, std::this_thread::get_id());
  EXPECT_EQ(rtcGetRemoteMaxMessageSize(p.a.pc()), 4 * 1024 * 1024);
  EXPECT_EQ(rtcGetRemoteMaxMessageSize(p.b.pc()), 4 * 1024 * 1024);
}

TEST(EngineTest, MessagesOfEverySizeArriveIntactBothWays) {
  Pair p;
  ASSERT_TRUE(p.Open());
  const int max = rtcGetRemoteMaxMessageSize(p.a.pc());
  std::vector<size_t> sizes = {0, 1, 65536, 204809, static_cast<size_t>(max)};
  for (auto [from, to, fromPeer, toPeer] :
       {std::tuple{p.relay, p.remote, &p.a, &p.b}, std::tuple{p.remote, p.relay, &p.b, &p.a}}) {
    for (size_t i = 0; i < sizes.size(); i++) {
      std::string m = Pattern(sizes[i], i);
      ASSERT_EQ(rtcSendMessage(from, m.data(), static_cast<int>(m.size())), RTC_ERR_SUCCESS) << sizes[i];
    }
    std::string tooBig(max + 1, 'x');
    EXPECT_EQ(rtcSendMessage(from, tooBig.data(), static_cast<int>(tooBig.size())), RTC_ERR_FAILURE);
    ASSERT_EQ(rtcSendMessage(from, "caf\xc3\xa9\0ignored", -1), RTC_ERR_SUCCESS);
    ASSERT_TRUE(toPeer->WaitFor([&, to = to, toPeer = toPeer] { return toPeer->MessageCount(to) == sizes.size() + 1; },
                                std::chrono::seconds(30)));
    auto got = toPeer->Channels()[to].messages;
    for (size_t i = 0; i < sizes.size(); i++) {
      EXPECT_FALSE(got[i].text);
      EXPECT_TRUE(got[i].data == Pattern(sizes[i], i)) << sizes[i];
    }
    EXPECT_TRUE(got.back().text);
    EXPECT_EQ(got.back().data, "caf\xc3\xa9");
    EXPECT_TRUE(rtcIsOpen(from));
  }
}

TEST(EngineTest, TenThousandSmallMessagesKeepTheirOrder) {
  Pair p;
  ASSERT_TRUE(p.Open());
  const int n = 10000;
  for (int i = 0; i < n; i++) {
    std::string m = std::to_string(i);
    int rc;
    while ((rc = rtcSendMessage(p.relay, m.data(), static_cast<int>(m.size()))) == RTC_ERR_FAILURE) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // queue full: wait for room
    }
    ASSERT_EQ(rc, RTC_ERR_SUCCESS);
  }
  ASSERT_TRUE(p.b.WaitFor([&] { return p.b.MessageCount(p.remote) == n; }, std::chrono::seconds(60)));
  auto got = p.b.Channels()[p.remote].messages;
  for (int i = 0; i < n; i++) ASSERT_EQ(got[i].data, std::to_string(i));
}

TEST(EngineTest, FullSendQueueRefusesInsteadOfClosing) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "moving 16 MiB and more takes minutes under ThreadSanitizer";
#endif
  Pair p;
  ASSERT_TRUE(p.Open());
  std::string big(4 * 1024 * 1024, 'q');
  int sent = 0, refused = 0;
  for (int i = 0; i < 12 && refused == 0; i++) {
    int rc = rtcSendMessage(p.relay, big.data(), static_cast<int>(big.size()));
    if (rc == RTC_ERR_SUCCESS) sent++;
    if (rc == RTC_ERR_FAILURE) refused++;
    EXPECT_LE(rtcGetBufferedAmount(p.relay), static_cast<int>(RTC_MAX_BUFFERED_AMOUNT));
  }
  EXPECT_GE(refused, 1);
  ASSERT_TRUE(p.b.WaitFor([&] { return p.b.MessageCount(p.remote) == static_cast<size_t>(sent); },
                          std::chrono::seconds(60)));
  EXPECT_TRUE(rtcIsOpen(p.relay));
  EXPECT_EQ(rtcSendMessage(p.relay, "after", 5), RTC_ERR_SUCCESS);
  ASSERT_TRUE(p.b.WaitFor([&] { return p.b.MessageCount(p.remote) == static_cast<size_t>(sent) + 1; }));
}

TEST(EngineTest, BadArgumentsAndUnknownHandles) {
  EnginePeer a;
  char label[4];
  EXPECT_EQ(rtcSetRemoteDescription(a.pc(), "not sdp", "offer"), RTC_ERR_INVALID);
  EXPECT_EQ(rtcSetRemoteDescription(a.pc(), "v=0\r\n", "bogus"), RTC_ERR_INVALID);
  EXPECT_EQ(rtcAddRemoteCandidate(a.pc(), "candidate:garbage", "0"), RTC_ERR_INVALID);
  EXPECT_EQ(rtcAddRemoteCandidate(a.pc(), "", "0"), RTC_ERR_SUCCESS);  // end of candidates
  EXPECT_EQ(rtcSetLocalDescription(a.pc(), "pranswer"), RTC_ERR_INVALID);
  int dc = a.CreateChannel("longer");
  ASSERT_GT(dc, 0);
  EXPECT_FALSE(rtcIsOpen(dc));
  EXPECT_EQ(rtcSendMessage(dc, "x", 1), RTC_ERR_FAILURE);  // not open yet
  EXPECT_EQ(rtcGetDataChannelLabel(dc, label, sizeof label), RTC_ERR_TOO_SMALL);
  for (int h : {0, -5, 999999}) {
    EXPECT_EQ(rtcSendMessage(h, "x", 1), RTC_ERR_INVALID);
    EXPECT_EQ(rtcClosePeerConnection(h), RTC_ERR_INVALID);
    EXPECT_EQ(rtcSetOpenCallback(h, nullptr), RTC_ERR_INVALID);
    EXPECT_FALSE(rtcIsOpen(h));
  }
  int first = a.pc();
  a.Delete();
  EXPECT_EQ(rtcSendMessage(dc, "x", 1), RTC_ERR_INVALID);
  EnginePeer b;
  EXPECT_GT(b.pc(), dc);  // handles are never reused
  EXPECT_GT(b.pc(), first);
}

TEST(EngineTest, CloseFromAnotherThreadWhileMessagesFlow) {
  Pair p;
  ASSERT_TRUE(p.Open());
  p.b.KeepMessages(false);
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread sender([&] {
    std::string m(1000, 'm');
    while (!stop) {
      if (rtcSendMessage(p.relay, m.data(), static_cast<int>(m.size())) == RTC_ERR_SUCCESS) sent++;
    }
  });
  ASSERT_TRUE(p.b.WaitFor([&] { return p.b.MessageCount(p.remote) > 100; }));
  EXPECT_EQ(rtcClosePeerConnection(p.b.pc()), RTC_ERR_SUCCESS);
  size_t atClose = p.b.MessageCount(p.remote);
  EXPECT_TRUE(p.b.Channels()[p.remote].closed);  // reported before the close returned
  EXPECT_TRUE(p.b.HasState(RTC_CLOSED));
  EXPECT_TRUE(p.a.WaitFor([&] { return p.a.Channels()[p.relay].closed; }, std::chrono::seconds(30)));
  stop = true;
  sender.join();
  EXPECT_EQ(p.b.MessageCount(p.remote), atClose);  // nothing after the close
  EXPECT_GT(sent.load(), 0);
  EXPECT_EQ(rtcSendMessage(p.relay, "x", 1), RTC_ERR_FAILURE);
}

TEST(EngineTest, CloseInsideItsOwnCallbacks) {
  Pair p;
  std::atomic<int> closedIn{0};
  p.b.onMessage = [&](int, const char*, int) {
    if (rtcClosePeerConnection(p.b.pc()) == RTC_ERR_SUCCESS) closedIn++;
  };
  p.a.onState = [&](int state) {
    if (state == RTC_DISCONNECTED || state == RTC_FAILED || state == RTC_CLOSED) {
      rtcClosePeerConnection(p.a.pc());
      rtcDeletePeerConnection(p.a.pc());
    }
  };
  ASSERT_TRUE(p.Open());
  ASSERT_EQ(rtcSendMessage(p.relay, "bye", 3), RTC_ERR_SUCCESS);
  ASSERT_TRUE(p.b.WaitFor([&] { return closedIn.load() == 1; }));
  EXPECT_EQ(rtcClosePeerConnection(p.b.pc()), RTC_ERR_SUCCESS);  // again: nothing more
  ASSERT_TRUE(p.a.WaitFor([&] { return p.a.Channels()[p.relay].closed; }, std::chrono::seconds(30)));
}

TEST(EngineTest, ConnectCloseCyclesLeaveThreadsAndDescriptorsFlat) {
  auto cycle = [] {
    Pair p;
    ASSERT_TRUE(p.Open());
    ASSERT_EQ(rtcSendMessage(p.relay, "ping", 4), RTC_ERR_SUCCESS);
    ASSERT_TRUE(p.b.WaitFor([&] { return p.b.MessageCount(p.remote) == 1; }));
  };
  cycle();  // the engine's own threads start with the first connection
  if (HasFatalFailure()) return;
  const size_t threads = CountEntries("/proc/self/task");
  const size_t fds = CountEntries("/proc/self/fd");
  const rtcLiveCounts before = rtcGetLiveCounts();
  // 50 cycles, five at a time.
  for (int round = 0; round < 10; round++) {
    std::vector<std::thread> running;
    for (int i = 0; i < 5; i++) running.emplace_back(cycle);
    for (auto& t : running) t.join();
    if (HasFatalFailure()) return;
  }
  // Sockets close on WebRTC's network thread shortly after a delete.
  auto settled = [&] {
    auto live = rtcGetLiveCounts();
    return CountEntries("/proc/self/task") <= threads && CountEntries("/proc/self/fd") <= fds &&
           live.peerConnections <= before.peerConnections && live.dataChannels <= before.dataChannels &&
           live.eventThreads <= before.eventThreads;
  };
  for (int i = 0; i < 200 && !settled(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_LE(CountEntries("/proc/self/task"), threads);
  EXPECT_LE(CountEntries("/proc/self/fd"), fds);
  // Nothing of the released connections lives on in the engine.
  auto live = rtcGetLiveCounts();
  EXPECT_LE(live.peerConnections, before.peerConnections);
  EXPECT_LE(live.dataChannels, before.dataChannels);
  EXPECT_LE(live.eventThreads, before.eventThreads);
}

// WebRTC's lines reach the log at the level set and below it nothing does,
// while a connection is made and messages flow.
std::mutex g_log_mu;
std::vector<std::pair<rtcLogLevel, std::string>> g_log;

void KeepLine(rtcLogLevel level, const char* text) {
  std::lock_guard<std::mutex> lock(g_log_mu);
  g_log.emplace_back(level, text);
}

TEST(EngineTest, WebRTCLinesFollowTheLogLevel) {
  struct Case {
    rtcLogLevel level;
    bool info_lines;  // WebRTC's informational lines are expected
  };
  const Case cases[] = {{RTC_LOG_VERBOSE, true}, {RTC_LOG_DEBUG, false}, {RTC_LOG_NONE, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    {
      std::lock_guard<std::mutex> lock(g_log_mu);
      g_log.clear();
    }
    rtcInitLogger(c.level, KeepLine);
    {
      Pair p;
      ASSERT_TRUE(p.Open());
      for (int i = 0; i < 20; i++) ASSERT_EQ(rtcSendMessage(p.relay, "x", 1), RTC_ERR_SUCCESS);
      ASSERT_TRUE(p.b.WaitFor([&] { return p.b.MessageCount(p.remote) == 20; }));
    }
    rtcInitLogger(RTC_LOG_NONE, nullptr);
    std::lock_guard<std::mutex> lock(g_log_mu);
    size_t info = 0;
    for (const auto& [level, text] : g_log) {
      if (text.rfind("webrtc: ", 0) != 0) continue;
      EXPECT_LE(level, c.level) << text;
      if (level == RTC_LOG_DEBUG) info++;
    }
    if (c.info_lines) {
      EXPECT_GT(info, 0u);
    } else {
      EXPECT_EQ(info, 0u);
    }
  }
}

}  // namespace
