// The allocator settings of the daemon's process.
#pragma once

namespace base {

// A few malloc arenas, and freed memory kept for reuse up to a bound instead
// of handed back to the kernel after every large free. Called once, early,
// before threads start; benchmarks of daemon paths call it too, so they
// measure what the daemon pays.
void TuneMalloc();

// Hands freed memory at the top of every arena back to the kernel.
void TrimMalloc();

}  // namespace base
