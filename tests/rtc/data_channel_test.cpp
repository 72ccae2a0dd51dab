// The peer-connection layer over a stand-in engine: adoption, sends, hooks,
// dispatch rules and connection close.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "rtc/connection.h"
#include "rtc/peer.h"
#include "rtc/registry.h"
#include "support/fake_rtc.h"

namespace {

using testsupport::FakeRtc;
using testsupport::ScopedBackend;

TEST(DataChannelTest, LabelIsReadThroughA64ByteBuffer) {
  auto fake = FakeRtc::Make();
  ScopedBackend installed(fake);
  struct Case {
    size_t length;
    bool whole;
  } cases[] = {{0, true}, {1, true}, {63, true}, {64, false}, {200, false}};
  for (const auto& c : cases) {
    std::string label(c.length, 'x');
    int handle = fake->NewRemoteChannelHandle(label);
    auto dc = rtc::setupDCCallbacks(handle);
    ASSERT_TRUE(dc);
    EXPECT_EQ(dc->Label(), c.whole ? label : "") << c.length;
    EXPECT_TRUE(rtc::dcRegistry().Get(handle)) << c.length;
  }
}

TEST(DataChannelTest, AdoptionRegistersTableBeforeCallbacks) {
  auto fake = FakeRtc::Make();
  ScopedBackend installed(fake);
  int handle = fake->NewRemoteChannelHandle("control");
  auto old = std::make_shared<rtc::dcCallbacks>();
  rtc::dcRegistry().Store(handle, old);
  auto dc = rtc::setupDCCallbacks(handle);
  EXPECT_NE(rtc::dcRegistry().Get(handle), old);  // replaced by a fresh table
  auto calls = fake->Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "setup-dc " + std::to_string(handle));
}

TEST(DataChannelTest, SendReportsEngineRefusalAndNothingAfterClose) {
  auto fake = FakeRtc::Make();
  auto dc = fake->NewChannel("control");
  fake->Open(*dc);
  EXPECT_FALSE(dc->Send(std::string_view("abc")));
  EXPECT_FALSE(dc->Send(std::string_view("")));  // an empty message goes as one
  EXPECT_FALSE(dc->SendText("hi"));
  fake->FailSends(*dc);
  auto err = dc->Send(std::string_view("lost"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("control"), std::string::npos) << err.message();
  fake->FailSends(*dc, false);
  EXPECT_TRUE(dc->IsOpen());
  dc->close();
  EXPECT_FALSE(dc->IsOpen());
  EXPECT_FALSE(dc->Send(std::string_view("after close")));  // success, nothing sent
  EXPECT_EQ(dc->BufferedAmount(), 0);
  auto sent = fake->Sent(*dc);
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
  fake->Deliver(*dc, std::string_view("text\0more", 9), true);
  fake->Deliver(*dc, rtc::Bytes{}, false);
  fake->Deliver(*dc, std::string_view("a\0b", 3), false);
  EXPECT_EQ(opens, 1);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(std::string(got[0].begin(), got[0].end()), "text");  // cut at the zero byte
  EXPECT_TRUE(got[1].empty());
  EXPECT_EQ(got[2].size(), 3u);

  dc->close();
  dc->OnOpen([&] { opens += 100; });  // a closed channel's table stays untouched
  fake->Open(*dc);
  EXPECT_EQ(opens, 2);
  fake->CloseChannel(*dc);
  EXPECT_EQ(closes, 1);
}

TEST(DataChannelTest, DispatchKeepsTextFlagAndDropsUnknownHandles) {
  auto table = std::make_shared<rtc::dcCallbacks>();
  std::vector<std::pair<std::string, bool>> got;
  table->onMessage.Set([&](rtc::Bytes b, bool text) { got.emplace_back(std::string(b.begin(), b.end()), text); });
  const int handle = 77001;
  rtc::dcRegistry().Store(handle, table);
  rtc::on_dc_message(handle, "abc", -1, nullptr);
  rtc::on_dc_message(handle, "ignored", 0, nullptr);
  rtc::on_dc_message(handle, "xyz", 2, nullptr);
  rtc::on_dc_message(handle + 1, "abc", -1, nullptr);  // never registered
  rtc::on_dc_open(handle + 1, nullptr);
  rtc::on_state_change(handle + 1, 2, nullptr);
  rtc::on_local_description(handle + 1, "v=0", "answer", nullptr);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], std::make_pair(std::string("abc"), true));
  EXPECT_EQ(got[1], std::make_pair(std::string(""), false));
  EXPECT_EQ(got[2], std::make_pair(std::string("xy"), false));
  rtc::on_dc_closed(handle, nullptr);  // empty closed slot: dropped, entry released
  EXPECT_FALSE(rtc::dcRegistry().Get(handle));
}

TEST(DataChannelTest, HookPublishedWhileEventsFlow) {
  auto fake = FakeRtc::Make();
  auto dc = fake->NewChannel("input");
  std::atomic<int> a{0}, b{0};
  std::atomic<bool> stop{false};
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
  ScopedBackend installed(fake);
  auto hooks = std::make_shared<rtc::peerCallbacks>();
  int pc = rtc::CreatePeerConnection({}, hooks);
  ASSERT_GE(pc, 0);
  EXPECT_EQ(rtc::pcRegistry().Get(pc), hooks);
  rtc::Connection conn("abc", pc);
  EXPECT_FALSE(conn.GetDataChannel("video"));
  auto v1 = rtc::setupDCCallbacks(fake->NewRemoteChannelHandle("video"));
  auto v2 = rtc::setupDCCallbacks(fake->NewRemoteChannelHandle("video"));
  auto control = rtc::setupDCCallbacks(fake->NewRemoteChannelHandle("control"));
  conn.AddDataChannel(v1);
  conn.AddDataChannel(control);
  conn.AddDataChannel(v2);
  const int controlHandle = control->Handle();
  EXPECT_EQ(conn.GetDataChannel("video"), v2);
  EXPECT_GE(v1->Handle(), 0);  // replaced, not closed
  conn.Close();
  conn.Close();
  EXPECT_EQ(fake->CloseCount(pc), 1);
  EXPECT_EQ(conn.PcHandle(), -1);
  EXPECT_FALSE(rtc::pcRegistry().Get(pc));
  EXPECT_EQ(control->Handle(), -1);
  EXPECT_FALSE(control->Send(std::string_view("x")));
  EXPECT_TRUE(fake->Sent(*control).empty());  // (looked up by the old handle below)
  // Late closure events still reach the channel's hooks.
  bool closed = false;
  auto late = rtc::dcRegistry().Get(controlHandle);
  ASSERT_TRUE(late);
  late->onClosed.Set([&] { closed = true; });
  rtc::on_dc_closed(controlHandle, nullptr);
  EXPECT_TRUE(closed);
}

TEST(ConnectionTest, OfferingAndAnsweringCallOrder) {
  auto fake = FakeRtc::Make();
  ScopedBackend installed(fake);
  int pc = rtc::CreatePeerConnection({}, nullptr);
  auto relay = rtc::CreateDataChannel(pc, "relay");
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->Label(), "relay");
  auto calls = fake->Calls();
  auto p = std::to_string(pc);
  auto d = std::to_string(fake->HandleOf(*relay));
  std::vector<std::string> want = {"create " + p, "setup-pc " + p, "create-dc " + p + " relay", "setup-dc " + d};
  EXPECT_EQ(calls, want);
  rtc::closePeerConnection(pc);
}

}  // namespace
