// The part of the ONNX Runtime C API the synthesiser calls, declared here so
// that no header of the runtime is needed to build. The runtime hands out one
// table of function pointers; we read the few slots we use by index. The slot
// numbers and enum values are those of the runtime's own header (API version
// 29, which keeps every earlier slot in place); a test compiled against that
// header checks them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tts::ort {

// Opaque handles.
struct OrtEnv;
struct OrtStatus;
struct OrtSession;
struct OrtSessionOptions;
struct OrtMemoryInfo;
struct OrtValue;
struct OrtRunOptions;
struct OrtTensorTypeAndShapeInfo;
struct OrtCUDAProviderOptionsV2;

// Enum values used.
inline constexpr int kElementFloat = 1;        // ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT
inline constexpr int kElementInt64 = 7;        // ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64
inline constexpr int kLoggingFatal = 4;        // ORT_LOGGING_LEVEL_FATAL
inline constexpr int kArenaAllocator = 1;      // OrtArenaAllocator
inline constexpr int kMemTypeDefault = 0;      // OrtMemTypeDefault

// The API version we ask the library for.
inline constexpr uint32_t kApiVersion = 24;

struct OrtApiBase {
  const void* (*GetApi)(uint32_t version);  // the OrtApi table, or null
  const char* (*GetVersionString)();
};
using GetApiBaseFn = const OrtApiBase* (*)();

// Slot index of each function in the OrtApi table.
enum Slot : size_t {
  kGetErrorMessage = 2,
  kCreateEnv = 3,
  kCreateSession = 7,
  kRun = 9,
  kCreateSessionOptions = 10,
  kCreateTensorWithDataAsOrtValue = 49,
  kGetTensorMutableData = 51,
  kGetTensorElementType = 60,
  kGetTensorShapeElementCount = 64,
  kGetTensorTypeAndShape = 65,
  kCreateCpuMemoryInfo = 69,
  kReleaseEnv = 92,
  kReleaseStatus = 93,
  kReleaseMemoryInfo = 94,
  kReleaseSession = 95,
  kReleaseValue = 96,
  kReleaseTensorTypeAndShapeInfo = 99,
  kReleaseSessionOptions = 100,
  kSessionOptionsAppendExecutionProvider_CUDA_V2 = 204,
  kCreateCUDAProviderOptions = 205,
  kReleaseCUDAProviderOptions = 208,
  kSessionOptionsAppendExecutionProvider = 216,
};

// The signature of each slot.
using GetErrorMessageFn = const char* (*)(const OrtStatus*);
using CreateEnvFn = OrtStatus* (*)(int level, const char* logid, OrtEnv** out);
using CreateSessionFn = OrtStatus* (*)(const OrtEnv*, const char* model_path, const OrtSessionOptions*,
                                       OrtSession** out);
using RunFn = OrtStatus* (*)(OrtSession*, const OrtRunOptions*, const char* const* input_names,
                             const OrtValue* const* inputs, size_t input_len, const char* const* output_names,
                             size_t output_len, OrtValue** outputs);
using CreateSessionOptionsFn = OrtStatus* (*)(OrtSessionOptions** out);
using CreateTensorWithDataAsOrtValueFn = OrtStatus* (*)(const OrtMemoryInfo*, void* data, size_t data_len,
                                                        const int64_t* shape, size_t shape_len, int type,
                                                        OrtValue** out);
using GetTensorMutableDataFn = OrtStatus* (*)(OrtValue*, void** out);
using GetTensorElementTypeFn = OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, int* out);
using GetTensorShapeElementCountFn = OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, size_t* out);
using GetTensorTypeAndShapeFn = OrtStatus* (*)(const OrtValue*, OrtTensorTypeAndShapeInfo** out);
using CreateCpuMemoryInfoFn = OrtStatus* (*)(int allocator, int mem_type, OrtMemoryInfo** out);
using ReleaseEnvFn = void (*)(OrtEnv*);
using ReleaseStatusFn = void (*)(OrtStatus*);
using ReleaseMemoryInfoFn = void (*)(OrtMemoryInfo*);
using ReleaseSessionFn = void (*)(OrtSession*);
using ReleaseValueFn = void (*)(OrtValue*);
using ReleaseTensorTypeAndShapeInfoFn = void (*)(OrtTensorTypeAndShapeInfo*);
using ReleaseSessionOptionsFn = void (*)(OrtSessionOptions*);
using AppendCudaV2Fn = OrtStatus* (*)(OrtSessionOptions*, const OrtCUDAProviderOptionsV2*);
using CreateCUDAProviderOptionsFn = OrtStatus* (*)(OrtCUDAProviderOptionsV2** out);
using ReleaseCUDAProviderOptionsFn = void (*)(OrtCUDAProviderOptionsV2*);
using AppendProviderFn = OrtStatus* (*)(OrtSessionOptions*, const char* name, const char* const* keys,
                                        const char* const* values, size_t num_keys);

}  // namespace tts::ort
