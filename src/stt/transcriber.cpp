/*
 * Runs every engine call on one worker thread that the transcriber owns. OnWorker queues a closure
 * under q_mu_, wakes the worker and blocks until the closure has run, so engine work happens on
 * that thread while the caller waits. mu_ lets one Transcribe or Close run at a time. WithEngine
 * loads the model through the worker, and Transcribe then resolves the language, runs the engine
 * and joins the segment texts. The destructor first closes the engine on the still-running worker,
 * then sets stopping_ and joins it.
 */
#include "stt/transcriber.h"

#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>

#include "base/strings.h"

namespace stt {
namespace {

constexpr const char* kWorkerName = "stt-whisper";

// Applies the configured language where the model can take it: "auto" or a
// code the library knows, on a multilingual model; else "en" where it can;
// else "" (the library's default, English, stays).
std::string LanguageFor(Engine& engine, const std::string& configured) {
  // A model that is not multilingual takes no language at all. For example, configured "de" on
  // such a model gives "" because applies is always false.
  bool multi = engine.Multilingual();
  auto applies = [&](const std::string& lang) { return multi && (lang == "auto" || engine.LangId(lang) >= 0); };
  if (applies(configured)) return configured;
  // An unknown code such as "xx" on a multilingual model falls back to "en". "auto" never falls
  // back, so "auto" on a model that rejects it gives "".
  if (configured != "auto" && applies("en")) return "en";
  return "";
}

}  // namespace

int ProcessorCount() {
  // A function-local static, so the mask is read once even when several threads call this; a
  // failed call or an empty mask counts as 1.
  static const int count = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
      int n = CPU_COUNT(&set);
      if (n > 0) return n;
    }
    return 1;
  }();
  return count;
}

Provider DetectProvider() {
  const char* env = std::getenv("STT_PROVIDER");
  // Any non-empty value wins, lower-cased as is: " CPU" stays " cpu".
  if (env && *env) return base::ToLower(env);
  return "cuda";
}

Transcriber::Transcriber(std::unique_ptr<Engine> engine, std::string model_path, std::string language)
    : model_path_(std::move(model_path)),
      language_(std::move(language)),
      provider_(DetectProvider()),
      engine_(std::move(engine)) {
  // Fixes the count from the constructing thread's affinity mask before any run asks for it on the
  // worker.
  ProcessorCount();
  // Started in the body, after every member above is constructed, because the loop reads the queue
  // fields at once.
  worker_ = base::Thread(kWorkerName, [this] { WorkerLoop(); });
}

Transcriber::~Transcriber() {
  // Close must come before stopping_: it frees the engine through OnWorker, which needs the worker
  // still running.
  Close();
  {
    std::lock_guard lock(q_mu_);
    stopping_ = true;
  }
  q_cv_.notify_all();
  worker_.Join();
}

void Transcriber::WorkerLoop() {
  while (true) {
    std::function<void()> fn;
    {
      std::unique_lock lock(q_mu_);
      q_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // The worker leaves only once stopping_ is set and the queue is empty, so closures queued
      // earlier still run.
      if (queue_.empty()) return;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs outside q_mu_ so other threads can queue while a closure executes.
    fn();
  }
}

void Transcriber::OnWorker(const std::function<void()>& fn) {
  std::promise<void> done;
  {
    std::lock_guard lock(q_mu_);
    // Captures fn and done by reference; they stay alive because this function waits on done
    // below.
    queue_.push_back([&] {
      fn();
      done.set_value();
    });
  }
  q_cv_.notify_one();
  done.get_future().wait();
}

base::Result<std::unique_ptr<Transcriber>> Transcriber::WithEngine(std::unique_ptr<Engine> engine,
                                                                   const std::string& model_path,
                                                                   const std::string& language) {
  if (model_path.empty()) return base::Error("stt: model path required");
  std::string lang(base::TrimUnicodeSpace(language));
  // A blank or all-space language becomes "auto".
  if (lang.empty()) lang = "auto";
  std::unique_ptr<Transcriber> t(new Transcriber(std::move(engine), model_path, lang));
  struct stat st {};
  base::Error err;
  // A missing file reports the system's reason (for example "No such file or directory") instead
  // of reaching the engine.
  if (::stat(model_path.c_str(), &st) != 0) {
    err = base::Errorf("stat {}: {}", model_path, std::strerror(errno));
  } else {
    t->OnWorker([&] { err = t->engine_->Load(model_path); });
  }
  if (err) {
    // Dropping the engine here leaves the destructor's Close nothing to free.
    t->engine_.reset();
    return err.Wrap("stt: load model " + model_path);
  }
  return t;
}

base::Result<std::unique_ptr<Transcriber>> New(const std::string& model_path, const std::string& language) {
  if (model_path.empty()) return base::Error("stt: model path required");
  struct stat st {};
  // Checked here as well, so a missing model fails before any library is searched for or loaded.
  if (::stat(model_path.c_str(), &st) != 0) {
    return base::Errorf("stt: load model {}: stat {}: {}", model_path, model_path, std::strerror(errno));
  }
  auto engine = NewLibraryEngine(model_path);
  if (!engine) return engine.error().Wrap("stt: load model " + model_path);
  return Transcriber::WithEngine(std::move(engine).value(), model_path, language);
}

base::Result<std::string> Transcriber::Transcribe(const std::vector<float>& pcm) {
  // An empty clip gives "" without taking the lock, even after Close.
  if (pcm.empty()) return std::string();
  std::lock_guard lock(mu_);
  if (!engine_) return base::Error("stt: closed");
  // The placeholder is always overwritten by the closure, since OnWorker waits for it.
  base::Result<std::vector<std::string>> segments = base::Error("stt: not run");
  OnWorker([&] {
    RunParams params;
    params.threads = ProcessorCount();
    params.language = LanguageFor(*engine_, language_);
    segments = engine_->Run(params, pcm.data(), pcm.size());
  });
  if (!segments) {
    const auto& err = segments.error();
    // The error kind chooses the prefix, giving "stt: new context: ..." or "stt: process: ...".
    return err.Wrap(err.Is(kNewContextKind) ? "stt: new context" : "stt: process");
  }
  std::string text;
  // Example: segments " Hello" and " world. " give "Hello world."; the final trim removes what a
  // blank last segment leaves behind.
  for (const auto& s : *segments) {
    if (!text.empty()) text += ' ';
    text += base::TrimUnicodeSpace(s);
  }
  return std::string(base::TrimUnicodeSpace(text));
}

base::Error Transcriber::Close() {
  std::lock_guard lock(mu_);
  // A second Close, or a Close after a failed load, does nothing.
  if (!engine_) return {};
  OnWorker([&] { engine_->Free(); });
  // The engine is destroyed on the calling thread, after Free has already run on the worker.
  engine_.reset();
  return {};
}

}  // namespace stt
