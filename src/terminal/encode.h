// The binary screen-update and scrollback formats sent to clients.
// All integers are big-endian; narrower fields carry the low bits.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "terminal/frame.h"

namespace terminal {

// The screen-update bytes of a frame.
std::string EncodeFrame(const Frame& f);
// The same for a frame whose scrollback rows come already encoded: `sb_count`
// rows of EncodeRow bytes in `sb_rows` (f.ScrollbackRows is not read).
std::string EncodeFrameWith(const Frame& f, size_t sb_count, std::string_view sb_rows);
// A scrollback reply: the requested start line, the scrollback's total line
// count and the rows found.
std::string EncodeScrollData(const std::vector<Row>& rows, int startLine, int totalLines);
// Appends one row in the run-length row encoding.
void EncodeRow(std::string& buf, const Row& row);
// The run rule: colours (compared even when unset), their flags and attributes.
bool SameStyle(const Cell& a, const Cell& b);

}  // namespace terminal
