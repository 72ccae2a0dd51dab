// The product's back-ends, in the order the pipeline tries them: the NVIDIA
// one (NvFBC capture into CUDA, NVENC encoding), then DRM/KMS capture with
// VA-API encoding.
#pragma once

#include <vector>

#include "stream/pipeline.h"

namespace stream {

// "stream: using NVFBC zero-copy pipeline" when it starts.
Starter NvFBCStarter();
// "stream: using DRM/KMS + VA-API pipeline" when it starts.
Starter DRMVaapiStarter();
// NvFBCStarter, then DRMVaapiStarter.
std::vector<Starter> ProductStarters();

}  // namespace stream
