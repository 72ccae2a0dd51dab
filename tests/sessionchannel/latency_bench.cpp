// Keystroke-to-frame latency: one byte written on a client's terminal
// channel, timed until the screen frame that follows it leaves the host.
// A real shell through ptyhelper, the real clock and 16 ms frame timer; the
// data channel is the recording stand-in, so no network time is included.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "harness.h"
#include "support/fake_rtc.h"

namespace {

using namespace std::chrono_literals;

void BM_KeystrokeToFrame(benchmark::State& state) {
  auto rtc = testsupport::FakeRtc::Make();
  testsupport::ScopedEngine backend(rtc);
  sessionchan::Daemon d;
  auto control = rtc->NewChannel("control");
  auto term = rtc->NewChannel("terminal");
  d.router->HandleDataChannel("bench", control);
  d.router->HandleDataChannel("bench", term);
  rtc->Open(*control);
  rtc->Open(*term);
  auto s = d.mgr->Create({});
  if (!s.ok()) {
    state.SkipWithError("no session");
    return;
  }
  const uint16_t sid = (*s)->ID;
  auto input = [&](std::string_view bytes) { rtc->Deliver(*term, datachannel::Encode(0x02, sid, 0, bytes)); };
  auto frames = [&] {
    size_t n = 0;
    for (const auto& m : rtc->Sent(*term)) n += !m.data.empty() && m.data[0] == 0x05;
    return n;
  };
  std::this_thread::sleep_for(300ms);  // the shell's prompt
  std::vector<double> ms;
  int typed = 0;
  for (auto _ : state) {
    if (++typed % 60 == 0) {
      input("\x15");  // clear the line between measurements
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(30ms);  // let the previous frame go out
    const size_t before = rtc->Sent(*term).size();
    const size_t frames_before = frames();
    auto t0 = std::chrono::steady_clock::now();
    input("a");
    while (frames() == frames_before) rtc->WaitForSent(*term, rtc->Sent(*term).size() + 1, 2s);
    auto dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    (void)before;
    state.SetIterationTime(dt);
    ms.push_back(dt * 1000);
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
  input("\x15" "exit\r");
}
BENCHMARK(BM_KeystrokeToFrame)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
