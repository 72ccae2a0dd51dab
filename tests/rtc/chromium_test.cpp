// The engine answering headless Chromium, which runs in a network namespace
// of its own and opens the five client channels.
#include <gtest/gtest.h>

#include "remote_peer.h"
#include "support/chromium_peer.h"

namespace {

using rtctest::EnginePeer;
using testsupport::ChromiumPeer;

TEST(ChromiumTest, AnswersOfferWithFiveChannelsAndMessagesArriveBothWays) {
  auto started = ChromiumPeer::Start();
  ASSERT_TRUE(started) << started.error().message();
  auto& peer = **started;
  EnginePeer engine;
  ASSERT_TRUE(engine.pc());
  rtctest::Trickle toEngine, toPeer;
  int remoteCandidates = 0;
  rtctest::ConnectRemote(peer, engine, {"control", "terminal", "input", "tunnel", "video"}, toEngine, toPeer,
                         &remoteCandidates);
  if (HasFatalFailure()) return;
  EXPECT_GT(remoteCandidates, 0);
  const int peerMax = engine.pc()->RemoteMaxMessageSize();
  // Chromium advertises a limit of at least 204809 bytes, so the 204809-byte message below fits.
  EXPECT_GE(peerMax, 204809);
  int terminal = engine.ChannelByLabel("terminal");
  std::string tooBig(peerMax + 1, 'x');
  // One byte over the peer's limit is refused by the engine before sending.
  EXPECT_EQ(engine.Send(terminal, tooBig), rtcengine::kFailure);
  std::vector<size_t> sizes = {0, 1, 65536, 204809, static_cast<size_t>(peerMax)};
  // The same sizes run in both directions, from the empty message up to exactly the limit.
  rtctest::ExchangeMessages(peer, engine, "terminal", sizes, sizes);
  if (HasFatalFailure()) return;
  peer.Close();
  // The peer's close must make the engine mark the terminal channel closed within 30 seconds.
  EXPECT_TRUE(engine.WaitFor([&] { return engine.Channels()[terminal].closed; }, std::chrono::seconds(30)));
}

}  // namespace
