#include "terminal/emulator.h"

#include "base/strings.h"

extern "C" {
#include <vterm.h>
}

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace terminal {
namespace {

constexpr uint32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 code point at s[i], advancing i; an invalid byte gives
// U+FFFD.
uint32_t NextCodePoint(std::string_view s, size_t& i) {
  uint32_t cp;
  const size_t n = base::DecodeRune(s, i, &cp);
  if (n == 0) {
    ++i;
    return kReplacement;
  }
  i += n;
  return cp;
}

// The style part of a converted cell: what the run rule compares.
struct Style {
  bool fg_set = false, bg_set = false;
  uint8_t fg[3] = {0, 0, 0}, bg[3] = {0, 0, 0};
  uint8_t attrs = 0;
  bool operator==(const Style& o) const {
    return fg_set == o.fg_set && bg_set == o.bg_set && std::memcmp(fg, o.fg, 3) == 0 &&
           std::memcmp(bg, o.bg, 3) == 0 && attrs == o.attrs;
  }
  bool Plain() const { return !fg_set && !bg_set && attrs == 0 && fg[0] == 0 && fg[1] == 0 && fg[2] == 0 &&
                              bg[0] == 0 && bg[1] == 0 && bg[2] == 0; }
};

Style CellStyle(VTermScreen* screen, const VTermScreenCell& c) {
  Style s;
  if (!VTERM_COLOR_IS_DEFAULT_FG(&c.fg)) {
    VTermColor col = c.fg;
    vterm_screen_convert_color_to_rgb(screen, &col);
    s.fg_set = true;
    s.fg[0] = col.rgb.red, s.fg[1] = col.rgb.green, s.fg[2] = col.rgb.blue;
  }
  if (!VTERM_COLOR_IS_DEFAULT_BG(&c.bg)) {
    VTermColor col = c.bg;
    vterm_screen_convert_color_to_rgb(screen, &col);
    s.bg_set = true;
    s.bg[0] = col.rgb.red, s.bg[1] = col.rgb.green, s.bg[2] = col.rgb.blue;
  }
  if (c.attrs.bold) s.attrs |= kAttrBold;
  if (c.attrs.italic) s.attrs |= kAttrItalic;
  if (c.attrs.blink) s.attrs |= kAttrBlink;
  if (c.attrs.underline) s.attrs |= kAttrUnderline;
  if (c.attrs.reverse) s.attrs |= kAttrReverse;
  if (c.attrs.strike) s.attrs |= kAttrStrike;
  return s;
}

void CellText(const VTermScreenCell& c, std::string& out) {
  out.clear();
  if (c.chars[0] == 0) {
    out.push_back(' ');
    return;
  }
  for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i] != 0; ++i) base::AppendUTF8(out, c.chars[i]);
}

Cell ConvertCell(VTermScreen* screen, const VTermScreenCell& c) {
  Cell out;
  CellText(c, out.Char);
  out.Width = c.width > 0 ? static_cast<uint8_t>(c.width) : 1;
  Style s = CellStyle(screen, c);
  out.FgSet = s.fg_set;
  out.BgSet = s.bg_set;
  std::copy(s.fg, s.fg + 3, out.Fg.begin());
  std::copy(s.bg, s.bg + 3, out.Bg.begin());
  out.Attrs = s.attrs;
  return out;
}

// Compact line form: runs of [count][flags][fg?][bg?][attrs] followed by
// `count` cells of [len | 0x80 when two columns wide][UTF-8 bytes]. Blank
// default cells at the end of the line are left out.
bool BlankDefault(const VTermScreenCell& c) {
  return (c.chars[0] == 0 || (c.chars[0] == ' ' && c.chars[1] == 0)) && c.width <= 1 &&
         VTERM_COLOR_IS_DEFAULT_FG(&c.fg) && VTERM_COLOR_IS_DEFAULT_BG(&c.bg) && !c.attrs.bold &&
         !c.attrs.underline && !c.attrs.italic && !c.attrs.blink && !c.attrs.reverse && !c.attrs.strike;
}

bool SamePen(const VTermScreenCell& a, const VTermScreenCell& b) {
  return std::memcmp(&a.fg, &b.fg, sizeof a.fg) == 0 && std::memcmp(&a.bg, &b.bg, sizeof a.bg) == 0 &&
         a.attrs.bold == b.attrs.bold && a.attrs.underline == b.attrs.underline && a.attrs.italic == b.attrs.italic &&
         a.attrs.blink == b.attrs.blink && a.attrs.reverse == b.attrs.reverse && a.attrs.strike == b.attrs.strike;
}

char* PutStyle(char* p, const Style& s) {
  *p++ = static_cast<char>((s.fg_set ? 1 : 0) | (s.bg_set ? 2 : 0));
  if (s.fg_set) p = std::copy(s.fg, s.fg + 3, p);
  if (s.bg_set) p = std::copy(s.bg, s.bg + 3, p);
  *p++ = static_cast<char>(s.attrs);
  return p;
}

std::string CompactCells(VTermScreen* screen, int cols, const VTermScreenCell* cells) {
  int used = cols;
  while (used > 0 && BlankDefault(cells[used - 1])) --used;
  if (used == 0) return std::string();
  // Worst case per cell: a run header of 9 bytes, a length byte and six
  // four-byte code points.
  std::vector<char> scratch(static_cast<size_t>(used) * 34);
  char* p = scratch.data();
  int i = 0;
  while (i < used) {
    Style style = CellStyle(screen, cells[i]);
    char* count_at = p++;
    p = PutStyle(p, style);
    int n = 0;
    for (; i < used && n < 255; ++i, ++n) {
      const VTermScreenCell& c = cells[i];
      // Converting colours is the costly part: only when the pen changed.
      if (n > 0 && !SamePen(c, cells[i - 1]) && !(CellStyle(screen, c) == style)) break;
      if (c.chars[0] == 0xFFFFFFFFu) {  // right half of a wide character
        *p++ = 0;
        continue;
      }
      char* hdr = p++;
      if (c.chars[0] == 0) {
        *p++ = ' ';
      } else {
        for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && c.chars[k] != 0; ++k) p = base::PutUTF8(p, c.chars[k]);
      }
      *hdr = static_cast<char>((p - hdr - 1) | (c.width == 2 ? 0x80 : 0));
    }
    *count_at = static_cast<char>(n);
  }
  return std::string(scratch.data(), static_cast<size_t>(p - scratch.data()));
}

// Calls fn(cell) for every cell of a compact line, then pads with blanks to cols.
template <typename Fn>
void ForEachCell(const std::string& data, int cols, Fn fn) {
  size_t p = 0;
  int emitted = 0;
  while (p < data.size()) {
    int n = static_cast<unsigned char>(data[p++]);
    Cell style;
    unsigned flags = static_cast<unsigned char>(data[p++]);
    style.FgSet = flags & 1;
    style.BgSet = flags & 2;
    if (style.FgSet) {
      std::memcpy(style.Fg.data(), data.data() + p, 3);
      p += 3;
    }
    if (style.BgSet) {
      std::memcpy(style.Bg.data(), data.data() + p, 3);
      p += 3;
    }
    style.Attrs = static_cast<uint8_t>(data[p++]);
    for (int k = 0; k < n; ++k) {
      unsigned hdr = static_cast<unsigned char>(data[p++]);
      size_t len = hdr & 0x7F;
      Cell c = style;
      if (len == 0) {  // right half of a wide character; Width 0 marks it here
        c.Char = "\xEF\xBF\xBD";
        c.Width = 0;
      } else {
        c.Char.assign(data, p, len);
        c.Width = (hdr & 0x80) ? 2 : 1;
      }
      p += len;
      fn(c);
      ++emitted;
    }
  }
  for (; emitted < cols; ++emitted) fn(Cell{});
}

}  // namespace

struct Emulator::Callbacks {
  static Emulator* E(void* user) { return static_cast<Emulator*>(user); }
  static int Damage(VTermRect rect, void* user) {
    E(user)->MarkDirty(rect.start_row, rect.end_row);
    return 0;
  }
  static int MoveCursor(VTermPos pos, VTermPos, int visible, void* user) {
    Emulator* e = E(user);
    e->cursor_col_ = pos.col;
    e->cursor_row_ = pos.row;
    e->cursor_vis_ = visible != 0;
    return 0;
  }
  static int SetTermProp(VTermProp prop, VTermValue* val, void* user) {
    E(user)->SetProp(prop, val);
    return 1;
  }
  static int Bell(void* user) {
    if (E(user)->OnBell) E(user)->OnBell();
    return 0;
  }
  static int PushLine(int cols, const VTermScreenCell* cells, void* user) {
    E(user)->PushLine(cols, cells);
    return 1;
  }
  static int PopLine(int cols, VTermScreenCell* cells, void* user) { return E(user)->PopLine(cols, cells); }
  static void Output(const char* s, size_t len, void* user) { E(user)->AddOutput(s, len); }
};

namespace {
const VTermScreenCallbacks kScreenCallbacks = {
    Emulator::Callbacks::Damage,   nullptr, Emulator::Callbacks::MoveCursor, Emulator::Callbacks::SetTermProp,
    Emulator::Callbacks::Bell,     nullptr, Emulator::Callbacks::PushLine,   Emulator::Callbacks::PopLine,
};
}  // namespace

Emulator::Emulator(int cols, int rows, int max_cols)
    : cols_(cols > kMaxCols && cols <= max_cols ? cols : ClampCols(cols)), rows_(ClampRows(rows)), scrollback_(kScrollbackLines), dirty_(rows_, 0) {
  vt_ = vterm_new(rows_, cols_);
  vterm_set_utf8(vt_, 1);
  screen_ = vterm_obtain_screen(vt_);
  vterm_screen_enable_altscreen(screen_, 1);
  vterm_screen_set_callbacks(screen_, &kScreenCallbacks, this);
  vterm_screen_set_damage_merge(screen_, VTERM_DAMAGE_ROW);
  vterm_output_set_callback(vt_, &Callbacks::Output, this);
  vterm_screen_reset(screen_, 1);
}

Emulator::~Emulator() { Close(); }

void Emulator::MarkDirty(int start_row, int end_row) {
  for (int r = std::max(0, start_row); r < end_row && r < rows_; ++r) {
    dirty_[r] = 1;
    any_dirty_ = true;
  }
}

void Emulator::SetProp(int prop, const void* value) {
  const VTermValue* val = static_cast<const VTermValue*>(value);
  switch (prop) {
    case VTERM_PROP_CURSORVISIBLE:
      cursor_vis_ = val->boolean != 0;
      break;
    case VTERM_PROP_ALTSCREEN:
      alt_screen_ = val->boolean != 0;
      break;
    case VTERM_PROP_TITLE:
      if (OnTitle) OnTitle(val->string ? std::string(val->string) : std::string());
      break;
    case VTERM_PROP_CURSORSHAPE:
      cursor_shape_ = static_cast<uint8_t>(val->number);
      break;
    default:
      break;
  }
}

void Emulator::PushLine(int cols, const void* cells_v) {
  const auto* cells = static_cast<const VTermScreenCell*>(cells_v);
  Line line;
  line.cols = static_cast<uint16_t>(cols);
  line.data = CompactCells(screen_, cols, cells);
  if (sb_len_ < kScrollbackLines) {
    scrollback_[(sb_start_ + sb_len_) % kScrollbackLines] = std::move(line);
    ++sb_len_;
  } else {
    scrollback_[sb_start_] = std::move(line);
    sb_start_ = (sb_start_ + 1) % kScrollbackLines;
  }
}

int Emulator::PopLine(int cols, void* cells_v) {
  if (sb_len_ == 0) return 0;
  auto* cells = static_cast<VTermScreenCell*>(cells_v);
  --sb_len_;
  if (last_sb_len_ > sb_len_) last_sb_len_ = sb_len_;
  Line line = std::move(scrollback_[(sb_start_ + sb_len_) % kScrollbackLines]);
  scrollback_[(sb_start_ + sb_len_) % kScrollbackLines] = Line{};
  // Every cell the library receives gets a width of at least 1: cells past
  // the line's end become blanks.
  for (int i = 0; i < cols; ++i) {
    std::memset(&cells[i], 0, sizeof(VTermScreenCell));
    cells[i].width = 1;
    cells[i].fg.type = VTERM_COLOR_DEFAULT_FG;
    cells[i].bg.type = VTERM_COLOR_DEFAULT_BG;
  }
  int col = 0;
  ForEachCell(line.data, line.cols, [&](const Cell& c) {
    if (col >= cols) return;
    VTermScreenCell& out = cells[col++];
    size_t i = 0;
    out.chars[0] = c.Width == 0 ? 0xFFFFFFFFu : c.Char.empty() ? ' ' : NextCodePoint(c.Char, i);
    out.chars[1] = 0;
    out.width = static_cast<char>(c.Width < 1 ? 1 : c.Width);
    if (c.FgSet) vterm_color_rgb(&out.fg, c.Fg[0], c.Fg[1], c.Fg[2]);
    if (c.BgSet) vterm_color_rgb(&out.bg, c.Bg[0], c.Bg[1], c.Bg[2]);
  });
  return 1;
}

void Emulator::AddOutput(const char* s, size_t len) {
  {
    std::lock_guard<std::mutex> lock(output_mu_);
    output_buf_.append(s, len);
  }
  output_cv_.notify_one();
}

void Emulator::Write(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  WriteRaw(data);
}

void Emulator::WriteRaw(std::string_view data) {
  if (data.empty() || !vt_) return;
  const char* p = nullptr;
  size_t n = 0;
  feed_.Take(data, &p, &n);
  if (n > 0) vterm_input_write(vt_, p, n);
  vterm_screen_flush_damage(screen_);
}

std::optional<std::string> Emulator::Read(size_t max) {
  std::unique_lock<std::mutex> lock(output_mu_);
  output_cv_.wait(lock, [&] { return !output_buf_.empty() || closed_.load(); });
  if (output_buf_.empty()) return std::nullopt;
  size_t n = std::min(max, output_buf_.size());
  std::string out = output_buf_.substr(0, n);
  output_buf_.erase(0, n);
  return out;
}

void Emulator::DiscardReplies() {
  std::lock_guard<std::mutex> lock(output_mu_);
  output_buf_.clear();
}

void Emulator::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!vt_) return;
  {
    std::lock_guard<std::mutex> out_lock(output_mu_);
    closed_.store(true);
  }
  output_cv_.notify_all();
  vterm_free(vt_);
  vt_ = nullptr;
  screen_ = nullptr;
}

void Emulator::ResizeRaw(int cols, int rows) {
  if (!vt_) return;
  cols = ClampCols(cols);
  rows = ClampRows(rows);
  int old_cols = cols_;
  cols_ = cols;
  rows_ = rows;
  dirty_.assign(rows_, 0);
  any_dirty_ = false;
  vterm_set_size(vt_, rows, cols);
  vterm_screen_flush_damage(screen_);
  force_all_ = true;
  last_sb_len_ = sb_len_;
  if (cols != old_cols) ++reflow_gen_;
}

void Emulator::InheritReflowState(const Emulator& old) {
  reflow_gen_ = static_cast<uint16_t>(old.reflow_gen_ + 1);
  force_all_ = true;
  last_sb_len_ = sb_len_;
}

Row Emulator::ReadRow(int row) const {
  Row r;
  r.Index = row;
  r.Cells.reserve(cols_);
  VTermScreenCell cell;
  for (int c = 0; c < cols_; ++c) {
    VTermPos pos{row, c};
    if (!vterm_screen_get_cell(screen_, pos, &cell)) {
      r.Cells.emplace_back();
      continue;
    }
    r.Cells.push_back(ConvertCell(screen_, cell));
  }
  return r;
}

Row Emulator::LineRow(const Line& line, int index) const {
  Row r;
  r.Index = index;
  int cols = line.cols ? line.cols : cols_;
  r.Cells.reserve(cols);
  ForEachCell(line.data, cols, [&](const Cell& c) {
    r.Cells.push_back(c);
    if (r.Cells.back().Width == 0) r.Cells.back().Width = 1;
  });
  return r;
}

void Emulator::FillFrame(Frame& f) {
  f.Seq = ++seq_;
  f.Cols = static_cast<uint16_t>(cols_);
  f.Rows = static_cast<uint16_t>(rows_);
  f.Cursor.X = cursor_col_;
  f.Cursor.Y = cursor_row_;
  f.Cursor.Visible = cursor_vis_ && !HideCursor;
  f.Cursor.Style = cursor_shape_;
  f.AltScreen = alt_screen_;
  f.ScrollbackLen = static_cast<uint16_t>(sb_len_);
  f.ReflowGen = reflow_gen_;
}

void Emulator::AppendScrollback(Frame& f, int from, int to) const {
  for (int pos = from; pos < to; ++pos) {
    f.ScrollbackRows.push_back(LineRow(scrollback_[(sb_start_ + pos) % kScrollbackLines], pos));
  }
}

std::optional<Frame> Emulator::SnapshotRaw() {
  if (!vt_) return std::nullopt;
  bool all = force_all_;
  force_all_ = false;
  int fresh = sb_len_ - last_sb_len_;
  if (!any_dirty_ && !all && fresh <= 0) return std::nullopt;
  Frame f;
  FillFrame(f);
  for (int r = 0; r < rows_; ++r) {
    if (all || dirty_[r]) f.DirtyRows.push_back(ReadRow(r));
  }
  std::fill(dirty_.begin(), dirty_.end(), 0);
  any_dirty_ = false;
  if (fresh > 0) {
    AppendScrollback(f, last_sb_len_, sb_len_);
    last_sb_len_ = sb_len_;
  }
  return f;
}

std::optional<Frame> Emulator::FullSnapshotRaw() {
  if (!vt_) return std::nullopt;
  std::fill(dirty_.begin(), dirty_.end(), 0);
  any_dirty_ = false;
  force_all_ = false;
  Frame f;
  FillFrame(f);
  f.DirtyRows.reserve(rows_);
  for (int r = 0; r < rows_; ++r) f.DirtyRows.push_back(ReadRow(r));
  AppendScrollback(f, std::max(0, sb_len_ - kFullSnapshotScrollback), sb_len_);
  last_sb_len_ = sb_len_;
  return f;
}

std::vector<Row> Emulator::ScrollbackRangeRaw(int start, int count) const {
  std::vector<Row> out;
  if (start < 0 || count <= 0 || start >= sb_len_) return out;
  count = std::min(count, sb_len_ - start);
  out.reserve(count);
  for (int i = 0; i < count; ++i) {
    out.push_back(LineRow(scrollback_[(sb_start_ + start + i) % kScrollbackLines], start + i));
  }
  return out;
}

std::string Emulator::ScreenText() {
  std::lock_guard<std::mutex> lock(mu_);
  return ScreenTextRaw();
}

std::string Emulator::ScreenTextRaw() const {
  if (!vt_) return "";
  // Room for six four-byte code points per cell, so no row is ever cut.
  std::vector<char> buf(static_cast<size_t>(cols_) * 24 + 1);
  std::string out;
  out.reserve(static_cast<size_t>(rows_) * (cols_ + 1));
  for (int r = 0; r < rows_; ++r) {
    VTermRect rect{r, r + 1, 0, cols_};
    size_t n = vterm_screen_get_text(screen_, buf.data(), buf.size(), rect);
    n = std::min(n, buf.size());
    std::string_view text(buf.data(), n);
    size_t chars = 0;
    for (size_t i = 0; i < text.size();) {
      NextCodePoint(text, i);
      ++chars;
    }
    out.append(text);
    if (chars < static_cast<size_t>(cols_)) out.append(cols_ - chars, ' ');
    out.push_back('\n');
  }
  return out;
}

int Emulator::Cols() {
  std::lock_guard<std::mutex> lock(mu_);
  return cols_;
}

int Emulator::Rows() {
  std::lock_guard<std::mutex> lock(mu_);
  return rows_;
}

std::string Emulator::String() const { return fmt::format("Emulator({}x{} sb={})", cols_, rows_, sb_len_); }

}  // namespace terminal
