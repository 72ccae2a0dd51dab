// The layer in front of the emulator's parser: it holds back the end of a
// write when that end is an incomplete UTF-8 character or an unterminated
// string sequence (OSC, DCS, APC, PM, SOS), and puts it in front of the next
// write, so a title or a character split across two reads arrives whole.
#pragma once

#include <string>
#include <string_view>

namespace terminal {

class FeedBuffer {
 public:
  // Longest string sequence held back; a longer one is passed on unfinished.
  static constexpr size_t kMaxHold = 64 * 1024;

  // Returns the bytes to hand to the parser now; `data` must stay valid until
  // the result is used. The held-back tail is kept for the next call.
  std::string_view Take(std::string_view data);
  // The same, as a pointer and a length.
  void Take(std::string_view data, const char** p, size_t* n) {
    std::string_view v = Take(data);
    *p = v.data();
    *n = v.size();
  }
  size_t Held() const { return held_.size(); }

  // Number of bytes at the end of s that are an unfinished sequence.
  static size_t TailToHold(std::string_view s);

 private:
  std::string held_;
  std::string joined_;
};

}  // namespace terminal
