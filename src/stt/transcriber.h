// Speech to text: a clip of 16 kHz mono samples becomes text with a whisper
// model. One transcription runs at a time, on one thread of the transcriber's
// own (the library's worker threads belong to the thread that calls it).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/thread.h"
#include "datachannel/slots.h"
#include "stt/engine.h"

namespace stt {

// A compute provider name, only reported.
using Provider = std::string;

inline constexpr int kSampleRate = 16000;

// STT_PROVIDER lower-cased (not trimmed), else "cuda".
Provider DetectProvider();

class Transcriber : public datachannel::STTDCHandler {
 public:
  ~Transcriber() override;
  Transcriber(const Transcriber&) = delete;
  Transcriber& operator=(const Transcriber&) = delete;

  // Samples exactly as given (nothing checks the rate) -> the segments'
  // texts joined with one space, trimmed.
  base::Result<std::string> Transcribe(const std::vector<float>& pcm) override;
  int SampleRate() override { return kSampleRate; }
  const Provider& provider() const { return provider_; }
  const std::string& language() const { return language_; }
  const std::string& model_path() const { return model_path_; }
  // Frees the model; later clips answer "stt: closed". Never fails.
  base::Error Close();

  // With a given engine (the tests' stand-ins).
  static base::Result<std::unique_ptr<Transcriber>> WithEngine(std::unique_ptr<Engine> engine,
                                                               const std::string& model_path,
                                                               const std::string& language);

 private:
  Transcriber(std::unique_ptr<Engine> engine, std::string model_path, std::string language);
  // Runs fn on the library thread and waits for it.
  void OnWorker(const std::function<void()>& fn);
  void WorkerLoop();

  const std::string model_path_;
  const std::string language_;
  const Provider provider_;
  std::unique_ptr<Engine> engine_;  // null once closed

  std::mutex mu_;  // one transcription (or close) at a time

  std::mutex q_mu_;
  std::condition_variable q_cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  base::Thread worker_;
};

// Loads the model at once ("stt: model path required", "stt: load model
// <path>: <cause>"). language: trimmed, blank is "auto".
base::Result<std::unique_ptr<Transcriber>> New(const std::string& model_path, const std::string& language);

// The processors in this process's affinity mask, counted once.
int ProcessorCount();

}  // namespace stt
