// Work that must not run on an engine callback thread (closing a peer
// connection waits for that connection's callbacks to finish) goes to one
// process-wide worker, in the order it was queued.
#pragma once

#include <functional>

namespace rtc {

void RunOnCloseWorker(std::function<void()> fn);

// Blocks until everything queued before this call has run. For tests.
void DrainCloseWorker();

}  // namespace rtc
