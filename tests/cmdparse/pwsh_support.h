// The scripted PowerShell parser helper (pwsh_stub) in a temporary folder:
// each test writes the scenario it answers from and reads back what it logged.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "support/temp_dir.h"

class PwshHelperTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_;
  void SetUp() override {
    base::IgnoreSigpipe();
    root_ = tmp_.path();
    helper_ = root_ + "/helper";
    std::filesystem::create_symlink(std::string(QV_BIN_DIR) + "/pwsh_stub", helper_);
    Scenario(base::Json::object());
  }

  // Replaces what the helper answers (read by every newly started helper).
  void Scenario(const base::Json& sc) {
    std::ofstream(helper_ + ".json.tmp") << sc.dump();
    std::filesystem::rename(helper_ + ".json.tmp", helper_ + ".json");
  }

  std::vector<std::string> LogLines() const {
    std::ifstream in(helper_ + ".log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  int Count(const std::string& prefix) const {
    int n = 0;
    for (const auto& l : LogLines()) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  // Process ids of every helper started so far.
  std::vector<pid_t> StartedPids() const {
    std::vector<pid_t> out;
    for (const auto& l : LogLines()) {
      if (l.rfind("start ", 0) == 0) out.push_back(static_cast<pid_t>(std::stol(l.substr(6))));
    }
    return out;
  }
  // True when the process is gone and reaped (not even a zombie is left).
  static bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

  std::string root_;
  std::string helper_;
};
