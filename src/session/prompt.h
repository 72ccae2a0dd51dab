// Recognising the questions coding agents wait on: numbered select lists with
// a cursor mark, and yes/no questions. Pure functions over screen text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "session/types.h"
#include "terminal/trust.h"

namespace session {

// The prompt on a screen (rows padded to the width, each ended by "\n"), or
// nothing.
std::optional<PromptInfo> DetectPrompt(std::string_view screen);

// Whether an output chunk carries more than 10 visible bytes outside escape
// sequences (enough to make a shown prompt stale).
bool IsSubstantialOutput(std::string_view data);

using terminal::TrustAnswer;

}  // namespace session
