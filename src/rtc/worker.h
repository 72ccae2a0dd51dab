// Work that must not run on an engine callback thread (closing a peer
// connection waits for that connection's callbacks to finish) goes to one
// process-wide worker, in the order it was queued.
#pragma once

#include <chrono>
#include <functional>

namespace rtc {

void RunOnCloseWorker(std::function<void()> fn);

// At shutdown: runs what is queued, then ends the worker's thread and joins
// it, waiting at most `limit` (false when it is still busy). Work queued
// later is dropped.
bool StopCloseWorker(std::chrono::milliseconds limit);

// Blocks until everything queued before this call has run (at once after
// StopCloseWorker).
void DrainCloseWorker();

}  // namespace rtc
