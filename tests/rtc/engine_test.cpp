// The engine between two of its own peer connections on loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "engine_peer.h"
#include "rtc/engine/engine.h"

namespace {

using rtctest::EnginePeer;

TEST(EngineTest, OfferAnswerAndEcho) {
  EnginePeer a, b;
  ASSERT_GT(a.pc(), 0);
  ASSERT_GT(b.pc(), 0);
  int relay = a.CreateChannel("relay");
  ASSERT_GT(relay, 0);
  ASSERT_TRUE(EnginePeer::Connect(a, b));
  ASSERT_TRUE(a.WaitFor([&] { return a.Channels()[relay].open; }));
  ASSERT_TRUE(b.WaitFor([&] { return b.ChannelByLabel("relay") >= 0; }));
  int remote = b.ChannelByLabel("relay");
  ASSERT_TRUE(b.WaitFor([&] { return b.Channels()[remote].open; }));
  EXPECT_TRUE(a.HasState(RTC_CONNECTED));
  EXPECT_TRUE(b.HasState(RTC_CONNECTED));
  EXPECT_EQ(rtcSendMessage(relay, "hello", 5), RTC_ERR_SUCCESS);
  ASSERT_TRUE(b.WaitFor([&] { return b.MessageCount(remote) == 1; }));
  EXPECT_EQ(b.Channels()[remote].messages[0].data, "hello");
}

}  // namespace
