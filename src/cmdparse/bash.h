// Analysis of a bash command line into simple commands and notes.
#pragma once

#include <string_view>

#include "base/error.h"
#include "cmdparse/types.h"

namespace cmdparse {

// Analyses one bash command line (one or more lines of script). A line that
// does not parse gives an empty result and "bash parse: <line>:<col>: <why>".
// Pure; may be called from any thread.
base::Result<ParsedCommand> ParseBash(std::string_view src);

}  // namespace cmdparse
