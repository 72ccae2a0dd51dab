// Analysis of a command line as PowerShell: the syntax tree that the parser
// helper sends back becomes the same ParsedCommand as the bash analysis
// gives, with segments, unsafe reasons and notes in the same sense.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "cmdparse/pwsh_client.h"
#include "cmdparse/types.h"

namespace cmdparse {

// Decodes one reply of the helper: {"Ast": node, "Errors": [...], "ParseErr": ""}.
// A node is {"Type", "Start", "End", "Text", ...properties}. A property that
// is missing, null or of the wrong type counts as absent (or empty text).
// Reported syntax errors become the note "pwsh syntax error: <first message>";
// a tree nested deeper than the bash parser allows is cut short with the note
// "pwsh tree too deep". Never throws.
base::Result<ParsedCommand> ParsePwshJSON(std::string_view body);

// The process-wide helper client; nullptr when none is installed (the daemon
// installs none).
std::shared_ptr<PwshClient> DefaultPwshClient();
// Replaces the process-wide client. Only tests call this.
void SetDefaultPwshClient(std::shared_ptr<PwshClient> client);
// Takes the installed client out of the slot and closes it (daemon shutdown).
void CloseDefaultPwshClient();

// Analyses src through the installed client; "pwsh helper not available"
// when there is none.
base::Result<ParsedCommand> ParsePwsh(std::string_view src);

}  // namespace cmdparse
