// Screen-update records filled by the emulator and encoded for clients.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace terminal {

struct CursorInfo {
  int X = 0;  // column, 0 = leftmost
  int Y = 0;  // row, 0 = top
  bool Visible = false;
  uint8_t Style = 0;  // shape as the emulator reports it; two low bits go on the wire
};

// Attribute bits of Cell::Attrs.
inline constexpr uint8_t kAttrBold = 0x01;
inline constexpr uint8_t kAttrItalic = 0x04;
inline constexpr uint8_t kAttrBlink = 0x08;
inline constexpr uint8_t kAttrUnderline = 0x10;
inline constexpr uint8_t kAttrReverse = 0x20;
inline constexpr uint8_t kAttrConceal = 0x40;
inline constexpr uint8_t kAttrStrike = 0x80;

struct Cell {
  std::string Char = " ";  // one to six code points; a blank cell holds " "
  uint8_t Width = 1;       // 1, or 2 for a wide character (not transmitted)
  std::array<uint8_t, 3> Fg{};
  std::array<uint8_t, 3> Bg{};
  uint8_t Attrs = 0;
  bool FgSet = false;
  bool BgSet = false;

  bool operator==(const Cell&) const = default;
};

struct Row {
  int Index = 0;  // screen row number, or scrollback position (0 = oldest)
  std::vector<Cell> Cells;
};

struct Frame {
  uint32_t Seq = 0;
  uint16_t Cols = 0;
  uint16_t Rows = 0;
  CursorInfo Cursor;
  bool AltScreen = false;
  std::vector<Row> DirtyRows;
  std::vector<Row> ScrollbackRows;
  uint16_t ScrollbackLen = 0;
  uint16_t ReflowGen = 0;
};

// Largest screen the wire can describe (cursor column and row are one byte
// each). Every size given to an emulator or a pseudo-terminal is clamped to
// 1..kMaxCols x 1..kMaxRows.
inline constexpr int kMaxCols = 255;
inline constexpr int kMaxRows = 255;
inline int ClampCols(int cols) { return cols < 1 ? 1 : (cols > kMaxCols ? kMaxCols : cols); }
inline int ClampRows(int rows) { return rows < 1 ? 1 : (rows > kMaxRows ? kMaxRows : rows); }

}  // namespace terminal
