// whisper.cpp loaded at run time. The library we get is a Node addon that
// leaves its napi_* symbols undefined (the C API never calls them), so it is
// opened with lazy binding. whisper_full_params travels by value, so only the
// version whose layout our header describes (1.9) is accepted. The library
// throws C++ exceptions on some bad models; every call into it catches them.
#include "stt/engine.h"

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "base/dynlib.h"
#include "base/files.h"
#include "base/strings.h"

#ifdef QV_HAVE_WHISPER
#include "whisper.h"
#endif

namespace stt {
namespace {

// Guards g_last_language. Each Run writes it and LastLanguageForTest reads it.
std::mutex g_lang_mu;
std::string g_last_language;

}  // namespace

std::string LastLanguageForTest() {
  std::lock_guard lock(g_lang_mu);
  return g_last_language;
}

#ifndef QV_HAVE_WHISPER

// Built without whisper.h, every attempt to make the library engine fails with this message.
base::Result<std::unique_ptr<Engine>> NewLibraryEngine(const std::string&) {
  return base::Error("speech-to-text not built in (whisper headers missing at build time)");
}

#else

namespace {

// The functions we call, resolved when the library is loaded.
struct Api {
  // Each pointer takes its type from the whisper.h declaration, so every call through it is
  // checked against that header's signature.
  decltype(&whisper_version) version = nullptr;
  decltype(&whisper_log_set) log_set = nullptr;
  decltype(&whisper_context_default_params) context_default_params = nullptr;
  decltype(&whisper_init_from_file_with_params) init_from_file_with_params = nullptr;
  decltype(&whisper_is_multilingual) is_multilingual = nullptr;
  decltype(&whisper_lang_id) lang_id = nullptr;
  decltype(&whisper_init_state) init_state = nullptr;
  decltype(&whisper_free_state) free_state = nullptr;
  decltype(&whisper_full_default_params) full_default_params = nullptr;
  decltype(&whisper_full_with_state) full_with_state = nullptr;
  decltype(&whisper_full_n_segments_from_state) n_segments = nullptr;
  decltype(&whisper_full_get_segment_text_from_state) segment_text = nullptr;
  decltype(&whisper_free) free = nullptr;
};

// Passed to whisper_log_set so the library's log lines are discarded.
void SilentLog(enum ggml_log_level, const char*, void*) {}

// Libraries by path, each loaded once and kept for the life of the process.
std::mutex g_libs_mu;
// Keyed by the name exactly as tried, so a bare soname and a full path are separate entries. The
// Api objects are never deleted.
std::map<std::string, const Api*> g_libs;

// Every symbol is looked up even after one is missing, but only the first missing name is kept for
// the error.
template <typename F>
bool Resolve(const base::Library& lib, const char* name, F* out, std::string* missing) {
  *out = lib.Get<F>(name);
  if (!*out && missing->empty()) *missing = name;
  return *out != nullptr;
}

base::Result<const Api*> LoadLibrary(const std::string& name) {
  // The whole load runs under the lock, so concurrent callers asking for one name open it only
  // once.
  std::lock_guard lock(g_libs_mu);
  auto it = g_libs.find(name);
  if (it != g_libs.end()) return it->second;
  // Lazy binding leaves undefined symbols unresolved until first called.
  auto lib = base::Library::Open(name, base::Library::Binding::kLazy);
  if (!lib) return lib.error();
  auto api = std::make_unique<Api>();
  std::string missing;
  const base::Library& l = **lib;
  Resolve(l, "whisper_version", &api->version, &missing);
  Resolve(l, "whisper_log_set", &api->log_set, &missing);
  Resolve(l, "whisper_context_default_params", &api->context_default_params, &missing);
  Resolve(l, "whisper_init_from_file_with_params", &api->init_from_file_with_params, &missing);
  Resolve(l, "whisper_is_multilingual", &api->is_multilingual, &missing);
  Resolve(l, "whisper_lang_id", &api->lang_id, &missing);
  Resolve(l, "whisper_init_state", &api->init_state, &missing);
  Resolve(l, "whisper_free_state", &api->free_state, &missing);
  Resolve(l, "whisper_full_default_params", &api->full_default_params, &missing);
  Resolve(l, "whisper_full_with_state", &api->full_with_state, &missing);
  Resolve(l, "whisper_full_n_segments_from_state", &api->n_segments, &missing);
  Resolve(l, "whisper_full_get_segment_text_from_state", &api->segment_text, &missing);
  Resolve(l, "whisper_free", &api->free, &missing);
  // Example: "libwhisper.so: undefined symbol: whisper_free_state". Nothing is cached, so a later
  // call tries this name again.
  if (!missing.empty()) return base::Errorf("{}: undefined symbol: {}", name, missing);
  std::string version;
  try {
    // A null version becomes "" and a throwing call becomes "?"; both then fail the 1.9 check
    // below.
    const char* v = api->version();
    version = v ? v : "";
  } catch (...) {
    version = "?";
  }
  if (!base::HasPrefix(version, "1.9.")) {
    // The "version" kind lets NewLibraryEngine return this error without its usual prefix.
    return base::Error(fmt::format("whisper library {} at {}, need 1.9", version, name), "version");
  }
  // Before any model is loaded: the library would otherwise write its
  // progress to standard error.
  try {
    api->log_set(SilentLog, nullptr);
  } catch (...) {
  }
  // The handle is deliberately leaked, so the library stays mapped and the cached function
  // pointers stay valid.
  lib->release();  // kept for the life of the process
  const Api* out = api.release();
  // Only a library that passed every check is cached.
  g_libs.emplace(name, out);
  return out;
}

// Call only inside a catch handler, because the bare throw rethrows the exception currently being
// handled.
std::string ExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

class LibraryEngine : public Engine {
 public:
  explicit LibraryEngine(const Api* api) : api_(api) {}
  // Free clears ctx_, so destruction after an explicit Free does nothing more.
  ~LibraryEngine() override { Free(); }

  base::Error Load(const std::string& model_path) override {
    try {
      whisper_context_params cp = api_->context_default_params();
      ctx_ = api_->init_from_file_with_params(model_path.c_str(), cp);
    } catch (...) {
      return base::Error(ExceptionText());
    }
    // The library reports failure as a null context.
    if (!ctx_) return base::Error("failed to initialize whisper context");
    return {};
  }

  bool Multilingual() override {
    try {
      return api_->is_multilingual(ctx_) != 0;
    } catch (...) {
      return false;
    }
  }

  int LangId(const std::string& code) override {
    try {
      return api_->lang_id(code.c_str());
    } catch (...) {
      return -1;
    }
  }

  // A fresh state per call lets the context, and the model it holds, be reused across runs.
  base::Result<std::vector<std::string>> Run(const RunParams& params, const float* pcm, size_t n) override {
    whisper_state* state = nullptr;
    try {
      state = api_->init_state(ctx_);
    } catch (...) {
      // Failures before a state exists carry kNewContextKind, which the transcriber reports as
      // "stt: new context".
      return base::Error(ExceptionText(), kNewContextKind);
    }
    if (!state) return base::Error("whisper_init_state failed", kNewContextKind);
    // Frees the state on every return below, including rc != 0 and the caught exceptions.
    struct Freer {
      const Api* api;
      whisper_state* s;
      ~Freer() {
        try {
          api->free_state(s);
        } catch (...) {
        }
      }
    } freer{api_, state};

    std::vector<std::string> out;
    try {
      // The parameter struct is returned and passed by value, which is why its layout must match
      // this header's.
      whisper_full_params p = api_->full_default_params(WHISPER_SAMPLING_GREEDY);
      p.translate = false;
      p.print_special = false;
      p.print_progress = false;
      p.print_realtime = false;
      p.print_timestamps = false;
      p.n_threads = params.threads;
      // No earlier transcription is fed to this run as a prompt.
      p.no_context = true;
      // params.language belongs to the caller and outlives the call, so its buffer can be lent to
      // the library.
      if (!params.language.empty()) p.language = params.language.c_str();  // lives as long as the call
      {
        std::lock_guard lock(g_lang_mu);
        // Records what the library will actually see; a null default pointer is recorded as "".
        g_last_language = p.language ? p.language : "";
      }
      int rc = api_->full_with_state(ctx_, state, p, pcm, static_cast<int>(n));
      // A non-zero code has no kind, so the transcriber reports it as "stt: process".
      if (rc != 0) return base::Errorf("whisper_full returned {}", rc);
      int segments = api_->n_segments(state);
      for (int i = 0; i < segments; ++i) {
        const char* text = api_->segment_text(state, i);
        // A null segment text becomes an empty entry, which keeps the segment count.
        out.emplace_back(text ? text : "");
      }
    } catch (...) {
      return base::Error(ExceptionText());
    }
    return out;
  }

  void Free() override {
    // Safe to repeat: ctx_ is nulled afterwards, so the destructor does not free it twice.
    if (!ctx_) return;
    try {
      api_->free(ctx_);
    } catch (...) {
    }
    ctx_ = nullptr;
  }

 private:
  const Api* api_;
  whisper_context* ctx_ = nullptr;
};

// The library to load for a model.
std::vector<std::string> LibraryCandidates(const std::string& model_path) {
  // A non-empty STT_WHISPER_LIB is the only candidate, and nothing else is tried.
  const char* env = std::getenv("STT_WHISPER_LIB");
  if (env && *env) return {env};
  std::vector<std::string> out;
  // <root>/models/ggml-x.bin -> <root>/libwhisper.so
  std::string bundled = base::JoinPath(base::DirName(base::DirName(model_path)), "libwhisper.so");
  struct stat st {};
  // Used only if that path exists and is not a directory.
  if (::stat(bundled.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) out.push_back(bundled);
  // Bare names are resolved through the dynamic loader's search path.
  out.push_back("libwhisper.so.1");
  out.push_back("libwhisper.so");
  return out;
}

}  // namespace

base::Result<std::unique_ptr<Engine>> NewLibraryEngine(const std::string& model_path) {
  // The first failure is the one reported, because later fallbacks would hide its cause.
  base::Error first;
  for (const auto& name : LibraryCandidates(model_path)) {
    auto api = LoadLibrary(name);
    // No model is loaded yet; the transcriber calls Load afterwards on its worker.
    if (api) return std::unique_ptr<Engine>(new LibraryEngine(*api));
    if (!first) first = api.error();
    // A library that is there but unusable is not passed over.
    if (name.find('/') != std::string::npos) break;
  }
  if (first.Is("version")) return first;
  // Candidates are never empty, so when all of them fail first holds an error.
  return first.Wrap("whisper library");
}

#endif

}  // namespace stt
