/*
 * Runs queued closures on a fixed set of named threads. The constructor starts the threads, and
 * each one loops in Run, popping from the bounded queue until Pop yields nothing after Close. The
 * destructor closes the queue and joins the threads. A task that throws is logged, and its thread
 * goes on to the next task. The two process-wide pools are built on first use.
 */
#include "datachannel/tasks.h"

#include <exception>

#include "base/log.h"

namespace datachannel {

TaskPool::TaskPool(const std::string& name, size_t threads, size_t queue_capacity) : queue_(queue_capacity) {
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back(name + "-" + std::to_string(i + 1), [this] { Run(); });
}

TaskPool::~TaskPool() {
  queue_.Close();
  for (auto& t : threads_) t.Join();
}

bool TaskPool::TrySubmit(std::function<void()> fn) { return queue_.TryPush(std::move(fn)); }
bool TaskPool::Submit(std::function<void()> fn) { return queue_.Push(std::move(fn)); }

void TaskPool::Run() {
  while (auto fn = queue_.Pop()) {
    try {
      (*fn)();
    } catch (const std::exception& e) {
      QV_LOG("PANIC in channel task: {}", e.what());
    } catch (...) {
      QV_LOG("PANIC in channel task: unknown exception");
    }
  }
}

// Never destroyed: channel workers may still submit while the process exits.
TaskPool& TaskPool::Echoes() {
  static TaskPool* pool = new TaskPool("ping-echo", 2, 1024);
  return *pool;
}

TaskPool& TaskPool::Tasks() {
  static TaskPool* pool = new TaskPool("chan-task", 8, 1024);
  return *pool;
}

}  // namespace datachannel
