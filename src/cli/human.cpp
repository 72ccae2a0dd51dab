/*
 * Formats byte counts and ages into short texts, and pads table cells so columns line up by code
 * point count.
 */
#include "cli/human.h"

#include <cstdio>

#include "base/strings.h"

namespace cli {

std::string HumanSize(int64_t n) {
  char buf[64];
  // printf rounds the exact binary value to nearest, a half to even.
  if (n < 1024) {
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(n));
  } else if (n < 1048576) {
    // The unit is chosen before rounding, so 1048575 bytes gives 1023.999 KB, printed as "1024.0
    // KB".
    std::snprintf(buf, sizeof buf, "%.1f KB", static_cast<double>(n) / 1024.0);
  } else if (n < 1073741824) {
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(n) / 1048576.0);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f GB", static_cast<double>(n) / 1073741824.0);
  }
  return buf;
}

std::string HumanAge(int64_t s) {
  if (s >= 86400) {
    // Whole days by integer division: 172800 gives "2 days", and 86399 stays "23h". Negative input
    // passes every test and ends as "-5s".
    int64_t days = s / 3600 / 24;
    return days == 1 ? "1 day" : std::to_string(days) + " days";
  }
  if (s >= 3600) return std::to_string(s / 3600) + "h";
  if (s >= 60) return std::to_string(s / 60) + "m";
  return std::to_string(s) + "s";
}

std::string AlignColumns(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> width;
  for (const auto& row : rows) {
    // The last cell of a row never widens its column, and rows may differ in length.
    for (size_t i = 0; i + 1 < row.size(); ++i) {
      if (width.size() <= i) width.resize(i + 1, 0);
      width[i] = std::max(width[i], base::DecodeUTF8(row[i]).size());
    }
  }
  std::string out;
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      out += row[i];
      if (i + 1 == row.size()) break;
      // width[i] covers this cell because it is not its row's last, so at least two blanks always
      // follow it.
      out.append(width[i] + 2 - base::DecodeUTF8(row[i]).size(), ' ');
    }
    out += '\n';
  }
  return out;
}

}  // namespace cli
