/*
 * Checks that FeedBuffer holds back a chunk's tail while it ends inside a UTF-8 character or an
 * unterminated escape string. It also checks that the PTY input wire keeps escaped input bytes and
 * resize records apart even when decoded one byte at a time.
 */
#include "terminal/feed.h"

#include <gtest/gtest.h>

#include "terminal/pty_wire.h"

namespace {

TEST(FeedBuffer, TailToHold) {
  struct Case {
    std::string in;
    size_t want;
  } cases[] = {
      {"plain", 0},
      {"ab\xe4\xb8", 2},
      {"ab\xe4", 1},
      {"ab\xe4\xb8\xad", 0},
      {"\xf0\x9f\x98", 3},
      {"x\x1b", 1},
      {"x\x1b]0;title", 9},
      {"x\x1b]0;title\x07", 0},
      {"x\x1b]0;title\x1b\\", 0},
      {"x\x1b]0;ti\x1b", 7},
      {"\x1bPq#0", 5},
      {"\x1b[31mred", 0},
      {"\x1b]0;t\x07 then \xc3", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(terminal::FeedBuffer::TailToHold(c.in), c.want) << c.in;
}

TEST(FeedBuffer, JoinsHeldBytes) {
  terminal::FeedBuffer f;
  EXPECT_EQ(f.Take("a\x1b]0;x"), "a");
  EXPECT_EQ(f.Held(), 5u);
  // The held OSC start goes in front of the next chunk, and once its BEL arrives it is passed on
  // whole.
  EXPECT_EQ(f.Take("y\x07z"), "\x1b]0;xy\x07z");
  EXPECT_EQ(f.Held(), 0u);
  // An endless string sequence is passed on once it outgrows the limit.
  std::string big = "\x1b]52;c;" + std::string(terminal::FeedBuffer::kMaxHold + 10, 'A');
  EXPECT_EQ(f.Take(big).size(), big.size());
}

TEST(PtyWire, EscapeAndDecode) {
  // FF 01, then big-endian columns and rows: 300 = 0x012c, 100 = 0x0064.
  EXPECT_EQ(terminal::PtyResizeRecord(300, 100), std::string("\xff\x01\x01\x2c\x00\x64", 6));
  std::string input("a\xff\x01" "b\xff", 5);
  std::string wire = terminal::EscapePtyInput(input) + terminal::PtyResizeRecord(80, 24) + "c";
  // Feed byte by byte: records split anywhere still decode.
  terminal::PtyInputDecoder d;
  std::string got;
  std::vector<std::pair<int, int>> sizes;
  std::string order;
  for (char ch : wire) {
    d.Feed(std::string_view(&ch, 1), [&](const std::string& s) { got += s; order += "i"; },
           [&](uint16_t c, uint16_t r) { sizes.push_back({c, r}); order += "r"; });
  }
  EXPECT_EQ(got, input + "c");
  ASSERT_EQ(sizes.size(), 1u);
  EXPECT_EQ(sizes[0], std::make_pair(80, 24));
  // The resize comes out between the input bytes before it and the c after it.
  EXPECT_EQ(order.substr(order.find('r') - 1, 3), "iri");
  // An escape byte followed by anything else passes both through.
  std::string odd;
  terminal::PtyInputDecoder d2;
  d2.Feed(std::string("\xff" "A", 2), [&](const std::string& s) { odd += s; }, [](uint16_t, uint16_t) {});
  EXPECT_EQ(odd, std::string("\xff" "A", 2));
}

}  // namespace
