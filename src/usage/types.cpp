/*
 * Converts usage readings and history points to and from JSON, and formats and parses the RFC 3339
 * timestamps that readings carry. ToJson and EncodeDocument build the outbound form, with
 * FormatTime rendering FetchedAt in a given or local zone. DataFromJson, HistoryFromJson and
 * DecodeDocument walk parsed JSON back into the structs, and ParseTime reads fetchedAt.
 * EncodeHistoryFile writes the history text directly with fmt instead of going through a JSON
 * value. The readers stop at the first member of the wrong type and return its error; absent or
 * null top-level members keep the struct defaults.
 */
#include "usage/types.h"

#include <cstdio>
#include <iterator>

#include <date/date.h>

namespace usage {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// Looked up again on each FormatTime call that gets no zone. A lookup failure is caught here, so
// formatting never throws for that reason.
const date::time_zone* LocalZone() {
  try {
    return date::current_zone();
  } catch (const std::exception&) {
    return nullptr;  // no zone database entry for the host: UTC
  }
}

// Reads exactly n ASCII digits from pos into *out, e.g. "07" with n 2 gives 7. It fails without
// touching *out when the range runs past the end or holds a non-digit.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// Local shorthand so every integer member below is read the same way; it only forwards to
// base::ReadInt.
base::Error Int(const base::Json& o, const char* key, int64_t* out) { return base::ReadInt(o, key, out); }

}  // namespace

std::string FormatTime(system_clock::time_point t, const date::time_zone* zone) {
  // A null zone falls back to the host zone. If that lookup also fails, the time is printed as
  // UTC.
  if (!zone) zone = LocalZone();
  const auto ns = std::chrono::time_point_cast<nanoseconds>(t);
  // Uses floor rather than truncation so the fraction stays non-negative before the epoch: 1.5 s
  // before it becomes -2 s plus 500000000 ns.
  const auto secs = date::floor<seconds>(ns);
  int64_t frac = (ns - secs).count();
  seconds offset{0};
  date::local_seconds local{secs.time_since_epoch()};
  if (zone) {
    // The offset is taken at the instant itself, so each timestamp gets the offset in force at
    // that moment.
    auto info = zone->get_info(secs);
    offset = info.offset;
    local = date::local_seconds{secs.time_since_epoch() + offset};
  }
  std::string out = date::format("%Y-%m-%dT%H:%M:%S", local);
  if (frac > 0) {
    char buf[32];
    // Padding to nine digits keeps leading zeros; trailing zeros are then stripped, so 120000000
    // ns prints ".120000000" and ends as ".12".
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    std::string f(buf);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  // Any zero offset prints "Z" rather than "+00:00", including a zone that happens to sit at UTC
  // at that instant.
  if (offset.count() == 0) {
    out += "Z";
  } else {
    int64_t off = offset.count();
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    char buf[32];
    // Splits the offset seconds into hours and leftover minutes, so -19800 gives '-', 5 and 30,
    // which prints "-05:30". Leftover seconds are dropped.
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign, static_cast<long long>(off / 3600),
                  static_cast<long long>(off % 3600 / 60));
    out += buf;
  }
  return out;
}

std::optional<system_clock::time_point> ParseTime(std::string_view s) {
  int y, mo, d, h, mi, se;
  // Checks the fixed-position date and time fields. The 20-character minimum is the shortest
  // accepted form: 19 characters plus "Z". Digits checks its own range, so the year may be read
  // before the size test.
  if (!Digits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &mo) || s[7] != '-' ||
      !Digits(s, 8, 2, &d) || s[10] != 'T' || !Digits(s, 11, 2, &h) || s[13] != ':' || !Digits(s, 14, 2, &mi) ||
      s[16] != ':' || !Digits(s, 17, 2, &se)) {
    return std::nullopt;
  }
  size_t i = 19;
  int64_t frac = 0;
  // Accepts any number of fraction digits but keeps only the first nine, as nanoseconds. A '.'
  // with no digits after it is rejected.
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i, n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (n < 9) frac = frac * 10 + (s[i] - '0');
      ++n;
      ++i;
    }
    if (i == start) return std::nullopt;
    // Scales the kept digits to nanoseconds: ".5" gives frac 5 with n 1, and eight multiplications
    // make it 500000000.
    for (; n < 9; ++n) frac *= 10;
  }
  int64_t offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    // Requires exactly "+HH:MM" or "-HH:MM", with hours up to 23 and minutes up to 59. The i + 3
    // check keeps the ':' read inside the text.
    if (!Digits(s, i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' || !Digits(s, i + 4, 2, &om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    // "+05:30" gives 19800 and "-05:30" gives -19800. The value is subtracted below to turn the
    // written wall time into UTC.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Any characters after the offset make the whole text invalid.
  if (i != s.size()) return std::nullopt;
  const date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)},
                                 date::day{static_cast<unsigned>(d)}};
  // ymd.ok() rejects impossible days, such as day 31 in a 30-day month. A seconds field of 60 is
  // also rejected.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  auto t = date::sys_days{ymd} + std::chrono::hours{h} + std::chrono::minutes{mi} + seconds{se} - seconds{offset};
  // The cast to the clock's own duration drops any precision finer than that duration.
  return std::chrono::time_point_cast<system_clock::duration>(date::sys_time<nanoseconds>(t) + nanoseconds{frac});
}

base::Json ToJson(const Data& d, const date::time_zone* zone) {
  base::Json j = base::Json::object();
  // An empty list is written as null rather than [], the form the header documents for "entries".
  if (d.Entries.empty()) {
    j["entries"] = nullptr;
  } else {
    base::Json list = base::Json::array();
    for (const auto& e : d.Entries) {
      base::Json o = base::Json::object();
      o["label"] = e.Label;
      o["percent"] = e.Percent;
      // An empty reset text and a zero reset time are left out of each entry.
      if (!e.Resets.empty()) o["resets"] = e.Resets;
      if (e.ResetsAt != 0) o["resetsAt"] = e.ResetsAt;
      list.push_back(std::move(o));
    }
    j["entries"] = std::move(list);
  }
  // The codex object is written whole when present and omitted entirely otherwise.
  if (d.Codex) {
    j["codex"] = base::Json{{"primaryPercent", d.Codex->PrimaryPercent},
                            {"primaryResetAt", d.Codex->PrimaryResetAt},
                            {"secondaryPercent", d.Codex->SecondaryPercent},
                            {"secondaryResetAt", d.Codex->SecondaryResetAt}};
  }
  if (d.ExtraSpent != 0) j["extraSpent"] = d.ExtraSpent;
  // fetchedAt is always written, so a default reading carries the epoch formatted in the zone.
  j["fetchedAt"] = FormatTime(d.FetchedAt, zone);
  return j;
}

base::Json ToJson(const HistoryPoint& p) {
  base::Json o = base::Json::object();
  o["t"] = p.Time;
  o["s"] = p.Session;
  o["w"] = p.Weekly;
  // "cp" and "cs" are omitted at zero, the same rule EncodeHistoryFile follows.
  if (p.CodexPrimary != 0) o["cp"] = p.CodexPrimary;
  if (p.CodexSecondary != 0) o["cs"] = p.CodexSecondary;
  return o;
}

base::Json ToJson(const std::vector<HistoryPoint>& h) {
  base::Json list = base::Json::array();
  for (const auto& p : h) list.push_back(ToJson(p));
  return list;
}

std::string EncodeHistoryFile(const std::vector<HistoryPoint>& h) {
  // An empty history is written as "[]" on one line, without the multi-line layout used below.
  if (h.empty()) return "[]";
  std::string out;
  // Reserves a rough per-point size guess to limit regrowth; the output does not depend on the
  // estimate.
  out.reserve(h.size() * 72 + 4);
  auto it = std::back_inserter(out);
  out += "[\n";
  for (size_t i = 0; i < h.size(); ++i) {
    const HistoryPoint& p = h[i];
    // Doubled braces are literal braces in fmt format strings. Each point opens with "  {" and its
    // fields are indented four spaces.
    fmt::format_to(it, "  {{\n    \"t\": {},\n    \"s\": {},\n    \"w\": {}", p.Time, p.Session, p.Weekly);
    if (p.CodexPrimary != 0) fmt::format_to(it, ",\n    \"cp\": {}", p.CodexPrimary);
    if (p.CodexSecondary != 0) fmt::format_to(it, ",\n    \"cs\": {}", p.CodexSecondary);
    // Only the last point closes without a comma, which keeps the array valid JSON.
    out += i + 1 < h.size() ? "\n  },\n" : "\n  }\n";
  }
  out += "]";
  return out;
}

base::Result<Data> DataFromJson(const base::Json& j) {
  if (!j.is_object()) return base::Errorf("json: cannot unmarshal {} into a usage reading", j.type_name());
  Data d;
  // An absent or null "entries" leaves the list empty, the counterpart of ToJson writing null for
  // an empty list.
  if (auto it = j.find("entries"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::Error("json: entries is not a list");
    for (const auto& o : *it) {
      // A null element still adds a default Entry, so list positions are preserved.
      if (o.is_null()) {
        d.Entries.emplace_back();
        continue;
      }
      if (!o.is_object()) return base::Error("json: an entry is not an object");
      Entry e;
      if (auto err = base::ReadString(o, "label", &e.Label)) return err;
      if (auto err = Int(o, "percent", &e.Percent)) return err;
      if (auto err = base::ReadString(o, "resets", &e.Resets)) return err;
      if (auto err = Int(o, "resetsAt", &e.ResetsAt)) return err;
      d.Entries.push_back(std::move(e));
    }
  }
  // Codex stays nullopt unless the member is present and non-null. A present object whose integer
  // members fail to read fails the whole reading.
  if (auto it = j.find("codex"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return base::Error("json: codex is not an object");
    CodexUsage c;
    if (auto err = Int(*it, "primaryPercent", &c.PrimaryPercent)) return err;
    if (auto err = Int(*it, "primaryResetAt", &c.PrimaryResetAt)) return err;
    if (auto err = Int(*it, "secondaryPercent", &c.SecondaryPercent)) return err;
    if (auto err = Int(*it, "secondaryResetAt", &c.SecondaryResetAt)) return err;
    d.Codex = c;
  }
  if (auto it = j.find("extraSpent"); it != j.end() && !it->is_null()) {
    if (!it->is_number()) return base::Error("json: extraSpent is not a number");
    d.ExtraSpent = it->get<double>();
  }
  if (auto it = j.find("fetchedAt"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return base::Error("json: fetchedAt is not a text");
    // Any text ParseTime rejects fails the whole reading; the message quotes the value as JSON.
    auto t = ParseTime(it->get<std::string>());
    if (!t) return base::Errorf("parsing time {}: not RFC 3339", base::Marshal(*it));
    d.FetchedAt = *t;
  }
  return d;
}

base::Result<std::vector<HistoryPoint>> HistoryFromJson(const base::Json& j) {
  std::vector<HistoryPoint> out;
  // A null history counts as empty, not as an error.
  if (j.is_null()) return out;
  if (!j.is_array()) return base::Error("json: history is not a list");
  out.reserve(j.size());
  for (const auto& o : j) {
    HistoryPoint p;
    // A null point is kept as an all-zero point, so positions match the input.
    if (!o.is_null()) {
      if (!o.is_object()) return base::Error("json: a history point is not an object");
      if (auto err = Int(o, "t", &p.Time)) return err;
      if (auto err = Int(o, "s", &p.Session)) return err;
      if (auto err = Int(o, "w", &p.Weekly)) return err;
      if (auto err = Int(o, "cp", &p.CodexPrimary)) return err;
      if (auto err = Int(o, "cs", &p.CodexSecondary)) return err;
    }
    out.push_back(p);
  }
  return out;
}

std::string EncodeDocument(const Data& current, const std::vector<HistoryPoint>& history,
                           const date::time_zone* zone) {
  base::Json doc = base::Json::object();
  // History goes through the vector ToJson overload, not EncodeHistoryFile, and the whole document
  // is then serialised by base::Marshal.
  doc["current"] = ToJson(current, zone);
  doc["history"] = ToJson(history);
  return base::Marshal(doc);
}

base::Result<Document> DecodeDocument(std::string_view payload) {
  auto j = base::ParseJSON(payload);
  if (!j.ok()) return j.error();
  if (!j->is_object()) return base::Error("json: the usage document is not an object");
  Document doc;
  // Current and history stay nullopt when absent or null, so callers can tell "not sent" apart
  // from an empty reading or history. The first failing part's error is returned unchanged.
  if (auto it = j->find("current"); it != j->end() && !it->is_null()) {
    auto d = DataFromJson(*it);
    if (!d.ok()) return d.error();
    doc.current = std::move(*d);
  }
  if (auto it = j->find("history"); it != j->end() && !it->is_null()) {
    auto h = HistoryFromJson(*it);
    if (!h.ok()) return h.error();
    doc.history = std::move(*h);
  }
  return doc;
}

}  // namespace usage
