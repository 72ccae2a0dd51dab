/*
 * Turns displays into the JSON objects that clients receive: four fields are always written, and
 * the rest only when they are non-zero, non-empty or true, so a default value is left out rather
 * than sent as zero.
 */
#include "capture/display.h"

namespace capture {

base::Json ToJson(const Display& d) {
  base::Json j = base::Json::object();
  j["id"] = d.ID;
  j["name"] = d.Name;
  j["width"] = d.Width;
  j["height"] = d.Height;
  if (d.X != 0) j["x"] = d.X;
  if (d.Y != 0) j["y"] = d.Y;
  if (!d.AdapterName.empty()) j["adapterName"] = d.AdapterName;
  if (d.AdapterID != 0) j["adapterID"] = d.AdapterID;
  if (d.VendorID != 0) j["vendorID"] = d.VendorID;
  if (d.Virtual) j["virtual"] = true;
  return j;
}

base::Json ToJson(const std::vector<Display>& list) {
  base::Json a = base::Json::array();
  for (const auto& d : list) a.push_back(ToJson(d));
  return a;
}

}  // namespace capture
