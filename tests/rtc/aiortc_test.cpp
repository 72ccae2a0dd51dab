// The engine answering a real aiortc peer (Debian's python3-aiortc).
#include <gtest/gtest.h>

#include "remote_peer.h"
#include "support/aiortc_peer.h"

namespace {

using rtctest::EnginePeer;
using testsupport::AiortcPeer;

TEST(AiortcTest, AnswersOfferAndMessagesArriveIntactBothWays) {
  auto started = AiortcPeer::Start();
  ASSERT_TRUE(started) << started.error().message();
  auto& peer = **started;
  EnginePeer engine;
  ASSERT_TRUE(engine.pc());
  rtctest::Trickle toEngine, toPeer;
  int remoteCandidates = 0;
  rtctest::ConnectRemote(peer, engine, {"control", "video"}, toEngine, toPeer, &remoteCandidates);
  if (HasFatalFailure()) return;
  EXPECT_GT(remoteCandidates, 0);
  // aiortc describes its channel in the old "a=sctpmap" form, for which
  // WebRTC ignores the advertised size and applies 64 KiB.
  const int peerMax = engine.pc()->RemoteMaxMessageSize();
  EXPECT_EQ(peerMax, 65536);
  int control = engine.ChannelByLabel("control");
  std::string tooBig(peerMax + 1, 'x');
  EXPECT_EQ(engine.Send(control, tooBig), rtcengine::kFailure);
  rtctest::ExchangeMessages(peer, engine, "control", {0, 1, 4096, 65535, static_cast<size_t>(peerMax)},
                            {0, 1, 65536, 204809, 4 * 1024 * 1024});
  if (HasFatalFailure()) return;

  // The peer leaves: the engine sees the channels close.
  peer.Close();
  EXPECT_TRUE(engine.WaitFor([&] { return engine.Channels()[control].closed; }, std::chrono::seconds(30)));
}

}  // namespace
