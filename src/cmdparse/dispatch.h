// Analysis of the command of a Codex or ACP tool call.
#pragma once

#include <string_view>

#include "base/error.h"
#include "cmdparse/types.h"

namespace cmdparse {

// No PowerShell analysis is installed in this program, so every command is
// read as bash, exactly as ParseBash does.
base::Result<ParsedCommand> ParseCodex(std::string_view src);

}  // namespace cmdparse
