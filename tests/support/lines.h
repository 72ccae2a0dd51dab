// Reading a file another process is still writing, line by line.
#pragma once

#include <fstream>
#include <string>
#include <vector>

namespace testsupport {

// The whole lines of a file another process may still be appending to: a
// last line without its line feed is still being written and is left out.
inline std::vector<std::string> ReadLinesOf(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    if (f.eof()) break;  // no line feed after it (yet)
    out.push_back(line);
  }
  return out;
}

}  // namespace testsupport
