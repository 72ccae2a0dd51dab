// The product's back-ends, in the order the pipeline tries them: the NVIDIA
// one (NvFBC capture into CUDA, NVENC encoding), then DRM/KMS capture with
// VA-API encoding.
#pragma once

#include <vector>

#include "stream/drm_vaapi.h"
#include "stream/nvfbc_pipeline.h"
#include "stream/pipeline.h"

namespace stream {

// NvFBCStarter (stream/nvfbc_pipeline.h) logs "stream: using NVFBC zero-copy
// pipeline" when it starts.
// DRMVaapiStarter (stream/drm_vaapi.h) logs "stream: using DRM/KMS + VA-API
// pipeline" when it starts.
// NvFBCStarter, then DRMVaapiStarter.
std::vector<Starter> ProductStarters();

}  // namespace stream
