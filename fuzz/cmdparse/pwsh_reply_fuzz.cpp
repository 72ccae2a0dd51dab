// Feeds arbitrary bytes, as a PowerShell parser helper's reply, to the reply
// decoder and the tree walk. Besides the sanitizers' own checks it traps when
// an error does not carry one of the decoder's prefixes, when a redirection's
// read-only flag disagrees with its operator and target, or when the same
// reply decodes differently twice.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmdparse/pwsh.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto got = cmdparse::ParsePwshJSON(body);
  if (!got.ok()) {
    const std::string& msg = got.error().message();
    if (msg.rfind("pwsh parse JSON: ", 0) != 0 && msg.rfind("pwsh parse: ", 0) != 0) __builtin_trap();
    return 0;
  }
  (void)got->HasUnsafe();
  for (const auto& seg : got->Segments) {
    for (const auto& r : seg.Redirs) {
      if (r.ReadOnly != cmdparse::IsReadOnlyRedir(r.Op, r.Target)) __builtin_trap();
    }
  }
  auto again = cmdparse::ParsePwshJSON(body);
  if (!again.ok() || again->Segments != got->Segments || again->Notes != got->Notes) __builtin_trap();
  return 0;
}
