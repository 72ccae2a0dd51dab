// The stash manifest file (stash/manifest.json): the Lamport clock and every
// entry the host knows, tombstones included.
//
//   {
//     "lamport": 7,
//     "entries": {
//       "<hash>": {"name": ..., "size": ..., "time": ..., "from": ..., ...}
//     }
//   }
//
// Indented by two spaces, no final newline, hashes in ascending byte order,
// "<" ">" "&" written as \u escapes. The older bare form (the entries object
// alone) is read too.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "stash/meta.h"

namespace stash {

using Entries = std::map<std::string, BlobMeta>;

struct Manifest {
  int64_t lamport = 0;
  Entries entries;
  bool bare = false;  // read from the older form
  size_t dropped = 0;  // entries skipped: a key that is not a hash, or no record
};

std::string EncodeManifest(int64_t lamport, const Entries& entries);
// Fails when the text is neither form. Entries whose key is not a full hash
// or whose record is null are skipped (counted in `dropped`).
base::Result<Manifest> DecodeManifest(std::string_view text);

}  // namespace stash
