// vaapi_encode_bench: the cost of one encode call at 1920x1080 whose coded
// picture is 256 KiB (parameter-set prefix, copy out of the coded buffer and
// the NAL scan), against the stand-in libva; the converter is left out, as
// the GPU does that work. Prints p50, p99 and max over 3,000 calls of key
// and plain pictures. Not part of `make test`: run build/bin/vaapi_encode_bench.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "stream/vaapi_encoder.h"

namespace va = stream::vaapi;

int main(int argc, char** argv) {
  // The stand-in must be found by name: start again with it on the path.
  if (!std::getenv("QV_BENCH_STARTED")) {
    ::setenv("QV_BENCH_STARTED", "1", 1);
    ::setenv("LD_LIBRARY_PATH", QV_FAKELIB_DIR "/va", 1);
    ::execv("/proc/self/exe", argv);
    std::perror("exec");
    return 1;
  }
  (void)argc;
  if (va::Load() != 0) {
    std::fprintf(stderr, "the stand-in libva does not load\n");
    return 1;
  }
  void* h = ::dlopen("libva.so.2", RTLD_NOW | RTLD_NOLOAD);
  auto coded_size = reinterpret_cast<void (*)(size_t)>(::dlsym(h, "qv_fake_va_coded_size"));
  auto fail = reinterpret_cast<void (*)(const char*, int)>(::dlsym(h, "qv_fake_va_fail"));
  auto clear = reinterpret_cast<void (*)()>(::dlsym(h, "qv_fake_va_clear_rendered"));
  if (!coded_size || !fail || !clear) {
    std::fprintf(stderr, "this is not the stand-in libva\n");
    return 1;
  }
  coded_size(256 * 1024);
  fail("vaCreateConfig:vpp", 1);
  std::string node = "/tmp/qv-bench-render-" + std::to_string(::getpid());
  std::fclose(std::fopen(node.c_str(), "w"));
  va::Encoder e;
  std::string err;
  if (va::Init(e, node, 1920, 1080, "h264", 3000000, 60, &err) != 0) {
    std::fprintf(stderr, "init: %s\n", err.c_str());
    return 1;
  }
  std::vector<double> us;
  std::vector<uint8_t> out;
  size_t bytes = 0;
  for (int i = 0; i < 3200; i++) {
    bool key = false;
    auto t0 = std::chrono::steady_clock::now();
    int r = va::EncodeSurface(e, 0, &out, &key);
    auto t1 = std::chrono::steady_clock::now();
    if (r != 0) {
      std::fprintf(stderr, "encode: %d\n", r);
      return 1;
    }
    bytes = out.size();
    if (i >= 200) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());  // after warm-up
    if (i % 100 == 0) clear();
  }
  va::Close(e);
  std::remove(node.c_str());
  std::sort(us.begin(), us.end());
  std::printf("encode call, 1920x1080, %zu-byte pictures, %zu calls: p50 %.1f us, p99 %.1f us, max %.1f us\n", bytes,
              us.size(), us[us.size() / 2], us[us.size() * 99 / 100], us.back());
  return 0;
}
