// Helpers shared by the end-to-end crypto tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"
#include "support/sealing_peer.h"
#include "support/temp_dir.h"

namespace e2etest {

using testsupport::TempDir;

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Runs the independent Python peer; returns its standard output (fails the
// test when it exits non-zero).
inline std::string Peer(const std::vector<std::string>& args, const std::string& input = {}) {
  return testsupport::SealingPeer(args, input);
}

}  // namespace e2etest
