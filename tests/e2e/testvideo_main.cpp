// quorvane-host-testvideo: the whole executable with a stream back-end that
// runs on a machine without a GPU (the NVIDIA one is still tried first): the
// test encoder; or, when QV_TEST_DRM_ROOT names a tree with "dev" and "sys"
// folders, the product's DRM/VA-API back-end with its device roots there (the
// test puts stand-in libdrm and libva first on the library path).
#include <cstdlib>
#include <string>

#include "app/app.h"
#include "stream/drm_vaapi.h"
#include "stream/starters.h"
#include "support/test_encoder.h"

int main(int argc, char** argv) {
  if (const char* root = std::getenv("QV_TEST_DRM_ROOT"); root && *root) {
    stream::DRMOptions o;
    o.roots.dev = std::string(root) + "/dev";
    o.roots.sys = std::string(root) + "/sys";
    return app::Main(argc, argv, {stream::NvFBCStarter(), stream::DRMVaapiStarter(o)});
  }
  return app::Main(argc, argv, {stream::NvFBCStarter(), testsupport::TestEncoderStarter()});
}
