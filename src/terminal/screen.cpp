/*
 * Keeps libvterm's terminal state drawn into two cell buffers, index 0 for the main screen and 1
 * for the alternate one chosen by the ALTSCREEN property. Each buffer is a flat rows×cols vector
 * plus a map from displayed row to stored row, so full-width vertical scrolls only rotate the map.
 * Changes go to the ScreenOwner as damaged row ranges, cursor moves, properties and bells. Rows
 * that scroll off the top of the main screen are pushed to the owner, and growing the main screen
 * pops them back. Readers get cells through ToCell, which applies the screen-wide reverse flag on
 * top of each cell's own attributes.
 */
#include "terminal/screen.h"

extern "C" {
#include <vterm.h>
}

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/strings.h"

namespace terminal {

// Static trampolines that turn libvterm's user pointer back into the Screen; returning 1 tells
// libvterm the event was handled.
struct Screen::Callbacks {
  static Screen* S(void* user) { return static_cast<Screen*>(user); }
  static int PutGlyph(VTermGlyphInfo* info, VTermPos pos, void* user) {
    return S(user)->PutGlyph(info->chars, info->width, info->protected_cell != 0, pos.row, pos.col);
  }
  static int MoveCursor(VTermPos pos, VTermPos, int visible, void* user) {
    S(user)->owner_->ScreenCursor(pos.row, pos.col, visible != 0);
    return 1;
  }
  static int ScrollRect(VTermRect r, int downward, int rightward, void* user) {
    S(user)->ScrollRect(r.start_row, r.end_row, r.start_col, r.end_col, downward, rightward);
    return 1;
  }
  static int Erase(VTermRect r, int selective, void* user) {
    S(user)->Erase(r.start_row, r.end_row, r.start_col, r.end_col, selective != 0);
    return 1;
  }
  static int InitPen(void*) { return 1; }
  static int SetPenAttr(VTermAttr attr, VTermValue* val, void* user) {
    S(user)->SetPenAttr(attr, val);
    return 1;
  }
  static int SetTermProp(VTermProp prop, VTermValue* val, void* user) { return S(user)->SetProp(prop, val); }
  static int Bell(void* user) {
    S(user)->owner_->ScreenBell();
    return 1;
  }
  // The cursor's row delta is passed in so Resize can move the cursor with lines that scroll off
  // or are popped back.
  static int Resize(int rows, int cols, VTermPos* delta, void* user) {
    S(user)->Resize(rows, cols, &delta->row);
    return 1;
  }
  // changed is true only when the double-width or double-height flag differs from before.
  static int SetLineInfo(int row, const VTermLineInfo* now, const VTermLineInfo* before, void* user) {
    const bool changed = now->doublewidth != before->doublewidth || now->doubleheight != before->doubleheight;
    S(user)->LineInfo(row, now->doublewidth != 0, before->doublewidth != 0, changed);
    return 1;
  }
};

namespace {

// Positional initializer, so the order must follow VTermStateCallbacks' fields; the null entry
// leaves that callback unset.
const VTermStateCallbacks kStateCallbacks = {
    Screen::Callbacks::PutGlyph,   Screen::Callbacks::MoveCursor,  Screen::Callbacks::ScrollRect,
    nullptr,                       Screen::Callbacks::Erase,       Screen::Callbacks::InitPen,
    Screen::Callbacks::SetPenAttr, Screen::Callbacks::SetTermProp, Screen::Callbacks::Bell,
    Screen::Callbacks::Resize,     Screen::Callbacks::SetLineInfo,
};

// Every cell becomes an erased cell with the given pen, and the map becomes the identity, so row r
// is stored at r.
void Fill(std::vector<ScreenCell>& cells, std::vector<int>& map, int rows, int cols, const Pen& pen) {
  ScreenCell blank;
  blank.pen = pen;
  cells.assign(static_cast<size_t>(rows) * cols, blank);
  map.resize(rows);
  for (int r = 0; r < rows; ++r) map[r] = r;
}

}  // namespace

Screen::Screen(VTermState* state, int rows, int cols, ScreenOwner* owner)
    : state_(state), owner_(owner), rows_(rows), cols_(cols) {
  // Both buffers are sized up front, so switching to the alternate screen only changes buf_.
  for (int b = 0; b < 2; ++b) Fill(cells_[b], map_[b], rows_, cols_, pen_);
  // line_ and widths_ are the scratch row that ScreenPopLine fills when lines come back from the
  // scrollback.
  line_.resize(cols_);
  widths_.resize(cols_);
  vterm_state_set_callbacks(state_, &kStateCallbacks, this);
}

// An erased cell (chars[0] == 0) keeps Cell's default " ". XOR with the reverse bit means a
// reversed cell on a reversed screen reads as normal.
Cell Screen::ToCell(const ScreenCell& c, const ScreenCell* right, bool reverse) {
  Cell out;
  if (c.chars[0] != 0) {
    out.Char.clear();
    for (int i = 0; i < kCellChars && c.chars[i] != 0; ++i) base::AppendUTF8(out.Char, c.chars[i]);
  }
  out.Width = right && right->chars[0] == kWideTail ? 2 : 1;
  out.FgSet = (c.pen.flags & kPenFg) != 0;
  out.BgSet = (c.pen.flags & kPenBg) != 0;
  std::copy(c.pen.fg, c.pen.fg + 3, out.Fg.begin());
  std::copy(c.pen.bg, c.pen.bg + 3, out.Bg.begin());
  out.Attrs = static_cast<uint8_t>(c.pen.attrs ^ (reverse ? kAttrReverse : 0));
  return out;
}

Cell Screen::ReadCell(int row, int col) const {
  const ScreenCell* line = Line(row);
  // The last column has no right neighbour, so it always reads as width 1.
  return ToCell(line[col], col + 1 < cols_ ? &line[col + 1] : nullptr, reverse_);
}

// Erased cells become spaces only when something printed follows, so trailing blanks are dropped,
// and wide tails are skipped. Cells "a", erased, erased, "b", erased give "a  b" with *chars 4,
// counting code points and padding.
void Screen::AppendRowText(int row, std::string& out, size_t* chars) const {
  const ScreenCell* line = Line(row);
  size_t padding = 0, n = 0;
  for (int col = 0; col < cols_; ++col) {
    const ScreenCell& c = line[col];
    if (c.chars[0] == 0) {
      ++padding;  // erased: a space only when something follows
    } else if (c.chars[0] != kWideTail) {
      out.append(padding, ' ');
      n += padding;
      padding = 0;
      for (int i = 0; i < kCellChars && c.chars[i] != 0; ++i, ++n) base::AppendUTF8(out, c.chars[i]);
    }
  }
  *chars = n;
}

int Screen::PutGlyph(const uint32_t* chars, int width, bool protect, int row, int col) {
  // The unsigned casts turn negative positions into huge values, so one comparison rejects both
  // sides; a rejected glyph returns 0.
  if (static_cast<unsigned>(row) >= static_cast<unsigned>(rows_) ||
      static_cast<unsigned>(col) >= static_cast<unsigned>(cols_)) {
    return 0;
  }
  ScreenCell* c = Line(row) + col;
  // Nearly every glyph is one code point one column wide.
  c->chars[0] = chars[0];
  if (chars[1] == 0) {
    c->chars[1] = 0;
  } else {
    int i = 1;
    for (; i < kCellChars && chars[i] != 0; ++i) c->chars[i] = chars[i];
    // The terminator is written only when fewer than kCellChars code points were copied; a full
    // cell relies on the kCellChars bound.
    if (i < kCellChars) c->chars[i] = 0;
  }
  c->pen = pen_;
  if (protect) c->pen.flags |= kPenProtected;
  // The columns a wide glyph covers become wide tails, clipped at the right edge.
  for (int k = 1; k < width && col + k < cols_; ++k) {
    c[k].chars[0] = kWideTail;
    c[k].chars[1] = 0;
  }
  if (row != damaged_row_) {  // a line of text is one report, not one per glyph
    owner_->ScreenDamage(row, row + 1);
    damaged_row_ = row;
  }
  return 1;
}

void Screen::Erase(int start_row, int end_row, int start_col, int end_col, bool selective) {
  // Bounds are clamped, and an empty rectangle returns before any damage is reported.
  start_row = std::max(start_row, 0);
  end_row = std::min(end_row, rows_);
  start_col = std::max(start_col, 0);
  end_col = std::min(end_col, cols_);
  if (start_row >= end_row || start_col >= end_col) return;
  // Erased cells take the current pen, so an erase with a background colour set leaves that colour
  // on the cleared cells.
  const Pen pen = pen_;
  for (int r = start_row; r < end_row; ++r) {
    ScreenCell* line = Line(r);
    if (selective) {
      for (int c = start_col; c < end_col; ++c) {
        // A selective erase leaves cells written while protection was on.
        if (line[c].pen.flags & kPenProtected) continue;
        line[c].chars[0] = 0;
        line[c].pen = pen;
      }
    } else {
      for (int c = start_col; c < end_col; ++c) {
        line[c].chars[0] = 0;
        line[c].pen = pen;
      }
    }
  }
  owner_->ScreenDamage(start_row, end_row);
}

void Screen::MoveCells(int dst_row, int src_row, int dst_col, int src_col, int n) {
  // memmove, not memcpy, because a horizontal shift copies between overlapping ranges of the same
  // row.
  std::memmove(Line(dst_row) + dst_col, Line(src_row) + src_col, sizeof(ScreenCell) * static_cast<size_t>(n));
}

void Screen::ScrollRect(int start_row, int end_row, int start_col, int end_col, int downward, int rightward) {
  start_row = std::max(start_row, 0);
  end_row = std::min(end_row, rows_);
  start_col = std::max(start_col, 0);
  end_col = std::min(end_col, cols_);
  const int height = end_row - start_row, width = end_col - start_col;
  if (height <= 0 || width <= 0) return;
  // Scrolling by at least the area's height or width leaves nothing to move.
  if (std::abs(downward) >= height || std::abs(rightward) >= width) {
    // Further than the area: all of it is erased, nothing scrolls off.
    Erase(start_row, end_row, start_col, end_col, false);
    return;
  }
  // A full-width vertical scroll rotates row indices instead of copying cells. With rows 0..5 and
  // downward 1, map [0,1,2,3,4] becomes [1,2,3,4,0], and the old top row, now at the bottom, is
  // erased below.
  if (rightward == 0 && start_col == 0 && end_col == cols_) {
    std::vector<int>& map = map_[buf_];
    if (downward > 0) {
      if (start_row == 0 && buf_ == 0) {
        // Only a main-screen scroll from the top row feeds the scrollback. The push comes before
        // the rotation, while Line(r) still reads the departing rows.
        for (int r = 0; r < downward; ++r) owner_->ScreenPushLine(Line(r), cols_, reverse_);
      }
      std::rotate(map.begin() + start_row, map.begin() + start_row + downward, map.begin() + end_row);
    } else {
      // Scrolling down: with end 5 and downward -2, [0,1,2,3,4] becomes [3,4,0,1,2], and the rows
      // brought to the top are erased below.
      std::rotate(map.begin() + start_row, map.begin() + end_row + downward, map.begin() + end_row);
    }
  } else {
    // Part of the width: cells move within their rows.
    const int dst_c = rightward >= 0 ? start_col : start_col - rightward;
    const int src_c = rightward >= 0 ? start_col + rightward : start_col;
    const int n = width - std::abs(rightward);
    if (downward > 0) {
      // Scrolling up copies top-down and scrolling down bottom-up, so each source row is read
      // before it is overwritten.
      for (int r = start_row; r < end_row - downward; ++r) MoveCells(r, r + downward, dst_c, src_c, n);
    } else if (downward < 0) {
      for (int r = end_row - 1; r >= start_row - downward; --r) MoveCells(r, r + downward, dst_c, src_c, n);
    } else {
      for (int r = start_row; r < end_row; ++r) MoveCells(r, r, dst_c, src_c, n);
    }
  }
  // Only the band left empty is erased: rows 0..5 scrolled up by 1 erase row 4 only, and columns
  // are handled the same way.
  int er0 = start_row, er1 = end_row, ec0 = start_col, ec1 = end_col;
  if (downward > 0) er0 = end_row - downward;
  else if (downward < 0) er1 = start_row - downward;
  if (rightward > 0) ec0 = end_col - rightward;
  else if (rightward < 0) ec1 = start_col - rightward;
  Erase(er0, er1, ec0, ec1, false);
  owner_->ScreenDamage(start_row, end_row);
}

bool Screen::RowBlank(int row) const {
  // Only chars[0] is checked, since every erase clears just that slot.
  const ScreenCell* line = Line(row);
  for (int c = 0; c < cols_; ++c) {
    if (line[c].chars[0] != 0) return false;
  }
  return true;
}

void Screen::Resize(int rows, int cols, int* delta_row) {
  const bool alt = buf_ == 1;
  const int old_rows = rows_;
  damaged_row_ = -1;
  // A shrinking main screen drops blank rows from the bottom, stopping at the cursor or a
  // non-blank row. From 10 rows to 6, with rows 7–9 blank and the cursor on row 8, first_blank is
  // 9, so 3 lines scroll into the scrollback and the cursor moves up 3.
  if (!alt && rows < old_rows) {
    // Fewer rows: lines below the cursor that are blank go first, then the
    // top lines scroll off into the scrollback.
    VTermPos cursor;
    vterm_state_get_cursorpos(state_, &cursor);
    int row = old_rows - 1;
    for (; row >= rows; --row) {
      if (!RowBlank(row) || cursor.row == row) break;
    }
    const int first_blank = row + 1;
    if (first_blank > rows) {
      ScrollRect(0, old_rows, 0, cols_, first_blank - rows, 0);
      *delta_row -= first_blank - rows;
    }
  }
  // Both buffers are rebuilt, copying the top-left overlap in display order through the old map,
  // so each new map is the identity again.
  for (int b = 0; b < 2; ++b) {
    std::vector<ScreenCell> cells;
    std::vector<int> map;
    Fill(cells, map, rows, cols, pen_);
    const int keep_rows = std::min(rows, rows_), keep_cols = std::min(cols, cols_);
    for (int r = 0; r < keep_rows; ++r) {
      const ScreenCell* src = &cells_[b][static_cast<size_t>(map_[b][r]) * cols_];
      std::copy(src, src + keep_cols, &cells[static_cast<size_t>(r) * cols]);
    }
    cells_[b] = std::move(cells);
    map_[b] = std::move(map);
  }
  rows_ = rows;
  cols_ = cols;
  line_.assign(cols_, ScreenCell{});
  widths_.assign(cols_, 1);
  // A growing main screen pops one scrollback line per new row: it shifts the screen down one row
  // and writes the line into the top row. It stops when the owner has no more, and each popped
  // line moves the cursor down one.
  if (rows > old_rows && !alt) {
    for (int more = rows - old_rows; more > 0; --more) {
      // Widths are reset every round so a wide character in the previous line does not carry over.
      std::fill(widths_.begin(), widths_.end(), 1);
      if (!owner_->ScreenPopLine(cols_, line_.data(), widths_.data())) break;
      ScrollRect(0, rows_, 0, cols_, -1, 0);
      ScreenCell* top = Line(0);
      // Stepping by the stored width skips the column a wide character covers, which then becomes
      // a wide tail.
      for (int col = 0; col < cols_; col += std::max<int>(1, widths_[col])) {
        const ScreenCell& from = line_[col];
        ScreenCell& to = top[col];
        for (int i = 0; i < kCellChars; ++i) {
          to.chars[i] = from.chars[i];
          if (from.chars[i] == 0) break;
        }
        to.pen = from.pen;
        // Cells are read with the screen-wide reverse applied on top: a line
        // taken back is stored so that it reads as it was pushed.
        if (reverse_) to.pen.attrs ^= kAttrReverse;
        if (widths_[col] == 2 && col + 1 < cols_) {
          top[col + 1].chars[0] = kWideTail;
          top[col + 1].chars[1] = 0;
        }
      }
      ++*delta_row;
    }
  }
  owner_->ScreenDamage(0, rows_);
}

void Screen::SetPenAttr(int attr, const void* value) {
  const VTermValue* val = static_cast<const VTermValue*>(value);
  auto flag = [&](uint8_t bit, bool on) { pen_.attrs = static_cast<uint8_t>(on ? pen_.attrs | bit : pen_.attrs & ~bit); };
  switch (attr) {
    case VTERM_ATTR_BOLD:
      flag(kAttrBold, val->boolean != 0);
      break;
    case VTERM_ATTR_UNDERLINE:
      // Any nonzero underline style in the low two bits counts as underlined.
      flag(kAttrUnderline, (val->number & 3) != 0);
      break;
    case VTERM_ATTR_ITALIC:
      flag(kAttrItalic, val->boolean != 0);
      break;
    case VTERM_ATTR_BLINK:
      flag(kAttrBlink, val->boolean != 0);
      break;
    case VTERM_ATTR_REVERSE:
      flag(kAttrReverse, val->boolean != 0);
      break;
    case VTERM_ATTR_STRIKE:
      flag(kAttrStrike, val->boolean != 0);
      break;
    case VTERM_ATTR_FOREGROUND:
    case VTERM_ATTR_BACKGROUND: {
      const bool fg = attr == VTERM_ATTR_FOREGROUND;
      VTermColor col = val->color;
      uint8_t* rgb = fg ? pen_.fg : pen_.bg;
      const uint8_t bit = fg ? kPenFg : kPenBg;
      // A default colour clears the flag and zeroes the RGB. SameStyle compares colours even when
      // unset, so zeroing lets default-coloured cells join one run.
      if (fg ? VTERM_COLOR_IS_DEFAULT_FG(&col) : VTERM_COLOR_IS_DEFAULT_BG(&col)) {
        pen_.flags = static_cast<uint8_t>(pen_.flags & ~bit);
        rgb[0] = rgb[1] = rgb[2] = 0;
      } else {
        // Palette and indexed colours are converted so the pen always holds RGB.
        vterm_state_convert_color_to_rgb(state_, &col);
        pen_.flags |= bit;
        rgb[0] = col.rgb.red, rgb[1] = col.rgb.green, rgb[2] = col.rgb.blue;
      }
      break;
    }
    default:
      break;
  }
}

// Buffer selection and the reverse flag are kept here; every property is then passed to the owner,
// and 1 is returned for all of them.
int Screen::SetProp(int prop, const void* value) {
  const VTermValue* val = static_cast<const VTermValue*>(value);
  if (prop == VTERM_PROP_ALTSCREEN) {
    buf_ = val->boolean ? 1 : 0;
    // Switching in is followed by an erase of the whole screen.
    if (!val->boolean) owner_->ScreenDamage(0, rows_);
  } else if (prop == VTERM_PROP_REVERSE) {
    reverse_ = val->boolean != 0;
    // Reverse changes how every cell reads, so the whole screen is damaged.
    owner_->ScreenDamage(0, rows_);
  }
  owner_->ScreenProp(prop, value);
  return 1;
}

void Screen::LineInfo(int row, bool double_width_now, bool, bool changed) {
  if (!changed || row < 0 || row >= rows_) return;
  owner_->ScreenDamage(row, row + 1);
  // Only the left half of a double-width row fits, so the right half is erased: with 80 columns,
  // columns 40–79 are cleared.
  if (double_width_now) Erase(row, row + 1, cols_ / 2, cols_, false);
}

}  // namespace terminal
