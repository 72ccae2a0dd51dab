// The speech worker of a chat session: the texts waiting to be spoken and
// the utterance in progress. The worker thread holds it too, so a session
// that ends while its last sentence is spoken leaves nothing dangling.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "session/session.h"

namespace session {

struct SpeakWorker {
  // Waiting texts beyond this push out the oldest.
  static constexpr size_t kQueueRoom = 32;

  std::mutex mu;
  std::condition_variable cv;       // a text was queued, or the stop
  std::condition_variable idle_cv;  // a text was spoken
  std::deque<std::string> queue;
  bool busy = false;     // a text is being spoken
  bool started = false;  // the worker thread was started
  bool stopped = false;  // the session ended: nothing is spoken any more
  std::optional<std::stop_source> cancel;  // the utterance in progress
  Session::SpeakFn speak;
};

}  // namespace session
