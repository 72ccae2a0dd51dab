// The daemon as a user starts it: a real quorvane-host process against the
// stand-in portal (a real quorvane-devportal process), each test with its own
// HOME.
#pragma once

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "pairing/http_client.h"
#include "support/host_process.h"
#include "support/temp_dir.h"

namespace daemontest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
// Directory of the built executables, computed once when the test binary starts; every helper
// below launches `quorvane-host` from here.
const std::string kBin = testsupport::BinDir();

using testsupport::DevPortal;
using testsupport::ReadLine;

// Each test gets a fresh temporary root: `root_/bin` is put first on the daemon's PATH, and
// `root_/home` is the daemon's HOME.
class DaemonRun : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_{"qv-run"};
  void SetUp() override {
    root_ = tmp_.path();
    home_ = root_ / "home";
    // Both directories must exist before a test writes scripts into them or starts a daemon whose
    // HOME is `home_`.
    fs::create_directories(home_ / ".local/bin");
    fs::create_directories(root_ / "bin");
  }
  // Kills every daemon started through `hosts_`, so a test that fails midway leaves no process
  // behind.
  void TearDown() override { hosts_.KillAll(); }
  // Writes `body` under a `/bin/sh` shebang and sets mode 0744, so only the owner may run the
  // script.
  void Script(const fs::path& p, const std::string& body) {
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }
  // Starts `quorvane-host run flags...` against `portal` with its standard
  // error in `log`; the daemon's pid.
  pid_t Start(const std::string& portal, const fs::path& log, std::vector<std::string> flags = {},
              std::vector<std::string> extra_env = {}) {
    // The daemon is always started with the `run` subcommand, followed by the caller's flags.
    std::vector<std::string> args = {"run"};
    args.insert(args.end(), flags.begin(), flags.end());
    std::vector<std::string> env = Env(portal);
    // The caller's extra variables are appended after the standard four from Env.
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return hosts_.Start(args, env, log.string());
  }
  std::vector<std::string> Env(const std::string& portal) {
    // `root_/bin` comes first on PATH, so scripts placed there shadow the system commands of the
    // same name.
    return {"HOME=" + home_.string(), "PATH=" + (root_ / "bin").string() + ":/usr/bin:/bin",
            "QUORVANE_PORTAL=" + portal, "DISPLAY=:99"};
  }
  std::string Log(const fs::path& log) { return testsupport::ReadLog(log.string()); }
  bool WaitLog(const fs::path& log, const std::string& text, std::chrono::seconds limit = 30s) {
    return testsupport::WaitLog(log.string(), text, limit);
  }
  // Sends one raw request to the daemon's status socket under `HOME/.quorvane` and returns the
  // first reply line. It returns "" when connect fails, for example when no daemon is listening.
  std::string StatusRequest(const std::string& request) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = (home_ / ".quorvane/status.sock").string();
    // snprintf cuts the path to fit `sun_path` and always ends it with a NUL.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return "";
    }
    (void)!::write(fd, request.data(), request.size());
    std::string pending;
    // Waits at most 10 s for a newline-terminated reply. Bytes read past that line are left in
    // `pending` and then dropped.
    std::string line = ReadLine(fd, &pending, 10s);
    ::close(fd);
    return line;
  }
  int WaitExitWithin(pid_t pid, std::chrono::seconds limit, int* status) {
    // Turns the helper's bool into 1 (exited within `limit`) or 0, which the tests compare with
    // ASSERT_EQ.
    return testsupport::HostProcesses::WaitExitWithin(pid, limit, status) ? 1 : 0;
  }
  // Waits until the process catches SIGINT and SIGTERM (its last start-up
  // step), read from /proc so no test races the registration.
  bool WaitSignalsCaught(pid_t pid) {
    // 3000 tries, 10 ms apart, give the daemon about 30 s.
    for (int i = 0; i < 3000; ++i) {
      std::ifstream in("/proc/" + std::to_string(pid) + "/status");
      for (std::string line; std::getline(in, line);) {
        // `rfind` with position 0 works as a prefix test: only the `SigCgt:` line is parsed.
        if (line.rfind("SigCgt:", 0) != 0) continue;
        // SigCgt is a hex mask in which signal n sets bit n-1. SIGINT (2) is bit 1 and SIGTERM
        // (15) is bit 14; both bits must be set.
        unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        if ((mask & (1ULL << (SIGINT - 1))) && (mask & (1ULL << (SIGTERM - 1)))) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  fs::path root_, home_;
  testsupport::HostProcesses hosts_;
};

}  // namespace daemontest
