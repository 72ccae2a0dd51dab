// A stand-in for libcuda.so.1: device memory is host memory (cuMemAlloc_v2 is
// malloc, cuMemcpyDtoD_v2 is memcpy), contexts are tokens. It counts what it
// hands out, can fail a named call and can hold the context push
// (qv_fake_cuda_*, found with dlsym).
// Variants leave out cuMemcpyDtoD_v2 (QV_FAKE_CUDA_NO_COPY),
// cuCtxPushCurrent_v2 (QV_FAKE_CUDA_NO_PUSH) or cuCtxDestroy_v2
// (QV_FAKE_CUDA_NO_DESTROY).
#include <ffnvcodec/dynlink_cuda.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace {

// Every entry point reads and writes this under mu. Its counts map holds call names plus "pushed",
// "bad_free" and "bad_destroy". Its fail map gives a call name the nonzero result that call should
// return.
struct State {
  std::mutex mu;
  std::map<std::string, int> counts;
  std::map<std::string, int> fail;
  // Live allocations are keyed by host address and keep their size, so a copy into one can be
  // checked against it.
  std::map<CUdeviceptr, size_t> allocations;
  std::set<CUcontext> contexts;
  // A context handle is 0x1000 times this counter before it increments. The first context is
  // 0x1000 and the next 0x2000, so a handle is never null.
  int next_ctx = 1;
  std::condition_variable cv;
  // push_waiting counts callers parked in cuCtxPushCurrent_v2 while hold_push is on.
  bool hold_push = false;
  int push_waiting = 0;
} g;

// With QV_FAKE_NV_COUNTS set (a folder), what is held is written to its
// "cuda" file after every change, for a test whose fakes live in another
// process.
void Publish() {
  // Every caller holds g.mu. The file is rewritten whole each time, so a reader only ever finds
  // the latest line.
  const char* dir = std::getenv("QV_FAKE_NV_COUNTS");
  if (dir == nullptr || *dir == '\0') return;
  FILE* f = std::fopen((std::string(dir) + "/cuda").c_str(), "w");
  if (f == nullptr) return;
  std::fprintf(f, "allocations %zu contexts %zu bad_free %d bad_destroy %d\n", g.allocations.size(),
               g.contexts.size(), g.counts["bad_free"], g.counts["bad_destroy"]);
  std::fclose(f);
}

// Counts the call, then returns its configured failure code, or 0 when none is set; the caller
// must hold g.mu.
int Fail(const char* call) {
  g.counts[call]++;
  auto it = g.fail.find(call);
  return it == g.fail.end() ? 0 : it->second;
}

}  // namespace

extern "C" {

int qv_fake_cuda_count(const char* what) {
  std::lock_guard<std::mutex> lock(g.mu);
  std::string w = what;
  if (w == "allocations") return static_cast<int>(g.allocations.size());
  if (w == "contexts") return static_cast<int>(g.contexts.size());
  // Any other name reads counts, and a name never seen is inserted as zero.
  return g.counts[w];
}
void qv_fake_cuda_fail(const char* call, int code) {
  std::lock_guard<std::mutex> lock(g.mu);
  // A code of 0 clears the failure, because 0 is success.
  if (code == 0) {
    g.fail.erase(call);
  } else {
    g.fail[call] = code;
  }
}
// While on, cuCtxPushCurrent_v2 waits (a capture set-up that hangs).
void qv_fake_cuda_hold_push(int on) {
  std::lock_guard<std::mutex> lock(g.mu);
  g.hold_push = on != 0;
  g.cv.notify_all();
}
int qv_fake_cuda_push_waiting() {
  std::lock_guard<std::mutex> lock(g.mu);
  return g.push_waiting;
}
// Live allocations and contexts are left alone, so their counts survive a reset.
void qv_fake_cuda_reset() {
  std::lock_guard<std::mutex> lock(g.mu);
  g.counts.clear();
  g.fail.clear();
}

CUresult cuInit(unsigned int) {
  std::lock_guard<std::mutex> lock(g.mu);
  return static_cast<CUresult>(Fail("cuInit"));
}
CUresult cuDeviceGet(CUdevice* dev, int ordinal) {
  std::lock_guard<std::mutex> lock(g.mu);
  if (int r = Fail("cuDeviceGet")) return static_cast<CUresult>(r);
  *dev = ordinal;
  return CUDA_SUCCESS;
}
CUresult cuCtxCreate_v2(CUcontext* ctx, unsigned int, CUdevice) {
  std::lock_guard<std::mutex> lock(g.mu);
  if (int r = Fail("cuCtxCreate_v2")) return static_cast<CUresult>(r);
  *ctx = reinterpret_cast<CUcontext>(static_cast<uintptr_t>(0x1000 * g.next_ctx++));
  g.contexts.insert(*ctx);
  Publish();
  return CUDA_SUCCESS;
}
#ifndef QV_FAKE_CUDA_NO_DESTROY
CUresult cuCtxDestroy_v2(CUcontext ctx) {
  std::lock_guard<std::mutex> lock(g.mu);
  // Destroy, and pop below, count a configured failure but still report success. Destroying an
  // unknown or already destroyed context only adds to bad_destroy.
  Fail("cuCtxDestroy_v2");
  if (!g.contexts.erase(ctx)) g.counts["bad_destroy"]++;
  Publish();
  return CUDA_SUCCESS;
}
#endif
#ifndef QV_FAKE_CUDA_NO_PUSH
CUresult cuCtxPushCurrent_v2(CUcontext ctx) {
  std::unique_lock<std::mutex> lock(g.mu);
  g.push_waiting++;
  // push_waiting is raised before the wait, so a polling test sees the caller parked. The wait
  // releases g.mu, which lets qv_fake_cuda_hold_push turn the hold off.
  g.cv.wait(lock, [] { return !g.hold_push; });
  g.push_waiting--;
  if (int r = Fail("cuCtxPushCurrent_v2")) return static_cast<CUresult>(r);
  // A context never created, or already destroyed, cannot be pushed.
  if (!g.contexts.count(ctx)) return static_cast<CUresult>(1);
  g.counts["pushed"]++;
  return CUDA_SUCCESS;
}
#endif
CUresult cuCtxPopCurrent_v2(CUcontext* ctx) {
  std::lock_guard<std::mutex> lock(g.mu);
  Fail("cuCtxPopCurrent_v2");
  // "pushed" rises on each successful push and falls on each pop, so balanced use leaves it at 0.
  g.counts["pushed"]--;
  if (ctx) *ctx = nullptr;
  return CUDA_SUCCESS;
}
CUresult cuMemAlloc_v2(CUdeviceptr* ptr, size_t size) {
  std::lock_guard<std::mutex> lock(g.mu);
  // The name is built before Fail counts this call. The first allocation is therefore
  // "cuMemAlloc_v2#0" and the second "#1", so a test can fail just the nth one.
  std::string call = "cuMemAlloc_v2#" + std::to_string(g.counts["cuMemAlloc_v2"]);
  if (int r = Fail("cuMemAlloc_v2")) return static_cast<CUresult>(r);
  if (int r = Fail(call.c_str())) return static_cast<CUresult>(r);
  // calloc zeroes the block, so fresh device memory reads as zero bytes.
  void* p = std::calloc(1, size);
  if (!p) return static_cast<CUresult>(2);
  *ptr = reinterpret_cast<CUdeviceptr>(p);
  g.allocations[*ptr] = size;
  Publish();
  return CUDA_SUCCESS;
}
CUresult cuMemFree_v2(CUdeviceptr ptr) {
  std::lock_guard<std::mutex> lock(g.mu);
  Fail("cuMemFree_v2");
  // An address never handed out, or one freed twice, only adds to bad_free and returns an error;
  // free is not called.
  if (!g.allocations.erase(ptr)) {
    g.counts["bad_free"]++;
    Publish();
    return static_cast<CUresult>(1);
  }
  Publish();
  std::free(reinterpret_cast<void*>(ptr));
  return CUDA_SUCCESS;
}
#ifndef QV_FAKE_CUDA_NO_COPY
CUresult cuMemcpyDtoD_v2(CUdeviceptr dst, CUdeviceptr src, size_t n) {
  {
    std::lock_guard<std::mutex> lock(g.mu);
    if (int r = Fail("cuMemcpyDtoD_v2")) return static_cast<CUresult>(r);
    auto it = g.allocations.find(dst);
    if (it == g.allocations.end() || it->second < n) return static_cast<CUresult>(1);
  }
  // Only the destination was checked against its recorded size. The copy itself runs after the
  // lock is released.
  std::memcpy(reinterpret_cast<void*>(dst), reinterpret_cast<const void*>(src), n);
  return CUDA_SUCCESS;
}
#endif

}  // extern "C"
