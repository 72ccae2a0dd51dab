// Reads JSON objects one after another from a stream socket, with or without
// white space between them, each at most `limit` bytes long.
#pragma once

#include <string>

namespace status {

class JsonStreamReader {
 public:
  enum class Result {
    kValue,      // one complete object in *value
    kEnd,        // the peer closed the stream between values
    kMalformed,  // not an object, or the stream ended inside one
    kTooLarge,   // the object grew past the limit
    kTooDeep,    // arrays and objects nested past kMaxDepth
    kReadError,  // the read itself failed
  };

  // Deeper nesting is refused before any parser sees it (recursive JSON
  // code must never run out of stack on a hostile request).
  static constexpr int kMaxDepth = 64;

  JsonStreamReader(int fd, size_t limit) : fd_(fd), limit_(limit) {}

  // Finds the next object's text. Only its boundaries are checked here; the
  // caller parses it.
  Result Next(std::string* value);

 private:
  // Reads more bytes into buf_; false at end of stream or on error.
  bool Fill(bool* error);

  int fd_;
  size_t limit_;
  std::string buf_;
};

}  // namespace status
