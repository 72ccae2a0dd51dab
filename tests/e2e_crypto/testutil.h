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
inline std::string Peer(std::vector<std::string> args, const std::string& input = {}) {
  base::SpawnOptions opts;
  opts.argv = {"/usr/bin/python3", std::string(QV_SOURCE_DIR) + "/tests/e2e_crypto/e2e_peer.py"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  std::string in_file;
  if (!input.empty()) {
    char tmpl[] = "/tmp/qv-e2e-in-XXXXXX";
    int fd = ::mkstemp(tmpl);
    (void)!::write(fd, input.data(), input.size());
    ::close(fd);
    in_file = tmpl;
    opts.argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" < " + in_file};
    opts.argv.push_back("/usr/bin/python3");
    opts.argv.push_back(std::string(QV_SOURCE_DIR) + "/tests/e2e_crypto/e2e_peer.py");
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  }
  opts.stdout_mode = base::StdioMode::kPipe;
  opts.stderr_mode = base::StdioMode::kPipe;
  auto r = base::Run(opts, std::chrono::seconds(60));
  if (!in_file.empty()) ::unlink(in_file.c_str());
  EXPECT_TRUE(r.ok()) << r.error().message();
  if (!r.ok()) return {};
  EXPECT_EQ(r->exit_code, 0) << "python peer failed: " << r->err;
  return r->out;
}

}  // namespace e2etest
