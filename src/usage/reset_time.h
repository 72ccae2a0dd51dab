// The instant that a usage window's reset text names ("2h 15m", "5pm",
// "tomorrow 9:30am", "Jun 3, 4pm (Europe/Berlin)", ...), read against the
// time of the reading. Pure: zones come from the tz database, never from the
// process's TZ.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include <date/tz.h>

namespace usage {

// Unix seconds of the reset, or 0 when the text is empty or has no known
// form. `zone` is the zone of `now` (UTC when null); a zone named in
// parentheses at the end of the text replaces it.
int64_t ParseResetTime(std::string_view resets, std::chrono::system_clock::time_point now,
                       const date::time_zone* zone);

}  // namespace usage
