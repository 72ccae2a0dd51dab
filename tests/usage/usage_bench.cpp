// One poll appending a point to a full 14-day history (6,720 points, one per
// 180 s) and writing usage-history.json and usage-current.json. Target: well
// under 20 ms per point.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "base/clock.h"
#include "store/store.h"
#include "usage/monitor.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Fills the store with a full history, so each measured poll appends at capacity and writes both
// files.
void BM_AppendToFullHistory(benchmark::State& state) {
  testsupport::TempDir tmp("qv-usage-bench");
  const std::string dir = tmp.path();
  base::FakeClock clock;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.WallNow().time_since_epoch()).count();
  std::vector<usage::HistoryPoint> full;
  // Points run 180 s apart, from now - kHistoryKeep + 180 up to just before now, so the point
  // appended at now keeps the window full.
  for (int64_t t = now - usage::kHistoryKeep + 180; t < now; t += 180) full.push_back({t, 42, 17, 12, 40});
  auto st = store::New(dir);
  (void)st->Save(usage::kHistoryFile, usage::ToJson(full));
  (void)st->Save(usage::kCurrentFile, usage::ToJson(usage::Data{}));

  std::mutex mu;
  std::condition_variable cv;
  size_t polls = 0;
  usage::MonitorOptions o;
  o.store = st;
  o.clock = &clock;
  // Called on each poll; the count is kept under the mutex for the waiting loop.
  o.on_change = [&](usage::DataPtr) {
    std::lock_guard<std::mutex> lock(mu);
    ++polls;
    cv.notify_all();
  };
  usage::Monitor mon(o);
  mon.SetRole("codex-poller", true);  // no client: each poll only appends its point
  size_t done = 0;
  for (auto _ : state) {
    // Waits until the monitor has armed its poll timer. Without this, the Advance could pass
    // before the timer exists and the poll would never fire.
    clock.WaitForTimers(1);
    clock.Advance(180s);
    std::unique_lock<std::mutex> lock(mu);
    // The predicate covers a poll that was counted before the wait began and also spurious
    // wakeups.
    cv.wait(lock, [&] { return polls > done; });
    done = polls;
  }
  // Reported once after the run: the history length and the size of the written history file.
  state.counters["points"] = static_cast<double>(mon.History().size());
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(dir + "/" + usage::kHistoryFile));
  mon.Stop();
}
BENCHMARK(BM_AppendToFullHistory)->Unit(benchmark::kMillisecond)->UseRealTime();

// The pieces of one append: encoding the full history, and writing it.
std::vector<usage::HistoryPoint> FullHistory() {
  std::vector<usage::HistoryPoint> h;
  // 6720 points at 180 s apart span 1,209,600 s, which is 14 days.
  for (int64_t i = 0; i < 6720; ++i) h.push_back({1767225600 + i * 180, 42, 17, 12, 40});
  return h;
}

void BM_EncodeFullHistory(benchmark::State& state) {
  const auto h = FullHistory();
  // DoNotOptimize keeps the encoded text from being discarded unused.
  for (auto _ : state) benchmark::DoNotOptimize(usage::EncodeHistoryFile(h));
}
BENCHMARK(BM_EncodeFullHistory)->Unit(benchmark::kMillisecond);

void BM_SaveFullHistory(benchmark::State& state) {
  testsupport::TempDir tmp("qv-usage-bench");
  const std::string dir = tmp.path();
  auto st = store::New(dir);
  const std::string text = usage::EncodeHistoryFile(FullHistory());
  // The text is encoded once outside the loop, so only the file write is timed.
  for (auto _ : state) (void)st->SaveText(usage::kHistoryFile, text);
}
BENCHMARK(BM_SaveFullHistory)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
