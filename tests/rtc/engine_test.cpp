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

// Each byte is derived from its index and the seed, so a receiver can rebuild the expected
// contents. For example, index 1 with seed 0 gives 131, and seed 1 shifts every byte by 7. The i
// >> 9 term adds 1 to each byte for every further 512 bytes.
std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xff);
  return s;
}

// Two engine peers with a "relay" channel open on both sides.
struct Pair {
  // a makes the offer and b answers, through Connect.
  EnginePeer a, b;
  int relay = -1;   // a's channel
  int remote = -1;  // b's channel

  // The channel is created before Connect so that it is part of the offer. relay <= 0 rejects -1
  // and also 0. The method then waits for a's open, b's announcement and b's open, up to 20 s
  // each.
  bool Open(const std::string& label = "relay") {
    relay = a.CreateChannel(label);
    if (relay <= 0 || !EnginePeer::Connect(a, b)) return false;
    // operator[] on the copied map creates a default record for a missing id, whose open is false.
    if (!a.WaitFor([&] { return a.Channels()[relay].open; })) return false;
    if (!b.WaitFor([&] { return b.ChannelByLabel(label) >= 0; })) return false;
    remote = b.ChannelByLabel(label);
    return b.WaitFor([&] { return b.Channels()[remote].open; });
  }
};

// Every entry is counted, including "." and "..", so only comparisons between two counts mean
// anything. A directory that cannot be opened counts 0.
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
  EXPECT_TRUE(p.a.HasState(rtcengine::kConnected));
  EXPECT_TRUE(p.b.HasState(rtcengine::kConnected));
  EXPECT_TRUE(p.a.Channel(p.relay)->IsOpen());
  EXPECT_TRUE(p.b.Channel(p.remote)->IsOpen());
  auto log = p.b.Log();
  // The first two entries on b must be the announcement and then the open, delivered on one engine
  // thread other than the test's.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0].first, "channel " + std::to_string(p.remote));
  EXPECT_EQ(log[1].first, "open " + std::to_string(p.remote));
  EXPECT_EQ(log[0].second, log[1].second);  // same thread
  EXPECT_NE(log[0].second, std::this_thread::get_id());
  // The 4 MiB comes from the EnginePeer constructor's default.
  EXPECT_EQ(p.a.pc()->RemoteMaxMessageSize(), 4 * 1024 * 1024);
  EXPECT_EQ(p.b.pc()->RemoteMaxMessageSize(), 4 * 1024 * 1024);
}

TEST(EngineTest, MessagesOfEverySizeArriveIntactBothWays) {
  Pair p;
  ASSERT_TRUE(p.Open());
  const int max = p.a.pc()->RemoteMaxMessageSize();
  // The sizes include empty and exactly the maximum the remote accepts; the index i is the seed
  // for each message.
  std::vector<size_t> sizes = {0, 1, 65536, 204809, static_cast<size_t>(max)};
  for (auto [from, to, fromPeer, toPeer] :
       {std::tuple{p.relay, p.remote, &p.a, &p.b}, std::tuple{p.remote, p.relay, &p.b, &p.a}}) {
    for (size_t i = 0; i < sizes.size(); i++) {
      std::string m = Pattern(sizes[i], i);
      ASSERT_EQ(fromPeer->Send(from, m), rtcengine::kOk) << sizes[i];
    }
    std::string tooBig(max + 1, 'x');
    // One byte over the maximum is refused and never arrives, and the channel stays open, as
    // checked below.
    EXPECT_EQ(fromPeer->Send(from, tooBig), rtcengine::kFailure);
    // The 13 bytes are "caf", two bytes for é, a NUL and "ignored"; the receiver is expected to
    // get only the 5 bytes before the NUL.
    ASSERT_EQ(fromPeer->Send(from, std::string_view("caf\xc3\xa9\0ignored", 13), /*text=*/true), rtcengine::kOk);
    // to and toPeer are copied into the capture because structured bindings cannot be captured by
    // a C++17 lambda. sizes.size() + 1 counts the binary messages plus the text message.
    ASSERT_TRUE(toPeer->WaitFor([&, to = to, toPeer = toPeer] { return toPeer->MessageCount(to) == sizes.size() + 1; },
                                std::chrono::seconds(30)));
    auto got = toPeer->Channels()[to].messages;
    for (size_t i = 0; i < sizes.size(); i++) {
      EXPECT_FALSE(got[i].text);
      EXPECT_TRUE(got[i].data == Pattern(sizes[i], i)) << sizes[i];
    }
    EXPECT_TRUE(got.back().text);
    EXPECT_EQ(got.back().data, "caf\xc3\xa9");
    EXPECT_TRUE(fromPeer->Channel(from)->IsOpen());
  }
}

TEST(EngineTest, TenThousandSmallMessagesKeepTheirOrder) {
  Pair p;
  ASSERT_TRUE(p.Open());
  const int n = 10000;
  for (int i = 0; i < n; i++) {
    std::string m = std::to_string(i);
    int rc;
    // kFailure is treated as a full queue and retried every millisecond; any other result fails
    // the assertion.
    while ((rc = p.a.Send(p.relay, m)) == rtcengine::kFailure) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // queue full: wait for room
    }
    ASSERT_EQ(rc, rtcengine::kOk);
  }
  ASSERT_TRUE(p.b.WaitFor([&] { return p.b.MessageCount(p.remote) == n; }, std::chrono::seconds(60)));
  auto got = p.b.Channels()[p.remote].messages;
  // Arrival order is checked index by index against the order of sending.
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
  // Up to twelve 4 MiB messages, 48 MiB in all, are sent until the first refusal. After each send,
  // the buffered amount must stay within kMaxBufferedAmount.
  for (int i = 0; i < 12 && refused == 0; i++) {
    int rc = p.a.Send(p.relay, big);
    if (rc == rtcengine::kOk) sent++;
    if (rc == rtcengine::kFailure) refused++;
    EXPECT_LE(p.a.Channel(p.relay)->BufferedAmount(), static_cast<int>(rtcengine::kMaxBufferedAmount));
  }
  EXPECT_GE(refused, 1);
  // Every message that was accepted must still arrive, and the channel must accept another one
  // afterwards.
  ASSERT_TRUE(p.b.WaitFor([&] { return p.b.MessageCount(p.remote) == static_cast<size_t>(sent); },
                          std::chrono::seconds(60)));
  EXPECT_TRUE(p.a.Channel(p.relay)->IsOpen());
  EXPECT_EQ(p.a.Send(p.relay, "after"), rtcengine::kOk);
  ASSERT_TRUE(p.b.WaitFor([&] { return p.b.MessageCount(p.remote) == static_cast<size_t>(sent) + 1; }));
}

TEST(EngineTest, BadArgumentsAndReleasedConnections) {
  EnginePeer a;
  ASSERT_TRUE(a.pc());
  // Malformed arguments give kInvalid; an empty candidate is accepted as the end of candidates.
  EXPECT_EQ(a.pc()->SetRemoteDescription("not sdp", "offer"), rtcengine::kInvalid);
  EXPECT_EQ(a.pc()->SetRemoteDescription("v=0\r\n", "bogus"), rtcengine::kInvalid);
  EXPECT_EQ(a.pc()->AddRemoteCandidate("candidate:garbage", "0"), rtcengine::kInvalid);
  EXPECT_EQ(a.pc()->AddRemoteCandidate("", "0"), rtcengine::kOk);  // end of candidates
  EXPECT_EQ(a.pc()->SetLocalDescription("pranswer"), rtcengine::kInvalid);
  int dc = a.CreateChannel("longer");
  ASSERT_GT(dc, 0);
  // The test's own shared_ptr keeps this channel object alive past a.Delete().
  auto channel = a.Channel(dc);
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->Label(), "longer");
  EXPECT_FALSE(channel->IsOpen());
  EXPECT_EQ(channel->Send("x"), rtcengine::kFailure);  // not open yet
  const int first = a.pc()->Id();
  a.Delete();
  // A channel outliving its connection refuses everything.
  EXPECT_FALSE(channel->IsOpen());
  EXPECT_EQ(channel->Send("x"), rtcengine::kFailure);
  EXPECT_EQ(channel->WaitSendable(1), rtcengine::kFailure);
  EnginePeer b;
  ASSERT_TRUE(b.pc());
  // The new connection's id must be greater than both the old connection's id and the channel's
  // id.
  EXPECT_GT(b.pc()->Id(), dc);  // ids are never reused
  EXPECT_GT(b.pc()->Id(), first);
  EXPECT_FALSE(b.pc()->CreateDataChannel("x") == nullptr);
  b.pc()->Close();
  EXPECT_FALSE(b.pc()->CreateDataChannel("after close"));
  // After Close, creating a channel and setting a description fail rather than being called
  // invalid.
  EXPECT_EQ(b.pc()->SetLocalDescription("offer"), rtcengine::kFailure);
}

TEST(EngineTest, CloseFromAnotherThreadWhileMessagesFlow) {
  Pair p;
  ASSERT_TRUE(p.Open());
  // Only counts are needed here, so the 1000-byte payloads are not stored.
  p.b.KeepMessages(false);
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread sender([&] {
    std::string m(1000, 'm');
    while (!stop) {
      if (p.a.Send(p.relay, m) == rtcengine::kOk) sent++;
    }
  });
  ASSERT_TRUE(p.b.WaitFor([&] { return p.b.MessageCount(p.remote) > 100; }));
  // The close comes from the test thread while the sender keeps going. The closed flag and kClosed
  // must already be recorded when Close returns.
  p.b.pc()->Close();
  size_t atClose = p.b.MessageCount(p.remote);
  EXPECT_TRUE(p.b.Channels()[p.remote].closed);  // reported before the close returned
  EXPECT_TRUE(p.b.HasState(rtcengine::kClosed));
  EXPECT_TRUE(p.a.WaitFor([&] { return p.a.Channels()[p.relay].closed; }, std::chrono::seconds(30)));
  stop = true;
  sender.join();
  // The count taken right after Close must not grow, even while a keeps sending until stop.
  EXPECT_EQ(p.b.MessageCount(p.remote), atClose);  // nothing after the close
  EXPECT_GT(sent.load(), 0);
  EXPECT_EQ(p.a.Send(p.relay, "x"), rtcengine::kFailure);
}

TEST(EngineTest, CloseInsideItsOwnCallbacks) {
  Pair p;
  std::atomic<int> closedIn{0};
  // The hooks are set before Open so that they are in place for the first events. b closes from
  // inside its own message callback; a closes from inside its state callback on disconnected,
  // failed or closed.
  p.b.onMessage = [&](int, const rtcengine::Bytes&, bool) {
    p.b.pc()->Close();
    closedIn++;
  };
  p.a.onState = [&](int state) {
    if (state == rtcengine::kDisconnected || state == rtcengine::kFailed || state == rtcengine::kClosed) {
      p.a.pc()->Close();
    }
  };
  ASSERT_TRUE(p.Open());
  ASSERT_EQ(p.a.Send(p.relay, "bye"), rtcengine::kOk);
  ASSERT_TRUE(p.b.WaitFor([&] { return closedIn.load() == 1; }));
  // A second Close from outside must not deliver further messages to the hook.
  p.b.pc()->Close();  // again: nothing more
  EXPECT_EQ(closedIn.load(), 1);
  ASSERT_TRUE(p.a.WaitFor([&] { return p.a.Channels()[p.relay].closed; }, std::chrono::seconds(30)));
}

TEST(EngineTest, ConnectCloseCyclesLeaveThreadsAndDescriptorsFlat) {
  auto cycle = [] {
    Pair p;
    ASSERT_TRUE(p.Open());
    ASSERT_EQ(p.a.Send(p.relay, "ping"), rtcengine::kOk);
    ASSERT_TRUE(p.b.WaitFor([&] { return p.b.MessageCount(p.remote) == 1; }));
  };
  // The first cycle runs before the baselines are taken, so the engine's lasting threads are
  // already counted.
  cycle();  // the engine's own threads start with the first connection
  if (HasFatalFailure()) return;
  const size_t threads = CountEntries("/proc/self/task");
  const size_t fds = CountEntries("/proc/self/fd");
  const rtcengine::LiveCounts before = rtcengine::WebRtc()->Live();
  // 50 cycles, five at a time.
  for (int round = 0; round < 10; round++) {
    std::vector<std::thread> running;
    for (int i = 0; i < 5; i++) running.emplace_back(cycle);
    for (auto& t : running) t.join();
    if (HasFatalFailure()) return;
  }
  // Sockets close on WebRTC's network thread shortly after a delete.
  auto settled = [&] {
    auto live = rtcengine::WebRtc()->Live();
    return CountEntries("/proc/self/task") <= threads && CountEntries("/proc/self/fd") <= fds &&
           live.peer_connections <= before.peer_connections && live.data_channels <= before.data_channels &&
           live.event_threads <= before.event_threads;
  };
  // Polls up to 1000 times at 10 ms, about 10 s, until every count is back at or below its
  // baseline.
  for (int i = 0; i < 1000 && !settled(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_LE(CountEntries("/proc/self/task"), threads);
  EXPECT_LE(CountEntries("/proc/self/fd"), fds);
  // Nothing of the released connections lives on in the engine.
  auto live = rtcengine::WebRtc()->Live();
  EXPECT_LE(live.peer_connections, before.peer_connections);
  EXPECT_LE(live.data_channels, before.data_channels);
  EXPECT_LE(live.event_threads, before.event_threads);
}

// WebRTC's lines reach the log at the level set and below it nothing does,
// while a connection is made and messages flow.
std::mutex g_log_mu;
// KeepLine appends from the engine's threads, so every access goes through g_log_mu.
std::vector<std::pair<rtcengine::LogLevel, std::string>> g_log;

void KeepLine(rtcengine::LogLevel level, const std::string& text) {
  std::lock_guard<std::mutex> lock(g_log_mu);
  g_log.emplace_back(level, text);
}

TEST(EngineTest, WebRTCLinesFollowTheLogLevel) {
  struct Case {
    rtcengine::LogLevel level;
    bool info_lines;  // WebRTC's informational lines are expected
  };
  const Case cases[] = {{rtcengine::LogLevel::kVerbose, true},
                       {rtcengine::LogLevel::kDebug, false},
                       {rtcengine::LogLevel::kNone, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.level));
    {
      std::lock_guard<std::mutex> lock(g_log_mu);
      g_log.clear();
    }
    // The Pair lives in an inner block, so its teardown is also logged before the logger is reset
    // to kNone with no sink.
    rtcengine::InitLogger(c.level, KeepLine);
    {
      Pair p;
      ASSERT_TRUE(p.Open());
      for (int i = 0; i < 20; i++) ASSERT_EQ(p.a.Send(p.relay, "x"), rtcengine::kOk);
      ASSERT_TRUE(p.b.WaitFor([&] { return p.b.MessageCount(p.remote) == 20; }));
    }
    rtcengine::InitLogger(rtcengine::LogLevel::kNone, nullptr);
    std::lock_guard<std::mutex> lock(g_log_mu);
    size_t info = 0;
    for (const auto& [level, text] : g_log) {
      // Only lines with the "webrtc: " prefix are checked, and each must compare at or below the
      // configured level.
      if (text.rfind("webrtc: ", 0) != 0) continue;
      EXPECT_LE(level, c.level) << text;
      // WebRTC lines at kDebug count as informational; the case table expects them only at
      // kVerbose.
      if (level == rtcengine::LogLevel::kDebug) info++;
    }
    if (c.info_lines) {
      EXPECT_GT(info, 0u);
    } else {
      EXPECT_EQ(info, 0u);
    }
  }
}

}  // namespace
