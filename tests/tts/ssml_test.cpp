/*
 * Checks that ParseSSML turns markup into a flat list of Segments, each either spoken text with a
 * speed factor or a pause in milliseconds, and that Silence turns milliseconds into zeroed
 * samples. The equality operator and PrintTo let gtest compare and print whole Segment vectors, so
 * each table row states the complete expected result. The rows cover break times and strengths,
 * prosody rates and emphasis levels with their nesting, and other tags, which are dropped while
 * their text is kept and joined.
 */
#include "tts/ssml.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace tts {

// Declared in namespace tts so argument-dependent lookup finds it when EXPECT_EQ compares vectors
// of Segment; Speed is compared with exact float equality, so nested rates must match the float
// product bit for bit.
bool operator==(const Segment& a, const Segment& b) {
  return a.Text == b.Text && a.PauseMs == b.PauseMs && a.Speed == b.Speed;
}
// Found by gtest through argument-dependent lookup, so a failing row prints text, pause and speed
// instead of raw bytes.
void PrintTo(const Segment& s, std::ostream* os) {
  *os << "{\"" << s.Text << "\", pause " << s.PauseMs << ", speed " << s.Speed << "}";
}

namespace {

using Segs = std::vector<Segment>;

// Text parsed out of markup carries speed 1.0 by default, while input with no tag at all comes
// back with speed 0, as the first rows show.
Segment T(const char* text, float speed = 1.0f) { return Segment{text, 0, speed}; }
// A pause has empty text and speed 0, which is how the table tells it apart from a text segment.
Segment Pause(int64_t ms) { return Segment{"", ms, 0}; }

// The rows show the limits: "8s" is capped at 5000 ms, "2.9ms" truncates to 2, a bare number is
// milliseconds, and an internal space, a sign of minus, hex or overflow gives no pause at all.
// "150%" gives 1.5 but "+20%" gives 0.2. Nested factors multiply, for example slow 0.8 times
// strong emphasis 0.9.
TEST(ParseSSML, Table) {
  const struct {
    const char* in;
    Segs want;
  } cases[] = {
      // Text without markup comes back whole, spaces kept, speed 0.
      {"Hello there", {Segment{"Hello there", 0, 0}}},
      {"  padded  ", {Segment{"  padded  ", 0, 0}}},
      {"", {Segment{}}},
      {"<speak></speak>", {Segment{}}},
      {"<speak> </speak>", {Segment{}}},
      // Breaks.
      {"One <break time='500ms'/> two", {T("One"), Pause(500), T("two")}},
      {"<break time='8s'/>", {Pause(5000)}},
      {"<break time='1.5s'/>", {Pause(1500)}},
      {"<break time='250'/>", {Pause(250)}},
      {"<break time='2.9ms'/>", {Pause(2)}},
      {"<break time=\"+0.3S\"/>", {Pause(300)}},
      {"<break/>", {Pause(200)}},
      {"<break>", {Pause(200)}},
      {"<break strength='bogus'/>", {Pause(200)}},
      {"<break strength='X-Strong'/>", {Pause(1200)}},
      {"<break strength='x-weak'/><break strength='weak'/><break strength='medium'/><break strength='strong'/>",
       {Pause(50), Pause(100), Pause(300), Pause(700)}},
      {"a<BREAK TIME='1s'>b", {T("a"), Pause(1000), T("b")}},
      // No pause at all.
      {"<break strength='none'/>", {Segment{}}},
      {"<break time='abc'/>", {Segment{}}},
      {"<break time='500 ms'/>", {Segment{}}},
      {"<break time='-1s'/>", {Segment{}}},
      {"<break time='1e30s'/>", {Segment{}}},
      {"<break time=''/>", {Segment{}}},
      {"<break time='inf'/>", {Segment{}}},
      {"<break time='0x10'/>", {Segment{}}},
      {"<break time=' 5'/>", {Pause(5)}},  // the value is trimmed as a whole
      {"<break time='x' strength='strong'/>", {Segment{}}},
      {"<break time='1s' time='2s'/>", {Pause(2000)}},  // the later value wins
      // Speeds.
      {"<prosody rate='slow'>a <emphasis level='strong'>b</emphasis></prosody> c",
       {T("a", 0.8f), T("b", 0.8f * 0.9f), T("c")}},
      {"<prosody rate='150%'>x</prosody>", {T("x", 1.5f)}},
      {"<prosody rate='+20%'>x</prosody>", {T("x", 0.2f)}},
      {"<prosody rate='2'>x</prosody>", {T("x", 2.0f)}},
      {"<prosody rate=' X-Fast '>x</prosody>", {T("x", 1.5f)}},
      {"<prosody rate='x-slow'>x</prosody>", {T("x", 0.6f)}},
      {"<prosody rate='fast'>x</prosody>", {T("x", 1.25f)}},
      {"<prosody rate='default'>x</prosody>", {T("x")}},
      {"<prosody>x</prosody>", {T("x")}},
      {"<prosody rate='-10%'>x</prosody>", {T("x")}},
      {"<prosody rate='0%'>x</prosody>", {T("x")}},
      {"<prosody rate='-1'>x</prosody>", {T("x")}},
      {"<prosody rate='fast-ish'>x</prosody>", {T("x")}},
      {"<prosody rate='0x1p-1'>x</prosody>", {T("x")}},
      {"<prosody rate='inf'>x</prosody>", {T("x")}},
      {"<prosody rate='nan'>x</prosody>", {T("x")}},
      {"<prosody rate='1e39'>x</prosody>", {T("x")}},
      {"<prosody rate='1e-50'>x</prosody>", {T("x")}},
      {"<emphasis>x</emphasis>", {T("x", 0.95f)}},
      {"<emphasis level='reduced'>x</emphasis>", {T("x", 1.15f)}},
      {"<emphasis level=' X-STRONG '>x</emphasis>", {T("x", 0.8f)}},
      {"<emphasis level='odd'>x</emphasis>", {T("x", 0.95f)}},
      {"<prosody rate='slow'/>x", {T("x")}},
      {"<emphasis/>x", {T("x")}},
      {"a </prosody> b", {T("a b")}},
      {"<prosody rate='slow'>a</emphasis>b", {T("a", 0.8f), T("b")}},  // either closing tag pops
      {"<prosody rate=\"slow\" rate='fast'>x</prosody>", {T("x", 1.25f)}},
      // Other tags dropped, their text kept and joined.
      {"a <p>b</p> c", {T("a b c")}},
      {"<speak>Hello <voice name='x'>there</voice></speak>", {T("Hello there")}},
      {"a <> b < > c", {T("a b c")}},
      {"a < b", {T("a b")}},
      {"a > b <break/>", {T("a > b"), Pause(200)}},
      {"a <b", {T("a b")}},
      {"&amp; <p>x</p>", {T("&amp; x")}},
      {"x <break/> <break/> y", {T("x"), Pause(200), Pause(200), T("y")}},
  };
  // Each input is streamed into the failure message, so a mismatch names its row.
  for (const auto& c : cases) EXPECT_EQ(ParseSSML(c.in), c.want) << "input: " << c.in;
}

// The parser must multiply nested rates in float; the second check catches a change to double
// arithmetic.
TEST(ParseSSML, NestedRatesMultiplyAsFloats) {
  // 0.8f * 0.9f as a 32-bit product differs from the double product.
  auto segs = ParseSSML("<prosody rate='slow'><emphasis level='strong'>b</emphasis></prosody>");
  // ASSERT stops here before segs[0] is read if the parse gave another count.
  ASSERT_EQ(segs.size(), 1u);
  const float want = 0.8f * 0.9f;
  EXPECT_EQ(segs[0].Speed, want);
  // Widening the stored float is exact, and it differs from 0.72 in double because 0.8f and 0.9f
  // are not exactly 0.8 and 0.9.
  EXPECT_NE(static_cast<double>(segs[0].Speed), 0.8 * 0.9);
}

// Silence yields 24 samples per millisecond: 60 ms gives 1440 and 5000 ms gives 120000, while zero
// and negative durations give an empty vector.
TEST(Silence, SamplesAt24kHz) {
  const struct {
    int64_t ms;
    size_t samples;
  } cases[] = {{60, 1440}, {5000, 120000}, {1, 24}, {0, 0}, {-5, 0}};
  for (const auto& c : cases) {
    auto s = Silence(c.ms);
    EXPECT_EQ(s.size(), c.samples) << c.ms;
    // ASSERT ends the loop at the first nonzero sample rather than reporting thousands of them.
    for (float v : s) ASSERT_EQ(v, 0.0f);
  }
}

}  // namespace
}  // namespace tts
