// Feeds arbitrary bytes to the bash command analysis. Besides the sanitizers'
// own checks it traps when an error does not carry the parse prefix, when a
// redirection's read-only flag disagrees with its operator and target, or
// when the same line analyses differently twice.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cmdparse/bash.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view src(reinterpret_cast<const char*>(data), size);
  auto got = cmdparse::ParseBash(src);
  if (!got.ok()) {
    if (got.error().message().rfind("bash parse: ", 0) != 0) __builtin_trap();
    return 0;
  }
  (void)got->HasUnsafe();
  for (const auto& seg : got->Segments) {
    for (const auto& r : seg.Redirs) {
      if (r.ReadOnly != cmdparse::IsReadOnlyRedir(r.Op, r.Target)) __builtin_trap();
    }
  }
  auto again = cmdparse::ParseBash(src);
  if (!again.ok() || again->Segments != got->Segments || again->Notes != got->Notes) __builtin_trap();
  return 0;
}
