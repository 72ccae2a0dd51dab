// One manifest entry of the stash and the conflict rule between two of them.
// The same record travels in the synchronisation messages between hosts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace stash {

struct BlobMeta {
  std::string Name;       // the file name the blob was stored under
  int64_t Size = 0;       // bytes
  int64_t Time = 0;       // Unix milliseconds on the host that stored it
  std::string From;       // "local", "client" or a host name
  bool Deleted = false;   // a tombstone: the blob file is gone
  int64_t DeletedAt = 0;  // Unix milliseconds
  std::string Kind;       // a tag grouping blobs (shared documents use the name)
  int64_t Lamport = 0;    // stamp of the change that produced this record

  bool operator==(const BlobMeta&) const = default;
};

// {"name","size","time","from","deleted"?,"deletedAt"?,"kind"?,"lamport"?}:
// the optional keys are left out when false, zero or empty.
base::Json ToJson(const BlobMeta& m);
// Reads a record; unknown keys are ignored, a known key of the wrong type
// is an error.
base::Result<BlobMeta> MetaFromJson(const base::Json& j);

// Whether candidate `a` beats the current record `b` of the same hash: a
// missing candidate never does, any candidate beats a missing record, then
// the higher stamp, and on equal stamps a greater origin (byte order); on
// equal stamps and origins the rest of the record in a fixed order.
bool MetaNewer(const BlobMeta* a, const BlobMeta* b);

// A full hash: exactly 64 lower-case hexadecimal digits.
bool IsHash(std::string_view s);
// A key that may name a blob: 1 to 64 lower-case hexadecimal digits.
bool IsHashPrefix(std::string_view s);

}  // namespace stash
