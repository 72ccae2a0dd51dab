// Helpers of the stream tests: the loading probe (vaapi_load_probe) in a
// fresh process with a chosen library path, and the process's open
// descriptors.
#pragma once

#include <dirent.h>

#include <cstdio>
#include <string>

namespace streamtest {

// The probe's output; `fakes` first on its library path ("" for none),
// `mode` its argument.
inline std::string Probe(const std::string& fakes, const std::string& mode = "") {
  std::string cmd = "env -u LD_LIBRARY_PATH " + (fakes.empty() ? "" : "LD_LIBRARY_PATH=" + fakes + " ") +
                    std::string(QV_BIN_DIR) + "/vaapi_load_probe " + mode;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

inline int OpenDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (d && ::readdir(d)) n++;
  if (d) ::closedir(d);
  return n;
}

}  // namespace streamtest
