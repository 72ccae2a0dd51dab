// A terminal emulator: libvterm's parser and state machine drawing into a
// screen of our own (screen.h), a 10,000-line scrollback kept compactly,
// dirty-row and cursor tracking, frames and the terminal's replies.
//
// The operations ending in Raw take no lock: they belong to the one thread
// that owns the emulator (a session's emulator thread). Write, ScreenText,
// Cols, Rows and Close take the emulator lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/feed.h"
#include "terminal/frame.h"
#include "terminal/screen.h"

struct VTerm;
struct VTermState;

namespace terminal {

inline constexpr int kScrollbackLines = 10000;
inline constexpr int kFullSnapshotScrollback = 100;

class Emulator : private ScreenOwner {
 public:
  // A new emulator of the given size (clamped to 1..255 each; an emulator
  // whose screen is only read as text may be wider, up to max_cols).
  Emulator(int cols, int rows, int max_cols = kMaxCols);
  ~Emulator() override;
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  void Write(std::string_view data);
  void WriteRaw(std::string_view data);

  // Blocks until replies of the terminal are queued and returns up to `max`
  // bytes of them; nullopt once the emulator is closed and nothing is left.
  std::optional<std::string> Read(size_t max);

  // Drops the replies queued so far (answers to queries of replayed output).
  void DiscardReplies();

  // Frees the library terminal; later writes and resizes do nothing.
  void Close();
  bool Closed() const { return closed_.load(); }

  void ResizeRaw(int cols, int rows);
  // Prepares a fresh emulator that replaces `old` after a width change.
  void InheritReflowState(const Emulator& old);

  // Incremental frame, or nullopt when nothing changed since the last one.
  std::optional<Frame> SnapshotRaw();
  // The whole screen plus the last 100 scrollback lines.
  std::optional<Frame> FullSnapshotRaw();
  std::vector<Row> ScrollbackRangeRaw(int start, int count) const;
  int ScrollbackLenRaw() const { return sb_len_; }

  std::string ScreenText();
  // Every row padded with spaces to the width, each followed by "\n".
  std::string ScreenTextRaw() const;
  int Cols();
  int Rows();
  std::string String() const;

  uint16_t ReflowGen() const { return reflow_gen_; }

  // Set by the owner before use.
  bool HideCursor = false;
  std::function<void(const std::string& title)> OnTitle;
  std::function<void()> OnBell;

  // The library's reply callback.
  struct Callbacks;

 private:
  struct Line {  // one scrollback line in a compact run-length form
    uint16_t cols = 0;  // 0: empty slot
    std::string data;
  };

  // What the screen reports (from inside WriteRaw, ResizeRaw and the
  // constructor, on the caller's thread).
  void ScreenDamage(int start_row, int end_row) override;
  void ScreenCursor(int row, int col, bool visible) override;
  void ScreenProp(int prop, const void* value) override;
  void ScreenBell() override;
  void ScreenPushLine(const ScreenCell* cells, int cols, bool reverse) override;
  bool ScreenPopLine(int cols, ScreenCell* cells, uint8_t* widths) override;
  void AddOutput(const char* s, size_t len);

  Row ReadRow(int row) const;
  Row LineRow(const Line& line, int index) const;
  void FillFrame(Frame& f);
  void AppendScrollback(Frame& f, int from, int to) const;

  std::mutex mu_;
  VTerm* vt_ = nullptr;
  VTermState* state_ = nullptr;
  std::unique_ptr<Screen> screen_;
  int cols_;
  int rows_;
  uint32_t seq_ = 0;
  std::vector<Line> scrollback_;
  int sb_start_ = 0;
  int sb_len_ = 0;
  int last_sb_len_ = 0;
  std::vector<uint8_t> dirty_;
  bool any_dirty_ = false;
  bool force_all_ = false;
  uint16_t reflow_gen_ = 0;
  int cursor_col_ = 0;
  int cursor_row_ = 0;
  bool cursor_vis_ = true;
  uint8_t cursor_shape_ = 0;
  bool alt_screen_ = false;
  FeedBuffer feed_;

  std::mutex output_mu_;
  std::condition_variable output_cv_;
  std::string output_buf_;
  std::atomic<bool> closed_{false};
};

}  // namespace terminal
