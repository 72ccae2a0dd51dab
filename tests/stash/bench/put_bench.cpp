// Puts per second into a stash that already holds 5,000 entries; every put
// rewrites the whole manifest (and syncs it and the blob to disk).
//   build/bin/stash_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "stash/store.h"
#include "support/temp_dir.h"

namespace {

void BM_PutInto5000(benchmark::State& state) {
  namespace fs = std::filesystem;
  testsupport::TempDir tmp("qv-stash-bench");
  const fs::path dir = tmp / "stash";
  auto store = stash::Store::New(dir.string());
  if (!store.ok()) {
    state.SkipWithError(store.error().message().c_str());
    return;
  }
  // 5,000 entries recorded without content (as announced by other hosts);
  // recording them one by one would rewrite the manifest 5,000 times.
  const int64_t now = (*store)->NowMs();
  {
    stash::Entries seed;
    std::string text;
    for (int i = 0; i < 5000; ++i) {
      stash::BlobMeta m{"file-" + std::to_string(i) + ".png", 12345, now - i, "laptop", false, 0, "", i + 1};
      seed[base::HexEncode(base::RandomBytes(32))] = m;
    }
    (*store).reset();
    fs::create_directories(dir / "stash");
    std::ofstream(dir / "stash/manifest.json") << stash::EncodeManifest(5000, seed);
    store = stash::Store::New(dir.string());
  }
  int n = 0;
  for (auto _ : state) {
    std::istringstream in("pasted picture " + std::to_string(n++));
    auto h = (*store)->Put("picture.png", in, "client");
    if (!h.ok()) state.SkipWithError(h.error().message().c_str());
  }
  state.counters["puts/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
  state.counters["entries"] = static_cast<double>((*store)->FullManifest().size());
}
BENCHMARK(BM_PutInto5000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
