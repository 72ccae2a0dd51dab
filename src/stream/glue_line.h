// The native glue's own diagnostics: one plain line straight to standard
// error, without the logger's time and source prefix.
#pragma once

#include <cstdio>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace stream {

template <typename... Args>
void GlueLine(fmt::format_string<Args...> f, Args&&... args) {
  std::string s = fmt::format(f, std::forward<Args>(args)...) + "\n";
  std::fwrite(s.data(), 1, s.size(), stderr);
}

}  // namespace stream
