// qcp: copies files between the local host and another of the user's hosts
// through the local daemon's relay socket. Progress, the summary and errors
// go to standard error; 0 after a copy, 1 on any failure.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace cli {

int RunQCP(const std::vector<std::string>& args);

// "host:path" → (host, path); a local path gives an empty host ("D:/x" and
// ":x" are local).
std::pair<std::string, std::string> ParseHostPath(const std::string& s);
// The progress line: "\r<name>  <done> / <total>  <pct>%", or without a
// total "\r<name>  <done>".
std::string ProgressLine(int64_t done, int64_t total, const std::string& name);

}  // namespace cli
