// Shared by the synthesiser tests: a temporary HOME and cache folder with the
// stand-in Kokoro model, generated voices and a fake espeak-ng that prints a
// fixed phoneme string and records its arguments.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "tts/phonemes.h"
#include "tts/synth.h"
#include "support/temp_dir.h"

namespace tts::testing {

namespace fs = std::filesystem;

inline const std::string kSpeechDir = QV_SPEECH_DIR;
inline const std::string kFixtures = QV_SPEECH_FIXTURES;
inline std::string OrtLib() { return kSpeechDir + "/onnxruntime/libonnxruntime.so.1"; }
inline std::string FixtureModel(const std::string& name) { return kFixtures + "/kokoro/" + name; }

// Why the speech cache cannot serve a test ("" when it can).
inline std::string MissingSpeechFile(const std::string& path) {
  if (fs::exists(path)) return "";
  std::ifstream f(kSpeechDir + "/FAILED");
  std::stringstream why;
  why << f.rdbuf();
  return path + " is missing" + (why.str().empty() ? " (run scripts/fetch-speech)" : ": " + why.str());
}

inline std::string ReadAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void WriteAll(const fs::path& p, std::string_view data, mode_t mode = 0644) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << data;
  f.close();
  ::chmod(p.c_str(), mode);
}

// A voice whose value (r, c) is r + c/1000.
inline std::string GeneratedVoice(size_t size = kVoiceFileSize) {
  std::string out(kVoiceFileSize, '\0');
  for (size_t r = 0; r < kVoiceRows; ++r) {
    for (size_t c = 0; c < kStyleDim; ++c) {
      float v = static_cast<float>(r) + static_cast<float>(c) / 1000.0f;
      std::memcpy(&out[(r * kStyleDim + c) * 4], &v, 4);
    }
  }
  out.resize(size);
  return out;
}

inline std::vector<float> Row(const std::string& voice_bytes, size_t row) {
  std::vector<float> out(kStyleDim);
  std::memcpy(out.data(), voice_bytes.data() + row * kStyleDim * 4, kStyleDim * 4);
  return out;
}

using testsupport::ScopedEnv;

// The phoneme string the fake espeak-ng prints ("həlˈoʊ": 6 known characters).
inline const std::string kFakeIPA = "h\u0259l\u02C8o\u028A";
inline const std::vector<int64_t> kFakeIds = {0, 50, 83, 54, 156, 57, 135, 0};

class SpeechTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_;
  void SetUp() override {
    dir_ = tmp_.path();
    home_.emplace("HOME", (dir_ / "home").c_str());
    fs::create_directories(dir_ / "home");
    cache_ = dir_ / "cache";
    fs::create_directories(cache_ / "voices");
    SetFakeIPA(kFakeIPA);
    WriteAll(dir_ / "espeak-ng",
             "#!/bin/sh\necho \"$@\" >> '" + (dir_ / "espeak-args").string() + "'\ncat > /dev/null\ncat '" +
                 (dir_ / "ipa").string() + "'\n",
             0755);
    SetEspeakPaths((dir_ / "espeak-ng").string(), "");
  }
  void TearDown() override {
    SetEspeakPaths("", "");
  }

  // Skips unless the cached runtime library and the stand-in models exist.
  bool NeedRuntime() {
    for (const auto& p : {OrtLib(), FixtureModel("kokoro_sig.onnx")}) {
      std::string why = MissingSpeechFile(p);
      if (!why.empty()) {
        skip_reason_ = why;
        return false;
      }
    }
    ort_lib_.emplace("TTS_ORT_LIB", OrtLib().c_str());
    return true;
  }
  void InstallModel(const std::string& name = "kokoro_sig.onnx") {
    fs::copy_file(FixtureModel(name), cache_ / "model.onnx", fs::copy_options::overwrite_existing);
  }
  void InstallVoice(const std::string& name, const std::string& bytes = GeneratedVoice()) {
    WriteAll(cache_ / "voices" / (name + ".bin"), bytes);
  }
  void SetFakeIPA(const std::string& ipa) { WriteAll(dir_ / "ipa", ipa + "\n"); }
  std::string EspeakArgs() { return ReadAll(dir_ / "espeak-args"); }

  // The stand-in's output for ids, speed and a style row.
  static std::vector<float> Expected(const std::vector<int64_t>& ids, float speed, const std::vector<float>& row) {
    std::vector<float> out;
    for (int64_t id : ids) out.push_back(static_cast<float>(id) * speed);
    out.insert(out.end(), row.begin(), row.end());
    return out;
  }

  fs::path dir_;
  fs::path cache_;
  std::optional<ScopedEnv> home_;
  std::optional<ScopedEnv> ort_lib_;
  std::string skip_reason_;
};

#define QV_NEED_RUNTIME()                   \
  do {                                      \
    if (!NeedRuntime()) GTEST_SKIP() << skip_reason_; \
  } while (0)

}  // namespace tts::testing
