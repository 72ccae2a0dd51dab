// The pairing settings taken from the daemon's configuration.
#pragma once

#include "config/config.h"
#include "pairing/pair.h"

namespace pairing {

inline PairConfig FromConfig(const config::Config& cfg) {
  return PairConfig{cfg.PortalURL, cfg.HostName, cfg.DataDir, cfg.PairCode()};
}

}  // namespace pairing
