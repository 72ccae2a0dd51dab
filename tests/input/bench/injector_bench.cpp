// One client's mouse move from message to device: the input handler's step
// (parse, scale) and the uinput injector's three writes, into a pipe that a
// reader drains, so every write is a real system call. Reports the median
// and the 99th percentile per move.
//
//   build/bin/input_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "datachannel/input_handler.h"
#include "input/uinput_injector.h"
#include "../input_messages.h"

namespace {

// The kernel's writes and close, into a pipe; the device set-up calls are
// accepted without a device behind them.
class PipeDevice : public input::KernelDevice {
 public:
  PipeDevice() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) std::abort();
    reader_ = std::thread([this] {
      char buf[65536];
      while (::read(fds_[0], buf, sizeof buf) > 0) {
      }
    });
  }
  ~PipeDevice() override {
    reader_.join();
    ::close(fds_[0]);
  }
  int Open(const char*, int) override { return fds_[1]; }
  int Ioctl(int, unsigned long, int) override { return 0; }
  int IoctlRecord(int, unsigned long, const void*, size_t) override { return 0; }

 private:
  int fds_[2];
  std::thread reader_;
};

void BM_MoveThroughHandlerAndInjector(benchmark::State& state) {
  auto device = std::make_shared<PipeDevice>();
  auto injector = std::make_shared<input::UInputInjector>(device, input::SessionLocker());
  if (injector->Init(1920, 1080)) {
    state.SkipWithError("init failed");
    return;
  }
  auto dc = std::make_shared<inputtest::MemChannel>();
  auto handler = datachannel::NewInputHandler("bench", dc, injector);
  auto* impl = static_cast<datachannel::InputHandlerImpl*>(handler.get());
  const std::string move = inputtest::Move(32768, 16384, 1920, 1080);
  std::vector<double> us;
  us.reserve(1 << 20);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    impl->OnMessage(move);
    auto t1 = std::chrono::steady_clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  dc->Close();
  impl->WaitDone();
  injector->Close();  // closes the pipe's write end: the reader ends
}
BENCHMARK(BM_MoveThroughHandlerAndInjector)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
