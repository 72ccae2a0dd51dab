/*
 * Picks the process's single capturer on the first call: NvFBC when nvfbc::Available() reports
 * true, else PipeWire. The function-local static makes this choice once, even when several threads
 * make the first call at the same time.
 */
#include "base/log.h"
#include "capture/capturer.h"
#include "capture/nvfbc_capturer.h"
#include "capture/nvfbc_glue.h"
#include "capture/pipewire_capturer.h"

namespace capture {

std::shared_ptr<Capturer> NewCapturer() {
  static const std::shared_ptr<Capturer> chosen = []() -> std::shared_ptr<Capturer> {
    if (nvfbc::Available()) {
      QV_LOG("capture: using NVFBC backend");
      return std::make_shared<NvFBCCapturer>();
    }
    QV_LOG("capture: using PipeWire backend");
    return std::make_shared<PipeWireCapturer>();
  }();
  return chosen;
}

}  // namespace capture
