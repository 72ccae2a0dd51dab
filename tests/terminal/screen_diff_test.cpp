// The emulator's own screen against libvterm's screen layer: the same bytes
// (and the same size changes) go to both, and the cells, the cursor, the
// screen text and the scrollback must come out the same.
#include <gtest/gtest.h>

extern "C" {
#include <vterm.h>
}

#include <fmt/format.h>

#include <random>
#include <string>
#include <vector>

#include "base/strings.h"
#include "terminal/emulator.h"

namespace {

using terminal::Cell;
using terminal::Row;

// libvterm's own screen with a scrollback that keeps whole converted rows.
class Reference {
 public:
  // libvterm takes rows before columns; the screen callbacks receive this object as user data, and
  // a hard reset runs before any input.
  Reference(int cols, int rows) : cols_(cols), rows_(rows) {
    vt_ = vterm_new(rows, cols);
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_enable_altscreen(screen_, 1);
    vterm_screen_set_callbacks(screen_, &kCallbacks, this);
    // Damage is merged per row; no damage callback is set, but Write and Resize flush after every
    // call.
    vterm_screen_set_damage_merge(screen_, VTERM_DAMAGE_ROW);
    vterm_screen_reset(screen_, 1);
  }
  ~Reference() { vterm_free(vt_); }
  Reference(const Reference&) = delete;
  Reference& operator=(const Reference&) = delete;

  void Write(const std::string& data) {
    vterm_input_write(vt_, data.data(), data.size());
    vterm_screen_flush_damage(screen_);
  }
  void Resize(int cols, int rows) {
    cols_ = cols;
    rows_ = rows;
    vterm_set_size(vt_, rows, cols);
    vterm_screen_flush_damage(screen_);
  }

  // Turns a libvterm cell into the emulator's Cell so both sides go through Describe; a zero first
  // code point leaves Cell's default character, and a width of 0 or less counts as 1.
  Cell Convert(VTermScreenCell c) const {
    Cell out;
    if (c.chars[0] == 0xFFFFFFFFu) {
      // The right half of a wide character. libvterm marks only its first
      // code point and leaves whatever the cell held after it (a combining
      // mark written there earlier); ours is always U+FFFD alone.
      out.Char = "\xEF\xBF\xBD";
    } else if (c.chars[0] != 0) {
      out.Char.clear();
      // All code points of the cell are kept, combining marks included, up to the library's
      // per-cell limit.
      for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i] != 0; ++i) base::AppendUTF8(out.Char, c.chars[i]);
    }
    out.Width = c.width > 0 ? static_cast<uint8_t>(c.width) : 1;
    // Only non-default colours are converted to RGB and marked set; default ones leave the colour
    // bytes at Cell's defaults, which Describe prints as well.
    if (!VTERM_COLOR_IS_DEFAULT_FG(&c.fg)) {
      vterm_screen_convert_color_to_rgb(screen_, &c.fg);
      out.FgSet = true;
      out.Fg = {c.fg.rgb.red, c.fg.rgb.green, c.fg.rgb.blue};
    }
    if (!VTERM_COLOR_IS_DEFAULT_BG(&c.bg)) {
      vterm_screen_convert_color_to_rgb(screen_, &c.bg);
      out.BgSet = true;
      out.Bg = {c.bg.rgb.red, c.bg.rgb.green, c.bg.rgb.blue};
    }
    if (c.attrs.bold) out.Attrs |= terminal::kAttrBold;
    if (c.attrs.italic) out.Attrs |= terminal::kAttrItalic;
    if (c.attrs.blink) out.Attrs |= terminal::kAttrBlink;
    if (c.attrs.underline) out.Attrs |= terminal::kAttrUnderline;
    if (c.attrs.reverse) out.Attrs |= terminal::kAttrReverse;
    if (c.attrs.strike) out.Attrs |= terminal::kAttrStrike;
    return out;
  }

  // Reads every cell of the visible grid row by row, with Index set to the screen row.
  std::vector<Row> ScreenRows() const {
    std::vector<Row> out;
    for (int r = 0; r < rows_; ++r) {
      Row row;
      row.Index = r;
      for (int c = 0; c < cols_; ++c) {
        VTermScreenCell cell;
        vterm_screen_get_cell(screen_, VTermPos{r, c}, &cell);
        row.Cells.push_back(Convert(cell));
      }
      out.push_back(std::move(row));
    }
    return out;
  }

  std::string Text() const {
    std::string out;
    // 24 bytes per column leaves room for several multi-byte code points in each cell, plus one
    // spare byte.
    std::vector<char> buf(static_cast<size_t>(cols_) * 24 + 1);
    for (int r = 0; r < rows_; ++r) {
      // The rectangle is one screen row across all columns; the returned count can exceed the
      // buffer, hence the clamp.
      size_t n = vterm_screen_get_text(screen_, buf.data(), buf.size(), VTermRect{r, r + 1, 0, cols_});
      std::string_view text(buf.data(), std::min(n, buf.size()));
      out.append(text);
      size_t chars = base::DecodeUTF8(text).size();
      // Pads each line to cols code points and ends it with a newline, the form ScreenTextRaw is
      // compared against.
      if (chars < static_cast<size_t>(cols_)) out.append(cols_ - chars, ' ');
      out.push_back('\n');
    }
    return out;
  }

  // MoveCursor and SetProp keep these up to date; Push and Pop keep scrollback with the oldest
  // line first.
  int cursor_row = 0, cursor_col = 0;
  bool cursor_visible = true;
  bool alt = false;
  std::vector<Row> scrollback;

 private:
  static Reference* R(void* user) { return static_cast<Reference*>(user); }
  // Each move also carries the cursor's visibility, on top of the property callback.
  static int MoveCursor(VTermPos pos, VTermPos, int visible, void* user) {
    R(user)->cursor_row = pos.row;
    R(user)->cursor_col = pos.col;
    R(user)->cursor_visible = visible != 0;
    return 1;
  }
  static int SetProp(VTermProp prop, VTermValue* val, void* user) {
    if (prop == VTERM_PROP_CURSORVISIBLE) R(user)->cursor_visible = val->boolean != 0;
    if (prop == VTERM_PROP_ALTSCREEN) R(user)->alt = val->boolean != 0;
    return 1;
  }
  // Each line pushed off the top is converted and appended; once past terminal::kScrollbackLines,
  // the oldest line is dropped.
  static int Push(int cols, const VTermScreenCell* cells, void* user) {
    Row row;
    for (int c = 0; c < cols; ++c) row.Cells.push_back(R(user)->Convert(cells[c]));
    auto& sb = R(user)->scrollback;
    sb.push_back(std::move(row));
    if (sb.size() > static_cast<size_t>(terminal::kScrollbackLines)) sb.erase(sb.begin());
    return 1;
  }
  // A line comes back with its first code point, its width and its colours.
  static int Pop(int cols, VTermScreenCell* cells, void* user) {
    auto& sb = R(user)->scrollback;
    // With nothing stored, returning 0 tells libvterm that no line came back.
    if (sb.empty()) return 0;
    Row row = std::move(sb.back());
    sb.pop_back();
    for (int i = 0; i < cols; ++i) {
      // Every cell starts blank, width 1, with default colours; columns beyond the stored row keep
      // that, as when the screen has grown wider.
      std::memset(&cells[i], 0, sizeof(VTermScreenCell));
      cells[i].width = 1;
      cells[i].fg.type = VTERM_COLOR_DEFAULT_FG;
      cells[i].bg.type = VTERM_COLOR_DEFAULT_BG;
      if (i >= static_cast<int>(row.Cells.size())) continue;
      const Cell& c = row.Cells[i];
      // A cell right after a width-2 cell is that character's right half, which libvterm marks
      // with 0xFFFFFFFF.
      const bool tail = i > 0 && row.Cells[i - 1].Width == 2;
      cells[i].chars[0] = tail ? 0xFFFFFFFFu : base::DecodeUTF8(c.Char)[0];
      cells[i].width = static_cast<char>(c.Width);
      if (c.FgSet) vterm_color_rgb(&cells[i].fg, c.Fg[0], c.Fg[1], c.Fg[2]);
      if (c.BgSet) vterm_color_rgb(&cells[i].bg, c.Bg[0], c.Bg[1], c.Bg[2]);
    }
    return 1;
  }
  // Filled by position: cursor moves, property changes, and scrollback push and pop; the other
  // slots stay null.
  static constexpr VTermScreenCallbacks kCallbacks = {nullptr, nullptr, MoveCursor, SetProp, nullptr, nullptr,
                                                      Push,    Pop};

  VTerm* vt_;
  VTermScreen* screen_;
  int cols_, rows_;
};

// One bracketed token per cell gives its character, width, both colours with their set flags and
// bytes, and attributes, so a mismatch points at the exact field; colour bytes are printed even
// when unset.
std::string Describe(const Row& r) {
  std::string s;
  for (const Cell& c : r.Cells) {
    s += fmt::format("[{}|w{}|{}{:02x}{:02x}{:02x}|{}{:02x}{:02x}{:02x}|a{:02x}]", c.Char, c.Width, c.FgSet ? "f" : "-",
                     c.Fg[0], c.Fg[1], c.Fg[2], c.BgSet ? "b" : "-", c.Bg[0], c.Bg[1], c.Bg[2], c.Attrs);
  }
  return s;
}

// Compares everything a client or the prompt detection can see.
void ExpectSame(Reference& ref, terminal::Emulator& ours, const std::string& where) {
  SCOPED_TRACE(where);
  // The full snapshot lists every screen row in DirtyRows, compared one to one with the reference
  // grid.
  auto full = ours.FullSnapshotRaw();
  ASSERT_TRUE(full);
  const std::vector<Row> want = ref.ScreenRows();
  ASSERT_EQ(full->DirtyRows.size(), want.size());
  for (size_t r = 0; r < want.size(); ++r) {
    EXPECT_EQ(Describe(full->DirtyRows[r]), Describe(want[r])) << "screen row " << r;
  }
  EXPECT_EQ(full->Cursor.X, ref.cursor_col);
  EXPECT_EQ(full->Cursor.Y, ref.cursor_row);
  EXPECT_EQ(full->Cursor.Visible, ref.cursor_visible);
  EXPECT_EQ(full->AltScreen, ref.alt);
  EXPECT_EQ(ours.ScreenTextRaw(), ref.Text());
  // The lengths must agree before lines are compared by index, where index 0 is the reference's
  // oldest line.
  ASSERT_EQ(ours.ScrollbackLenRaw(), static_cast<int>(ref.scrollback.size()));
  auto lines = ours.ScrollbackRangeRaw(0, ours.ScrollbackLenRaw());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(Describe(lines[i]), Describe(ref.scrollback[i])) << "scrollback line " << i;
  }
}

// One step of a case: output bytes, or a size change applied either in place or by replay.
struct Step {
  std::string bytes;
  int cols = 0, rows = 0;  // a size change when cols > 0
  bool replay = false;     // a width change the way sessions make it: a fresh emulator fed everything again
};
Step Out(std::string b) { return Step{std::move(b)}; }
Step Size(int cols, int rows) { return Step{"", cols, rows}; }
Step Replay(int cols, int rows) { return Step{"", cols, rows, true}; }

struct Case {
  const char* name;
  int cols, rows;
  std::vector<Step> steps;
};

std::string Lines(int from, int to, const char* prefix = "line") {
  std::string s;
  for (int i = from; i < to; ++i) s += fmt::format("{} {}\r\n", prefix, i);
  return s;
}

// Feeds the steps, writing output in pieces of `piece` bytes (0: whole).
void RunCase(const Case& c, size_t piece) {
  SCOPED_TRACE(fmt::format("{} (pieces of {})", c.name, piece));
  auto ref = std::make_unique<Reference>(c.cols, c.rows);
  auto ours = std::make_unique<terminal::Emulator>(c.cols, c.rows);
  std::string written;
  int step_no = 0;
  for (const Step& s : c.steps) {
    ++step_no;
    // Replay throws both terminals away and feeds every byte written so far to new ones of the new
    // size, so each later replay also starts from the very first byte.
    if (s.cols > 0 && s.replay) {
      ref = std::make_unique<Reference>(s.cols, s.rows);
      ours = std::make_unique<terminal::Emulator>(s.cols, s.rows);
      ref->Write(written);
      ours->WriteRaw(written);
    } else if (s.cols > 0) {
      ref->Resize(s.cols, s.rows);
      ours->ResizeRaw(s.cols, s.rows);
    } else {
      // Only output steps add to written; the reference always gets the step whole, while ours may
      // get it in pieces that cut escape sequences and UTF-8 characters apart.
      written += s.bytes;
      ref->Write(s.bytes);
      if (piece == 0) {
        ours->WriteRaw(s.bytes);
      } else {
        // substr clamps the last piece to whatever remains.
        for (size_t off = 0; off < s.bytes.size(); off += piece) ours->WriteRaw(std::string_view(s.bytes).substr(off, piece));
      }
    }
    ExpectSame(*ref, *ours, fmt::format("after step {}", step_no));
    // Stops at the first failing step, since later comparisons would only repeat the same
    // difference.
    if (::testing::Test::HasFailure()) return;
  }
}

const std::vector<Case>& Cases() {
  // Each case starts at its own size, and RunCase compares fully after every step.
  static const std::vector<Case> cases = {
      {"SGR with 16, 256 and true colour",
       20,
       4,
       {Out("\x1b[1;31mR\x1b[0m\x1b[38;5;196mI\x1b[38;2;1;2;3mT\x1b[48;5;22mB\x1b[48;2;9;8;7mb\x1b[0m"),
        Out("\x1b[4;3;5;7;9mX\x1b[21mD\x1b[22;23;24;25;27;29mN\x1b[39;49mZ\x1b[90;107mH\x1b[0m\x1b[1;37mW\x1b[0m"),
        Out("\r\n\x1b[38;5;232mg\x1b[38;5;255mG\x1b[48;5;16mk\x1b[38:2::10:20:30mC\x1b[0m\x1b[7m rev \x1b[m")}},
      {"wide characters at the right edge",
       10,
       4,
       {Out("abcdefghi\xe4\xb8\xad"), Out("\r\n\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97\xe7\xac\xa6\xe6\xb5\x8b"),
        Out("\x1b[4;10H\xe4\xb8\xad"), Out("\x1b[1;1H\xe4\xb8\xadx\x1b[1;2Hy\x1b[2;1Hz"),
        Out("\x1b[3;1H\x1b[41m\xf0\x9f\x98\x80\x1b[0me\xcc\x81" "a\xcc\x81\xcc\x82")}},
      {"scroll regions",
       12,
       6,
       {Out(Lines(0, 6)), Out("\x1b[2;4r\x1b[4;1H" "a\r\nb\r\nc\r\n"), Out("\x1b[2;1H\x1bM\x1bMtop"),
        Out("\x1b[2S\x1b[1T"), Out("\x1b[1;3r\x1b[3;1H\x1b[44mx\r\ny\r\nz\r\n\x1b[0m"), Out("\x1b[r\x1b[6;1H\r\n\r\n"),
        Out("\x1b[1;6r\x1b[9S\x1b[r")}},
      {"insert and delete lines and characters",
       12,
       6,
       {Out(Lines(0, 5)), Out("\x1b[2;1H\x1b[2L"), Out("\x1b[3M"), Out("\x1b[H\x1b[M\x1b[2M"),
        Out("\x1b[1;3H\x1b[45m\x1b[2@\x1b[0m"), Out("\x1b[2P\x1b[3X"), Out("\x1b[2;4H\x1b[9@\x1b[1;1H\x1b[20P")}},
      {"alternate screen",
       12,
       4,
       {Out("main\r\nscreen"), Out("\x1b[?1049h\x1b[31malt text\r\nmore"), Out(Lines(0, 8, "alt")),
        Out("\x1b[?1049l"), Out("\x1b[?47hx\x1b[?47l"), Out("\x1b[?1047hy\x1b[2J\x1b[?1047l"), Out(Lines(0, 6)),
        Out("\x1b[?1049h"), Size(12, 6), Size(12, 3), Out("\x1b[?1049l")}},
      {"wrap and reflow by replay",
       10,
       4,
       {Out("0123456789abcdefghijklmno\r\n"), Out("\x1b[44mwrapping\x1b[0m " + std::string(30, 'w')),
        Out("\x1b[?7l" + std::string(25, 'n') + "\x1b[?7h\r\n"), Out("x\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad"),
        Replay(7, 4), Replay(16, 5), Replay(3, 2), Replay(10, 4)}},
      {"erase variants",
       10,
       5,
       {Out(Lines(0, 5, "xxxxxx")), Out("\x1b[2;4H\x1b[42m\x1b[0K\x1b[3;4H\x1b[1K\x1b[4;4H\x1b[2K"),
        Out("\x1b[0m\x1b[3;5H\x1b[43m\x1b[0J"), Out("\x1b[2;2H\x1b[1J\x1b[0m"), Out("\x1b[2J"), Out("ab\x1b[3J"),
        Out("\x1b[H\x1b[1\"qPROT\x1b[0\"qopen\x1b[H\x1b[?2K\x1b[2;1Hprot\x1b[?2J"), Out("\x1b[1;1H\x1b[2K")}},
      {"cursor, tabs, saved cursor and hidden cursor",
       16,
       4,
       {Out("a\tb\tc"), Out("\x1b" "7\x1b[3;5Hsaved\x1b" "8here"), Out("\x1b[?25l\x1b[2;9H"), Out("\x1b[?25h\x1b[99;99H"),
        Out("\x1b[4 q\x1b[1;16H\x1b[C\x1b[5D\x1b[A\x1b[B"), Out("\x1b[1;16Hxy")}},
      {"reverse screen and scrolled lines",
       8,
       3,
       {Out("\x1b[?5h\x1b[31mred\x1b[0m\r\nplain\r\n"), Out("\x1b[7minv\x1b[0m\r\n\r\n"), Out("\x1b[?5l\r\n\r\n")}},
      {"reset, double width and margins",
       10,
       4,
       {Out("\x1b[31mbefore\x1b" "c"), Out("after\r\n\x1b#6wide line\r\n\x1b#3top\r\n\x1b#5back"),
        Out("\x1b[?69h\x1b[3;6s\x1b[1;1H" "0123456789\r\n0123456789\r\n0123456789\x1b[1;3r\x1b[3;3H\r\n\r\n"),
        Out("\x1b[2;4H\x1b[2@\x1b[1L\x1b[?69l\x1b[r")}},
      {"taller, shorter and wider screens",
       10,
       4,
       {Out("\x1b[1;32mgreen\x1b[0m\r\n\x1b[4munder\x1b[0m\r\n\xe4\xb8\xad\xe6\x96\x87\r\n" + Lines(0, 5)),
        Size(10, 7), Size(10, 9), Size(10, 3), Out("\x1b[H\x1b[44m"), Size(10, 5), Size(14, 6), Size(6, 2),
        Out("\x1b[0m\x1b[2Jz"), Size(6, 8), Size(6, 4), Out("\x1b[4;1Hlast"), Size(6, 2)}},
  };
  return cases;
}

// Each case runs twice: with output written whole, and in 3-byte pieces that split many escape
// sequences and multi-byte characters.
TEST(ScreenDiff, SequenceTable) {
  for (const Case& c : Cases()) {
    RunCase(c, 0);
    RunCase(c, 3);
  }
}

// A long seeded mix of every fragment above, with size changes on the way:
// faults that need an unusual order of events show here.
TEST(ScreenDiff, SeededMix) {
  // Pieces are drawn with rng() % count from a fixed seed, so any failure repeats exactly.
  static const char* const kPieces[] = {
      "word ", "\xe4\xb8\xad", "\xe6\x96\x87\xe5\xad\x97", "e\xcc\x81", "\r\n", "\n", "\r", "\t", "\x08",
      "\x1b[31m", "\x1b[38;5;123m", "\x1b[48;2;1;200;3m", "\x1b[0m", "\x1b[1;4;7m", "\x1b[22;24;27m",
      "\x1b[A", "\x1b[2B", "\x1b[3C", "\x1b[D", "\x1b[H", "\x1b[5;3H", "\x1b[K", "\x1b[1K", "\x1b[2K",
      "\x1b[J", "\x1b[1J", "\x1b[2L", "\x1b[M", "\x1b[2@", "\x1b[P", "\x1b[4X", "\x1b[S", "\x1b[2T", "\x1bM",
      "\x1b[2;5r", "\x1b[r", "\x1b[?1049h", "\x1b[?1049l", "\x1b[?7l", "\x1b[?7h", "\x1b[?5h", "\x1b[?5l",
      "\x1b" "7", "\x1b" "8", "\x1b[?25l", "\x1b[?25h", "\x1b]2;title\x07", "\x1b[1\"q", "\x1b[0\"q", "\x1b[?2K",
      "abcdefghijklmnopqrstuvwxyz", "\xf0\x9f\x98\x80", "\xe2\x94\x80\xe2\x94\x82",
  };
  constexpr int kSizes[][2] = {{20, 6}, {20, 9}, {20, 3}, {31, 7}, {9, 5}};
  // Twelve seeds, each running 40 blocks of 60 pieces on a 20x6 screen at the start.
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937 rng(seed);
    Reference ref(20, 6);
    terminal::Emulator ours(20, 6);
    std::string recent;  // the pieces since the last comparison, for the failure message
    for (int block = 0; block < 40; ++block) {
      for (int i = 0; i < 60; ++i) {
        const std::string piece = kPieces[rng() % std::size(kPieces)];
        recent += piece;
        ref.Write(piece);
        ours.WriteRaw(piece);
        // Compares after every third piece (i = 2, 5, 8, ...), so pieces can interact between
        // checks.
        if (i % 3 != 2) continue;
        ExpectSame(ref, ours, fmt::format("block {} piece {}, last written {:?}", block, i, recent));
        if (HasFailure()) return;
        recent.clear();
      }
      // About one block in four ends with an in-place resize of both terminals to one of kSizes.
      if (rng() % 4 == 0) {
        const auto& sz = kSizes[rng() % std::size(kSizes)];
        ref.Resize(sz[0], sz[1]);
        ours.ResizeRaw(sz[0], sz[1]);
        ExpectSame(ref, ours, fmt::format("block {}, resized to {}x{}", block, sz[0], sz[1]));
        if (HasFailure()) return;
      }
    }
  }
}

}  // namespace
