// Speed of the text stages on a long reply, and of one espeak-ng call.
//   build/bin/tts_bench
// Phonemize runs 30 single calls; its "median" line is the p50 of one call.
#include <benchmark/benchmark.h>

#include <string>

#include "tts/phonemes.h"
#include "tts/ssml.h"
#include "tts/text.h"

namespace {

// About 64 KiB of reply text full of abbreviations, years, parentheses and
// dashes, with 1,000 SSML tags spread through it.
std::string LongReply() {
  const char* pieces[] = {
      "Mr. Smith (the U.S.A. lead) met Dr. Jones in 1984, e.g. at the U.K. office etc. ",
      "The 2025 release \u2014 cf. the notes \u2014 fixed it\u2026 don\u2019t worry vs. before. ",
      "<break time='300ms'/> ",
      "<prosody rate='slow'>slowly now (really) i.e. calmly</prosody> ",
      "<emphasis level='strong'>N.B. this matters</emphasis>\n\n",
  };
  std::string out;
  int tags = 0;
  for (size_t i = 0; out.size() < 64 * 1024; ++i) {
    const char* p = pieces[i % 5];
    if (i % 5 >= 2) {
      if (tags >= 1000) p = pieces[i % 2];
      else tags += (i % 5 == 2) ? 1 : 2;
    }
    out += p;
  }
  return out;
}

void BM_SpeechClean(benchmark::State& state) {
  const std::string text = LongReply();
  for (auto _ : state) benchmark::DoNotOptimize(tts::SpeechClean(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SpeechClean)->Unit(benchmark::kMillisecond);

void BM_ParseSSML(benchmark::State& state) {
  const std::string text = tts::SpeechClean(LongReply());
  for (auto _ : state) benchmark::DoNotOptimize(tts::ParseSSML(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseSSML)->Unit(benchmark::kMillisecond);

void BM_SplitSentences(benchmark::State& state) {
  const std::string text = tts::SpeechClean(LongReply());
  for (auto _ : state) benchmark::DoNotOptimize(tts::SplitSentences(text));
}
BENCHMARK(BM_SplitSentences)->Unit(benchmark::kMillisecond);

void BM_Phonemize20Words(benchmark::State& state) {
  const std::string sentence =
      "The quick brown fox jumps over the lazy dog while seven happy children watch it from the old wooden bridge.";
  tts::SetEspeakPaths("", "");
  for (auto _ : state) {
    auto r = tts::Phonemize(sentence, "en-us");
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_Phonemize20Words)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(30)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
