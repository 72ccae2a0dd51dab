// Recursive-descent parser for bash command lines. It accepts what bash
// accepts for the constructs the analysis names and refuses, with an error,
// whatever it cannot read with certainty. Nesting is bounded, so hostile input
// ends in an error rather than a stack overflow.
#pragma once

#include <string_view>

#include "base/error.h"
#include "cmdparse/syntax.h"

namespace cmdparse::syntax {

// Deepest nesting of groups, subshells, substitutions and compound commands.
inline constexpr int kMaxNesting = 100;

// Parses a whole script. Errors read "<line>:<col>: <message>".
base::Result<File> Parse(std::string_view src);

}  // namespace cmdparse::syntax
