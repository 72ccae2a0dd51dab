// What the tests of the executable's roles share: a temporary folder, a clean
// environment with its own HOME, and a run of the built executable.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/process.h"
#include "support/temp_dir.h"

namespace app {
namespace {

const std::string kBin = std::string(QV_BIN_DIR) + "/quorvane-host";

using testsupport::TempDir;

// A clean environment: our own HOME, nothing inherited from the test runner.
std::vector<std::string> Env(const std::string& home, const std::map<std::string, std::string>& extra = {}) {
  std::vector<std::string> env = {"HOME=" + home, "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

base::RunResult RunBin(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env) {
  base::SpawnOptions opts;
  opts.argv = {program};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.env = env;
  opts.stdout_mode = base::StdioMode::kPipe;
  opts.stderr_mode = base::StdioMode::kPipe;
  base::Result<base::RunResult> r = base::Run(opts, std::chrono::seconds(30));
  EXPECT_TRUE(r.ok()) << r.error().message();
  if (!r.ok()) return {};
  EXPECT_FALSE(r->timed_out);
  return *r;
}

}  // namespace
}  // namespace app
