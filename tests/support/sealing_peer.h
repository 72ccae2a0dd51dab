// The independent Python implementation of the sealed messages
// (tests/e2e_crypto/e2e_peer.py) as a test runs it: one command per call.
// Needs QV_SOURCE_DIR.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"

namespace testsupport {

// Runs the Python peer with `args` and `input` on its standard input; its
// standard output, or "" and a failed test when it cannot run or exits
// non-zero.
inline std::string SealingPeer(const std::vector<std::string>& args, const std::string& input = {}) {
  base::SpawnOptions opts;
  opts.argv = {"/usr/bin/python3", std::string(QV_SOURCE_DIR) + "/tests/e2e_crypto/e2e_peer.py"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.stdout_mode = base::StdioMode::kPipe;
  opts.stderr_mode = base::StdioMode::kPipe;
  auto r = base::Run(opts, base::Context::WithTimeout(std::chrono::seconds(60)),
                     input.empty() ? std::nullopt : std::optional<std::string_view>(input));
  if (!r.ok() || r->exit_code != 0) {
    ADD_FAILURE() << "sealing peer failed: " << (r.ok() ? r->err : r.error().message());
    return "";
  }
  return r->out;
}

}  // namespace testsupport
