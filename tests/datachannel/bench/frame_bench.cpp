// Speed of the channel frame: encoding, decoding and chunked sends.
// Run by hand: build-*/bin/datachannel_frame_bench
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/malloc_tune.h"
#include "datachannel/frame.h"
#include "datachannel/speech_ops.h"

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

// 30 s of 24 kHz speech (720,000 samples) into 0x77 frames, header first, to a
// channel that records every frame (target: under 10 ms).
struct RecordingSender : datachannel::DCSender {
  base::Error Send(std::string_view frame) override {
    frames.emplace_back(frame);
    return {};
  }
  std::vector<std::string> frames;
};

void BM_AudioFraming30s(benchmark::State& state) {
  std::vector<float> samples(720000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 1000) / 1000.0f;
  for (auto _ : state) {
    RecordingSender s;
    datachannel::ChannelWriter w(s, "bench");
    auto seq = w.Lock();
    (void)seq.SendChunked(0x76, 0, R"({"reqId":7,"sampleRate":24000,"samples":720000})");
    for (const auto& p : datachannel::AudioPieces(7, samples)) {
      (void)seq.SendFrame(datachannel::Encode(0x77, 0, p.flags, p.payload));
    }
    benchmark::DoNotOptimize(s.frames.data());
  }
}
BENCHMARK(BM_AudioFraming30s)->Unit(benchmark::kMillisecond);

}  // namespace

// With the daemon's allocator settings: the frames' buffers are reused as
// they are in the daemon, not handed back to the kernel every iteration.
int main(int argc, char** argv) {
  base::TuneMalloc();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
