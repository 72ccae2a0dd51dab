// A private X server for tests: Xvfb on a free display number, started with
// -noreset so that what one client sets (layouts, pointer position, cursors)
// stays after it disconnects. Ended by its process group when destroyed.
#pragma once

#include <sys/types.h>

#include <string>

namespace testsupport {

class Xvfb {
 public:
  Xvfb() = default;
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // screen: the size of screen 0 as Xvfb takes it, e.g. "1920x1080x24".
  // False when Xvfb is missing or no display number could be taken.
  bool Start(const std::string& screen = "1280x1024x24");
  // ":N" once started.
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace testsupport
