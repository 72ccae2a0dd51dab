// What the transcriber needs of a speech-to-text engine. The library engine
// (whisper_engine.cpp) serves it from whisper.cpp loaded at run time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace stt {

struct RunParams {
  std::string language;  // "" leaves the library's default in place
  int threads = 1;
};

class Engine {
 public:
  virtual ~Engine() = default;
  // Loads the model. The error is the cause alone.
  virtual base::Error Load(const std::string& model_path) = 0;
  virtual bool Multilingual() = 0;
  // The library's id of a language code, -1 when unknown.
  virtual int LangId(const std::string& code) = 0;
  // One transcription over a fresh state: the segments' texts as the library
  // gives them. The state is freed on every path.
  virtual base::Result<std::vector<std::string>> Run(const RunParams& params, const float* pcm, size_t n) = 0;
  virtual void Free() = 0;
};

// Errors of Run: "new context: ..." (the state could not be made) or
// "process: ..." (the run failed).
inline constexpr const char* kNewContextKind = "new-context";

// whisper.cpp from the first library found: STT_WHISPER_LIB, else
// libwhisper.so in the bundle root above the model's folder, else
// "libwhisper.so.1" and "libwhisper.so" through the loader's path.
base::Result<std::unique_ptr<Engine>> NewLibraryEngine(const std::string& model_path);

// The language the library engine handed to the library in its last run.
std::string LastLanguageForTest();

}  // namespace stt
