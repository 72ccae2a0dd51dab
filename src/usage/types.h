// The usage figures and their JSON form: one reading (Claude windows, Codex
// windows, extra spending, when it was made), the points of the history, and
// the usage document {current, history} that the portal and the clients get.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <date/tz.h>

#include "base/error.h"
#include "base/json.h"
#include "usage/codex.h"

namespace usage {

// One Claude usage window.
struct Entry {
  std::string Label;
  int64_t Percent = 0;
  std::string Resets;    // the reset text as the usage screen wrote it
  int64_t ResetsAt = 0;  // Unix seconds; 0 when unknown
};

// One reading.
struct Data {
  std::vector<Entry> Entries;  // "entries": null when empty
  std::optional<CodexUsage> Codex;
  double ExtraSpent = 0;
  std::chrono::system_clock::time_point FetchedAt{};
};

// A published reading is never changed: each poll or ingest installs a new one.
using DataPtr = std::shared_ptr<const Data>;

struct HistoryPoint {
  int64_t Time = 0;     // "t", Unix seconds
  int64_t Session = 0;  // "s"
  int64_t Weekly = 0;   // "w"
  int64_t CodexPrimary = 0;    // "cp", left out when 0
  int64_t CodexSecondary = 0;  // "cs", left out when 0
  bool operator==(const HistoryPoint&) const = default;
};

// RFC 3339 in `zone` (the local zone when null): a fraction of at most nine
// digits without trailing zeros (none when zero), "Z" for a zero offset.
std::string FormatTime(std::chrono::system_clock::time_point t, const date::time_zone* zone = nullptr);
// RFC 3339 with any fraction and "Z" or a numeric offset; nullopt otherwise.
std::optional<std::chrono::system_clock::time_point> ParseTime(std::string_view text);

base::Json ToJson(const Data& d, const date::time_zone* zone = nullptr);
base::Json ToJson(const HistoryPoint& p);
base::Json ToJson(const std::vector<HistoryPoint>& h);
// The history as usage-history.json holds it: the same bytes as ToJson(h)
// indented by two spaces, written without a JSON document in between.
std::string EncodeHistoryFile(const std::vector<HistoryPoint>& h);
// A reading as the portal, the clients and the file carry it. Unknown keys
// are ignored; a member of the wrong type fails.
base::Result<Data> DataFromJson(const base::Json& j);
base::Result<std::vector<HistoryPoint>> HistoryFromJson(const base::Json& j);

// The usage document {"current": ..., "history": [...]}.
std::string EncodeDocument(const Data& current, const std::vector<HistoryPoint>& history,
                           const date::time_zone* zone = nullptr);
struct Document {
  std::optional<Data> current;  // absent or null: none
  std::optional<std::vector<HistoryPoint>> history;
};
base::Result<Document> DecodeDocument(std::string_view payload);

}  // namespace usage
