// Cost of one display list (one `xrandr --query` run and its parsing) under
// Xvfb, as every client's control channel asks for it. Prints p50 and p99.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "capture/pipewire_capturer.h"
#include "support/xvfb.h"

int main() {
  testsupport::Xvfb x;
  if (!x.Start("1920x1080x24")) {
    std::fprintf(stderr, "could not start Xvfb\n");
    return 1;
  }
  ::setenv("DISPLAY", x.display().c_str(), 1);
  capture::PipeWireCapturer c;
  std::vector<double> ms;
  for (int i = 0; i < 200; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto list = c.Displays();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!list.ok() || list->size() != 1 || (*list)[0].Name != "screen") {
      std::fprintf(stderr, "unexpected display list\n");
      return 1;
    }
  }
  std::sort(ms.begin(), ms.end());
  std::printf("display list (one xrandr run) n=%zu p50=%.2f ms p99=%.2f ms\n", ms.size(), ms[ms.size() / 2],
              ms[ms.size() * 99 / 100]);
  return 0;
}
