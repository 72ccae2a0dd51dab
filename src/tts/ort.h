// The ONNX Runtime library, loaded at run time: one library and one
// environment per process, set up on first success and never unloaded, and an
// owner type for every handle so that each is released on every path.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"
#include "tts/ort_api.h"

namespace tts::ort {

class Runtime {
 public:
  // Loads the library (path "" tries "onnxruntime.so", then
  // "libonnxruntime.so.1" and "libonnxruntime.so" through the loader's search
  // path), asks for the API table and creates the environment at the FATAL
  // logging level, so a refused provider writes nothing. The first success is
  // kept for the life of the process; failures are not kept.
  static base::Result<Runtime*> Get(const std::string& path);

  // The function in a slot of the table.
  template <typename F>
  F Fn(Slot slot) const {
    return reinterpret_cast<F>(table_[slot]);
  }
  // A non-null status becomes an error with the runtime's message; the status
  // is released.
  base::Error Check(OrtStatus* status) const;

  OrtEnv* env() const { return env_; }
  const OrtMemoryInfo* cpu_memory() const { return cpu_memory_; }
  const std::string& version() const { return version_; }

 private:
  Runtime() = default;
  const void* const* table_ = nullptr;
  OrtEnv* env_ = nullptr;
  OrtMemoryInfo* cpu_memory_ = nullptr;
  std::string version_;
};

// Owns one runtime handle and releases it through the given slot.
template <typename T, Slot kRelease>
class Handle {
 public:
  Handle() = default;
  Handle(const Runtime* rt, T* p) : rt_(rt), p_(p) {}
  ~Handle() { Reset(); }
  Handle(Handle&& o) noexcept : rt_(o.rt_), p_(std::exchange(o.p_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      Reset();
      rt_ = o.rt_;
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For the runtime's out-parameters: releases what is held first.
  T** Out(const Runtime* rt) {
    Reset();
    rt_ = rt;
    return &p_;
  }
  void Reset() {
    if (p_ && rt_) rt_->Fn<void (*)(T*)>(kRelease)(p_);
    p_ = nullptr;
  }

 private:
  const Runtime* rt_ = nullptr;
  T* p_ = nullptr;
};

using Session = Handle<OrtSession, kReleaseSession>;
using SessionOptions = Handle<OrtSessionOptions, kReleaseSessionOptions>;
using Value = Handle<OrtValue, kReleaseValue>;
using TypeInfo = Handle<OrtTensorTypeAndShapeInfo, kReleaseTensorTypeAndShapeInfo>;
using CudaOptions = Handle<OrtCUDAProviderOptionsV2, kReleaseCUDAProviderOptions>;

}  // namespace tts::ort
