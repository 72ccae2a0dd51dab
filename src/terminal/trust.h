// Claude Code's folder-trust question ("Yes, I trust this folder"), as both
// agent sessions and the usage screen reader answer it.
#pragma once

#include <string>
#include <string_view>

namespace terminal {

// Whether the screen text asks the question ("trust this folder", any case).
bool ShowsTrustQuestion(std::string_view screen);

// The keys that answer the question on this screen: one cursor-down per line
// from the marked choice to "Yes, I trust this folder", then a carriage
// return (only the return when either is missing).
std::string TrustAnswer(const std::string& screen);

}  // namespace terminal
