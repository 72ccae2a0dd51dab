// Analysis of the command of a Codex or ACP tool call.
#pragma once

#include <string_view>

#include "base/error.h"
#include "cmdparse/types.h"

namespace cmdparse {

// These agents' commands run in bash on this host, so the result is always
// ParseBash's (its analysis or its parse error). When a PowerShell parser
// helper is installed (the daemon installs none) its reading may only add
// caution: when that reading has anything unsafe, or its commands differ
// from bash's in words or redirections, the note "pwsh and bash readings
// differ" is added. A helper that fails leaves the bash result as it is.
base::Result<ParsedCommand> ParseCodex(std::string_view src);

}  // namespace cmdparse
