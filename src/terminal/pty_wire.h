// The byte stream on ptyhelper's standard input: terminal input with a
// literal 0xFF doubled (FF FF), and 6-byte resize records FF 01 cols rows
// (16-bit big-endian each). Header-only: ptyhelper and the daemon share it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace terminal {

inline constexpr unsigned char kPtyEscape = 0xFF;
inline constexpr unsigned char kPtyResize = 0x01;

// Input bytes as they go on the wire: every 0xFF doubled.
inline std::string EscapePtyInput(std::string_view data) {
  std::string out;
  out.reserve(data.size() + 8);
  for (char c : data) {
    out.push_back(c);
    if (static_cast<unsigned char>(c) == kPtyEscape) out.push_back(c);
  }
  return out;
}

inline std::string PtyResizeRecord(uint16_t cols, uint16_t rows) {
  std::string r(6, '\0');
  r[0] = static_cast<char>(kPtyEscape);
  r[1] = static_cast<char>(kPtyResize);
  r[2] = static_cast<char>(cols >> 8);
  r[3] = static_cast<char>(cols & 0xFF);
  r[4] = static_cast<char>(rows >> 8);
  r[5] = static_cast<char>(rows & 0xFF);
  return r;
}

// Reads the stream back, one chunk at a time; a record split across chunks
// is completed by the next one. An escape byte followed by anything other
// than FF or 01 passes both bytes on unchanged.
class PtyInputDecoder {
 public:
  // Appends the input bytes of `chunk` to `input`; calls on_resize(cols, rows)
  // for each record, after the input that came before it has been handed
  // out through flush(input) (so input and resizes keep their order).
  template <typename Flush, typename Resize>
  void Feed(std::string_view chunk, Flush flush, Resize on_resize) {
    std::string input;
    for (char ch : chunk) {
      unsigned char c = static_cast<unsigned char>(ch);
      if (pending_.empty()) {
        if (c == kPtyEscape) {
          pending_.push_back(ch);
        } else {
          input.push_back(ch);
        }
        continue;
      }
      pending_.push_back(ch);
      unsigned char kind = static_cast<unsigned char>(pending_[1]);
      if (kind == kPtyEscape) {
        input.push_back(static_cast<char>(kPtyEscape));
        pending_.clear();
      } else if (kind != kPtyResize) {
        input.append(pending_);
        pending_.clear();
      } else if (pending_.size() == 6) {
        auto b = [&](int i) { return static_cast<unsigned>(static_cast<unsigned char>(pending_[i])); };
        uint16_t cols = static_cast<uint16_t>((b(2) << 8) | b(3));
        uint16_t rows = static_cast<uint16_t>((b(4) << 8) | b(5));
        pending_.clear();
        if (!input.empty()) flush(input);
        input.clear();
        on_resize(cols, rows);
      }
    }
    if (!input.empty()) flush(input);
  }

 private:
  std::string pending_;
};

}  // namespace terminal
