// Recognising the questions coding agents wait on: numbered select lists with
// a cursor mark, and yes/no questions. Pure functions over screen text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "session/types.h"

namespace session {

// The prompt on a screen (rows padded to the width, each ended by "\n"), or
// nothing.
std::optional<PromptInfo> DetectPrompt(std::string_view screen);

// Whether an output chunk carries more than 10 visible bytes outside escape
// sequences (enough to make a shown prompt stale).
bool IsSubstantialOutput(std::string_view data);

// The keys that answer Claude Code's folder-trust question on this screen:
// one cursor-down per line from the marked choice to "Yes, I trust this
// folder", then a carriage return (only the return when either is missing).
std::string TrustAnswer(const std::string& screen);

}  // namespace session
