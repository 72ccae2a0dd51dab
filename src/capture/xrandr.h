// The outside program xrandr: the connected outputs of the X display and the
// current mode of one output.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "capture/display.h"

namespace capture {

// Runs `xrandr --query` (search path, no shell, the daemon's environment and
// so its DISPLAY) and returns its standard output. A failure status, a
// program that cannot run and a time-out are errors.
base::Result<std::string> RunXrandr();

// Every connected output with a geometry field ("2560x1440+0+0"), numbered
// from 0 in order; outputs without one are skipped.
std::vector<Display> ParseConnectedOutputs(const std::string& query);

struct Mode {
  int width = 0;
  int height = 0;
};
// The current mode (the "*" line) of the named output; (0, 0) when none.
Mode ParseCurrentMode(const std::string& query, const std::string& name);

// ParseCurrentMode over a fresh `xrandr --query`; (0, 0) when it fails.
Mode DetectXrandrMode(const std::string& name);

}  // namespace capture
