// Connects a scripted remote peer (testsupport::AiortcPeer or ChromiumPeer)
// that offers to an EnginePeer that answers, with candidates trickled both
// ways in whatever order they come.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine_peer.h"
#include "base/json.h"
#include "rtc/engine/engine.h"

namespace rtctest {

// This is the same formula as the engine test's, so messages sent through remote peers can be
// checked the same way.
inline std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xff);
  return s;
}

// Compares without printing megabytes when they differ.
inline ::testing::AssertionResult SameBytes(const std::string& got, const std::string& want) {
  // The scan stops at the first byte that differs, or at the shorter length when one string is a
  // prefix of the other; "abc" against "abd" reports a first difference at 2.
  if (got == want) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) i++;
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                       << ", first difference at " << i;
}

// Candidates that wait for the description they belong to.
struct Trickle {
  std::mutex mu;
  bool ready = false;
  std::vector<std::pair<std::string, std::string>> early;
  template <typename Add>
  void Offer(const std::string& c, const std::string& m, Add add) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!ready) {
        early.emplace_back(c, m);
        return;
      }
    }
    add(c, m);
  }
  template <typename Add>
  void Open(Add add) {
    std::vector<std::pair<std::string, std::string>> pending;
    {
      std::lock_guard<std::mutex> lock(mu);
      ready = true;
      pending.swap(early);
    }
    for (auto& [c, m] : pending) add(c, m);
  }
};

template <typename Peer>
void ConnectRemote(Peer& peer, EnginePeer& engine, const std::vector<std::string>& labels, Trickle& toEngine,
                   Trickle& toPeer, int* remoteCandidates) {
  // The counter alternates the spelling: the candidate counted 0 is sent plain, the one counted 1
  // with the "a=" prefix, and so on.
  auto addToEngine = [&engine, remoteCandidates](const std::string& c, const std::string& m) {
    // Both spellings are accepted.
    std::string text = (*remoteCandidates)++ % 2 ? "a=" + c : c;
    EXPECT_EQ(engine.pc()->AddRemoteCandidate(text, m), rtcengine::kOk) << text;
  };
  auto addToPeer = [&peer](const std::string& c, const std::string& m) { peer.AddCandidate(c, m); };
  peer.OnEvent([&toEngine, addToEngine](const base::Json& e) {
    // Only "candidate" events are forwarded, and a missing mid becomes "0".
    if (e.value("event", "") == "candidate") toEngine.Offer(e["candidate"], e.value("mid", "0"), addToEngine);
  });
  // Setting the sink before SetLocal sends every engine candidate to the remote peer rather than
  // into pending_.
  engine.candidateSink = [&toPeer, addToPeer](const std::string& c, const std::string& m) {
    toPeer.Offer(c, m, addToPeer);
  };
  peer.Offer(labels);
  auto offer = peer.Wait("description");
  ASSERT_TRUE(offer);
  ASSERT_EQ(engine.SetRemote((*offer)["sdp"].template get<std::string>(), "offer"), rtcengine::kOk);
  // The peer's candidates reach the engine only after the offer is set; the engine's own reach the
  // peer only after it has the answer.
  toEngine.Open(addToEngine);
  ASSERT_EQ(engine.SetLocal("answer"), rtcengine::kOk);
  ASSERT_TRUE(engine.WaitFor([&] { return !engine.LocalSdp().empty(); }));
  peer.Answer(engine.LocalSdp());
  toPeer.Open(addToPeer);
  // Both sides must report connected, then each label must be open on both.
  ASSERT_TRUE(peer.Wait("state", [](const base::Json& e) { return e["state"] == "connected"; }));
  ASSERT_TRUE(engine.WaitFor([&] { return engine.HasState(rtcengine::kConnected); }));
  for (const auto& label : labels) {
    ASSERT_TRUE(engine.WaitFor([&] {
      int dc = engine.ChannelByLabel(label);
      return dc >= 0 && engine.Channels()[dc].open;
    })) << label;
    ASSERT_TRUE(peer.Wait("open", [&](const base::Json& e) { return e["label"] == label; })) << label;
  }
}

// Sends every size from the engine, then from the peer, and checks what
// arrived on the other side, in order; text messages are reported as text.
template <typename Peer>
void ExchangeMessages(Peer& peer, EnginePeer& engine, const std::string& label, const std::vector<size_t>& toPeer,
                      const std::vector<size_t>& toEngine) {
  int dc = engine.ChannelByLabel(label);
  for (size_t i = 0; i < toPeer.size(); i++) {
    std::string m = Pattern(toPeer[i], i);
    ASSERT_EQ(engine.Send(dc, m), rtcengine::kOk) << toPeer[i];
  }
  // The text message carries a NUL; the peer is expected to see only "text", reported as not
  // binary.
  ASSERT_EQ(engine.Send(dc, std::string_view("text\0rest", 9), /*text=*/true), rtcengine::kOk);
  for (size_t i = 0; i < toPeer.size(); i++) {
    auto got = peer.Wait("message", [&](const base::Json& e) { return e["label"] == label; });
    ASSERT_TRUE(got) << toPeer[i];
    EXPECT_TRUE((*got)["binary"].template get<bool>());
    EXPECT_TRUE(SameBytes(Peer::Data(*got), Pattern(toPeer[i], i))) << toPeer[i];
  }
  auto text = peer.Wait("message", [&](const base::Json& e) { return e["label"] == label; });
  ASSERT_TRUE(text);
  EXPECT_FALSE((*text)["binary"].template get<bool>());
  EXPECT_EQ(Peer::Data(*text), "text");

  // Messages received earlier are skipped by index, and the peer's contents use seeds i + 10, so
  // they differ from the engine's.
  size_t before = engine.MessageCount(dc);
  for (size_t i = 0; i < toEngine.size(); i++) peer.SendMessage(label, Pattern(toEngine[i], i + 10));
  peer.SendMessage(label, "h\xc3\xa9llo", /*binary=*/false);
  // The wait is for every binary message plus the one text message, up to 60 s.
  ASSERT_TRUE(engine.WaitFor([&] { return engine.MessageCount(dc) == before + toEngine.size() + 1; },
                             std::chrono::seconds(60)));
  auto got = engine.Channels()[dc].messages;
  for (size_t i = 0; i < toEngine.size(); i++) {
    EXPECT_FALSE(got[before + i].text) << i;
    EXPECT_TRUE(SameBytes(got[before + i].data, Pattern(toEngine[i], i + 10))) << toEngine[i];
  }
  EXPECT_TRUE(got.back().text);
  EXPECT_TRUE(SameBytes(got.back().data, "h\xc3\xa9llo"));
  EXPECT_TRUE(engine.Channel(dc)->IsOpen());
}

}  // namespace rtctest
