// Bounded pools of worker threads for the short tasks of the channels (ping
// echoes, speech requests, stash downloads): a fixed number of threads and a
// bounded queue instead of a thread per message.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/queue.h"
#include "base/thread.h"

namespace datachannel {

class TaskPool {
 public:
  // Threads named "<name>-1" ... "<name>-N".
  TaskPool(const std::string& name, size_t threads, size_t queue_capacity);
  ~TaskPool();  // closes the queue, finishes what is queued, joins
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues fn without waiting; false when the queue is full (fn is dropped).
  bool TrySubmit(std::function<void()> fn);
  // Queues fn, waiting for room.
  bool Submit(std::function<void()> fn);

  // The process's pools: one only for ping echoes, so long tasks never delay
  // them, and one for every other short task.
  static TaskPool& Echoes();
  static TaskPool& Tasks();

 private:
  void Run();
  base::BoundedQueue<std::function<void()>> queue_;
  std::vector<base::Thread> threads_;
};

}  // namespace datachannel
