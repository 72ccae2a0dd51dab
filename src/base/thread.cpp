#include "base/thread.h"

#include <pthread.h>

#include <cstdlib>
#include <exception>
#include <utility>

#include "base/log.h"

namespace base {

void SetThreadName(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

std::string ThreadName() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

struct Thread::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

namespace {

void RunGuarded(const std::string& name, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    QV_LOG("PANIC in {}: {}", name, e.what());
  } catch (...) {
    QV_LOG("PANIC in {}: unknown exception", name);
  }
}

// Threads whose owner let go of them on the thread itself.
struct Ended {
  std::string name;
  std::shared_ptr<Thread::State> state;
  std::thread thread;
};

std::mutex& EndedMu() {
  static auto* mu = new std::mutex;
  return *mu;
}

std::vector<Ended>& EndedList() {
  static auto* list = new std::vector<Ended>;
  return *list;
}

bool WaitDone(Thread::State& st, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(st.mu);
  return st.cv.wait_for(lock, limit, [&] { return st.done; });
}

// A program that ends (main returns, exit is called) without joining what it
// handed over would tear its statics down under threads still leaving; the
// handler joins them first, giving each at most a few seconds.
void JoinEndedAtExit() { JoinEndedThreads(std::chrono::seconds(5)); }

void HandOver(Ended e) {
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(JoinEndedAtExit); });
  std::lock_guard<std::mutex> lock(EndedMu());
  EndedList().push_back(std::move(e));
}

}  // namespace

Thread::Thread(std::string name, std::function<void()> fn)
    : name_(std::move(name)), state_(std::make_shared<State>()) {
  ReapEndedThreads();
  thread_ = std::thread([name = name_, st = state_, fn = std::move(fn)]() mutable {
    SetThreadName(name);
    {
      auto work = std::move(fn);  // what it holds goes before the thread is done
      RunGuarded(name, work);
    }
    std::lock_guard<std::mutex> lock(st->mu);
    st->done = true;
    st->cv.notify_all();
  });
}

Thread::~Thread() { Join(); }

Thread::Thread(Thread&& other) noexcept
    : name_(std::move(other.name_)), state_(std::move(other.state_)), thread_(std::move(other.thread_)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    Join();
    name_ = std::move(other.name_);
    state_ = std::move(other.state_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void Thread::Join() {
  if (!thread_.joinable()) return;
  if (OnThread()) {
    HandOver(Ended{name_, state_, std::move(thread_)});
    return;
  }
  thread_.join();
}

bool Thread::JoinFor(std::chrono::milliseconds limit) {
  if (!thread_.joinable()) return true;
  if (OnThread()) return false;
  if (!WaitDone(*state_, limit)) return false;
  thread_.join();  // fn has returned: the thread is leaving
  return true;
}

bool Thread::Done() const {
  if (!state_) return true;
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->done;
}

void ReapEndedThreads() {
  std::vector<Ended> finished;
  {
    std::lock_guard<std::mutex> lock(EndedMu());
    auto& list = EndedList();
    for (auto it = list.begin(); it != list.end();) {
      bool done;
      {
        std::lock_guard<std::mutex> st(it->state->mu);
        done = it->state->done;
      }
      if (done && it->thread.get_id() != std::this_thread::get_id()) {
        finished.push_back(std::move(*it));
        it = list.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& e : finished) e.thread.join();
}

std::vector<std::string> JoinEndedThreads(std::chrono::milliseconds limit) {
  std::vector<Ended> all;
  {
    std::lock_guard<std::mutex> lock(EndedMu());
    all.swap(EndedList());
  }
  std::vector<std::string> busy;
  std::vector<Ended> keep;
  for (auto& e : all) {
    if (e.thread.get_id() != std::this_thread::get_id() && WaitDone(*e.state, limit)) {
      e.thread.join();
    } else {
      busy.push_back(e.name);
      keep.push_back(std::move(e));
    }
  }
  if (!keep.empty()) {
    std::lock_guard<std::mutex> lock(EndedMu());
    for (auto& e : keep) EndedList().push_back(std::move(e));
  }
  return busy;
}

struct TaskGroup::Shared {
  struct Task {
    Thread thread;
    bool done = false;  // guarded by mu
  };
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  std::vector<std::shared_ptr<Task>> tasks;

  // Joins finished tasks; called with mu held.
  void Reap() {
    for (auto it = tasks.begin(); it != tasks.end();) {
      if ((*it)->done && !(*it)->thread.OnThread()) {
        (*it)->thread.Join();  // it has left its last lock: ends at once
        it = tasks.erase(it);
      } else {
        ++it;
      }
    }
  }
};

TaskGroup::TaskGroup(std::string name) : name_(std::move(name)), sh_(std::make_shared<Shared>()) {}

TaskGroup::~TaskGroup() { Close(); }

bool TaskGroup::Go(const std::string& role, std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(sh_->mu);
  if (sh_->closed) return false;
  sh_->Reap();
  auto task = std::make_shared<Shared::Task>();
  Shared::Task* t = task.get();  // kept alive by the shared tasks until joined
  // The task holds the shared part: the group itself may be gone by the time
  // fn returns (fn dropped the last owner of the group's owner).
  task->thread = Thread(role, [sh = sh_, t, fn = std::move(fn)]() mutable {
    auto mark_done = [&] {
      std::lock_guard<std::mutex> lock(sh->mu);
      t->done = true;
      sh->cv.notify_all();
    };
    try {
      fn();
    } catch (...) {
      fn = nullptr;
      mark_done();
      throw;  // logged by the thread
    }
    fn = nullptr;  // what fn holds goes before the task counts as done
    mark_done();
  });
  sh_->tasks.push_back(std::move(task));
  return true;
}

void TaskGroup::Close() {
  std::vector<std::shared_ptr<Shared::Task>> ended;
  {
    std::unique_lock<std::mutex> lock(sh_->mu);
    sh_->closed = true;
    sh_->cv.wait(lock, [&] {
      for (auto& t : sh_->tasks) {
        if (!t->done && !t->thread.OnThread()) return false;
      }
      return true;
    });
    // A task closing its own group stays, to be joined later.
    for (auto it = sh_->tasks.begin(); it != sh_->tasks.end();) {
      if ((*it)->thread.OnThread()) {
        ++it;
      } else {
        ended.push_back(std::move(*it));
        it = sh_->tasks.erase(it);
      }
    }
  }
  for (auto& t : ended) t->thread.Join();
}

size_t TaskGroup::Running() {
  std::lock_guard<std::mutex> lock(sh_->mu);
  size_t n = 0;
  for (auto& t : sh_->tasks) n += !t->done;
  return n;
}

}  // namespace base
