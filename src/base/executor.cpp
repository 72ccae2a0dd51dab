#include <utility>
// (Asio first: it wants <utility> before anything else.)
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <exception>
#include <optional>

#include "base/executor.h"
#include "base/log.h"
#include "base/thread.h"
#include "base/timer_queue.h"

namespace base {

namespace asio = boost::asio;

namespace {

thread_local const Executor::Impl* current_pool = nullptr;

}  // namespace

struct Executor::Impl {
  using StrandType = asio::strand<asio::io_context::executor_type>;

  Impl(std::string n, int count) : name(std::move(n)), threads_wanted(count < 1 ? 1 : count) {}
  ~Impl() {
    std::lock_guard<std::mutex> lock(timers->mu);
    timers->on_earlier = nullptr;  // a timer armed from now on never runs
  }

  void RunGuarded(const std::function<void()>& fn) const {
    try {
      fn();
    } catch (const std::exception& e) {
      QV_LOG("PANIC in {}: {}", name, e.what());
    } catch (...) {
      QV_LOG("PANIC in {}: unknown exception", name);
    }
  }

  // Runs the timers that are due, in order, then waits for the next one.
  // Only on the timer strand.
  void RunDueTimers() {
    while (!stopped.load()) {
      std::shared_ptr<std::function<void()>> fn;
      {
        std::lock_guard<std::mutex> lock(timers->mu);
        TimePoint when;
        fn = timers->PopDue(std::chrono::steady_clock::now(), &when);
      }
      if (!fn) break;
      RunGuarded(*fn);
    }
    ArmWake();
  }

  // Sets the one asio timer to the first due entry. Only on the timer strand.
  void ArmWake() {
    std::optional<TimePoint> next;
    {
      std::lock_guard<std::mutex> lock(timers->mu);
      if (!timers->entries.empty()) next = timers->entries.begin()->first.when;
    }
    if (!next) {
      wake.cancel();
      return;
    }
    wake.expires_at(*next);
    wake.async_wait(asio::bind_executor(timer_strand, [this](const boost::system::error_code& ec) {
      if (ec != asio::error::operation_aborted) RunDueTimers();
    }));
  }

  const std::string name;
  const int threads_wanted;
  asio::io_context ctx;  // run by several threads: no single-thread hint
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{ctx.get_executor()};
  StrandType timer_strand{ctx.get_executor()};
  asio::steady_timer wake{ctx};
  std::shared_ptr<internal::TimerQueue> timers = std::make_shared<internal::TimerQueue>();
  std::atomic<bool> stopped{false};
  std::mutex mu;  // guards threads during Shutdown
  std::vector<Thread> threads;
};

Executor::Executor(std::string name, int threads) : impl_(std::make_shared<Impl>(std::move(name), threads)) {
  Impl* impl = impl_.get();
  impl->timers->on_earlier = [impl] {
    if (impl->stopped.load()) return;
    asio::post(impl->timer_strand, [impl] { impl->ArmWake(); });
  };
  std::lock_guard<std::mutex> lock(impl->mu);
  for (int i = 1; i <= impl->threads_wanted; i++) {
    impl->threads.emplace_back(impl->name + "-" + std::to_string(i), [impl] {
      current_pool = impl;
      impl->ctx.run();
      current_pool = nullptr;
    });
  }
}

Executor::~Executor() { Shutdown(); }

Executor& Executor::Shared() {
  // Never destroyed: threads of components that end with the process may
  // still post to it; the daemon shuts it down last.
  static Executor* shared = new Executor("io-pool", 2);
  return *shared;
}

void Executor::Post(std::function<void()> fn) {
  if (!fn || impl_->stopped.load()) return;
  Impl* impl = impl_.get();
  asio::post(impl->ctx, [impl, fn = std::move(fn)] { impl->RunGuarded(fn); });
}

std::shared_ptr<Timer> Executor::AfterFunc(Duration d, std::function<void()> fn) {
  auto t = std::make_shared<internal::QueueTimer>(
      impl_->timers, [] { return std::chrono::steady_clock::now(); },
      std::make_shared<std::function<void()>>(std::move(fn)));
  t->Arm(d);
  return t;
}

std::vector<std::string> Executor::Shutdown(std::chrono::milliseconds limit) {
  std::vector<std::string> busy;
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->stopped = true;
  impl_->guard.reset();
  impl_->ctx.stop();
  std::vector<Thread> left;
  for (auto& t : impl_->threads) {
    if (t.OnThread()) {
      left.push_back(std::move(t));  // cannot wait for itself; joined later
    } else if (!t.JoinFor(limit)) {
      busy.push_back(t.Name());
      left.push_back(std::move(t));
    }
  }
  impl_->threads = std::move(left);
  for (const auto& n : busy) QV_LOG("{}: still busy after {} ms at shutdown", n, limit.count());
  return busy;
}

bool Executor::Stopped() const { return impl_->stopped.load(); }

bool Executor::OnPool() const { return current_pool == impl_.get(); }

int Executor::Threads() const { return impl_->threads_wanted; }

const std::string& Executor::Name() const { return impl_->name; }

asio::io_context& Executor::Context() { return impl_->ctx; }

struct Strand::Impl {
  explicit Impl(Executor& ex) : owner(&ex), strand(ex.Context().get_executor()) {}
  Executor* owner;
  asio::strand<asio::io_context::executor_type> strand;
};

Strand::Strand(Executor& ex) : impl_(std::make_shared<Impl>(ex)) {}

Strand::~Strand() = default;

void Strand::Post(std::function<void()> fn) {
  if (!fn || impl_->owner->Stopped()) return;
  // The handler keeps the strand's state alive: a strand dropped with work
  // queued still runs that work in order.
  asio::post(impl_->strand, [impl = impl_, fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      QV_LOG("PANIC in {}: {}", impl->owner->Name(), e.what());
    } catch (...) {
      QV_LOG("PANIC in {}: unknown exception", impl->owner->Name());
    }
  });
}

bool Strand::RunningHere() const { return impl_->strand.running_in_this_thread(); }

}  // namespace base
