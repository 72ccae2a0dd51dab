// The processes of this machine by the folder they work in: how a test sees
// that none of a program's processes outlived it, however far the program
// got before it was ended (a time limit may strike before it printed
// anything on a loaded machine).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace testsupport {

// The live processes whose working folder is `dir` or lies in it (a zombie
// has none).
inline std::vector<pid_t> ProcessesIn(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path real = fs::weakly_canonical(dir, ec);
  const std::string want = (ec ? dir : real).string();
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code lec;
    const std::string cwd = fs::read_symlink(e.path() / "cwd", lec).string();
    if (lec) continue;
    if (cwd == want || cwd.rfind(want + "/", 0) == 0) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// Waits until no live process works in `dir` (a killed one takes a moment
// to end); false when one is still there after `limit`.
inline bool NoProcessesIn(const std::filesystem::path& dir,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ProcessesIn(dir).empty()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace testsupport
