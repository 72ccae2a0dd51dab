#pragma once

#include <string>

namespace app {

// The help text with the version filled in.
std::string HelpText();
// Writes the help text to standard output.
void PrintUsage();

}  // namespace app
