/*
 * Parses the big-endian binary screen-update and scrollback messages into Frame and ScrollData. A
 * Reader cursor checks bounds on every read. ReadRow reads one row: a row index, then runs of
 * same-styled cells, ended by a zero run length. Each failed read makes the decoder return an
 * error that names the section being read, and both decoders also reject leftover bytes.
 */
#include "terminal/decode.h"

namespace terminal {
namespace {

class Reader {
 public:
  explicit Reader(std::string_view d) : d_(d) {}
  bool U8(unsigned& v) {
    // A read past the end returns false without moving the cursor.
    if (p_ + 1 > d_.size()) return false;
    v = static_cast<unsigned char>(d_[p_++]);
    return true;
  }
  bool U16(unsigned& v) {
    unsigned hi, lo;
    if (!U8(hi) || !U8(lo)) return false;
    // Big-endian: the bytes 0x01 0x02 give 258.
    v = (hi << 8) | lo;
    return true;
  }
  bool U32(uint32_t& v) {
    unsigned hi, lo;
    if (!U16(hi) || !U16(lo)) return false;
    // Two big-endian halves: 00 01 00 02 gives 65538.
    v = (uint32_t(hi) << 16) | lo;
    return true;
  }
  bool Bytes(size_t n, std::string& out) {
    if (p_ + n > d_.size()) return false;
    out.assign(d_.substr(p_, n));
    p_ += n;
    return true;
  }
  bool Done() const { return p_ == d_.size(); }

 private:
  std::string_view d_;
  size_t p_ = 0;
};

// Row layout: u16 index, then runs of [count u8][flags u8][fg 3 bytes?][bg 3 bytes?][attrs u8]
// followed by count cells.
bool ReadRow(Reader& r, Row& row) {
  unsigned idx;
  if (!r.U16(idx)) return false;
  row.Index = static_cast<int>(idx);
  for (;;) {
    unsigned len;
    if (!r.U8(len)) return false;
    // A zero count ends the row, so a row with no cells is its index and a single 0 byte.
    if (len == 0) return true;
    unsigned flags, attrs;
    Cell style;
    if (!r.U8(flags)) return false;
    // Flag bit 0 means a foreground colour follows, and bit 1 means a background colour follows.
    style.FgSet = flags & 1;
    style.BgSet = flags & 2;
    std::string rgb;
    if (style.FgSet) {
      if (!r.Bytes(3, rgb)) return false;
      for (int i = 0; i < 3; ++i) style.Fg[i] = static_cast<uint8_t>(rgb[i]);
    }
    if (style.BgSet) {
      if (!r.Bytes(3, rgb)) return false;
      for (int i = 0; i < 3; ++i) style.Bg[i] = static_cast<uint8_t>(rgb[i]);
    }
    if (!r.U8(attrs)) return false;
    style.Attrs = static_cast<uint8_t>(attrs);
    for (unsigned k = 0; k < len; ++k) {
      unsigned n;
      // Every cell in a run starts as a copy of the run's style.
      Cell c = style;
      // Each cell is a length byte and that many UTF-8 bytes; a length of 0 leaves Char empty.
      if (!r.U8(n) || !r.Bytes(n, c.Char)) return false;
      row.Cells.push_back(std::move(c));
    }
  }
}

}  // namespace

base::Result<Frame> DecodeFrame(std::string_view data) {
  Reader r(data);
  Frame f;
  unsigned cols, rows, cx, cy, flags, n, m, sblen, gen;
  // Header: seq u32, cols u16, rows u16, cursor x u8, cursor y u8, flags u8, dirty-row count u8.
  // That is 12 bytes.
  if (!r.U32(f.Seq) || !r.U16(cols) || !r.U16(rows) || !r.U8(cx) || !r.U8(cy) || !r.U8(flags) || !r.U8(n)) {
    return base::Error("frame: short header");
  }
  f.Cols = static_cast<uint16_t>(cols);
  f.Rows = static_cast<uint16_t>(rows);
  f.Cursor.X = static_cast<int>(cx);
  f.Cursor.Y = static_cast<int>(cy);
  // Flags: bit 0 visible, bits 1-2 cursor style, bit 3 alternate screen. For example, 0x0B gives
  // visible, style 1, alternate screen.
  f.Cursor.Visible = flags & 1;
  f.Cursor.Style = static_cast<uint8_t>((flags >> 1) & 3);
  f.AltScreen = flags & 8;
  for (unsigned i = 0; i < n; ++i) {
    Row row;
    if (!ReadRow(r, row)) return base::Errorf("frame: truncated dirty row {}", i);
    f.DirtyRows.push_back(std::move(row));
  }
  // Scrollback rows use a u16 count, so there can be more of them than the at most 255 dirty rows.
  if (!r.U16(m)) return base::Error("frame: missing scrollback count");
  for (unsigned i = 0; i < m; ++i) {
    Row row;
    if (!ReadRow(r, row)) return base::Errorf("frame: truncated scrollback row {}", i);
    f.ScrollbackRows.push_back(std::move(row));
  }
  // The trailer holds the total scrollback length and the reflow generation, and it must end the
  // message exactly.
  if (!r.U16(sblen) || !r.U16(gen)) return base::Error("frame: missing trailer");
  if (!r.Done()) return base::Error("frame: trailing bytes");
  f.ScrollbackLen = static_cast<uint16_t>(sblen);
  f.ReflowGen = static_cast<uint16_t>(gen);
  return f;
}

base::Result<ScrollData> DecodeScrollData(std::string_view data) {
  Reader r(data);
  ScrollData s;
  unsigned start, total, n;
  // Header: start line, total lines and row count, each a u16.
  if (!r.U16(start) || !r.U16(total) || !r.U16(n)) return base::Error("scroll data: short header");
  s.StartLine = static_cast<int>(start);
  s.TotalLines = static_cast<int>(total);
  for (unsigned i = 0; i < n; ++i) {
    Row row;
    if (!ReadRow(r, row)) return base::Errorf("scroll data: truncated row {}", i);
    s.Rows.push_back(std::move(row));
  }
  if (!r.Done()) return base::Error("scroll data: trailing bytes");
  return s;
}

std::string RowText(const Row& row) {
  std::string s;
  // An empty Char counts as one space, so later cells keep their column positions.
  for (const auto& c : row.Cells) s += c.Char.empty() ? " " : c.Char;
  return s;
}

}  // namespace terminal
