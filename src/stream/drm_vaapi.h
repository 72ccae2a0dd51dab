// The DRM/KMS back-end: every frame the plane that scans out one output is
// exported as a dmabuf and encoded by VA-API on the GPU. Its loop runs on one
// thread ("drm-vaapi") from set-up to teardown and alone calls the DRM and
// encoder glue; a second thread ("drm-dispatch") hands the pictures to the
// packet callback, so the loop never waits for the network.
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"
#include "capture/display.h"
#include "stream/drm_glue.h"
#include "stream/pipeline.h"

namespace stream {

struct DRMOptions {
  drm::Roots roots;
  base::Clock* clock = &base::Clock::Real();
};

// The active DRM outputs as displays (id = position, name, size); empty when
// there are none or libdrm cannot be loaded.
std::vector<capture::Display> DRMDisplays(const drm::Roots& roots = {});

// libdrm and the VA-API libraries load.
bool DRMVaapiAvailable();

// Logs "stream: using DRM/KMS + VA-API pipeline" when it starts.
Starter DRMVaapiStarter(DRMOptions options = {});

}  // namespace stream
