// Speed of relay sealing and opening for full 32 KiB messages and small ones.
// Run by hand: build-*/bin/e2e_relay_bench
#include <benchmark/benchmark.h>

#include "e2e/relay.h"

namespace {

// Measures sealing alone. The plaintext is filled with one byte repeated, and its size comes from
// each registered argument.
void BM_Seal(benchmark::State& state) {
  const std::string key(32, 'k');
  auto enc = *e2e::NewRelayEncryptor(key, 1);
  std::string msg(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(enc->Encrypt(msg));
  // Throughput counts only plaintext bytes, not the added nonce or tag.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Seal)->Arg(64)->Arg(32768);

// Each iteration seals and then opens, so the time covers a full round trip. The encryptor is
// built for the serving side, which the decryptor must accept.
void BM_SealOpen(benchmark::State& state) {
  const std::string key(32, 'k');
  auto enc = *e2e::NewRelayEncryptor(key, 1, e2e::RelaySide::kServing);
  auto dec = *e2e::NewRelayDecryptor(key);
  std::string msg(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    auto s = *enc->Encrypt(msg);
    // The nonce is passed as a 12-byte view over the sealed result's nonce array.
    benchmark::DoNotOptimize(dec->Decrypt(s.sealed, {reinterpret_cast<const char*>(s.nonce.data()), 12}));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// 64 bytes stands for a small message and 32768 for a full 32 KiB one.
BENCHMARK(BM_SealOpen)->Arg(64)->Arg(32768);

}  // namespace

BENCHMARK_MAIN();
