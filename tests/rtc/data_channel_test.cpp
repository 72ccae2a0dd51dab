// The peer-connection layer over a stand-in engine: adoption, sends, hooks,
// the closed event and connection close.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "rtc/connection.h"
#include "rtc/peer.h"
#include "support/fake_rtc.h"

namespace {

using testsupport::FakeRtc;
using testsupport::ScopedEngine;

TEST(DataChannelTest, LabelIsReadThroughA64ByteBuffer) {
  auto fake = FakeRtc::Make();
  struct Case {
    size_t length;
    bool whole;
  } cases[] = {{0, true}, {1, true}, {63, true}, {64, false}, {200, false}};
  for (const auto& c : cases) {
    std::string label(c.length, 'x');
    int id = fake->NewRemoteChannel(label);
    auto dc = rtc::AdoptChannel(fake->ChannelOf(id));
    ASSERT_TRUE(dc);
    // Labels of up to 63 bytes come back whole; at 64 bytes or more the label reads as empty, as a
    // 64-byte buffer with a terminating zero would give, while the id is kept either way.
    EXPECT_EQ(dc->Label(), c.whole ? label : "") << c.length;
    EXPECT_EQ(dc->Id(), id) << c.length;
  }
  // Adopting a null channel yields an empty result.
  EXPECT_FALSE(rtc::AdoptChannel(nullptr));
}

TEST(DataChannelTest, AdoptionTakesOverTheClosedEvent) {
  auto fake = FakeRtc::Make();
  auto channel = fake->ChannelOf(fake->NewRemoteChannel("control"));
  int earlier = 0;
  channel->Events().closed.Set([&] { earlier++; });
  // Adoption replaces a closed hook set earlier, so earlier never counts.
  auto dc = rtc::AdoptChannel(channel);
  std::vector<std::string> order;
  dc->WatchClosed([&] { order.push_back("watch"); });
  dc->OnClosed([&] { order.push_back("consumer"); });
  fake->CloseChannel(channel->Id());
  EXPECT_EQ(earlier, 0);
  // The consumer's OnClosed hook runs before the WatchClosed one, whatever order they were set in.
  EXPECT_EQ(order, (std::vector<std::string>{"consumer", "watch"}));
  // Nothing more is reported for a closed channel, and nothing more is set.
  EXPECT_FALSE(channel->Events().closed.Get());
  dc->OnOpen([&] { order.push_back("open"); });
  EXPECT_FALSE(channel->Events().open.Get());
}

TEST(DataChannelTest, SendReportsEngineRefusalAndNothingAfterClose) {
  auto fake = FakeRtc::Make();
  auto dc = fake->NewChannel("control");
  fake->Open(*dc);
  // Send returns an Error that is empty on success, so EXPECT_FALSE means the send went through.
  EXPECT_FALSE(dc->Send(std::string_view("abc")));
  EXPECT_FALSE(dc->Send(std::string_view("")));  // an empty message goes as one
  EXPECT_FALSE(dc->SendText("hi"));
  fake->FailSends(*dc);
  // With FailSends on, the error names the channel's label, and the failed message is not
  // recorded.
  auto err = dc->Send(std::string_view("lost"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("control"), std::string::npos) << err.message();
  fake->FailSends(*dc, false);
  EXPECT_TRUE(dc->IsOpen());
  dc->Close();
  EXPECT_FALSE(dc->IsOpen());
  // After Close, Send reports success but records nothing, and BufferedAmount stays 0.
  EXPECT_FALSE(dc->Send(std::string_view("after close")));  // success, nothing sent
  EXPECT_EQ(dc->BufferedAmount(), 0);
  auto sent = fake->Sent(*dc);
  // Only "abc", the empty message and "hi" were recorded, and only the one sent with SendText
  // carries the text flag.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].Str(), "abc");
  EXPECT_FALSE(sent[0].text);
  EXPECT_EQ(sent[1].Str(), "");
  EXPECT_EQ(sent[2].Str(), "hi");
  EXPECT_TRUE(sent[2].text);
}

TEST(DataChannelTest, HooksRunAndCannotBeSetAfterClose) {
  auto fake = FakeRtc::Make();
  auto dc = fake->NewChannel("terminal");
  int opens = 0, closes = 0;
  std::vector<rtc::Bytes> got;
  dc->OnOpen([&] { opens++; });
  dc->OnClosed([&] { closes++; });
  dc->OnMessage([&](rtc::Bytes b) { got.push_back(std::move(b)); });
  fake->Open(*dc);
  // A text message is cut at its first zero byte, while binary ones keep every byte, zeros
  // included.
  fake->Deliver(*dc, std::string_view("text\0more", 9), true);
  fake->Deliver(*dc, rtc::Bytes{}, false);
  fake->Deliver(*dc, std::string_view("a\0b", 3), false);
  EXPECT_EQ(opens, 1);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(std::string(got[0].begin(), got[0].end()), "text");  // cut at the zero byte
  EXPECT_TRUE(got[1].empty());
  EXPECT_EQ(got[2].size(), 3u);

  dc->Close();
  // After Close the hook table stays as it was: reopening still runs the first OnOpen hook, so
  // opens becomes 2, not 101.
  dc->OnOpen([&] { opens += 100; });  // a closed channel's table stays untouched
  fake->Open(*dc);
  EXPECT_EQ(opens, 2);
  fake->CloseChannel(*dc);
  // The closed hook runs exactly once in all.
  EXPECT_EQ(closes, 1);
}

TEST(DataChannelTest, EventsKeepTheTextFlagAndEndWithTheClose) {
  auto fake = FakeRtc::Make();
  auto dc = fake->NewChannel("input");
  auto channel = fake->ChannelOf(fake->HandleOf(*dc));
  std::vector<std::pair<std::string, bool>> got;
  // The raw message event receives the text flag alongside the bytes.
  channel->Events().message.Set(
      [&](rtc::Bytes b, bool text) { got.emplace_back(std::string(b.begin(), b.end()), text); });
  fake->Deliver(*dc, std::string_view("abc\0def", 7), true);
  fake->Deliver(*dc, std::string_view(""), false);
  fake->Deliver(*dc, std::string_view("x\0y", 3), false);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], std::make_pair(std::string("abc"), true));
  EXPECT_EQ(got[1], std::make_pair(std::string(""), false));
  EXPECT_EQ(got[2], std::make_pair(std::string("x\0y", 3), false));
  fake->CloseChannel(*dc);  // the closed slot is the channel's own: its hooks are emptied after it
  EXPECT_FALSE(channel->Events().message.Get());
  fake->Deliver(*dc, std::string_view("late"), false);
  // The late delivery reaches nothing, since the message slot was emptied by the close.
  EXPECT_EQ(got.size(), 3u);
}

TEST(DataChannelTest, HookPublishedWhileEventsFlow) {
  auto fake = FakeRtc::Make();
  auto dc = fake->NewChannel("input");
  std::atomic<int> a{0}, b{0};
  std::atomic<bool> stop{false};
  // This thread keeps delivering while OnMessage is replaced 2000 times; the test checks only that
  // the run completes.
  std::thread events([&] {
    while (!stop) fake->Deliver(*dc, std::string_view("x"));
  });
  for (int i = 0; i < 2000; i++) {
    if (i % 2) dc->OnMessage([&](rtc::Bytes) { a++; });
    else dc->OnMessage([&](rtc::Bytes) { b++; });
  }
  stop = true;
  events.join();
  SUCCEED();
}

TEST(ConnectionTest, ChannelsByLabelAndSingleClose) {
  auto fake = FakeRtc::Make();
  ScopedEngine installed(fake);
  auto pc = rtc::CreatePeerConnection({});
  ASSERT_TRUE(pc);
  const int id = pc->Id();
  int states = 0;
  pc->Events().state_change.Set([&](int) { states++; });
  rtc::Connection conn("abc", pc);
  EXPECT_EQ(conn.PeerId(), id);
  EXPECT_FALSE(conn.GetDataChannel("video"));
  // Two remote channels share the label "video".
  auto v1 = rtc::AdoptChannel(fake->ChannelOf(fake->NewRemoteChannel("video")));
  auto v2 = rtc::AdoptChannel(fake->ChannelOf(fake->NewRemoteChannel("video")));
  const int controlId = fake->NewRemoteChannel("control");
  auto control = rtc::AdoptChannel(fake->ChannelOf(controlId));
  conn.AddDataChannel(v1);
  conn.AddDataChannel(control);
  conn.AddDataChannel(v2);
  // Adding a channel whose label is already present replaces the earlier one; v1 keeps its id, so
  // it was not closed.
  EXPECT_EQ(conn.GetDataChannel("video"), v2);
  EXPECT_GE(v1->Id(), 0);  // replaced, not closed
  conn.Close();
  conn.Close();
  // The second Close adds nothing: the engine saw one close.
  EXPECT_EQ(fake->CloseCount(id), 1);
  EXPECT_EQ(conn.PeerId(), -1);
  EXPECT_FALSE(conn.Peer());
  fake->FireState(id, 5);  // the engine reports nothing after the close
  EXPECT_EQ(states, 0);
  // Channels held by the connection end with id -1 after its close, and Send then reports success
  // without recording anything.
  EXPECT_EQ(control->Id(), -1);
  EXPECT_FALSE(control->Send(std::string_view("x")));
  EXPECT_TRUE(fake->Sent(*control).empty());
  // Late closure events still reach the channel's hooks.
  bool closed = false;
  fake->ChannelOf(controlId)->Events().closed.Set([&] { closed = true; });
  // After the connection's close, a closed hook set on the engine channel still runs when the
  // engine closes it.
  fake->CloseChannel(controlId);
  EXPECT_TRUE(closed);
}

TEST(ConnectionTest, OfferingAndAnsweringCallOrder) {
  auto fake = FakeRtc::Make();
  ScopedEngine installed(fake);
  auto pc = rtc::CreatePeerConnection({});
  ASSERT_TRUE(pc);
  auto relay = rtc::CreateDataChannel(*pc, "relay");
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->Label(), "relay");
  auto p = std::to_string(pc->Id());
  // Creating the connection and then its channel reach the engine in that order, and Close adds
  // the close call last.
  EXPECT_EQ(fake->Calls(), (std::vector<std::string>{"create " + p, "create-dc " + p + " relay"}));
  pc->Close();
  EXPECT_EQ(fake->Calls().back(), "close " + p);
}

}  // namespace
