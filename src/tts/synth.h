// The synthesiser: one prepared text becomes 24 kHz mono samples with the
// Kokoro-82M model, run by ONNX Runtime (loaded at run time, see ort.h). The
// runtime and the session are set up on the first request; phonemes, voices
// and tensors are prepared in parallel, only the inference runs one at a time.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tts/ort.h"
#include "tts/ssml.h"  // kSampleRate

namespace tts {

// The name of an ONNX Runtime execution provider ("cpu", "cuda", "coreml",
// "directml", or anything TTS_PROVIDER holds).
using Provider = std::string;

inline constexpr size_t kVoiceRows = 510;
inline constexpr size_t kStyleDim = 256;
inline constexpr size_t kVoiceFileSize = kVoiceRows * kStyleDim * 4;  // 522,240 bytes

// One voice's style vectors: 510 rows of 256 values.
struct VoiceTensor {
  std::vector<float> values;  // row-major, kVoiceRows * kStyleDim
  // A copy of row min(n, 509).
  std::vector<float> StyleForLen(size_t n) const;
};

// Reads a voice file: exactly 522,240 bytes of little-endian float32 values.
base::Result<VoiceTensor> LoadVoice(const std::string& path);

// The model's vocabulary: phoneme code point -> token id (115 entries).
const std::map<char32_t, int64_t>& Vocab();
// [0], the ids of the known characters among the first 508 code points of
// ipa, [0].
std::vector<int64_t> Tokenize(std::string_view ipa);

// Records the runtime library of a bundle (used when TTS_ORT_LIB is unset).
void SetORTLib(const std::string& path);

class Synth {
 public:
  // cache_dir holds model.onnx and voices/<voice>.bin. Touches nothing.
  explicit Synth(const std::string& cache_dir);
  ~Synth();
  Synth(const Synth&) = delete;
  Synth& operator=(const Synth&) = delete;

  // Samples at SampleRate() for text. An empty voice is "bm_lewis"; a speed
  // of 0 is 1.0. The context bounds the phonemiser.
  base::Result<std::vector<float>> Generate(const base::Context& ctx, std::string_view text, std::string voice,
                                            float speed);
  // The same from a phoneme string (no espeak-ng); for measurements.
  base::Result<std::vector<float>> GenerateFromPhonemes(std::string_view ipa, std::string voice, float speed);
  int SampleRate() const { return kSampleRate; }
  // Releases the session and its options; later requests answer
  // "synthesiser closed".
  void Close();

  const std::string& model_path() const { return model_path_; }
  const std::string& voices_dir() const { return voices_dir_; }
  // The provider the session runs on ("" before the set-up succeeded).
  Provider provider() const;

 private:
  base::Error EnsureInit();
  // The runtime once the set-up has succeeded and the synthesiser is open.
  base::Result<ort::Runtime*> ReadyRuntime();
  base::Error InitORT();
  base::Result<std::vector<float>> GenerateIPA(ort::Runtime* rt, std::string_view text, std::string_view ipa,
                                               const std::string& voice, float speed);
  base::Result<std::shared_ptr<const VoiceTensor>> LoadNamedVoice(const std::string& name);

  const std::string model_path_;
  const std::string voices_dir_;

  std::mutex init_mu_;  // the once-only guard of the set-up
  bool init_done_ = false;
  base::Error init_err_;

  mutable std::mutex mu_;  // one inference at a time; guards the fields below
  ort::Runtime* rt_ = nullptr;
  ort::Session session_;
  ort::SessionOptions session_opts_;
  Provider provider_;
  bool closed_ = false;

  std::mutex voices_mu_;  // held across a voice file read, never with mu_
  std::map<std::string, std::shared_ptr<const VoiceTensor>> voices_;
};

std::unique_ptr<Synth> NewSynth(const std::string& cache_dir);

// Internals, also used by the tests.
std::vector<Provider> PreferenceOrder();
// True for the voice names that may become a file name.
bool ValidVoiceName(std::string_view name);
// How many sessions this process has created.
int SessionsCreatedForTest();

}  // namespace tts
