/*
 * Splits a byte stream into top-level JSON objects by tracking brackets and strings, without
 * parsing any values. Next first drops white space. It then walks the buffer counting depth,
 * calling Fill for more bytes whenever the scan runs out. pos survives each refill, so every byte
 * is scanned once. Bytes after a finished object stay in buf_ for the next call.
 */
#include "status/json_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace status {

bool JsonStreamReader::Fill(bool* error) {
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n > 0) {
      buf_.append(chunk, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    *error = n < 0;
    return false;
  }
}

JsonStreamReader::Result JsonStreamReader::Next(std::string* value) {
  bool error = false;
  // Skip white space between values; it is dropped as it arrives so it can
  // never pile up.
  for (;;) {
    size_t i = 0;
    while (i < buf_.size() && (buf_[i] == ' ' || buf_[i] == '\t' || buf_[i] == '\n' || buf_[i] == '\r')) ++i;
    buf_.erase(0, i);
    if (!buf_.empty()) break;
    if (!Fill(&error)) return error ? Result::kReadError : Result::kEnd;
  }
  // Anything other than an opening brace is refused, including a top-level array or number.
  if (buf_[0] != '{') return Result::kMalformed;

  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  size_t pos = 0;
  for (;;) {
    for (; pos < buf_.size(); ++pos) {
      char c = buf_[pos];
      // Brackets inside strings do not count toward depth. An escaped quote such as \" does not
      // end the string.
      if (in_string) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          in_string = false;
        }
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        if (++depth > kMaxDepth) return Result::kTooDeep;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) {
          *value = buf_.substr(0, pos + 1);
          buf_.erase(0, pos + 1);
          return Result::kValue;
        }
      }
    }
    // The limit is checked only after all buffered bytes are scanned. So buf_ can hold up to one
    // 16384-byte read more than limit_ before kTooLarge is returned.
    if (buf_.size() > limit_) return Result::kTooLarge;
    // If the stream ends inside an object, the result is kMalformed, not kEnd.
    if (!Fill(&error)) return error ? Result::kReadError : Result::kMalformed;
  }
}

}  // namespace status
