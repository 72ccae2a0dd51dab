// The `pair` and `pair-start-once` maintenance commands.
#include <cstdio>
#include <iostream>

#include "app/commands.h"
#include "base/log.h"
#include "config/config.h"
#include "pairing/from_config.h"
#include "pairing/pair.h"

namespace app {

int CmdPair(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fputs("usage: quorvane-host pair <code|github>\n", stderr);
    return 1;
  }
  // The configuration as the daemon reads it, with the code from the command
  // line; words after the code are ignored.
  config::Config cfg = config::Load({});
  cfg.SetPairCode(args[0]);
  if (auto err = pairing::DoPair(pairing::FromConfig(cfg))) {
    QV_LOG("pairing failed: {}", err.message());
    return 1;
  }
  return 0;
}

int CmdPairStartOnce(const std::vector<std::string>& args) {
  if (auto err = pairing::RunPairStartOnce(std::cout)) {
    std::fprintf(stderr, "pair-start-once: %s\n", err.message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace app
