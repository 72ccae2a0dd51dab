// One capturer choice per process (the choice is made once): prints the
// chosen capturer's display list, an NvFBC capturer's list, or what the
// PipeWire capture task says, for the libraries the loader finds.
//   capture_probe choose | nvfbc | pipewire-node
#include <cstdio>
#include <string>

#include "base/json.h"
#include "capture/capturer.h"
#include "capture/nvfbc_capturer.h"
#include "capture/pipewire_capturer.h"

namespace {

void Print(const base::Result<std::vector<capture::Display>>& r) {
  if (!r.ok()) {
    std::printf("error: %s\n", r.error().message().c_str());
  } else {
    std::printf("%s\n", base::Marshal(capture::ToJson(*r)).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "choose") {
    Print(capture::NewCapturer()->Displays());
  } else if (mode == "nvfbc") {
    capture::NvFBCCapturer c;
    Print(c.Displays());
  } else if (mode == "pipewire-node") {
    capture::PipeWireCapturer c;
    auto err = c.StartNode(1);
    std::printf("%s\n", err ? ("error: " + err.message()).c_str() : "ok");
    c.Stop();
  } else {
    return 2;
  }
  std::fflush(stdout);
  return 0;
}
