/*
 * Loads ONNX Runtime once per process and keeps it in a global guarded by a mutex. Get tries the
 * candidate library names, resolves OrtGetApiBase and fetches the function table for kApiVersion.
 * It then creates the environment and the CPU memory info, and publishes the Runtime only when all
 * of these steps succeed. Check turns statuses returned by table calls into errors.
 */
#include "tts/ort.h"

#include <memory>
#include <mutex>
#include <vector>

#include "base/dynlib.h"

namespace tts::ort {
namespace {

std::mutex g_mu;
Runtime* g_runtime = nullptr;  // set once, never freed

}  // namespace

base::Error Runtime::Check(OrtStatus* status) const {
  if (!status) return {};
  const char* msg = Fn<GetErrorMessageFn>(kGetErrorMessage)(status);
  base::Error err(msg ? msg : "unknown onnxruntime error");
  Fn<ReleaseStatusFn>(kReleaseStatus)(status);
  return err;
}

base::Result<Runtime*> Runtime::Get(const std::string& path) {
  // The lock is held for the whole load, so concurrent first callers wait and then share one
  // runtime instead of loading it twice.
  std::lock_guard lock(g_mu);
  if (g_runtime) return g_runtime;

  std::unique_ptr<base::Library> lib;
  std::vector<std::string> names;
  if (!path.empty()) {
    names = {path};
  } else {
    names = {"onnxruntime.so", "libonnxruntime.so.1", "libonnxruntime.so"};
  }
  // Only the first open error is returned; with an empty path, that is the error for
  // "onnxruntime.so".
  base::Error first;
  for (const auto& name : names) {
    auto opened = base::Library::Open(name, base::Library::Binding::kNow);
    if (opened) {
      lib = std::move(opened).value();
      break;
    }
    if (!first) first = opened.error();
  }
  if (!lib) return first;

  auto get_base = lib->Get<GetApiBaseFn>("OrtGetApiBase");
  if (!get_base) return base::Errorf("{}: undefined symbol: OrtGetApiBase", lib->name());
  const OrtApiBase* api_base = get_base();
  if (!api_base || !api_base->GetApi) return base::Errorf("{}: OrtGetApiBase returned nothing", lib->name());
  std::string version = api_base->GetVersionString ? api_base->GetVersionString() : "";
  // The table is an array of function pointers that Fn indexes by slot.
  auto* table = static_cast<const void* const*>(api_base->GetApi(kApiVersion));
  if (!table) return base::Errorf("library {} does not serve API version {}", version, kApiVersion);

  auto rt = std::unique_ptr<Runtime>(new Runtime());
  rt->table_ = table;
  rt->version_ = version;
  if (auto err = rt->Check(rt->Fn<CreateEnvFn>(kCreateEnv)(kLoggingFatal, "quorvane", &rt->env_))) return err;
  if (auto err = rt->Check(
          rt->Fn<CreateCpuMemoryInfoFn>(kCreateCpuMemoryInfo)(kArenaAllocator, kMemTypeDefault, &rt->cpu_memory_))) {
    rt->Fn<ReleaseEnvFn>(kReleaseEnv)(rt->env_);
    return err;
  }
  // The unique_ptr lets go without deleting, so the library stays mapped; table_ points into it.
  lib.release();  // the runtime stays loaded for the life of the process
  g_runtime = rt.release();
  return g_runtime;
}

}  // namespace tts::ort
