// Pieces of the Claude usage client: the date rule of the usage answer and
// the back-off a rate-limited answer asks for.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace usage {

// An RFC 3339 date-time ("2025-06-01T14:00:00+02:00", fraction allowed) in
// whole Unix seconds; failing that, the trimmed text with a numeric offset
// only; 0 for anything else.
int64_t IsoToUnix(std::string_view text);

// The wait a 429 answer asks for: its Retry-After as decimal seconds, at
// most 3600; 300 s when the header is absent or not an integer (an HTTP
// date included).
std::chrono::seconds RetryAfterDelay(std::string_view retry_after);

}  // namespace usage
