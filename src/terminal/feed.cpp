#include "terminal/feed.h"

namespace terminal {
namespace {

constexpr char kEsc = 0x1b;
constexpr char kBel = 0x07;

bool StartsString(char c) { return c == ']' || c == 'P' || c == '_' || c == '^' || c == 'X'; }

// Bytes at the end of s that begin a UTF-8 character whose continuation
// bytes have not arrived yet.
size_t SplitUTF8(std::string_view s) {
  size_t n = s.size();
  for (size_t back = 1; back <= 4 && back <= n; ++back) {
    unsigned char c = static_cast<unsigned char>(s[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: keep looking for the lead
    size_t want = (c >= 0xF0 && c <= 0xF4) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC2 && c < 0xE0) ? 2 : 1;
    if (c < 0xC2 || c > 0xF4) return 0;  // ASCII or invalid lead: nothing to wait for
    return back < want ? back : 0;
  }
  return 0;
}

}  // namespace

size_t FeedBuffer::TailToHold(std::string_view s) {
  if (s.empty()) return 0;
  size_t end = s.size();
  size_t min_hold = 0;
  size_t scan = end;
  if (s[end - 1] == kEsc) {  // a lone ESC may be the start of a terminator
    min_hold = 1;
    scan = end - 1;
  }
  size_t limit = end > kMaxHold ? end - kMaxHold : 0;
  for (size_t i = scan; i > limit;) {
    --i;
    char c = s[i];
    if (c == kBel) break;
    if (c != kEsc) continue;
    if (i + 1 < end && StartsString(s[i + 1])) return end - i;  // open string sequence
    break;  // ST ("ESC \") or another escape: no open string
  }
  if (min_hold) return min_hold;
  return SplitUTF8(s);
}

std::string_view FeedBuffer::Take(std::string_view data) {
  std::string_view work = data;
  if (!held_.empty()) {
    joined_.assign(held_);
    joined_.append(data);
    held_.clear();
    work = joined_;
  }
  size_t hold = TailToHold(work);
  if (hold == 0) return work;
  held_.assign(work.substr(work.size() - hold));
  return work.substr(0, work.size() - hold);
}

}  // namespace terminal
