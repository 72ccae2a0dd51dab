/*
 * Releases a hardware frame's DMA-BUF descriptor; -1 marks it closed.
 */
#include "capture/frame.h"

#include <unistd.h>

namespace capture {

void HWFrame::Release() {
  if (DMABufFD >= 0) ::close(DMABufFD);
  DMABufFD = -1;
}

}  // namespace capture
