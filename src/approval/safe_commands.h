// Command lines so harmless that an agent may always run them: chains of the
// built-in safe commands (the companion commands "ring" and "stash" in their
// harmless forms, and "sleep").
#pragma once

#include <string>
#include <string_view>

#include "cmdparse/types.h"

namespace approval {

// True when the whole command line is nothing but built-in safe commands,
// joined in any way, with no assignment, no writing redirection and nothing
// the command analysis flags. Pure; any thread.
bool IsAutoApprovedChain(std::string_view cmd);

// True when one analysed simple command is a built-in safe command:
// "sleep" with any arguments; "ring" without "-file" and without input
// redirection; "stash ls" and "stash put". The name must match exactly (no
// path, no other case).
bool IsBuiltinSafeSegment(const cmdparse::Segment& seg);

// A new random approval id (RFC 4122 version 4, 36 characters).
std::string NewUUID();

}  // namespace approval
