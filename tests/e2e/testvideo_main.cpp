// quorvane-host-testvideo: the whole executable with the test encoder in
// place of the hardware back-ends (the NVIDIA one is still tried first), for
// end-to-end tests of screen streaming on a machine without a GPU.
#include "app/app.h"
#include "stream/starters.h"
#include "support/test_encoder.h"

int main(int argc, char** argv) {
  return app::Main(argc, argv, {stream::NvFBCStarter(), testsupport::TestEncoderStarter()});
}
