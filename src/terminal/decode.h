// Reader of the screen-update and scrollback formats (tests, debug page).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "terminal/frame.h"

namespace terminal {

struct ScrollData {
  int StartLine = 0;
  int TotalLines = 0;
  std::vector<Row> Rows;
};

// Decodes bytes made by EncodeFrame. Cell widths are not on the wire and come
// back as 1. A truncated or malformed message is an error.
base::Result<Frame> DecodeFrame(std::string_view data);
base::Result<ScrollData> DecodeScrollData(std::string_view data);

// The text of a row: every cell's Char in column order.
std::string RowText(const Row& row);

}  // namespace terminal
