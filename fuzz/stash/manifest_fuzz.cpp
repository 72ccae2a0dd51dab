// Feeds arbitrary bytes to the manifest loader; whatever loads must write
// back and load again to the same entries.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "stash/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = stash::DecodeManifest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m.ok()) return 0;
  for (const auto& [hash, meta] : m->entries) {
    if (!stash::IsHash(hash)) __builtin_trap();
  }
  const std::string text = stash::EncodeManifest(m->lamport, m->entries);
  auto again = stash::DecodeManifest(text);
  if (!again.ok() || again->bare || again->lamport != m->lamport || again->entries != m->entries) __builtin_trap();
  if (stash::EncodeManifest(again->lamport, again->entries) != text) __builtin_trap();
  return 0;
}
