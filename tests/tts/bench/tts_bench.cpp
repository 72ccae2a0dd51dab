// Speed of the text stages on a long reply, of one espeak-ng call, and of the
// synthesiser on the stand-in model (or a real one).
//   build/bin/tts_bench
// Phonemize runs 30 single calls; its "median" line is the p50 of one call.
// QV_KOKORO_DIR naming a folder with a real model.onnx and voices/ makes the
// Generate benchmarks use it; its real-time factor is then a real one.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "tts/synth.h"

#include "tts/phonemes.h"
#include "tts/ssml.h"
#include "tts/text.h"
#include "support/temp_dir.h"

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

// A synthesiser folder: QV_KOKORO_DIR, else a temporary copy of the stand-in
// model with the cached bm_lewis voice.
std::string SynthDir(benchmark::State& state) {
  if (const char* real = std::getenv("QV_KOKORO_DIR")) return real;
  namespace fs = std::filesystem;
  static std::string dir;
  if (dir.empty()) {
    static testsupport::TempDir tmp("qv-tts-bench");
    dir = tmp.path();
    std::error_code ec;
    fs::create_directories(dir + "/voices");
    fs::copy_file(std::string(QV_SPEECH_FIXTURES) + "/kokoro/kokoro_sig.onnx", dir + "/model.onnx",
                  fs::copy_options::overwrite_existing, ec);
    if (!ec) {
      fs::copy_file(std::string(QV_SPEECH_DIR) + "/kokoro/voices/bm_lewis.bin", dir + "/voices/bm_lewis.bin",
                    fs::copy_options::overwrite_existing, ec);
    }
    if (ec) {
      state.SkipWithError(("speech files missing: " + ec.message()).c_str());
      return "";
    }
  }
  return dir;
}

tts::Synth* BenchSynth(benchmark::State& state) {
  static std::unique_ptr<tts::Synth> synth;
  if (!synth) {
    std::string dir = SynthDir(state);
    if (dir.empty()) return nullptr;
    if (!std::getenv("TTS_ORT_LIB")) {
      ::setenv("TTS_ORT_LIB", (std::string(QV_SPEECH_DIR) + "/onnxruntime/libonnxruntime.so.1").c_str(), 1);
    }
    tts::SetEspeakPaths("", "");
    synth = tts::NewSynth(dir);
  }
  return synth.get();
}

const char* kFox = "The quick brown fox jumps over the lazy dog.";

// The whole call: espeak-ng, tokens, voice row, inference, copy.
void BM_Generate(benchmark::State& state) {
  tts::Synth* synth = BenchSynth(state);
  if (!synth) return;
  size_t samples = 0;
  for (auto _ : state) {
    auto r = synth->Generate({}, kFox, "", 1);
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    samples = r->size();
  }
  // Real-time factor: call time / audio time (a plumbing figure on the stand-in).
  state.counters["samples"] = static_cast<double>(samples);
  state.counters["audio_s"] = static_cast<double>(samples) / tts::kSampleRate;
}
BENCHMARK(BM_Generate)->Unit(benchmark::kMillisecond)->Iterations(30);

// The phonemes alone, and everything after them.
void BM_GeneratePhonemesOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto r = tts::Phonemize(kFox, "en-gb");
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
  }
}
BENCHMARK(BM_GeneratePhonemesOnly)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_GenerateAfterPhonemes(benchmark::State& state) {
  tts::Synth* synth = BenchSynth(state);
  if (!synth) return;
  auto ipa = tts::Phonemize(kFox, "en-gb");
  if (!ipa.ok()) {
    state.SkipWithError(ipa.error().message().c_str());
    return;
  }
  size_t samples = 0;
  for (auto _ : state) {
    auto r = synth->GenerateFromPhonemes(*ipa, "", 1);
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    samples = r->size();
  }
  state.counters["samples"] = static_cast<double>(samples);
}
BENCHMARK(BM_GenerateAfterPhonemes)->Unit(benchmark::kMicrosecond);

long RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// RSS after 10,000 calls against RSS after 100 (target: within 2 MB).
void BM_GenerateRss(benchmark::State& state) {
  tts::Synth* synth = BenchSynth(state);
  if (!synth) return;
  auto ipa = tts::Phonemize(kFox, "en-gb");
  if (!ipa.ok()) {
    state.SkipWithError(ipa.error().message().c_str());
    return;
  }
  long after100 = 0, after10000 = 0;
  for (auto _ : state) {
    for (int i = 1; i <= 10000; ++i) {
      auto r = synth->GenerateFromPhonemes(*ipa, "", 1);
      if (!r.ok()) {
        state.SkipWithError(r.error().message().c_str());
        return;
      }
      if (i == 100) after100 = RssKiB();
    }
    after10000 = RssKiB();
  }
  state.counters["rss_after_100_KiB"] = static_cast<double>(after100);
  state.counters["rss_after_10000_KiB"] = static_cast<double>(after10000);
  state.counters["growth_KiB"] = static_cast<double>(after10000 - after100);
}
BENCHMARK(BM_GenerateRss)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
