// Our own declarations of the runtime's C API against the runtime's header:
// every slot we call and every enum value we pass.
#include <gtest/gtest.h>

#include <cstddef>

#include "onnxruntime_c_api.h"
#include "tts/ort_api.h"

namespace tts::ort {
namespace {

// For each function we call, the byte offset of its pointer in the runtime's OrtApi divided by the
// pointer size must equal our k<name> slot index; for example, offset 16 on a 64-bit build is slot
// 2. A mismatch stops the build with the function's name as the message.
#define QV_SLOT(f) static_assert(offsetof(::OrtApi, f) / sizeof(void*) == k##f, #f)
QV_SLOT(GetErrorMessage);
QV_SLOT(CreateEnv);
QV_SLOT(CreateSession);
QV_SLOT(Run);
QV_SLOT(CreateSessionOptions);
QV_SLOT(CreateTensorWithDataAsOrtValue);
QV_SLOT(GetTensorMutableData);
QV_SLOT(GetTensorElementType);
QV_SLOT(GetTensorShapeElementCount);
QV_SLOT(GetTensorTypeAndShape);
QV_SLOT(CreateCpuMemoryInfo);
QV_SLOT(ReleaseEnv);
QV_SLOT(ReleaseStatus);
QV_SLOT(ReleaseMemoryInfo);
QV_SLOT(ReleaseSession);
QV_SLOT(ReleaseValue);
QV_SLOT(ReleaseTensorTypeAndShapeInfo);
QV_SLOT(ReleaseSessionOptions);
QV_SLOT(SessionOptionsAppendExecutionProvider_CUDA_V2);
QV_SLOT(CreateCUDAProviderOptions);
QV_SLOT(ReleaseCUDAProviderOptions);
QV_SLOT(SessionOptionsAppendExecutionProvider);
#undef QV_SLOT

// Every enum value we pass to the runtime must equal the header's value.
static_assert(ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT == kElementFloat);
static_assert(ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 == kElementInt64);
static_assert(ORT_LOGGING_LEVEL_FATAL == kLoggingFatal);
static_assert(OrtArenaAllocator == kArenaAllocator);
static_assert(OrtMemTypeDefault == kMemTypeDefault);
// The header must offer at least the API version we ask for.
static_assert(ORT_API_VERSION >= kApiVersion);
// Our OrtApiBase must place both of its members at the same offsets as the runtime's struct.
static_assert(offsetof(::OrtApiBase, GetApi) == offsetof(OrtApiBase, GetApi));
static_assert(offsetof(::OrtApiBase, GetVersionString) == offsetof(OrtApiBase, GetVersionString));

// All the checks run while compiling; this test only reports that the file built.
TEST(OrtSlots, MatchTheRuntimeHeader) { SUCCEED() << "checked at compile time"; }

}  // namespace
}  // namespace tts::ort
