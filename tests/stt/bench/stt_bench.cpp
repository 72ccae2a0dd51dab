// Transcribe of a 10 s clip.
//   build/bin/stt_bench
// On the synthetic en.bin this is the plumbing cost (state, mel and the
// library's fixed work; target under 0.5 s). With QV_WHISPER_MODEL naming a
// real model it reports the real-time factor of that model.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

#include "stt/transcriber.h"

namespace {

void BM_Transcribe10s(benchmark::State& state) {
  std::string model = std::string(QV_SPEECH_FIXTURES) + "/whisper/en.bin";
  if (const char* real = std::getenv("QV_WHISPER_MODEL")) model = real;
  if (!std::getenv("STT_WHISPER_LIB")) {
    ::setenv("STT_WHISPER_LIB", (std::string(QV_SPEECH_DIR) + "/whisper/libwhisper.so").c_str(), 1);
  }
  auto t = stt::New(model, "en");
  if (!t.ok()) {
    state.SkipWithError(t.error().message().c_str());
    return;
  }
  std::vector<float> clip(16000 * 10);
  for (size_t i = 0; i < clip.size(); ++i) clip[i] = 0.1f * std::sin(static_cast<float>(i) * 0.05f);
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto r = (*t)->Transcribe(clip);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
  }
  // Real-time factor: transcription time / clip length.
  state.counters["rtf"] = total / static_cast<double>(state.iterations()) / 10.0;
}
BENCHMARK(BM_Transcribe10s)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
