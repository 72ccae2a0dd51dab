// Prints, in a fresh process (the test chooses the library path), what
// loading the VA-API libraries gives; with "drm", what loading libdrm gives;
// with "nv", what loading the three NVIDIA libraries gives; with "nvrun",
// what an encoder set-up and close leave in the stand-in libcuda; with "start",
// the DRM/VA-API back-end's answer to a start and the
// pipeline's.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "stream/drm_glue.h"
#include "stream/drm_vaapi.h"
#include "stream/nvfbc_glue.h"
#include "stream/vaapi_encoder.h"

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "nv") {
    namespace nv = stream::nvfbc;
    std::printf("cuda %d nvfbc %d nvenc %d available %d\n", nv::CudaLoad(), nv::NvfbcLoad(), nv::NvencLoad(),
                nv::ZeroCopyAvailable() ? 1 : 0);
  } else if (mode == "nvrun") {
    namespace nv = stream::nvfbc;
    nv::Pipe p;
    std::string err;
    const int r = nv::PipelineInit(p, "h264", 64, 48, 30, 1000000, NVFBC_TRACKING_DEFAULT, 0, 64, 48, &err);
    nv::PipelineClose(p);
    void* cuda = ::dlopen("libcuda.so.1", RTLD_NOW | RTLD_NOLOAD);
    auto count = cuda ? reinterpret_cast<int (*)(const char*)>(::dlsym(cuda, "qv_fake_cuda_count")) : nullptr;
    std::printf("init %d%s%s contexts %d allocations %d\n", r, err.empty() ? "" : " ", err.c_str(),
                count ? count("contexts") : -1, count ? count("allocations") : -1);
  } else if (mode == "drm") {
    std::printf("%d\n", stream::drm::Load());
  } else if (mode == "start") {
    stream::Pipeline pipeline(nullptr, {stream::DRMVaapiStarter()});
    auto r = stream::DRMVaapiStarter().start(pipeline, stream::DefaultSettings());
    std::printf("%s\n", r.ok() ? "started" : r.error().message().c_str());
    std::printf("%s\n", pipeline.Start(stream::DefaultSettings()).message().c_str());
  } else {
    std::printf("%d\n", stream::vaapi::Load());
  }
  return 0;
}
