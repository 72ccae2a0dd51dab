/*
 * Start tries up to 20 random display numbers from 200 to 899. It skips any number whose /tmp lock
 * file exists, and otherwise spawns Xvfb in its own process group with -displayfd 1. The number
 * Xvfb writes back on the pipe confirms the display; any other outcome kills that group and tries
 * another number. The destructor ends a started server's group with SIGTERM and waits for it.
 */
#include "support/xvfb.h"

#include <signal.h>
#include <unistd.h>

#include <random>

#include "base/files.h"
#include "base/process.h"

namespace testsupport {

bool Xvfb::Start(const std::string& screen) {
  if (base::LookPath("Xvfb").empty()) return false;
  // Mixing the pid with random_device makes test processes started together pick different
  // numbers.
  std::mt19937 rng(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(std::random_device{}()));
  for (int attempt = 0; attempt < 20; ++attempt) {
    int n = 200 + static_cast<int>(rng() % 700);
    if (base::FileExists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
    base::SpawnOptions o;
    o.argv = {"Xvfb", ":" + std::to_string(n), "-screen", "0", screen, "-noreset", "-nolisten", "tcp",
              "-displayfd", "1"};
    o.new_process_group = true;
    o.stdout_mode = base::StdioMode::kPipe;
    o.stderr_mode = base::StdioMode::kNull;
    auto c = base::Spawn(o);
    if (!c) return false;
    // Xvfb writes the display number once it accepts clients; EOF means it
    // gave up (the display was taken meanwhile).
    std::string got;
    char ch;
    while (::read(c->stdout_fd, &ch, 1) == 1 && ch != '\n') got.push_back(ch);
    ::close(c->stdout_fd);
    // An empty or different reply means this server did not take display n.
    if (got == std::to_string(n)) {
      pid_ = c->pid;
      display_ = ":" + got;
      return true;
    }
    // The whole group is killed, since the server was started as a group leader.
    base::KillGroup(c->pid, SIGKILL);
    base::WaitExit(c->pid);
  }
  return false;
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    base::KillGroup(pid_, SIGTERM);
    base::WaitExit(pid_);
  }
}

}  // namespace testsupport
