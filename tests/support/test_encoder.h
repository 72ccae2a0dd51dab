// A stream back-end for tests and the test build of the executable: it needs
// no GPU. It encodes with the I_PCM writer (codec name "h264_test"), accepts
// only lists that name "h264" and sizes that are positive multiples of 16,
// runs its loop at the settings' frame rate on its own thread, samples the
// pointer for every picture and delivers on a second thread. Picture n is
// TestPicture(width, height, n); key pictures come first, on request, and
// every 2 x fps pictures, the others repeat the last key picture.
#pragma once

#include "base/clock.h"
#include "stream/pipeline.h"

namespace testsupport {

// Logs "stream: using test encoder pipeline" when it starts. Every bitrate it
// is given is logged as "test encoder: bitrate %d".
stream::Starter TestEncoderStarter(base::Clock& clock = base::Clock::Real());

}  // namespace testsupport
