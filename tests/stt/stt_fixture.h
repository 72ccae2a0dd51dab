// Shared by the transcriber tests: a temporary folder, environment settings
// undone after each test, and the stand-in whisper library's records.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace stt::testing {

namespace fs = std::filesystem;

// The three paths come from build-time macros, and kSpeechDir is also where a failed fetch leaves
// its FAILED file for MissingFile to read.
inline const std::string kSpeechDir = QV_SPEECH_DIR;
inline const std::string kFixtures = QV_SPEECH_FIXTURES;
inline const std::string kStandin = QV_WHISPER_STANDIN;
inline std::string RealLib() { return kSpeechDir + "/whisper/libwhisper.so"; }
inline std::string Model(const std::string& name) { return kFixtures + "/whisper/" + name; }

// Returns "" when the path exists; otherwise it returns a reason, adding the text of
// kSpeechDir/FAILED when that file has any. Example: a missing "x.bin" with no FAILED text gives
// "x.bin is missing (run scripts/fetch-speech)".
inline std::string MissingFile(const std::string& path) {
  if (fs::exists(path)) return "";
  std::ifstream f(kSpeechDir + "/FAILED");
  std::stringstream why;
  why << f.rdbuf();
  return path + " is missing" + (why.str().empty() ? " (run scripts/fetch-speech)" : ": " + why.str());
}

using testsupport::ScopedEnv;

// The stand-in's records, read through its own functions.
class Standin {
 public:
  Standin() { handle_ = ::dlopen(kStandin.c_str(), RTLD_LAZY | RTLD_NOLOAD); }
  bool loaded() const { return handle_ != nullptr; }
  std::string LastParams() { return Call<const char* (*)()>("whisper_standin_last_params")(); }
  int LiveStates() { return Call<int (*)()>("whisper_standin_live_states")(); }
  int MaxInRun() { return Call<int (*)()>("whisper_standin_max_in_run")(); }
  int InRun() { return Call<int (*)()>("whisper_standin_in_run")(); }
  int Runs() { return Call<int (*)()>("whisper_standin_runs")(); }
  int LogSetBeforeLoad() { return Call<int (*)()>("whisper_standin_log_set_before_load")(); }

 private:
  template <typename F>
  F Call(const char* name) {
    return reinterpret_cast<F>(::dlsym(handle_, name));
  }
  void* handle_;
};

class SttTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_;
  void SetUp() override {
    dir_ = tmp_.path();
    for (const char* v : {"QV_WHISPER_VERSION", "QV_WHISPER_SEGMENTS", "QV_WHISPER_MULTILINGUAL", "QV_WHISPER_LANGS",
                          "QV_WHISPER_FAIL", "QV_WHISPER_RUN_MS", "STT_PROVIDER"}) {
      env_.emplace_back(std::make_unique<ScopedEnv>(v, nullptr));
    }
  }
  void TearDown() override {
    // Destroying the ScopedEnv objects restores every variable this test set or unset.
    env_.clear();
  }
  // Skips unless the stand-in was built; points STT_WHISPER_LIB at it.
  bool UseStandin() {
    std::string why = MissingFile(kStandin);
    if (!why.empty()) {
      skip_ = why;
      return false;
    }
    Set("STT_WHISPER_LIB", kStandin);
    return true;
  }
  // Both the real library and the en.bin model must exist; the first one missing becomes the skip
  // reason.
  bool UseRealLibrary() {
    for (const auto& p : {RealLib(), Model("en.bin")}) {
      std::string why = MissingFile(p);
      if (!why.empty()) {
        skip_ = why;
        return false;
      }
    }
    Set("STT_WHISPER_LIB", RealLib());
    return true;
  }
  // Set and Unset go through env_ too, so each change is undone in TearDown.
  void Set(const char* name, const std::string& value) { env_.emplace_back(std::make_unique<ScopedEnv>(name, value)); }
  void Unset(const char* name) { env_.emplace_back(std::make_unique<ScopedEnv>(name, nullptr)); }
  // A model file for the stand-in (any readable file).
  std::string StandinModel() {
    // The temporary ofstream writes and closes at the end of the statement, so the file is
    // complete when the path is returned.
    std::string p = (dir_ / "ggml-standin.bin").string();
    std::ofstream(p) << "model";
    return p;
  }

  fs::path dir_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  // The reason the QV_USE_* macros pass to GTEST_SKIP.
  std::string skip_;
};

// These are macros because GTEST_SKIP returns only from the function it is written in, which must
// be the test body.
#define QV_USE_STANDIN()                          \
  do {                                            \
    if (!UseStandin()) GTEST_SKIP() << skip_;     \
  } while (0)
#define QV_USE_REAL_WHISPER()                       \
  do {                                              \
    if (!UseRealLibrary()) GTEST_SKIP() << skip_;   \
  } while (0)

}  // namespace stt::testing
