// One display as clients see it, and the display list sent to every client
// (control message 0x45) as a JSON array.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace capture {

struct Display {
  int64_t ID = 0;  // position in the list, or the NvFBC output id
  std::string Name;
  int Width = 0;
  int Height = 0;
  int X = 0;
  int Y = 0;
  std::string AdapterName;
  int AdapterID = 0;
  uint32_t VendorID = 0;
  bool Virtual = false;

  bool operator==(const Display&) const = default;
};

// id, name, width and height always; x, y, adapterName, adapterID, vendorID
// and virtual only when set.
base::Json ToJson(const Display& d);
base::Json ToJson(const std::vector<Display>& list);

}  // namespace capture
