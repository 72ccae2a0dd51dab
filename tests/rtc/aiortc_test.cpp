// The engine answering a real aiortc peer (Debian's python3-aiortc).
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine_peer.h"
#include "rtc/engine/engine.h"
#include "support/aiortc_peer.h"

namespace {

using rtctest::EnginePeer;
using testsupport::AiortcPeer;

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xff);
  return s;
}

// Answers the peer's offer with the engine and trickles candidates both ways.
void Connect(AiortcPeer& peer, EnginePeer& engine, const std::vector<std::string>& labels, int peerMax) {
  std::mutex mu;
  bool answered = false;
  std::vector<std::pair<std::string, std::string>> early;
  engine.candidateSink = [&](const std::string& c, const std::string& m) {
    std::lock_guard<std::mutex> lock(mu);
    if (!answered) {
      early.emplace_back(c, m);
      return;
    }
    peer.AddCandidate(c, m);
  };
  peer.Offer(labels, /*trickle=*/true, peerMax);
  auto offer = peer.Wait("description");
  ASSERT_TRUE(offer);
  EXPECT_EQ((*offer)["sdp"].get<std::string>().find("a=candidate"), std::string::npos);
  ASSERT_EQ(engine.SetRemote((*offer)["sdp"].get<std::string>(), "offer"), RTC_ERR_SUCCESS);
  int added = 0;
  while (auto cand = peer.Wait("candidate", {}, std::chrono::milliseconds(300))) {
    // Both spellings are accepted.
    std::string text = (*cand)["candidate"].get<std::string>();
    if (added % 2) text = "a=" + text;
    EXPECT_EQ(rtcAddRemoteCandidate(engine.pc(), text.c_str(), (*cand)["mid"].get<std::string>().c_str()),
              RTC_ERR_SUCCESS);
    added++;
  }
  EXPECT_GT(added, 0);
  ASSERT_EQ(engine.SetLocal("answer"), RTC_ERR_SUCCESS);
  ASSERT_TRUE(engine.WaitFor([&] { return !engine.LocalSdp().empty(); }));
  peer.Answer(engine.LocalSdp());
  {
    std::lock_guard<std::mutex> lock(mu);
    answered = true;
    for (auto& [c, m] : early) peer.AddCandidate(c, m);
  }
  ASSERT_TRUE(peer.Wait("state", [](const base::Json& e) { return e["state"] == "connected"; }));
  ASSERT_TRUE(engine.WaitFor([&] { return engine.HasState(RTC_CONNECTED); }));
  for (const auto& label : labels) {
    ASSERT_TRUE(engine.WaitFor([&] {
      int dc = engine.ChannelByLabel(label);
      return dc >= 0 && engine.Channels()[dc].open;
    })) << label;
    ASSERT_TRUE(peer.Wait("open", [&](const base::Json& e) { return e["label"] == label; })) << label;
  }
}

TEST(AiortcTest, AnswersOfferAndMessagesArriveIntactBothWays) {
  auto started = AiortcPeer::Start();
  ASSERT_TRUE(started) << started.error().message();
  auto& peer = **started;
  EnginePeer engine;
  ASSERT_GT(engine.pc(), 0);
  Connect(peer, engine, {"control", "video"}, 262144);
  if (HasFatalFailure()) return;
  int control = engine.ChannelByLabel("control");
  // aiortc describes its channel in the old "a=sctpmap" form, for which
  // WebRTC ignores the advertised size and applies 64 KiB.
  const int peerMax = rtcGetRemoteMaxMessageSize(engine.pc());
  EXPECT_EQ(peerMax, 65536);

  // Engine to aiortc: every size up to the largest the peer accepts.
  std::vector<size_t> sizes = {0, 1, 4096, 65535, static_cast<size_t>(peerMax)};
  for (size_t i = 0; i < sizes.size(); i++) {
    std::string m = Pattern(sizes[i], i);
    ASSERT_EQ(rtcSendMessage(control, m.data(), static_cast<int>(m.size())), RTC_ERR_SUCCESS) << sizes[i];
  }
  // One byte more than the peer accepts is refused, and the channel stays usable.
  std::string tooBig(peerMax + 1, 'x');
  EXPECT_EQ(rtcSendMessage(control, tooBig.data(), static_cast<int>(tooBig.size())), RTC_ERR_FAILURE);
  EXPECT_EQ(rtcSendMessage(control, "text\0rest", -1), RTC_ERR_SUCCESS);
  for (size_t i = 0; i < sizes.size(); i++) {
    auto got = peer.Wait("message", [](const base::Json& e) { return e["label"] == "control"; });
    ASSERT_TRUE(got) << sizes[i];
    EXPECT_TRUE((*got)["binary"].get<bool>());
    EXPECT_EQ(AiortcPeer::Data(*got), Pattern(sizes[i], i)) << sizes[i];
  }
  auto text = peer.Wait("message");
  ASSERT_TRUE(text);
  EXPECT_FALSE((*text)["binary"].get<bool>());
  EXPECT_EQ(AiortcPeer::Data(*text), "text");
  EXPECT_TRUE(rtcIsOpen(control));

  // aiortc to the engine, up to the 4 MiB the engine advertises.
  sizes = {0, 1, 65536, 204809, 4 * 1024 * 1024};
  for (size_t i = 0; i < sizes.size(); i++) peer.SendMessage("control", Pattern(sizes[i], i + 10));
  peer.SendMessage("control", "h\xc3\xa9llo", /*binary=*/false);
  ASSERT_TRUE(engine.WaitFor([&] { return engine.MessageCount(control) == sizes.size() + 1; },
                             std::chrono::seconds(60)));
  auto got = engine.Channels()[control].messages;
  for (size_t i = 0; i < sizes.size(); i++) {
    EXPECT_FALSE(got[i].text);
    EXPECT_TRUE(got[i].data == Pattern(sizes[i], i + 10)) << sizes[i];
  }
  EXPECT_TRUE(got.back().text);
  EXPECT_EQ(got.back().data, "h\xc3\xa9llo");

  // The peer leaves: the engine sees the channels close.
  peer.Close();
  EXPECT_TRUE(engine.WaitFor([&] { return engine.Channels()[control].closed; }, std::chrono::seconds(30)));
}

}  // namespace
