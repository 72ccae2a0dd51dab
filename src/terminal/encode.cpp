/*
 * Serializes frames, rows and scrollback replies into byte strings whose integers are written high
 * byte first. A row is its index, then runs of up to 255 cells sharing one style, then a zero
 * byte. Each run has a header (count, colour flags, any set RGB triples, attributes) followed by
 * each cell's character as a length byte and its UTF-8 bytes. EncodeFrame encodes the frame's
 * scrollback rows and passes them to EncodeFrameWith, which writes the header, dirty rows,
 * scrollback and trailer.
 */
#include "terminal/encode.h"

namespace terminal {
namespace {

// Only the low eight bits survive, so Put16(b, 0x1234) appends 0x12 then 0x34, and the wider
// writers reuse it high half first.
void Put8(std::string& b, unsigned v) { b.push_back(static_cast<char>(v & 0xFF)); }
void Put16(std::string& b, unsigned v) {
  Put8(b, v >> 8);
  Put8(b, v);
}
void Put32(std::string& b, uint32_t v) {
  Put16(b, v >> 16);
  Put16(b, v & 0xFFFF);
}

}  // namespace

bool SameStyle(const Cell& a, const Cell& b) {
  return a.FgSet == b.FgSet && a.BgSet == b.BgSet && a.Fg == b.Fg && a.Bg == b.Bg && a.Attrs == b.Attrs;
}

void EncodeRow(std::string& buf, const Row& row) {
  Put16(buf, static_cast<unsigned>(row.Index));
  const auto& cells = row.Cells;
  size_t i = 0;
  while (i < cells.size()) {
    size_t j = i + 1;
    while (j < cells.size() && j - i < 255 && SameStyle(cells[i], cells[j])) ++j;
    const Cell& first = cells[i];
    Put8(buf, static_cast<unsigned>(j - i));
    // Bit 0 means a foreground triple follows and bit 1 a background triple, so a decoder reads
    // this byte before the colour bytes.
    Put8(buf, (first.FgSet ? 1u : 0u) | (first.BgSet ? 2u : 0u));
    if (first.FgSet) buf.append(reinterpret_cast<const char*>(first.Fg.data()), 3);
    if (first.BgSet) buf.append(reinterpret_cast<const char*>(first.Bg.data()), 3);
    Put8(buf, first.Attrs);
    for (size_t k = i; k < j; ++k) {
      const std::string& ch = cells[k].Char;
      // An empty character goes out as a one-byte space, so every cell carries at least one
      // character byte.
      if (ch.empty()) {
        buf.append("\x01 ", 2);
      } else {
        Put8(buf, static_cast<unsigned>(ch.size()));
        buf.append(ch);
      }
    }
    i = j;
  }
  // A run always counts at least one cell, so a zero here cannot be mistaken for a run and marks
  // the row's end.
  Put8(buf, 0);
}

std::string EncodeFrame(const Frame& f) {
  std::string rows;
  for (const auto& r : f.ScrollbackRows) EncodeRow(rows, r);
  return EncodeFrameWith(f, f.ScrollbackRows.size(), rows);
}

std::string EncodeFrameWith(const Frame& f, size_t sb_count, std::string_view sb_rows) {
  std::string b;
  b.reserve(12 + 4 * size_t(f.Cols) * f.DirtyRows.size() + 6 + sb_rows.size());
  Put32(b, f.Seq);
  Put16(b, f.Cols);
  Put16(b, f.Rows);
  Put8(b, static_cast<unsigned>(f.Cursor.X));
  Put8(b, static_cast<unsigned>(f.Cursor.Y));
  // Bit 0 is visibility, bits 1–2 the style and bit 3 the alternate screen: visible, style 2,
  // alternate screen gives 1|4|8 = 13.
  unsigned flags = (f.Cursor.Visible ? 1u : 0u) | ((f.Cursor.Style & 3u) << 1) | (f.AltScreen ? 8u : 0u);
  Put8(b, flags);
  // The count is one byte, so only the first 255 dirty rows are written.
  size_t n = f.DirtyRows.size() > 255 ? 255 : f.DirtyRows.size();
  Put8(b, static_cast<unsigned>(n));
  for (size_t i = 0; i < n; ++i) EncodeRow(b, f.DirtyRows[i]);
  Put16(b, static_cast<unsigned>(sb_count));
  b.append(sb_rows);
  Put16(b, f.ScrollbackLen);
  Put16(b, f.ReflowGen);
  return b;
}

// Unlike a frame, this reply counts its rows in 16 bits and writes every row given.
std::string EncodeScrollData(const std::vector<Row>& rows, int startLine, int totalLines) {
  std::string b;
  b.reserve(6 + 100 * rows.size());
  Put16(b, static_cast<unsigned>(startLine));
  Put16(b, static_cast<unsigned>(totalLines));
  Put16(b, static_cast<unsigned>(rows.size()));
  for (const auto& r : rows) EncodeRow(b, r);
  return b;
}

}  // namespace terminal
