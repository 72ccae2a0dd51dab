// Named, joinable threads for blocking work (see base/executor.h for the
// whole model). A thread gets its role name when it is made, which is what
// /proc/<pid>/task/*/comm shows; its owner joins it. Nothing is detached.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace base {

// Names the calling thread (the kernel keeps at most 15 bytes).
void SetThreadName(const std::string& name);
// The calling thread's name.
std::string ThreadName();

// One named, joinable thread. A fault that escapes fn is caught and logged
// ("PANIC in <name>: ...") so the process goes on.
//
// When the last owner lets go of a Thread on that thread itself (a worker
// that ends its own component), the thread cannot wait for itself: it is
// handed to the process's list of ending threads, joined by the next
// ReapEndedThreads or JoinEndedThreads, and at the latest when the process
// exits (an exit handler waits at most 5 s for each).
class Thread {
 public:
  Thread() = default;
  Thread(std::string name, std::function<void()> fn);
  ~Thread();  // joins
  Thread(Thread&&) noexcept;
  Thread& operator=(Thread&&) noexcept;  // joins the thread it replaces
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Waits for the thread to end. Nothing when it never started or was
  // already joined; from the thread itself it hands the thread over as above.
  void Join();
  // Waits at most `limit`; true when the thread has ended and was joined.
  bool JoinFor(std::chrono::milliseconds limit);
  bool Joinable() const { return thread_.joinable(); }
  bool OnThread() const { return thread_.get_id() == std::this_thread::get_id(); }
  // True once fn has returned (the thread may still be leaving).
  bool Done() const;
  const std::string& Name() const { return name_; }

  struct State;  // opaque: the thread's end, shared with the thread itself

 private:
  std::string name_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Joins the handed-over threads that have finished; never waits for one that
// is still running its work.
void ReapEndedThreads();
// Joins every handed-over thread, waiting at most `limit` for each; returns
// the names of those still running.
std::vector<std::string> JoinEndedThreads(std::chrono::milliseconds limit);

// Short tasks a component starts now and then (a dial, a close that must
// leave an engine callback thread), each on a thread of its own named after
// the group; Close waits for all of them.
class TaskGroup {
 public:
  explicit TaskGroup(std::string name);
  ~TaskGroup();  // Close()

  // Runs fn on a new thread; false (fn not run) once the group is closed.
  bool Go(std::function<void()> fn) { return Go(name_, std::move(fn)); }
  // The same, on a thread named for its own role (a pump, a reader).
  bool Go(const std::string& role, std::function<void()> fn);
  // Refuses new tasks and waits until every started one has ended. From
  // inside a task it waits for the others only; that task is joined later
  // (by the group's destructor, or as a handed-over thread when the group
  // goes on the task itself).
  void Close();
  size_t Running();

 private:
  // What the tasks share with the group. A task holds it too, so a task
  // that drops the group's owner (and with it the group) still ends safely.
  struct Shared;
  const std::string name_;
  const std::shared_ptr<Shared> sh_;
};

}  // namespace base
