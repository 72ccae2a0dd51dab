// nvfbc_bench: the NVIDIA back-end against the stand-in libraries. (1) One
// encode call whose picture is 256 KiB (map, encode, unmap, lock, copy out,
// unlock), p50/p99 over 2,000 calls. (2) 600 pictures at 60 fps on the real
// clock through the pipeline, with the packet callback stalling 100 ms once
// at picture 300: the mean interval, the largest gap apart from the stall,
// and the shortest interval after it (no burst to catch up). Not part of
// `make test`: run build/bin/nvfbc_bench.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stream/nvfbc_glue.h"
#include "stream/nvfbc_pipeline.h"

namespace nv = stream::nvfbc;
using Clock = std::chrono::steady_clock;

int main(int, char** argv) {
  // The stand-ins must be found by name: start again with them on the path.
  if (!std::getenv("QV_BENCH_STARTED")) {
    ::setenv("QV_BENCH_STARTED", "1", 1);
    ::setenv("LD_LIBRARY_PATH", QV_FAKELIB_DIR "/nv:" QV_FAKELIB_DIR "/nvfbc", 1);
    ::execv("/proc/self/exe", argv);
    std::perror("exec");
    return 1;
  }
  if (!nv::ZeroCopyAvailable()) {
    std::fprintf(stderr, "the stand-in NVIDIA libraries do not load\n");
    return 1;
  }
  void* h = ::dlopen("libnvidia-encode.so.1", RTLD_NOW | RTLD_NOLOAD);
  auto coded_size = reinterpret_cast<void (*)(size_t)>(::dlsym(h, "qv_fake_nvenc_coded_size"));
  if (!coded_size) {
    std::fprintf(stderr, "this is not the stand-in NVENC\n");
    return 1;
  }

  {
    coded_size(256 * 1024);
    nv::Pipe p;
    std::string err;
    if (nv::PipelineInit(p, "h264", 1920, 1080, 60, 3000000, 0, 0, 1920, 1080, &err) != 0 ||
        nv::StartCapture(p) != 0) {
      std::fprintf(stderr, "init: %s\n", err.c_str());
      return 1;
    }
    while (!p.has_frame.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<double> us;
    std::vector<uint8_t> out;
    bool key = false;
    for (int i = 0; i < 2200; i++) {
      auto t0 = Clock::now();
      if (nv::EncodeStaging(p, &out, &key, &err) != 0) {
        std::fprintf(stderr, "encode: %s\n", err.c_str());
        return 1;
      }
      auto t1 = Clock::now();
      if (i >= 200) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    nv::PipelineClose(p);
    std::sort(us.begin(), us.end());
    std::printf("encode call, %zu-byte pictures, %zu calls: p50 %.1f us, p99 %.1f us\n", out.size(), us.size(),
                us[us.size() / 2], us[us.size() * 99 / 100]);
    coded_size(0);
  }

  {
    // A small display: the stand-in codes every picture with I_PCM.
    stream::NvFBCOptions o;
    o.displays = []() -> base::Result<std::vector<capture::Display>> {
      capture::Display d;
      d.Name = "screen";
      d.Width = 64;
      d.Height = 48;
      return std::vector<capture::Display>{d};
    };
    stream::Pipeline pipeline(nullptr, {stream::NvFBCStarter(o)});
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Clock::time_point> at;
    auto cb = [&](std::span<const uint8_t>, bool, const stream::CursorInfo&) {
      std::lock_guard<std::mutex> lock(mu);
      at.push_back(Clock::now());
      if (at.size() == 300) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      cv.notify_all();
    };
    stream::Settings s = stream::DefaultSettings();
    s.Codec = "h264";
    s.FPS = 60;
    if (auto e = pipeline.StartWithCallback(s, cb)) {
      std::fprintf(stderr, "start: %s\n", e.message().c_str());
      return 1;
    }
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return at.size() >= 601; });
    }
    pipeline.Stop();
    std::vector<double> ms;
    for (size_t i = 1; i <= 600; i++) ms.push_back(std::chrono::duration<double, std::milli>(at[i] - at[i - 1]).count());
    double sum = 0, worst = 0, after = 1e9;
    int counted = 0;
    for (size_t i = 0; i < ms.size(); i++) {
      if (i == 299) continue;  // the interval that holds the stall
      sum += ms[i];
      counted++;
      worst = std::max(worst, ms[i]);
      if (i >= 300 && i < 306) after = std::min(after, ms[i]);
    }
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    int over_two = 0;
    for (size_t i = 0; i < ms.size(); i++) over_two += i != 299 && ms[i] > 2 * 16.6667;
    std::printf("600 pictures at 60 fps: mean interval %.3f ms (%.2f %% off 16.667), median %.3f ms, stall interval "
                "%.1f ms, other gaps over two intervals %d (largest %.2f ms), shortest interval after the stall "
                "%.2f ms\n",
                sum / counted, 100.0 * (sum / counted - 16.6667) / 16.6667, sorted[sorted.size() / 2], ms[299],
                over_two, worst, after);
  }
  return 0;
}
