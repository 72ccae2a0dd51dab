/*
 * Checks the binary encoding of frames, rows and scrollback messages byte for byte against hex
 * strings, and checks that the decoder reads each encoding back. A frame opens with its sequence
 * number, columns, rows, cursor column and row, a flags byte and a one-byte dirty-row count. The
 * dirty rows and the scrollback part follow, and the scrollback length and reflow generation are
 * its last four bytes, 18 bytes in all when the frame is empty. A row is a two-byte index, then
 * runs of cells sharing one style, then a zero byte. Every truncation, and any trailing byte, must
 * make decoding fail.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/strings.h"
#include "terminal/decode.h"
#include "terminal/encode.h"

namespace {

using terminal::Cell;
using terminal::Frame;
using terminal::Row;

// Compares encodings as lowercase hex, so a mismatch shows which byte differs.
std::string Hex(const std::string& s) { return base::HexEncode(s); }

// A row of cols default cells; the run-length checks rely on all of them sharing one style.
Row BlankRow(int index, int cols) {
  Row r;
  r.Index = index;
  r.Cells.assign(cols, Cell{});
  return r;
}

TEST(EncodeFrame, ByteLayouts) {
  Cell red_bold;
  red_bold.Char = "x";
  red_bold.FgSet = true;
  red_bold.Fg = {255, 0, 0};
  red_bold.Attrs = terminal::kAttrBold;
  Cell on_blue;
  on_blue.Char = "\xc3\xa9";  // é
  on_blue.BgSet = true;
  on_blue.Bg = {0, 0, 0x80};

  struct Case {
    const char* name;
    Frame frame;
    std::string want_hex;  // whole message
  };
  std::vector<Case> cases;
  {
    Frame f;
    f.Seq = 0x01020304;
    f.Cols = 80;
    f.Rows = 24;
    f.ScrollbackLen = 7;
    f.ReflowGen = 2;
    // Sequence 0x01020304, cols 80 (0x0050) and rows 24 (0x0018) come first; scrollback length 7
    // and reflow generation 2 are the last four bytes.
    cases.push_back({"empty frame", f, "01020304" "0050" "0018" "00" "00" "00" "00" "0000" "0007" "0002"});
  }
  {
    Frame f;
    // X 300 keeps only its low byte, 300 - 256 = 44 = 0x2c; the flags byte 0x0d is style 2 shifted
    // into bits 1-2 (0x04) plus the visible and alt-screen bits (0x01 and 0x08).
    f.Cursor = {300, 3, true, 2};
    f.AltScreen = true;
    cases.push_back({"cursor column mod 256, visible style 2 alt screen", f,
                     "00000000" "0000" "0000" "2c" "03" "0d" "00" "0000" "0000" "0000"});
  }
  {
    Frame f;
    f.Cursor = {0, 0, false, 7};  // only the two low bits of the style go out
    // 7 & 3 = 3, shifted left one bit, gives 0x06 with the visible and alt bits clear.
    cases.push_back({"style masked", f, "00000000" "0000" "0000" "00" "00" "06" "00" "0000" "0000" "0000"});
  }
  {
    Frame f;
    Row r;
    r.Index = 1;
    r.Cells = {red_bold, red_bold, on_blue, Cell{}};
    r.Cells[3].Char = "";  // an empty cell goes out as a space
    f.DirtyRows.push_back(r);
    // A run header is a cell count, a flags byte (01 foreground set, 02 background set), three RGB
    // bytes per set colour and an attribute byte; each cell is a length byte plus its UTF-8 bytes,
    // and a zero count ends the row. The two red bold cells share one run, é gets its own, and the
    // emptied cell becomes 01 20.
    cases.push_back({"colour run headers", f,
                     "00000000" "0000" "0000" "00" "00" "00" "01"
                     "0001"
                     "02" "01" "ff0000" "01" "0178" "0178"
                     "01" "02" "000080" "00" "02c3a9"
                     "01" "00" "00" "0120"
                     "00"
                     "0000" "0000" "0000"});
  }
  // Every case must also decode and keep its number of dirty rows.
  for (const auto& c : cases) {
    std::string got = terminal::EncodeFrame(c.frame);
    EXPECT_EQ(Hex(got), c.want_hex) << c.name;
    auto back = terminal::DecodeFrame(got);
    ASSERT_TRUE(back.ok()) << c.name << ": " << back.error().message();
    EXPECT_EQ(back->DirtyRows.size(), c.frame.DirtyRows.size()) << c.name;
  }
}

TEST(EncodeFrame, SizesAndCaps) {
  // 80 blank default cells: index, one run header, eighty 01 20, end byte.
  std::string row;
  terminal::EncodeRow(row, BlankRow(5, 80));
  EXPECT_EQ(row.size(), 166u);
  // Index 0x0005, then one run header: count 0x50 = 80, no colour flags, no attributes.
  EXPECT_EQ(Hex(row.substr(0, 5)), "0005500000");
  EXPECT_EQ(row.back(), '\0');

  Frame empty;
  EXPECT_EQ(terminal::EncodeFrame(empty).size(), 18u);

  // 300 cells of one style: two runs of 255 and 45.
  std::string long_row;
  terminal::EncodeRow(long_row, BlankRow(0, 300));
  // Runs are capped at 255 cells, so the second header sits after the first header (3 bytes) and
  // 255 two-byte cells.
  EXPECT_EQ(static_cast<unsigned char>(long_row[2]), 255);
  EXPECT_EQ(static_cast<unsigned char>(long_row[2 + 3 + 255 * 2]), 45);
  EXPECT_EQ(long_row.size(), 2 + 3 + 510 + 3 + 90 + 1u);

  // 300 dirty rows: the count byte is 255 and only the first 255 follow.
  Frame big;
  for (int i = 0; i < 300; ++i) big.DirtyRows.push_back(BlankRow(i, 1));
  std::string bytes = terminal::EncodeFrame(big);
  // Byte 11 is the dirty-row count: 4 sequence bytes, 2+2 size bytes, 2 cursor bytes and 1 flags
  // byte come before it.
  EXPECT_EQ(static_cast<unsigned char>(bytes[11]), 255);
  auto back = terminal::DecodeFrame(bytes);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->DirtyRows.size(), 255u);
  // The rows kept are the first 255 in order, so the last index is 254.
  EXPECT_EQ(back->DirtyRows.back().Index, 254);

  // Colour bytes are compared even when unset.
  Row odd = BlankRow(0, 2);
  odd.Cells[1].Fg = {1, 2, 3};
  std::string split;
  terminal::EncodeRow(split, odd);
  // Cell 1 has Fg bytes but no FgSet, so its flags byte stays 00, yet the differing bytes still
  // split the cells into two runs.
  EXPECT_EQ(Hex(split), "0000" "0100000120" "0100000120" "00");
}

TEST(EncodeScrollData, Layout) {
  // The second argument 9990 (0x2706), then the third 10000 (0x2710), then a two-byte row count,
  // here zero.
  EXPECT_EQ(Hex(terminal::EncodeScrollData({}, 9990, 10000)), "27062710" "0000");
  std::vector<Row> rows = {BlankRow(3, 2), BlankRow(4, 1)};
  std::string got = terminal::EncodeScrollData(rows, 3, 70000);  // total keeps its low 16 bits
  // 70000 - 65536 = 4464 = 0x1170, followed by the row count 2.
  EXPECT_EQ(Hex(got.substr(0, 6)), "0003" "1170" "0002");
  auto back = terminal::DecodeScrollData(got);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->Rows.size(), 2u);
  EXPECT_EQ(back->Rows[1].Index, 4);
  // Blank default cells read back as one space per column.
  EXPECT_EQ(terminal::RowText(back->Rows[0]), "  ");
}

TEST(DecodeFrame, RoundTripAndMalformed) {
  Frame f;
  f.Seq = 42;
  f.Cols = 3;
  f.Rows = 1;
  f.Cursor = {2, 0, true, 1};
  Row r = BlankRow(0, 3);
  r.Cells[0].Char = "a";
  r.Cells[1].Char = "\xe4\xb8\xad";
  r.Cells[1].Attrs = terminal::kAttrUnderline | terminal::kAttrReverse;
  f.DirtyRows.push_back(r);
  f.ScrollbackRows.push_back(BlankRow(9, 3));
  f.ScrollbackLen = 10;
  f.ReflowGen = 65535;
  std::string bytes = terminal::EncodeFrame(f);
  auto back = terminal::DecodeFrame(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Seq, 42u);
  EXPECT_EQ(back->Cursor.X, 2);
  EXPECT_TRUE(back->Cursor.Visible);
  EXPECT_EQ(back->Cursor.Style, 1);
  ASSERT_EQ(back->DirtyRows.size(), 1u);
  EXPECT_EQ(back->DirtyRows[0].Cells, r.Cells);
  EXPECT_EQ(back->ScrollbackRows[0].Index, 9);
  EXPECT_EQ(back->ScrollbackLen, 10);
  EXPECT_EQ(back->ReflowGen, 65535);

  // Every proper prefix, the empty string included, must fail to decode.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    EXPECT_FALSE(terminal::DecodeFrame(bytes.substr(0, cut)).ok()) << cut;
  }
  EXPECT_FALSE(terminal::DecodeFrame(bytes + "x").ok());
}

}  // namespace
