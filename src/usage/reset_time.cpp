/*
 * Tries a reset text's forms in a fixed order (duration, today or tomorrow at a clock time, bare
 * 12- or 24-hour clock time, month and day with either clock) and the first full match wins. Parts
 * are built as a Wall, carried by Local and placed in the zone by ToSys.
 */
#include "usage/reset_time.h"

#include <string>

#include <re2/re2.h>

#include "base/strings.h"
#include "usage/patterns.h"

namespace usage {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// A decimal number of any length; huge values saturate (they carry over far
// into the future, as any past-range value does).
int64_t Num(const std::string& s) {
  // An absent optional group gives 0; "12345678901" stops at 1,234,567,890, once past a billion.
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    if (v > 1'000'000'000) return v;
    v = v * 10 + (c - '0');
  }
  return v;
}

// 12am gives 0, 12pm 12, 3pm 15; hours past 12 are not checked, so 13pm gives 25 and Local carries
// it into the next day.
int64_t Hour12(int64_t h, const std::string& ampm) {
  if (ampm == "pm" && h != 12) return h + 12;
  if (ampm == "am" && h == 12) return 0;
  return h;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Wall-clock time in a zone, with out-of-range parts carried over the way
// calendar arithmetic does.
struct Wall {
  int64_t year, month, day, hour, minute;
};

// Parts add as durations: day 32 of month 1 lands on day 1 of month 2, month 14 on month 2 of the
// next year.
date::local_seconds Local(const Wall& w) {
  // Months past December carry into the year.
  int64_t y = w.year + (w.month - 1) / 12;
  int64_t m = (w.month - 1) % 12 + 1;
  date::local_days first = date::local_days{date::year{static_cast<int>(y)} / static_cast<unsigned>(m) / 1};
  return date::local_seconds{first + days{w.day - 1}} + hours{w.hour} + minutes{w.minute};
}

std::chrono::sys_seconds ToSys(const date::time_zone* zone, date::local_seconds t) {
  if (!zone) return std::chrono::sys_seconds{t.time_since_epoch()};
  try {
    // earliest settles a local time that a clock change repeats; any exception falls back to
    // reading the wall time as UTC.
    return zone->to_sys(t, date::choose::earliest);
  } catch (const std::exception&) {
    return std::chrono::sys_seconds{t.time_since_epoch()};
  }
}

date::local_seconds ToLocal(const date::time_zone* zone, std::chrono::sys_seconds t) {
  if (!zone) return date::local_seconds{t.time_since_epoch()};
  return zone->to_local(t);
}

int64_t Unix(std::chrono::sys_seconds t) { return t.time_since_epoch().count(); }

}  // namespace

int64_t ParseResetTime(std::string_view resets, std::chrono::system_clock::time_point now_tp,
                       const date::time_zone* zone) {
  if (resets.empty()) return 0;
  std::string text(resets);
  std::string tz;
  re2::StringPiece in(text);
  // Any parenthesised tail is cut, but the zone changes only for a name the tz database knows:
  // "5pm (Nowhere)" becomes "5pm" in the old zone.
  if (re2::RE2::PartialMatch(in, tzSuffixRe, &tz)) {
    try {
      zone = date::locate_zone(tz);
    } catch (const std::exception&) {
      // Not a zone: the parenthesised part goes all the same.
    }
    re2::RE2::Replace(&text, tzSuffixRe, "");
  }
  text = std::string(base::TrimSpace(text));
  const auto now = std::chrono::floor<seconds>(now_tp);
  const date::local_seconds local_now = ToLocal(zone, now);
  // Midnight of today in the chosen zone is the base for every clock-time form.
  const date::local_days today = std::chrono::floor<days>(local_now);
  const date::year_month_day ymd{today};
  const Wall base{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  0, 0};
  const std::string lower = Lower(text);

  std::string d, h, m, ampm, word;
  // Added to now itself, so the zone does not matter: "1d 2h 5m" gives now plus 26 h 5 m.
  if (re2::RE2::FullMatch(text, relRe, &d, &h, &m) && (!d.empty() || !h.empty() || !m.empty())) {
    return Unix(now + hours{Num(d) * 24 + Num(h)} + minutes{Num(m)});
  }
  std::string which;
  // No roll-over here: "today 9am" read at 10am gives an instant one hour back.
  if (re2::RE2::FullMatch(lower, relDayRe, &which, &h, &m, &ampm)) {
    Wall w = base;
    if (which == "tomorrow") ++w.day;
    w.hour = Hour12(Num(h), ampm);
    w.minute = Num(m);
    return Unix(ToSys(zone, Local(w)));
  }
  // A clock time today, or tomorrow when it has passed.
  auto today_or_next = [&](Wall w) {
    auto t = ToSys(zone, Local(w));
    if (t < now) {
      ++w.day;
      t = ToSys(zone, Local(w));
    }
    return Unix(t);
  };
  if (re2::RE2::FullMatch(lower, bareAmPmRe, &h, &m, &ampm)) {
    Wall w = base;
    w.hour = Hour12(Num(h), ampm);
    w.minute = Num(m);
    return today_or_next(w);
  }
  if (re2::RE2::FullMatch(text, bare24Re, &h, &m)) {
    Wall w = base;
    w.hour = Num(h);
    w.minute = Num(m);
    return today_or_next(w);
  }
  // A date this year, or next year when it has passed.
  auto this_or_next_year = [&](Wall w) {
    auto t = ToSys(zone, Local(w));
    if (t < now) {
      ++w.year;
      t = ToSys(zone, Local(w));
    }
    return Unix(t);
  };
  std::string day;
  if (re2::RE2::FullMatch(text, absAmPmRe, &word, &day, &h, &m, &ampm)) {
    const int month = MonthFromWord(word);
    if (month == 0) return 0;
    return this_or_next_year(Wall{base.year, month, Num(day), Hour12(Num(h), ampm), Num(m)});
  }
  if (re2::RE2::FullMatch(text, abs24Re, &word, &day, &h, &m)) {
    const int month = MonthFromWord(word);
    if (month == 0) return 0;
    return this_or_next_year(Wall{base.year, month, Num(day), Num(h), Num(m)});
  }
  return 0;
}

}  // namespace usage
