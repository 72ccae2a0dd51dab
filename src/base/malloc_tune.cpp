#include "base/malloc_tune.h"

#include <malloc.h>

namespace base {
namespace {

constexpr int kMallocArenas = 4;
constexpr int kMallocTrim = 8 << 20;
constexpr int kMallocMmap = 1 << 20;

}  // namespace

void TuneMalloc() {
  // A few malloc arenas: with one per core and thread burst (64 here) each
  // keeps its own resident pages after a flood of connections, trimmed or
  // not (measured: 9.6 MB left in 64 arenas holding 2.4 MB).
  ::mallopt(M_ARENA_MAX, kMallocArenas);
  // Bulk transfers allocate and free a few message buffers per 32 KiB; with
  // the default threshold every free at an arena's top hands pages back
  // (madvise, a TLB flush on every core) and the next message takes them
  // again. Up to kMallocTrim per arena stays.
  ::mallopt(M_TRIM_THRESHOLD, kMallocTrim);
  ::mallopt(M_MMAP_THRESHOLD, kMallocMmap);
}

void TrimMalloc() { ::malloc_trim(0); }

}  // namespace base
