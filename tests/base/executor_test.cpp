// The runtime: the shared executor's pool, strands, timers on it, repeating
// timers on a fake clock, named joinable threads and task groups.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/executor.h"
#include "base/log.h"
#include "base/poller.h"
#include "base/thread.h"
#include "support/temp_dir.h"
#include "support/threads.h"

namespace {

using namespace std::chrono_literals;

using testsupport::TaskNames;
using testsupport::WaitGone;

// A one-shot gate a test opens when it wants the blocked work to go on.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Collects what handlers saw, and lets a test wait for n entries.
class Record {
 public:
  void Add(std::string s) {
    std::lock_guard<std::mutex> lock(mu_);
    items_.push_back(std::move(s));
    cv_.notify_all();
  }
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return items_.size() >= n; });
    return items_;
  }
  std::vector<std::string> Now() {
    std::lock_guard<std::mutex> lock(mu_);
    return items_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> items_;
};

TEST(Executor, PoolThreadsCarryTheirRoleNamesAndEndAtShutdown) {
  auto ex = std::make_unique<base::Executor>("tpool", 3);
  EXPECT_EQ(ex->Threads(), 3);
  // Three handlers that wait for each other can only finish on three threads.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  Record names;
  for (int i = 0; i < 3; i++) {
    ex->Post([&] {
      names.Add(base::ThreadName());
      EXPECT_TRUE(ex->OnPool());
      std::unique_lock<std::mutex> lock(mu);
      arrived++;
      cv.notify_all();
      cv.wait(lock, [&] { return arrived == 3; });
    });
  }
  auto seen = names.WaitFor(3);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"tpool-1", "tpool-2", "tpool-3"}));
  EXPECT_FALSE(ex->OnPool());
  EXPECT_EQ(TaskNames().count("tpool-2"), 1u);

  EXPECT_TRUE(ex->Shutdown().empty());
  EXPECT_TRUE(ex->Stopped());
  WaitGone("tpool-1");
  WaitGone("tpool-2");
  WaitGone("tpool-3");
  bool ran = false;
  ex->Post([&] { ran = true; });  // after shutdown: dropped
  ex.reset();
  EXPECT_FALSE(ran);
}

TEST(Executor, ShutdownNamesAThreadStillBusyAndDropsQueuedWork) {
  std::vector<std::string> lines;
  std::mutex lines_mu;
  base::SetLogSink([&](const std::string& l) {
    std::lock_guard<std::mutex> lock(lines_mu);
    lines.push_back(l);
  });
  Gate release;
  std::promise<void> started;
  std::atomic<int> later{0};
  {
    base::Executor ex("busy", 1);
    ex.Post([&] {
      started.set_value();
      release.Wait();
    });
    started.get_future().wait();
    for (int i = 0; i < 5; i++) ex.Post([&] { later++; });  // queued behind the busy one
    EXPECT_EQ(ex.Shutdown(50ms), std::vector<std::string>{"busy-1"});
    release.Open();
    // The destructor joins the thread once its handler returns.
  }
  base::SetLogSink(nullptr);
  EXPECT_EQ(later.load(), 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("busy-1: still busy after 50 ms at shutdown"), std::string::npos) << lines[0];
}

TEST(Executor, AFaultInAHandlerIsLoggedAndThePoolGoesOn) {
  std::vector<std::string> lines;
  std::mutex lines_mu;
  base::SetLogSink([&](const std::string& l) {
    std::lock_guard<std::mutex> lock(lines_mu);
    lines.push_back(l);
  });
  Record r;
  {
    base::Executor ex("faulty", 1);
    base::Strand strand(ex);
    ex.Post([] { throw std::runtime_error("boom"); });
    strand.Post([] { throw std::runtime_error("bang"); });
    strand.Post([&] { r.Add("after"); });
    r.WaitFor(1);
  }
  base::SetLogSink(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("PANIC in faulty: boom"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("PANIC in faulty: bang"), std::string::npos) << lines[1];
}

TEST(Strand, HandlersRunOneAtATimeInPostingOrder) {
  base::Executor ex("strands", 4);
  constexpr int kStrands = 3, kPosters = 4, kPerPoster = 500;
  struct Lane {
    std::unique_ptr<base::Strand> strand;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> outside{0};  // runs where RunningHere was false
    std::vector<int> last;        // per poster, touched only inside the strand
    std::atomic<int> out_of_order{0};
    std::atomic<int> done{0};
  };
  std::vector<Lane> lanes(kStrands);
  for (auto& l : lanes) {
    l.strand = std::make_unique<base::Strand>(ex);
    l.last.assign(kPosters, -1);
  }
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; p++) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kPerPoster; i++) {
        for (auto& l : lanes) {
          Lane* lane = &l;
          l.strand->Post([lane, p, i] {
            if (lane->inside.fetch_add(1) != 0) lane->overlaps++;
            if (!lane->strand->RunningHere()) lane->outside++;
            if (lane->last[p] != i - 1) lane->out_of_order++;
            lane->last[p] = i;
            lane->inside.fetch_sub(1);
            lane->done++;
          });
        }
      }
    });
  }
  for (auto& t : posters) t.join();
  // Wait for the lanes to drain: a last marker on each strand.
  for (auto& l : lanes) {
    std::promise<void> drained;
    l.strand->Post([&] { drained.set_value(); });
    drained.get_future().wait();
  }
  for (auto& l : lanes) {
    EXPECT_EQ(l.done.load(), kPosters * kPerPoster);
    EXPECT_EQ(l.overlaps.load(), 0);
    EXPECT_EQ(l.outside.load(), 0);
    EXPECT_EQ(l.out_of_order.load(), 0);
    EXPECT_FALSE(l.strand->RunningHere());
  }
}

TEST(ExecutorTimers, RealTimersRunInDueOrderOnThePoolAndStopPreventsARun) {
  base::Executor ex("timers", 2);
  Record r;
  // Timer callbacks run one at a time: while the first one waits, the others
  // fall due but wait too, even with a second pool thread free.
  Gate gate;
  std::promise<void> started;
  auto blocker = ex.AfterFunc(0ms, [&] {
    started.set_value();
    gate.Wait();
  });
  started.get_future().wait();
  auto stopped = ex.AfterFunc(0ms, [&] { r.Add("stopped"); });
  EXPECT_TRUE(stopped->Stop());
  // Due times 50 ms apart, so even a slow arming (a sanitizer build) keeps
  // their order.
  auto t150 = ex.AfterFunc(150ms, [&] { r.Add("150:" + base::ThreadName()); });
  auto t50 = ex.AfterFunc(50ms, [&] { r.Add("50"); });
  auto moved = ex.AfterFunc(1h, [&] { r.Add("moved"); });
  auto t100 = ex.AfterFunc(100ms, [&] { r.Add("100"); });
  moved->Reset(125ms);  // now between 100 and 150
  gate.Open();
  auto got = r.WaitFor(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "50");
  EXPECT_EQ(got[1], "100");
  EXPECT_EQ(got[2], "moved");
  EXPECT_TRUE(got[3] == "150:timers-1" || got[3] == "150:timers-2") << got[3];
  EXPECT_FALSE(t50->Stop());  // already ran
  EXPECT_FALSE(stopped->Stop());

  // A timer still armed at shutdown never runs.
  auto never = ex.AfterFunc(1h, [&] { r.Add("never"); });
  ex.Shutdown();
  EXPECT_EQ(r.Now().size(), 4u);
}

TEST(ExecutorTimers, TheRealClockRunsItsTimersOnTheSharedPool) {
  Record r;
  base::Clock::Real().AfterFunc(1ms, [&] { r.Add(base::ThreadName()); });
  auto got = r.WaitFor(1);
  EXPECT_TRUE(got[0] == "io-pool-1" || got[0] == "io-pool-2") << got[0];
  EXPECT_EQ(base::Executor::Shared().Name(), "io-pool");
  EXPECT_TRUE(base::Clock::Real().SleepFor(1ms));
}

TEST(Every, RepeatsOnTheFakeClockUntilStoppedOrDropped) {
  base::FakeClock clock;
  int runs = 0;
  auto t = base::Every(clock, 1s, [&] { runs++; });
  clock.Advance(999ms);
  EXPECT_EQ(runs, 0);
  clock.Advance(1ms);
  EXPECT_EQ(runs, 1);
  clock.Advance(3500ms);  // 2 s, 3 s, 4 s fall due inside one Advance
  EXPECT_EQ(runs, 4);
  t->Reset(10s);  // the next run moves
  clock.Advance(9s);
  EXPECT_EQ(runs, 4);
  clock.Advance(1s);
  EXPECT_EQ(runs, 5);
  clock.Advance(1s);
  EXPECT_EQ(runs, 6);
  EXPECT_TRUE(t->Stop());
  EXPECT_FALSE(t->Stop());
  clock.Advance(10s);
  EXPECT_EQ(runs, 6);

  // Stopped from inside its own run: no further run.
  int inner = 0;
  std::shared_ptr<base::Timer> self;
  self = base::Every(clock, 1s, [&] {
    if (++inner == 2) self->Stop();
  });
  clock.Advance(5s);
  EXPECT_EQ(inner, 2);

  // Dropped: the poller ends with its owner.
  int dropped_runs = 0;
  auto d = base::Every(clock, 1s, [&] { dropped_runs++; });
  clock.Advance(1s);
  d.reset();
  clock.Advance(5s);
  EXPECT_EQ(dropped_runs, 1);
}

// Blocking polls: each run on a thread named for the role, the next armed
// only when a run has returned, no thread between runs, Stop waits.
TEST(Poller, RunsOnItsOwnThreadAndArmsTheNextWhenARunEnds) {
  base::FakeClock clock;
  Record r;
  Gate gate;
  std::atomic<int> runs{0};
  {
    base::Poller p(clock, 1min, "poll-task");
    p.Start([&] {
      const int n = ++runs;
      r.Add(base::ThreadName());
      if (n == 2) gate.Wait();
    });
    ASSERT_TRUE(clock.WaitForTimers(1));
    EXPECT_EQ(runs.load(), 0);
    EXPECT_EQ(TaskNames().count("poll-task"), 0u);  // between runs: only a timer
    clock.Advance(1min);
    ASSERT_TRUE(clock.WaitForTimers(1));  // armed again once the run returned
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(r.Now(), std::vector<std::string>{"poll-task"});
    // A long run: no timer is armed while it lasts, so runs never overlap.
    clock.Advance(1min);
    r.WaitFor(2);
    EXPECT_EQ(clock.Pending(), 0u);
    clock.Advance(10min);
    EXPECT_EQ(runs.load(), 2);
    std::thread opener([&] {
      std::this_thread::sleep_for(20ms);
      gate.Open();
    });
    p.Stop();  // waits for the run under way; none after it
    opener.join();
    clock.Advance(10min);
    EXPECT_EQ(runs.load(), 2);
  }
  WaitGone("poll-task");

  // Started with a run at once.
  std::promise<void> ran;
  base::Poller now(clock, 1h, "poll-now");
  now.Start([&] { ran.set_value(); }, true);
  ran.get_future().wait();
  ASSERT_TRUE(clock.WaitForTimers(1));
}

TEST(Thread, NamedJoinableAndAFaultIsLogged) {
  std::vector<std::string> lines;
  std::mutex lines_mu;
  base::SetLogSink([&](const std::string& l) {
    std::lock_guard<std::mutex> lock(lines_mu);
    lines.push_back(l);
  });
  Gate gate;
  std::promise<std::string> name;
  base::Thread t("pipe-reader", [&] {
    name.set_value(base::ThreadName());
    gate.Wait();
  });
  EXPECT_EQ(name.get_future().get(), "pipe-reader");
  EXPECT_EQ(TaskNames().count("pipe-reader"), 1u);
  EXPECT_FALSE(t.Done());
  EXPECT_FALSE(t.JoinFor(10ms));
  gate.Open();
  EXPECT_TRUE(t.JoinFor(1h));
  EXPECT_FALSE(t.Joinable());
  WaitGone("pipe-reader");

  // Names are cut to the kernel's 15 bytes.
  std::string cut;
  base::Thread longer("a-very-long-thread-role", [&] { cut = base::ThreadName(); });
  longer.Join();
  EXPECT_EQ(cut, "a-very-long-thr");
  base::Thread faulty("faulty-worker", [] { throw std::runtime_error("bad input"); });
  faulty.Join();
  base::SetLogSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("PANIC in faulty-worker: bad input"), std::string::npos);
}

TEST(Thread, AnOwnerLettingGoOnTheThreadItselfHandsItOverToBeJoined) {
  // Members end in reverse order: `ended` is told once the worker's
  // Thread object is gone.
  struct Signal {
    std::promise<void>* p = nullptr;
    ~Signal() {
      if (p) p->set_value();
    }
  };
  std::promise<void> gone;
  struct Component {
    Signal ended;
    base::Thread worker;
  };
  auto c = std::make_shared<Component>();
  c->ended.p = &gone;
  std::promise<void> go;
  auto go_f = go.get_future().share();
  std::weak_ptr<Component> weak = c;
  c->worker = base::Thread("self-ending", [holder = std::shared_ptr<Component>(c), go_f]() mutable {
    go_f.wait();
    holder.reset();  // the last owner: the component ends on its own worker
  });
  c.reset();
  go.set_value();
  gone.get_future().wait();
  // The worker cannot join itself: it is joined here, once it has ended.
  auto busy = base::JoinEndedThreads(1h);
  EXPECT_TRUE(busy.empty());
  EXPECT_TRUE(weak.expired());
  WaitGone("self-ending");
}

// A program that returns from main while a thread it handed over is still
// at work: the process ends only after that work is done, so nothing tears
// the program's statics down under it.
TEST(Thread, HandedOverThreadsAreJoinedWhenTheProgramEnds) {
  testsupport::TempDir dir;
  const std::string out = dir.str() + "/done";
  const std::string cmd = std::string(QV_BIN_DIR) + "/ending_probe '" + out + "'";
  int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::ifstream in(out);
  std::string got;
  std::getline(in, got);
  EXPECT_EQ(got, "done") << "the process ended before its handed-over worker";
}

TEST(TaskGroup, TasksRunOnNamedThreadsAndCloseWaitsForAll) {
  base::TaskGroup group("dial-task");
  Gate gate;
  Record r;
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(group.Go([&, i] {
      r.Add(base::ThreadName());
      gate.Wait();
      r.Add("end" + std::to_string(i));
    }));
  }
  // A task of the group with a role of its own carries that name.
  EXPECT_TRUE(group.Go("dial-reader", [&] {
    r.Add(base::ThreadName());
    gate.Wait();
    r.Add("end-reader");
  }));
  r.WaitFor(4);
  EXPECT_EQ(group.Running(), 4u);
  EXPECT_EQ(TaskNames().count("dial-task"), 3u);
  EXPECT_EQ(TaskNames().count("dial-reader"), 1u);
  std::thread closer([&] { group.Close(); });
  // Close refuses new work at once, then waits.
  while (group.Go([] {})) std::this_thread::yield();
  gate.Open();
  closer.join();
  auto got = r.Now();
  EXPECT_EQ(got.size(), 8u);
  EXPECT_EQ(std::count(got.begin(), got.end(), "dial-task"), 3);
  EXPECT_EQ(std::count(got.begin(), got.end(), "dial-reader"), 1);
  EXPECT_EQ(group.Running(), 0u);
  WaitGone("dial-task");
  WaitGone("dial-reader");
}

TEST(TaskGroup, ATaskClosingItsOwnGroupWaitsForTheOthersOnly) {
  auto group = std::make_unique<base::TaskGroup>("close-task");
  Gate gate;
  std::atomic<bool> other_ended{false};
  std::promise<void> closed;
  group->Go([&] {
    gate.Wait();
    other_ended = true;
  });
  group->Go([&] {
    group->Close();  // waits for the first task, not for itself
    EXPECT_TRUE(other_ended.load());
    closed.set_value();
  });
  gate.Open();
  closed.get_future().wait();
  group.reset();  // joins the task that closed it
  WaitGone("close-task");
}

// The owner of a group (a session) can go on one of the group's own tasks,
// when that task held the last reference: the group is destroyed on the
// task, which still ends cleanly and is joined as a handed-over thread; what
// the task held is released before it counts as done.
TEST(TaskGroup, TheOwnerMayGoOnItsOwnTask) {
  struct Owner {
    base::TaskGroup tasks{"owner-task"};
    std::atomic<int>* gone;
    ~Owner() {
      tasks.Close();
      gone->fetch_add(1);
    }
  };
  for (int round = 0; round < 50; round++) {
    std::atomic<int> gone{0};
    auto owner = std::make_shared<Owner>();
    owner->gone = &gone;
    std::weak_ptr<Owner> weak = owner;
    Gate held, gate;
    ASSERT_TRUE(owner->tasks.Go([weak, &held, &gate] {
      auto self = weak.lock();
      held.Open();
      gate.Wait();
      // `self` is the last reference once the test has let go: the owner
      // and its group end here, on this task.
    }));
    held.Wait();
    owner.reset();
    gate.Open();
    WaitGone("owner-task");  // the task has left its thread
    ASSERT_EQ(gone.load(), 1);
    EXPECT_TRUE(base::JoinEndedThreads(1h).empty());
  }
}

}  // namespace
