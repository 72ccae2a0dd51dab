// The threads of the test process, as /proc shows them.
#pragma once

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>

namespace testsupport {

// The names of this process's threads.
inline std::multiset<std::string> TaskNames() {
  std::multiset<std::string> names;
  DIR* d = opendir("/proc/self/task");
  if (!d) return names;
  while (auto* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(f, name);
    names.insert(name);
  }
  closedir(d);
  return names;
}

// Waits until no thread of this process has the name any more: the thread
// has ended (a joined thread may also stay listed for a moment while the
// kernel lets it go).
inline void WaitGone(const std::string& name) {
  while (TaskNames().count(name) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace testsupport
