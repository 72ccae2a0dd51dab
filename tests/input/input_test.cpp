// The input channel: messages in, injector calls out, with a recording
// injector and an in-memory channel.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "datachannel/input_handler.h"
#include "input/event.h"
#include "input/recording_injector.h"
#include "input_messages.h"

namespace {

using inputtest::Button;
using inputtest::Key;
using inputtest::LogLines;
using inputtest::MemChannel;
using inputtest::Move;
using inputtest::Scroll;

// Runs the messages through a handler, closes the channel, returns the calls.
std::vector<std::string> RunInput(const std::vector<std::string>& messages) {
  auto rec = std::make_shared<input::RecordingInjector>();
  auto dc = std::make_shared<MemChannel>();
  // "phone" is the peer name the handler writes into its log lines.
  auto h = datachannel::NewInputHandler("phone", dc, rec);
  for (const auto& m : messages) dc->Deliver(m);
  dc->Close();
  // WaitDone, reached through the concrete type, waits for the handler to finish after the close,
  // so the recorded calls include the releases made on closing.
  static_cast<datachannel::InputHandlerImpl*>(h.get())->WaitDone();
  return rec->Calls();
}

TEST(InputChannelTest, MessagesBecomeInjectorCalls) {
  struct Case {
    std::string name;
    std::vector<std::string> messages;
    std::vector<std::string> calls;
  };
  // Move scales 0..65535 onto w and h: 32768 of 1920 gives 960, 16384 of 1080 gives 270, and 65535
  // reaches the full 1920. Meta 125 or 126 held when L goes down yields "lock" instead of the L
  // down, then releases both meta codes. With L pressed first it types normally. Empty, short and
  // unknown-type messages make no call, and bytes past a complete message are ignored.
  const std::vector<Case> cases = {
      {"move half and quarter", {Move(32768, 16384, 1920, 1080)}, {"move 960 270"}},
      {"move full width", {Move(65535, 0, 1920, 1080)}, {"move 1920 0"}},
      {"button down and up", {Button(0, true), Button(0, false)}, {"button 0 down", "button 0 up"}},
      {"key down and up", {Key(30, true), Key(30, false)}, {"key 30 down", "key 30 up"}},
      {"scroll negative", {Scroll(-3, 2)}, {"scroll -3 2"}},
      {"extra bytes ignored", {Key(30, true) + "xyz", Key(30, false)}, {"key 30 down", "key 30 up"}},
      {"left meta and L lock", {Key(125, true), Key(38, true), Key(38, false)},
       {"key 125 down", "lock", "key 125 up", "key 126 up", "key 38 up"}},
      {"right meta and L lock", {Key(126, true), Key(38, true)}, {"key 126 down", "lock", "key 125 up", "key 126 up"}},
      {"L before meta types", {Key(38, true), Key(125, true), Key(125, false), Key(38, false)},
       {"key 38 down", "key 125 down", "key 125 up", "key 38 up"}},
      {"release never pressed", {Key(50, false)}, {"key 50 up"}},
      {"bad messages skipped", {"", std::string("\x01\x00", 2), std::string("\x09"), Key(30, true), Key(30, false)},
       {"key 30 down", "key 30 up"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunInput(c.messages), c.calls) << c.name;
  }
}

TEST(InputChannelTest, ClosingReleasesHeldKeysAndButtons) {
  auto calls = RunInput({Key(42, true), Key(30, true), Button(1, true), Key(30, false)});
  // Key 42 and button 1, still held at close, are released after the last message; key 30 was
  // already up, so it is not released again.
  EXPECT_EQ(calls, (std::vector<std::string>{"key 42 down", "key 30 down", "button 1 down", "key 30 up",
                                             "key 42 up", "button 1 up"}));
}

TEST(InputChannelTest, ParseErrorsAreLoggedAndNoInjectorDropsSilently) {
  LogLines log;
  RunInput({"", std::string("\x05\x00", 2), std::string("\x07")});
  EXPECT_TRUE(log.Has("input: parse error from phone: empty input message"));
  EXPECT_TRUE(log.Has("input: parse error from phone: short scroll"));
  EXPECT_TRUE(log.Has("input: parse error from phone: unknown input type: 7"));

  // This second LogLines takes the sink from `log`. With a null injector, neither the valid move
  // nor the empty message leaves any "input:" line.
  LogLines quiet;
  auto dc = std::make_shared<MemChannel>();
  auto h = datachannel::NewInputHandler("phone", dc, nullptr);
  dc->Deliver(Move(1, 1, 10, 10));
  dc->Deliver("");
  dc->Close();
  static_cast<datachannel::InputHandlerImpl*>(h.get())->WaitDone();
  EXPECT_FALSE(quiet.Has("input:"));
}

TEST(InputEventTest, ParserTable) {
  struct Case {
    std::string data;
    uint8_t type;
    std::string err;
  };
  // Each failed parse still reports the first byte as its type, 0 when the message is empty, and
  // leaves the event empty.
  const std::vector<Case> cases = {
      {"", 0, "empty input message"},          {std::string("\x01", 1), 1, "short mouse move"},
      {std::string("\x02\x00", 2), 2, "short mouse button"}, {std::string("\x03\x00", 2), 3, "short key down"},
      {std::string("\x04", 1), 4, "short key up"},         {std::string("\x05\x00\x00\x00", 4), 5, "short scroll"},
      {std::string("\xff", 1), 255, "unknown input type: 255"},
  };
  for (const auto& c : cases) {
    auto p = input::ParseInputMessage(c.data);
    EXPECT_EQ(p.type, c.type);
    EXPECT_EQ(p.err.message(), c.err);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(p.event));
  }
  // The scroll extremes -32768 and 32767 survive the signed decode into floats exactly.
  auto s = input::ParseInputMessage(Scroll(-32768, 32767));
  ASSERT_FALSE(s.err);
  EXPECT_EQ(std::get<input::ScrollEvent>(s.event).DeltaX, -32768.0f);
  EXPECT_EQ(std::get<input::ScrollEvent>(s.event).DeltaY, 32767.0f);
}

}  // namespace
