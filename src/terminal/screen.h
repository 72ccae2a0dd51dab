// The emulator's screen: the cells that libvterm's state machine draws into,
// kept by us instead of by libvterm's own screen layer.
//
// Screen rows are reached through a row map, so scrolling a full-width region
// moves row numbers, not cells: a line feed at the bottom of a 200x50 screen
// costs one row of work instead of a copy of the whole screen. Colours are
// turned into RGB once, when the pen changes, not once per cell read.
//
// The cells behave as libvterm's screen layer keeps them (wide characters
// leave a marker in the cell to their right, erased cells take the current
// pen, lines scrolled off the top of the main screen go to the scrollback,
// a taller screen takes lines back from it); the differential test in
// tests/terminal holds the two side by side.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "terminal/frame.h"

struct VTermState;

namespace terminal {

// The code point libvterm leaves in the right half of a wide character.
inline constexpr uint32_t kWideTail = 0xFFFFFFFFu;
inline constexpr int kCellChars = 6;

// Pen flags.
inline constexpr uint8_t kPenFg = 0x01;         // Fg holds a colour
inline constexpr uint8_t kPenBg = 0x02;         // Bg holds a colour
inline constexpr uint8_t kPenProtected = 0x04;  // kept by selective erase

struct Pen {
  uint8_t fg[3] = {0, 0, 0};
  uint8_t bg[3] = {0, 0, 0};
  uint8_t flags = 0;
  uint8_t attrs = 0;  // kAttr* bits of frame.h
};

struct ScreenCell {
  uint32_t chars[kCellChars] = {0, 0, 0, 0, 0, 0};  // 0 ends the list; chars[0] == 0: erased
  Pen pen;
};

// What the screen tells its owner.
class ScreenOwner {
 public:
  virtual ~ScreenOwner() = default;
  // Rows [start_row, end_row) changed.
  virtual void ScreenDamage(int start_row, int end_row) = 0;
  virtual void ScreenCursor(int row, int col, bool visible) = 0;
  // A terminal property changed (libvterm's property number and value).
  virtual void ScreenProp(int prop, const void* value) = 0;
  virtual void ScreenBell() = 0;
  // The top line of the main screen scrolled off; `reverse` is the screen-wide
  // reverse mode, which a reader applies on top of each cell's own.
  virtual void ScreenPushLine(const ScreenCell* cells, int cols, bool reverse) = 0;
  // The newest scrollback line, taken back when the screen grows: fills
  // `cells` (cols of them, a width each) and answers true, or false when the
  // scrollback is empty.
  virtual bool ScreenPopLine(int cols, ScreenCell* cells, uint8_t* widths) = 0;
};

class Screen {
 public:
  // Installs itself as the state's callbacks.
  Screen(VTermState* state, int rows, int cols, ScreenOwner* owner);
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  int Rows() const { return rows_; }
  int Cols() const { return cols_; }
  bool AltScreen() const { return buf_ == 1; }

  // Row `row` of the shown screen, Cols() cells.
  const ScreenCell* RowCells(int row) const { return Line(row); }
  // One cell as frames carry it.
  Cell ReadCell(int row, int col) const;
  // The row's text as libvterm's screen text gives it: erased cells at the
  // end left out, right halves of wide characters skipped; `chars` receives
  // the number of code points.
  void AppendRowText(int row, std::string& out, size_t* chars) const;

  // The owner has forgotten the rows it was told about (after a frame).
  void ForgetDamage() { damaged_row_ = -1; }

  // Converts a stored cell the way frames carry it (the cell to its right
  // tells whether it is two columns wide).
  static Cell ToCell(const ScreenCell& c, const ScreenCell* right, bool reverse);

  // State callbacks.
  struct Callbacks;

 private:
  ScreenCell* Line(int row) { return &cells_[buf_][static_cast<size_t>(map_[buf_][row]) * cols_]; }
  const ScreenCell* Line(int row) const { return &cells_[buf_][static_cast<size_t>(map_[buf_][row]) * cols_]; }
  ScreenCell* At(int row, int col) {
    return (row < 0 || row >= rows_ || col < 0 || col >= cols_) ? nullptr : Line(row) + col;
  }

  int PutGlyph(const uint32_t* chars, int width, bool protect, int row, int col);
  void Erase(int start_row, int end_row, int start_col, int end_col, bool selective);
  void ScrollRect(int start_row, int end_row, int start_col, int end_col, int downward, int rightward);
  void MoveCells(int dst_row, int src_row, int dst_col, int src_col, int n);
  bool RowBlank(int row) const;
  void Resize(int rows, int cols, int* delta_row);
  void SetPenAttr(int attr, const void* value);
  int SetProp(int prop, const void* value);
  void LineInfo(int row, bool double_width_now, bool double_width_before, bool changed);

  VTermState* state_;
  ScreenOwner* owner_;
  int rows_;
  int cols_;
  int buf_ = 0;  // 0 main, 1 alternate
  std::vector<ScreenCell> cells_[2];
  std::vector<int> map_[2];  // screen row -> storage row
  Pen pen_;
  bool reverse_ = false;  // screen-wide reverse video
  int damaged_row_ = -1;  // the row the last glyph went to, already reported
  std::vector<ScreenCell> line_;
  std::vector<uint8_t> widths_;
};

}  // namespace terminal
