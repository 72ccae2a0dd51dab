// The patterns that cut the text of the agent's usage screen into entries
// (label, percent used, reset text) and turn a reset text into a point in
// time. They are compiled once when the program starts (a pattern that does
// not compile stops the program) and are only read afterwards, from any
// thread, without locks.
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include <re2/re2.h>

namespace usage {

// One entry's text: from "Current session" or "Current week" up to, not
// including, the next capital C or the end of the screen text. No groups.
extern const re2::RE2& entryRe;
// On one entry's text. 1: the label ("Current session", or "Current week"
// with an optional parenthesised qualifier).
extern const re2::RE2& labelRe;
// On one entry's text. 1: percent used (digits); 2: the reset text, the rest
// of that line after "Reset"/"Resets" and the spaces that follow.
extern const re2::RE2& pctRe;
// On a reset text. 1: a time-zone name in parentheses at the end.
extern const re2::RE2& tzSuffixRe;
// On a reset text without its zone suffix. 1: days, 2: hours, 3: minutes,
// each optional. It matches an empty text too: a match counts only when one
// group is not empty.
extern const re2::RE2& relRe;
// On the lower-cased text. 1: "today"/"tomorrow", 2: hour (12-hour clock),
// 3: minutes (optional), 4: "am"/"pm".
extern const re2::RE2& relDayRe;
// On the lower-cased text. 1: hour (12-hour clock), 2: minutes (optional),
// 3: "am"/"pm".
extern const re2::RE2& bareAmPmRe;
// 1: hour (24-hour clock), 2: minutes.
extern const re2::RE2& bare24Re;
// On the text as shown. 1: month word, 2: day, 3: hour (12-hour clock),
// 4: minutes (optional), 5: "am"/"pm" (lower case only).
extern const re2::RE2& absAmPmRe;
// On the text as shown. 1: month word, 2: day, 3: hour (24-hour clock),
// 4: minutes.
extern const re2::RE2& abs24Re;

// Three-letter lower-case month keys and their month numbers.
inline constexpr std::array<std::pair<std::string_view, int>, 12> monthMap{{
    {"jan", 1}, {"feb", 2}, {"mar", 3}, {"apr", 4}, {"may", 5}, {"jun", 6},
    {"jul", 7}, {"aug", 8}, {"sep", 9}, {"oct", 10}, {"nov", 11}, {"dec", 12},
}};

// The month of a month word, looked up by its first three letters
// lower-cased ("Sept", "SEP" and "September" give 9); 0 when the word is
// shorter than three letters or its start is no key of monthMap.
int MonthFromWord(std::string_view word);

}  // namespace usage
