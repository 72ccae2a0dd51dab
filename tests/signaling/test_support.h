// Shared pieces of the portal client tests: a temporary folder, captured log
// lines and a stand-in portal.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "support/log_capture.h"

namespace sigtest {

using testsupport::LogCapture;

inline std::filesystem::path TempDir(const std::string& prefix) {
  auto dir = std::filesystem::temp_directory_path() / (prefix + "-" + base::HexEncode(base::RandomBytes(6)));
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace sigtest
