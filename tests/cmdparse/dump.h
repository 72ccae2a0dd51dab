// Compact JSON form of an analysis, for table-driven tests:
// {"segs":[{"assigns":[..],"argv":[..],"redirs":[[op,target,targetUnsafe,readOnly]],"unsafe":".."}],"notes":[..]}
// Empty assigns, redirs, unsafe, segs and notes are left out.
#pragma once

#include <string>

#include "base/json.h"
#include "cmdparse/types.h"

inline std::string Dump(const cmdparse::ParsedCommand& pc) {
  base::Json j = base::Json::object();
  for (const auto& s : pc.Segments) {
    base::Json o = base::Json::object();
    if (!s.Assigns.empty()) o["assigns"] = s.Assigns;
    o["argv"] = s.Argv;
    for (const auto& r : s.Redirs) o["redirs"].push_back({r.Op, r.Target, r.TargetUnsafe, r.ReadOnly});
    if (!s.Unsafe.empty()) o["unsafe"] = s.Unsafe;
    j["segs"].push_back(o);
  }
  if (!pc.Notes.empty()) j["notes"] = pc.Notes;
  return j.dump();
}

// Re-dumps hand-written expected JSON so spacing does not matter.
inline std::string Canon(const std::string& json) { return base::Json::parse(json).dump(); }
