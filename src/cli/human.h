// Texts the companion commands show: byte sizes, ages, and a table whose
// columns line up by characters (code points), not bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cli {

// 1023 B, 1.0 KB, 1.2 KB (1,280 bytes: an exact half goes to the even
// digit), 1024.0 KB, 1.0 MB, ... GB.
std::string HumanSize(int64_t n);
// Whole seconds: "59s", "1m", "59m", "1h", "1 day", "2 days"; negative
// seconds for a time in the future.
std::string HumanAge(int64_t seconds);

// Rows of cells; every column but the last is as wide as its widest cell
// plus two blanks; the last cell of a row is not padded.
std::string AlignColumns(const std::vector<std::vector<std::string>>& rows);

}  // namespace cli
