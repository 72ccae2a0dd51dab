// Speed of the channel frame: encoding, decoding and chunked sends.
// Run by hand: build-*/bin/datachannel_frame_bench
#include <benchmark/benchmark.h>

#include <string>

#include "datachannel/frame.h"

namespace {

class NullSender : public datachannel::DCSender {
 public:
  base::Error Send(std::string_view frame) override {
    bytes += frame.size();
    return {};
  }
  size_t bytes = 0;
};

void BM_Encode(benchmark::State& state) {
  std::string payload(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(datachannel::Encode(0x05, 7, 0, payload));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Encode)->Arg(64)->Arg(4096)->Arg(65532);

void BM_Decode(benchmark::State& state) {
  std::string msg = datachannel::Encode(0x05, 7, 0, std::string(4096, 'x'));
  for (auto _ : state) benchmark::DoNotOptimize(datachannel::Decode(msg));
}
BENCHMARK(BM_Decode);

void BM_SendChunked(benchmark::State& state) {
  std::string payload(static_cast<size_t>(state.range(0)), 'x');
  NullSender s;
  datachannel::ChannelWriter w(s, "bench");
  for (auto _ : state) benchmark::DoNotOptimize(w.SendChunked(0x65, 0, payload));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SendChunked)->Arg(1 << 20)->Arg(16 << 20);

}  // namespace

BENCHMARK_MAIN();
