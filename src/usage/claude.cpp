#include "usage/claude.h"

#include <string>

#include <date/date.h>
#include <re2/re2.h>

#include "base/strings.h"

namespace usage {
namespace {

const re2::RE2& DateTimeRe() {
  static const re2::RE2 re(R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.\d+)?(Z|[+-]\d{2}:\d{2})$)");
  return re;
}

// -1 when the text is no date-time of the form (or `zulu` is not allowed).
int64_t Parse(std::string_view text, bool zulu) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  std::string zone;
  if (!re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), DateTimeRe(), &y, &mo, &d, &h, &mi, &s, &zone))
    return -1;
  const date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)}, date::day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return -1;
  int64_t offset = 0;
  if (zone == "Z") {
    if (!zulu) return -1;
  } else {
    const int oh = std::stoi(zone.substr(1, 2)), om = std::stoi(zone.substr(4, 2));
    if (oh > 23 || om > 59) return -1;
    offset = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  }
  const auto t = date::sys_days{ymd} + std::chrono::hours{h} + std::chrono::minutes{mi} + std::chrono::seconds{s};
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count() - offset;
}

}  // namespace

int64_t IsoToUnix(std::string_view text) {
  if (text.empty()) return 0;
  if (int64_t t = Parse(text, true); t >= 0) return t;
  if (int64_t t = Parse(base::TrimUnicodeSpace(text), false); t >= 0) return t;
  return 0;
}

std::chrono::seconds RetryAfterDelay(std::string_view v) {
  constexpr std::chrono::seconds kDefault{300}, kMax{3600};
  if (v.empty()) return kDefault;
  size_t i = 0;
  bool neg = false;
  if (v[0] == '+' || v[0] == '-') {
    neg = v[0] == '-';
    i = 1;
  }
  if (i == v.size()) return kDefault;
  int64_t n = 0;
  for (; i < v.size(); ++i) {
    if (v[i] < '0' || v[i] > '9') return kDefault;
    if (n < 1'000'000) n = n * 10 + (v[i] - '0');
  }
  if (neg) n = -n;
  return std::chrono::seconds{n > kMax.count() ? kMax.count() : n};
}

}  // namespace usage
