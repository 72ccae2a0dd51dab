#include "stream/starters.h"

namespace stream {

Starter NvFBCStarter() {
  return Starter{"nvfbc", "stream: using NVFBC zero-copy pipeline",
                 [](Pipeline&, const Settings&) -> base::Result<Launch> {
                   return base::Error("nvfbc zero-copy not available");
                 }};
}

Starter DRMVaapiStarter() {
  return Starter{"drm_vaapi", "stream: using DRM/KMS + VA-API pipeline",
                 [](Pipeline&, const Settings&) -> base::Result<Launch> {
                   return base::Error("DRM/VA-API not available");
                 }};
}

std::vector<Starter> ProductStarters() { return {NvFBCStarter(), DRMVaapiStarter()}; }

}  // namespace stream
