/*
 * Wraps libvterm. Bytes given to Write go to vterm, and its screen layer (Screen, reporting back
 * through the ScreenOwner methods) sends damage, cursor moves, properties and lines scrolled off
 * the top. Damage marks rows dirty, and scrolled-off lines are kept compactly in a ring of
 * kScrollbackLines lines. SnapshotRaw builds a Frame from the dirty rows plus the scrollback added
 * since the last frame. Replies that vterm writes back are buffered under output_mu_ for Read,
 * which blocks until there is output or Close is called. The Raw methods take no lock; the shown
 * wrappers call them under mu_.
 */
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
  // A return of 0 marks an invalid byte: skip one byte and yield U+FFFD.
  if (n == 0) {
    ++i;
    return kReplacement;
  }
  i += n;
  return cp;
}

// Compact line form: runs of [count][flags][fg?][bg?][attrs] followed by
// `count` cells of [len | 0x80 when two columns wide][UTF-8 bytes]. Blank
// default cells at the end of the line are left out.

// The part of a pen that frames show (the protection bit is not shown), as
// one number: two cells are one run when their keys are equal.
uint64_t StyleKey(const Pen& p, uint8_t reverse) {
  // The key copies the whole pen bytewise, which requires Pen to be exactly 8 bytes.
  static_assert(sizeof(Pen) == sizeof(uint64_t));
  Pen shown = p;
  // Only the colour flags stay, so other flag bits such as protection never split a run.
  shown.flags &= kPenFg | kPenBg;
  // With reverse screen on, XOR flips the reverse attribute: a plain cell gets kAttrReverse, and a
  // reversed cell loses it.
  shown.attrs ^= reverse;
  uint64_t k;
  std::memcpy(&k, &shown, sizeof k);
  return k;
}

// The last column can never start a wide character because it has no neighbour.
bool WideAt(const ScreenCell* cells, int cols, int i) { return i + 1 < cols && cells[i + 1].chars[0] == kWideTail; }

// With reverse screen on, every attrs key is non-zero, so no trailing blanks are trimmed.
bool BlankDefault(const ScreenCell* cells, int cols, int i, uint8_t reverse) {
  const ScreenCell& c = cells[i];
  return (c.chars[0] == 0 || (c.chars[0] == ' ' && c.chars[1] == 0)) && !WideAt(cells, cols, i) &&
         StyleKey(c.pen, reverse) == 0;
}

// Writes 2 to 8 bytes: the flags, fg if set, bg if set, and attrs with the reverse bit applied.
char* PutStyle(char* p, const Pen& pen, uint8_t reverse) {
  const bool fg = pen.flags & kPenFg, bg = pen.flags & kPenBg;
  *p++ = static_cast<char>((fg ? 1 : 0) | (bg ? 2 : 0));
  if (fg) p = std::copy(pen.fg, pen.fg + 3, p);
  if (bg) p = std::copy(pen.bg, pen.bg + 3, p);
  *p++ = static_cast<char>(pen.attrs ^ reverse);
  return p;
}

// Writes the compact form of a line into `out` (whose memory is reused: once
// the scrollback is full every pushed line lands in an old line's room).
void CompactCells(const ScreenCell* cells, int cols, bool reverse_screen, std::string& out) {
  const uint8_t reverse = reverse_screen ? kAttrReverse : 0;
  int used = cols;
  while (used > 0 && BlankDefault(cells, cols, used - 1, reverse)) --used;
  // An all-blank line is stored as an empty string.
  if (used == 0) {
    out.clear();
    return;
  }
  // Worst case per cell: a run header of 9 bytes, a length byte and six
  // four-byte code points.
  char scratch[kMaxCols * 34];
  char* p = scratch;
  int i = 0;
  while (i < used) {
    const uint64_t style = StyleKey(cells[i].pen, reverse);
    // The count byte is reserved now and filled in once the run closes.
    char* count_at = p++;
    p = PutStyle(p, cells[i].pen, reverse);
    int n = 0;
    // A run ends at a style change or at 255 cells, since its count is one byte: 300 same-styled
    // cells make runs of 255 and 45.
    for (; i < used && n < 255; ++i, ++n) {
      const ScreenCell& c = cells[i];
      // The first cell always joins, because the run's style was taken from it.
      if (n > 0 && StyleKey(c.pen, reverse) != style) break;
      if (c.chars[0] == kWideTail) {  // right half of a wide character
        *p++ = 0;
        continue;
      }
      // The length byte is reserved and then set from the bytes actually written.
      char* hdr = p++;
      // An empty cell is stored as a space so that every non-tail cell has length 1 or more.
      if (c.chars[0] == 0) {
        *p++ = ' ';
      } else if (c.chars[0] < 0x80 && c.chars[1] == 0) {
        *p++ = static_cast<char>(c.chars[0]);
      } else {
        // Every code point of the cell is written, up to kCellChars, including combining marks.
        for (int k = 0; k < kCellChars && c.chars[k] != 0; ++k) p = base::PutUTF8(p, c.chars[k]);
      }
      *hdr = static_cast<char>((p - hdr - 1) | (WideAt(cells, cols, i) ? 0x80 : 0));
    }
    *count_at = static_cast<char>(n);
  }
  // assign copies into out's existing buffer, so a recycled scrollback slot keeps its capacity.
  out.assign(scratch, static_cast<size_t>(p - scratch));
}

// Calls fn(cell) for every cell of a compact line, then pads with blanks to cols.
template <typename Fn>
void ForEachCell(const std::string& data, int cols, Fn fn) {
  // Parses exactly the layout CompactCells writes, and does no length checks of its own.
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
        // The tail carries the replacement character as a placeholder.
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
  // Trailing blanks trimmed on write come back as default cells; nothing is padded when the line
  // already reaches cols.
  for (; emitted < cols; ++emitted) fn(Cell{});
}

}  // namespace

struct Emulator::Callbacks {
  // vterm calls this with the emulator as user data and passes every reply byte it produces to
  // AddOutput.
  static void Output(const char* s, size_t len, void* user) { static_cast<Emulator*>(user)->AddOutput(s, len); }
};

// Widths above kMaxCols are kept when the caller allows them through max_cols; any other width is
// clamped.
Emulator::Emulator(int cols, int rows, int max_cols)
    : cols_(cols > kMaxCols && cols <= max_cols ? cols : ClampCols(cols)),
      rows_(ClampRows(rows)),
      scrollback_(kScrollbackLines),
      dirty_(rows_, 0) {
  vt_ = vterm_new(rows_, cols_);
  vterm_set_utf8(vt_, 1);
  state_ = vterm_obtain_state(vt_);
  ScreenOwner* owner = this;
  screen_ = std::make_unique<Screen>(state_, rows_, cols_, owner);
  vterm_output_set_callback(vt_, &Callbacks::Output, this);
  // The reset runs last, once the screen and the output callback are in place to receive what it
  // reports.
  vterm_state_reset(state_, 1);
}

Emulator::~Emulator() { Close(); }

void Emulator::ScreenDamage(int start_row, int end_row) {
  // end_row is exclusive, and the range is clipped to the current rows.
  for (int r = std::max(0, start_row); r < end_row && r < rows_; ++r) {
    dirty_[r] = 1;
    any_dirty_ = true;
  }
}

void Emulator::ScreenCursor(int row, int col, bool visible) {
  cursor_col_ = col;
  cursor_row_ = row;
  cursor_vis_ = visible;
}

void Emulator::ScreenBell() {
  if (OnBell) OnBell();
}

void Emulator::ScreenProp(int prop, const void* value) {
  const VTermValue* val = static_cast<const VTermValue*>(value);
  switch (prop) {
    case VTERM_PROP_CURSORVISIBLE:
      cursor_vis_ = val->boolean != 0;
      break;
    case VTERM_PROP_ALTSCREEN:
      alt_screen_ = val->boolean != 0;
      break;
    case VTERM_PROP_TITLE:
      // A null title is reported as an empty string.
      if (OnTitle) OnTitle(val->string ? std::string(val->string) : std::string());
      break;
    case VTERM_PROP_CURSORSHAPE:
      cursor_shape_ = static_cast<uint8_t>(val->number);
      break;
    default:
      break;
  }
}

void Emulator::ScreenPushLine(const ScreenCell* cells, int cols, bool reverse) {
  // Until the ring is full, a new line goes after the newest one. After that it overwrites the
  // oldest line at sb_start_, and sb_start_ advances, so positions still read oldest first.
  Line& slot = sb_len_ < kScrollbackLines ? scrollback_[(sb_start_ + sb_len_) % kScrollbackLines]
                                          : scrollback_[sb_start_];
  slot.cols = static_cast<uint16_t>(cols);
  CompactCells(cells, cols, reverse, slot.data);
  if (sb_len_ < kScrollbackLines) {
    ++sb_len_;
  } else {
    sb_start_ = (sb_start_ + 1) % kScrollbackLines;
  }
}

// Hands the newest stored line back to vterm and removes it from the ring.
bool Emulator::ScreenPopLine(int cols, ScreenCell* cells, uint8_t* widths) {
  if (sb_len_ == 0) return false;
  --sb_len_;
  // Keeps fresh = sb_len_ - last_sb_len_ from counting the popped line.
  if (last_sb_len_ > sb_len_) last_sb_len_ = sb_len_;
  Line line = std::move(scrollback_[(sb_start_ + sb_len_) % kScrollbackLines]);
  // The emptied slot drops the line's memory.
  scrollback_[(sb_start_ + sb_len_) % kScrollbackLines] = Line{};
  // Every cell comes back one column wide and blank unless the line has it;
  // a line comes back with its characters and colours, not its attributes.
  for (int i = 0; i < cols; ++i) {
    cells[i] = ScreenCell{};
    widths[i] = 1;
  }
  int col = 0;
  // Cells beyond the line's own width are ignored, and cells it lacks keep the blank defaults set
  // above.
  ForEachCell(line.data, line.cols, [&](const Cell& c) {
    if (col >= cols) return;
    // Tail cells report width 1 and wide cells report width 2.
    widths[col] = c.Width < 1 ? 1 : c.Width;
    ScreenCell& out = cells[col++];
    size_t i = 0;
    // A tail becomes kWideTail and an empty Char becomes a space; otherwise only the first code
    // point is kept, so combining marks are dropped.
    out.chars[0] = c.Width == 0 ? kWideTail : c.Char.empty() ? ' ' : NextCodePoint(c.Char, i);
    out.chars[1] = 0;
    if (c.FgSet) {
      out.pen.flags |= kPenFg;
      std::copy(c.Fg.begin(), c.Fg.end(), out.pen.fg);
    }
    if (c.BgSet) {
      out.pen.flags |= kPenBg;
      std::copy(c.Bg.begin(), c.Bg.end(), out.pen.bg);
    }
  });
  return true;
}

// Called by vterm from inside vterm_input_write, so through Write it runs with mu_ held.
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
  // After Close, vt_ is null and writes are dropped.
  if (data.empty() || !vt_) return;
  const char* p = nullptr;
  size_t n = 0;
  // Only what Take hands back reaches vterm; this may be none of the input.
  feed_.Take(data, &p, &n);
  if (n > 0) vterm_input_write(vt_, p, n);
}

std::optional<std::string> Emulator::Read(size_t max) {
  std::unique_lock<std::mutex> lock(output_mu_);
  // Wakes on new output or on Close; closed_ is set under output_mu_, so the wakeup cannot be
  // missed.
  output_cv_.wait(lock, [&] { return !output_buf_.empty() || closed_.load(); });
  // nullopt only when closed and drained: output buffered before Close is still delivered.
  if (output_buf_.empty()) return std::nullopt;
  // A max of 0 returns an empty string, not nullopt.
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
  // Repeated calls, including the destructor's, do nothing.
  if (!vt_) return;
  {
    std::lock_guard<std::mutex> out_lock(output_mu_);
    closed_.store(true);
  }
  output_cv_.notify_all();
  vterm_free(vt_);
  vt_ = nullptr;
  state_ = nullptr;
  screen_.reset();
}

void Emulator::ResizeRaw(int cols, int rows) {
  if (!vt_) return;
  // Dirty flags are rebuilt for the new row count before vterm resizes.
  cols = ClampCols(cols);
  rows = ClampRows(rows);
  int old_cols = cols_;
  cols_ = cols;
  rows_ = rows;
  dirty_.assign(rows_, 0);
  any_dirty_ = false;
  screen_->ForgetDamage();
  vterm_set_size(vt_, rows, cols);
  // The next snapshot sends every row whatever vterm damages while resizing.
  force_all_ = true;
  // Lines pushed or popped by the resize are not sent as fresh scrollback.
  last_sb_len_ = sb_len_;
  // Only a width change bumps the generation; a height change alone keeps it.
  if (cols != old_cols) ++reflow_gen_;
}

void Emulator::InheritReflowState(const Emulator& old) {
  // A replacement emulator numbers its generations one past the emulator it replaces.
  reflow_gen_ = static_cast<uint16_t>(old.reflow_gen_ + 1);
  force_all_ = true;
  last_sb_len_ = sb_len_;
}

Row Emulator::ReadRow(int row) const {
  Row r;
  r.Index = row;
  r.Cells.reserve(cols_);
  for (int c = 0; c < cols_; ++c) r.Cells.push_back(screen_->ReadCell(row, c));
  return r;
}

Row Emulator::LineRow(const Line& line, int index) const {
  Row r;
  r.Index = index;
  // A line stored with a width of 0 is read at the current width.
  int cols = line.cols ? line.cols : cols_;
  r.Cells.reserve(cols);
  ForEachCell(line.data, cols, [&](const Cell& c) {
    r.Cells.push_back(c);
    // Tail cells leave with width 1, matching what DecodeFrame gives back.
    if (r.Cells.back().Width == 0) r.Cells.back().Width = 1;
  });
  return r;
}

void Emulator::FillFrame(Frame& f) {
  // Pre-incremented, so the first frame has Seq 1.
  f.Seq = ++seq_;
  f.Cols = static_cast<uint16_t>(cols_);
  f.Rows = static_cast<uint16_t>(rows_);
  f.Cursor.X = cursor_col_;
  f.Cursor.Y = cursor_row_;
  // HideCursor forces the cursor to be reported hidden.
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
  // A forced full send is used once and then cleared.
  bool all = force_all_;
  force_all_ = false;
  int fresh = sb_len_ - last_sb_len_;
  // With no change nothing is returned, and Seq does not advance.
  if (!any_dirty_ && !all && fresh <= 0) return std::nullopt;
  Frame f;
  FillFrame(f);
  for (int r = 0; r < rows_; ++r) {
    if (all || dirty_[r]) f.DirtyRows.push_back(ReadRow(r));
  }
  std::fill(dirty_.begin(), dirty_.end(), 0);
  screen_->ForgetDamage();
  any_dirty_ = false;
  if (fresh > 0) {
    // Example: with last_sb_len_ at 10 and sb_len_ at 13, scrollback rows 10, 11 and 12 are sent.
    AppendScrollback(f, last_sb_len_, sb_len_);
    last_sb_len_ = sb_len_;
  }
  return f;
}

std::optional<Frame> Emulator::FullSnapshotRaw() {
  if (!vt_) return std::nullopt;
  std::fill(dirty_.begin(), dirty_.end(), 0);
  screen_->ForgetDamage();
  any_dirty_ = false;
  // Any pending forced send is satisfied by this full frame.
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
  // A negative start, a non-positive count or a start past the end gives an empty list.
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
  // A closed emulator gives "".
  if (!vt_) return "";
  std::string out;
  out.reserve(static_cast<size_t>(rows_) * (cols_ + 1));
  for (int r = 0; r < rows_; ++r) {
    size_t chars = 0;
    screen_->AppendRowText(r, out, &chars);
    // Each row is padded with spaces to cols_ characters before its newline.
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

// Reads the fields without taking mu_.
std::string Emulator::String() const { return fmt::format("Emulator({}x{} sb={})", cols_, rows_, sb_len_); }

}  // namespace terminal
