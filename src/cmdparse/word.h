// Reducing parsed words to plain text for the analysis.
#pragma once

#include <string>

#include "cmdparse/syntax.h"

namespace cmdparse {

struct FlatWord {
  std::string text;    // the word's value after quote removal; expansions as "${name}" or nothing
  std::string reason;  // first reason the word is not a literal; "" when it is
  bool exact = true;   // text is exactly what bash passes (no glob or tilde left to expand)
};

FlatWord FlattenWord(const syntax::Word& w);

// First reason an unquoted here-document body would be expanded by the shell.
std::string HeredocBodyReason(const std::string& body);

}  // namespace cmdparse
