/*
 * Builds the starters with default options, the NVIDIA one first.
 */
#include "stream/starters.h"

namespace stream {

std::vector<Starter> ProductStarters() { return {NvFBCStarter(), DRMVaapiStarter()}; }

}  // namespace stream
