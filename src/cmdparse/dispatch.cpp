#include "cmdparse/dispatch.h"

#include "cmdparse/bash.h"

namespace cmdparse {

base::Result<ParsedCommand> ParseCodex(std::string_view src) { return ParseBash(src); }

}  // namespace cmdparse
