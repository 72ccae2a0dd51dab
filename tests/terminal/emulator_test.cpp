/*
 * Tests the terminal Emulator through its raw API: SGR colours and attributes, the alternate
 * screen, titles, UTF-8 and control sequences split across writes, the 10000-line scrollback ring,
 * incremental against full snapshots, resizing and clamping, replies and Close, cursor state and
 * the bell. Frames from FullSnapshotRaw or SnapshotRaw are often round-tripped through EncodeFrame
 * and DecodeFrame by Wire, so the wire format is checked along the way. The last test feeds two
 * emulators the same steps and requires EncodedSnapshotRaw to equal EncodeFrame of the matching
 * SnapshotRaw.
 */
#include "terminal/emulator.h"

#include <gtest/gtest.h>

#include <thread>

#include "terminal/decode.h"
#include "terminal/encode.h"

namespace {

using terminal::Cell;
using terminal::Emulator;

// Rows are padded to the full width with spaces, so trailing blanks are cut before comparing.
std::string Text(const terminal::Row& r) {
  std::string s = terminal::RowText(r);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Every frame also goes through the wire format and back.
terminal::Frame Wire(const terminal::Frame& f) {
  // On a decode failure the test is marked failed, but the original frame is returned so later
  // checks still run.
  auto back = terminal::DecodeFrame(terminal::EncodeFrame(f));
  EXPECT_TRUE(back.ok());
  return back.ok() ? *back : f;
}

TEST(Emulator, ColoursAndAttributes) {
  Emulator e(20, 3);
  e.Write("\x1b[1;31mR\x1b[0m\x1b[44mB\x1b[0m\x1b[4;3mU\x1b[0m\x1b[38;5;196mI\x1b[38;2;1;2;3mT\x1b[0m"
          "\x1b[7mV\x1b[0m\x1b[9;5mS\x1b[0mp");
  auto f = e.FullSnapshotRaw();
  ASSERT_TRUE(f);
  auto wf = Wire(*f);
  const auto& c = wf.DirtyRows[0].Cells;
  EXPECT_EQ(Text(wf.DirtyRows[0]), "RBUITVSp");
  EXPECT_TRUE(c[0].FgSet);
  EXPECT_EQ(c[0].Attrs, terminal::kAttrBold);
  EXPECT_FALSE(c[0].BgSet);
  EXPECT_EQ(c[0].Fg[0], 0xE0);  // the palette's red
  EXPECT_TRUE(c[1].BgSet);
  EXPECT_FALSE(c[1].FgSet);
  EXPECT_EQ(c[2].Attrs, terminal::kAttrUnderline | terminal::kAttrItalic);
  // Here 196 is requested as an indexed colour, yet the cell carries RGB 255, 0, ...
  EXPECT_TRUE(c[3].FgSet);  // indexed 196 arrives as RGB
  EXPECT_EQ(c[3].Fg[0], 255);
  EXPECT_EQ(c[3].Fg[1], 0);
  // Direct 38;2 colours keep their exact bytes.
  EXPECT_EQ((std::array<uint8_t, 3>{c[4].Fg}), (std::array<uint8_t, 3>{1, 2, 3}));
  EXPECT_EQ(c[5].Attrs, terminal::kAttrReverse);
  EXPECT_EQ(c[6].Attrs, terminal::kAttrStrike | terminal::kAttrBlink);
  EXPECT_EQ(c[7], Cell{.Char = "p"});
  EXPECT_EQ(c[8], Cell{});  // blank: a space, width 1, default colours
}

TEST(Emulator, AlternateScreenInAndOut) {
  Emulator e(10, 3);
  e.Write("main");
  // Takes up the "main" change, so the next incremental frame reflects only the switch.
  ASSERT_TRUE(e.SnapshotRaw());
  e.Write("\x1b[?1049h\x1b[H\x1b[2Jalt");
  auto f = e.SnapshotRaw();
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->AltScreen);
  auto full = e.FullSnapshotRaw();
  EXPECT_EQ(Text(full->DirtyRows[0]), "alt");
  // While the alternate screen is shown, bit 0x08 of byte 10 of the encoded frame is expected to
  // be set.
  EXPECT_EQ(terminal::EncodeFrame(*full)[10] & 0x08, 0x08);
  e.Write("\x1b[?1049l");
  full = e.FullSnapshotRaw();
  EXPECT_FALSE(full->AltScreen);
  EXPECT_EQ(Text(full->DirtyRows[0]), "main");
}

// Each case must give exactly one title, so a fragment must never be reported early. The ST form
// ends with ESC followed by a backslash.
TEST(Emulator, TitleSplitAcrossWrites) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::string want;
  } cases[] = {
      {"BEL", {"\x1b]0;hel", "lo\x07"}, "hello"},
      {"ST split at the escape", {"\x1b]2;ab", "c\x1b", "\\"}, "abc"},
      {"introducer split", {"x\x1b", "]2;t\x07"}, "t"},
      {"three pieces", {"\x1b]0;", "wo", "rld\x07 after"}, "world"},
  };
  for (const auto& c : cases) {
    Emulator e(20, 2);
    std::vector<std::string> titles;
    e.OnTitle = [&](const std::string& t) { titles.push_back(t); };
    for (const auto& w : c.writes) e.Write(w);
    ASSERT_EQ(titles.size(), 1u) << c.name;
    EXPECT_EQ(titles[0], c.want) << c.name;
  }
}

// Each character is cut between writes, so the decoder must keep partial bytes across calls.
TEST(Emulator, UTF8SplitAcrossWrites) {
  Emulator e(10, 2);
  e.Write("a\xe4\xb8");  // 中 = e4 b8 ad
  e.Write("\xad" "b\xf0\x9f");
  e.Write("\x98\x80");  // 😀
  e.Write("e\xcc\x81");  // e + combining acute
  auto f = e.FullSnapshotRaw();
  const auto& c = f->DirtyRows[0].Cells;
  EXPECT_EQ(c[0].Char, "a");
  EXPECT_EQ(c[1].Char, "\xe4\xb8\xad");
  EXPECT_EQ(c[1].Width, 2);
  EXPECT_EQ(c[2].Char, "\xef\xbf\xbd");  // right half of the wide character
  EXPECT_EQ(c[2].Width, 1);
  EXPECT_EQ(c[3].Char, "b");
  EXPECT_EQ(c[4].Char, "\xf0\x9f\x98\x80");
  // The emoji is wide and fills cells 4 and 5, so the e with its combining accent lands in cell 6
  // as a single cell.
  EXPECT_EQ(c[6].Char, "e\xcc\x81");
}

TEST(Emulator, SplitControlSequence) {
  Emulator e(10, 2);
  e.Write("\x1b[3");
  e.Write("1mX");
  auto f = e.FullSnapshotRaw();
  EXPECT_EQ(f->DirtyRows[0].Cells[0].Char, "X");
  EXPECT_TRUE(f->DirtyRows[0].Cells[0].FgSet);
}

TEST(Emulator, ScrollbackKeepsNewest10000) {
  Emulator e(40, 24);
  std::string out;
  const int n = 10000 + 1 + 23;  // pushes lines 0..10000: 10,001 lines
  for (int i = 0; i < n; ++i) out += "line " + std::to_string(i) + "\r\n";
  e.Write(out);
  EXPECT_EQ(e.ScrollbackLenRaw(), 10000);
  auto first = e.ScrollbackRangeRaw(0, 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(Text(first[0]), "line 1");
  EXPECT_EQ(first[0].Cells.size(), 40u);
  // The range is clipped at the end: 9990 + 20 asks past 10000 and gets 10 rows.
  auto last = e.ScrollbackRangeRaw(9990, 20);
  ASSERT_EQ(last.size(), 10u);
  EXPECT_EQ(last.back().Index, 9999);
  EXPECT_EQ(Text(last.back()), "line 10000");
  EXPECT_TRUE(e.ScrollbackRangeRaw(10000, 5).empty());

  auto full = e.FullSnapshotRaw();
  EXPECT_EQ(full->ScrollbackLen, 10000);
  // A full snapshot carries only the newest 100 scrollback rows, with indices 9900 to 9999.
  ASSERT_EQ(full->ScrollbackRows.size(), 100u);
  EXPECT_EQ(full->ScrollbackRows.front().Index, 9900);
  // The ring is full: more output pushes lines but reports none as new.
  e.Write("more\r\n");
  auto f = e.SnapshotRaw();
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->ScrollbackRows.empty());
  EXPECT_EQ(Text(e.ScrollbackRangeRaw(0, 1)[0]), "line 2");
}

TEST(Emulator, IncrementalAndFullFrames) {
  Emulator e(10, 5);
  e.Write("x");
  EXPECT_TRUE(e.SnapshotRaw());
  EXPECT_FALSE(e.SnapshotRaw());  // nothing changed
  // An empty write marks nothing dirty.
  e.Write("");
  EXPECT_FALSE(e.SnapshotRaw());

  std::string lines;
  // "x" plus 34 new lines makes 35 rows; 5 fit on screen, so 30 are pushed, with indices 0 to 29.
  for (int i = 0; i < 30 + 4; ++i) lines += "\r\nl" + std::to_string(i);
  e.Write(lines);
  auto f = e.SnapshotRaw();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->ScrollbackRows.size(), 30u);
  EXPECT_EQ(f->ScrollbackRows.front().Index, 0);
  auto full = e.FullSnapshotRaw();
  EXPECT_EQ(full->ScrollbackRows.size(), 30u);
  EXPECT_EQ(full->DirtyRows.size(), 5u);
  EXPECT_GT(full->Seq, f->Seq);

  std::string more;
  for (int i = 0; i < 220; ++i) more += "\r\nm" + std::to_string(i);
  e.Write(more);
  full = e.FullSnapshotRaw();
  // 30 + 220 = 250 pushed, and the full snapshot's last 100 rows run from 150 to 249.
  EXPECT_EQ(full->ScrollbackLen, 250);
  EXPECT_EQ(full->ScrollbackRows.front().Index, 150);
  EXPECT_EQ(full->ScrollbackRows.back().Index, 249);
  EXPECT_FALSE(e.SnapshotRaw());  // nothing new after a full snapshot
}

TEST(Emulator, ResizeRowsAndWidth) {
  Emulator e(10, 4);
  e.Write("\x1b[1;32mgreen\x1b[0m\r\n2\r\n3\r\n4\r\n5");
  // Five lines on four rows push one line, "green".
  ASSERT_EQ(e.ScrollbackLenRaw(), 1);
  e.SnapshotRaw();
  uint16_t gen = e.ReflowGen();
  e.ResizeRaw(10, 6);  // taller: the pushed line comes back, colours kept, bold lost
  auto f = e.SnapshotRaw();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->DirtyRows.size(), 6u);
  // A height-only change keeps ReflowGen, while the width change below raises it by one.
  EXPECT_EQ(f->ReflowGen, gen);
  EXPECT_EQ(e.ScrollbackLenRaw(), 0);
  EXPECT_EQ(Text(f->DirtyRows[0]), "green");
  EXPECT_TRUE(f->DirtyRows[0].Cells[0].FgSet);
  EXPECT_EQ(f->DirtyRows[0].Cells[0].Attrs, 0);
  EXPECT_TRUE(f->ScrollbackRows.empty());

  e.ResizeRaw(20, 6);
  f = e.SnapshotRaw();
  EXPECT_EQ(f->ReflowGen, gen + 1);
  EXPECT_EQ(f->Cols, 20);
  EXPECT_EQ(f->DirtyRows.size(), 6u);

  // Sizes beyond what the wire can carry are clamped.
  e.ResizeRaw(1000, 0);
  EXPECT_EQ(e.Cols(), 255);
  EXPECT_EQ(e.Rows(), 1);
}

TEST(Emulator, RepliesAndClose) {
  auto e = std::make_shared<Emulator>(10, 2);
  e->Write("\x1b[c");  // device attributes
  auto r = e->Read(4096);
  ASSERT_TRUE(r);
  // The device-attributes request produces a reply that the emulator queues for Read.
  EXPECT_EQ(r->substr(0, 3), "\x1b[?");
  std::optional<std::string> late = std::string("x");
  // The reader blocks in Read; Close must wake it with no value. late starts as "x" so that a
  // reader that never returned would be noticed.
  std::thread reader([&] { late = e->Read(4096); });
  e->Close();
  reader.join();
  EXPECT_FALSE(late);
  // Closed: writes and snapshots do nothing, text is empty.
  e->Write("abc");
  EXPECT_FALSE(e->SnapshotRaw());
  EXPECT_FALSE(e->FullSnapshotRaw());
  EXPECT_EQ(e->ScreenText(), "");
  // Closing twice is allowed.
  e->Close();
}

TEST(Emulator, ScreenTextAndCursor) {
  Emulator e(10, 2);
  e.Write("ab");
  // Each row is padded to the width and ends with a newline.
  EXPECT_EQ(e.ScreenText(), "ab        \n          \n");
  auto f = e.FullSnapshotRaw();
  EXPECT_EQ(f->Cursor.X, 2);
  EXPECT_EQ(f->Cursor.Y, 0);
  EXPECT_TRUE(f->Cursor.Visible);
  e.Write("\x1b[?25l\x1b[2;5H\x1b[4 q");
  f = e.FullSnapshotRaw();
  EXPECT_FALSE(f->Cursor.Visible);
  // CSI 2;5H is 1-based, giving X 4 and Y 1.
  EXPECT_EQ(f->Cursor.X, 4);
  EXPECT_EQ(f->Cursor.Y, 1);
  EXPECT_EQ(f->Cursor.Style, 2);  // underline
  e.Write("\x1b[?25h");
  e.HideCursor = true;
  // HideCursor overrides a cursor that the sequences made visible again.
  EXPECT_FALSE(e.FullSnapshotRaw()->Cursor.Visible);
  EXPECT_EQ(e.String(), "Emulator(10x2 sb=0)");
}

TEST(Emulator, BellCallback) {
  Emulator e(10, 2);
  int bells = 0;
  e.OnBell = [&] { ++bells; };
  e.Write("a\x07" "b\x07");
  EXPECT_EQ(bells, 2);
}

}  // namespace

namespace {

// The session's frames are encoded straight from the emulator; they must be
// the bytes of the frame records, step after step.
TEST(Emulator, EncodedFramesAreTheFramesBytes) {
  // 10050 lines overfill the 10000-line ring, so the steps after it check frames while lines are
  // evicted.
  std::string many;
  for (int i = 0; i < 10050; ++i) many += "line " + std::to_string(i) + "\r\n";
  struct Step {
    std::string out;
    int cols = 0, rows = 0;
  };
  // The 300 'w' step wraps past 255 columns, and the 255 'r' step fills a row exactly. The two
  // resizes shrink the width and then change it again, each a reflow.
  const std::vector<Step> steps = {
      {"plain\r\n"},
      {""},  // nothing changed: neither gives a frame
      {"\x1b[1;31mred\x1b[0m \x1b[48;2;1;2;3mbg\x1b[0m\r\n" + std::string(300, 'w') + "\r\n"},
      {"\xe4\xb8\xad\xe6\x96\x87 wide \xe5\xad\x97\r\ne\xcc\x81\r\n\x1b[7m" + std::string(255, 'r') + "\x1b[0m\r\n"},
      {"\x1b[?5hreversed\r\n\r\n\r\n\x1b[?5l"},
      {"\x1b[44m" + std::string(40, ' ') + "\x1b[0m\r\n\x1b[2J"},
      {"", 60, 8},
      {"", 30, 4},
      {many},
      {"more\r\n"},
  };
  Emulator records(255, 6), direct(255, 6);
  int n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(++n);
    if (s.cols > 0) {
      records.ResizeRaw(s.cols, s.rows);
      direct.ResizeRaw(s.cols, s.rows);
    } else {
      records.WriteRaw(s.out);
      direct.WriteRaw(s.out);
    }
    auto f = records.SnapshotRaw();
    auto bytes = direct.EncodedSnapshotRaw();
    // Both must agree on whether a frame exists; for example, the empty step gives none from
    // either.
    ASSERT_EQ(f.has_value(), bytes.has_value());
    if (f) {
      EXPECT_EQ(*bytes, terminal::EncodeFrame(*f));
    }
  }
  records.Close();
  direct.Close();
  // A closed emulator yields no encoded bytes.
  EXPECT_FALSE(direct.EncodedSnapshotRaw());
}

}  // namespace
