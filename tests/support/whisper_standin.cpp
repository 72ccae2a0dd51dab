// A stand-in for the whisper.cpp library, built from the same header so its
// structure layouts match: it exports what the transcriber's engine resolves
// and does what a test asks through its environment, read at every call:
//   QV_WHISPER_VERSION       the version to report (default "1.9.3-standin")
//   QV_WHISPER_SEGMENTS      the segments of a run, separated by "|"
//   QV_WHISPER_MULTILINGUAL  "1": the model is multilingual
//   QV_WHISPER_LANGS         the language codes it knows (default "en,de")
//   QV_WHISPER_FAIL          "state" (no state), "run:<n>" (run result n),
//                            "throw:<text>" (std::out_of_range from the run)
//   QV_WHISPER_RUN_MS        how long a run takes (default 0)
// and records what it saw, read through the whisper_standin_* functions.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "whisper.h"

namespace {

std::mutex g_mu;
std::string g_last_params;
std::atomic<int> g_live_states{0};
std::atomic<int> g_in_run{0};
std::atomic<int> g_max_in_run{0};
std::atomic<int> g_runs{0};
std::atomic<bool> g_log_set{false};
std::atomic<int> g_log_set_before_load{-1};  // -1: nothing loaded yet
int g_context_dummy;

std::string Env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return out;
}

struct StandinState {
  std::vector<std::string> segments;
};

}  // namespace

extern "C" {

const char* whisper_version(void) {
  static thread_local std::string v;
  v = Env("QV_WHISPER_VERSION", "1.9.3-standin");
  return v.c_str();
}

void whisper_log_set(ggml_log_callback, void*) { g_log_set = true; }

struct whisper_context_params whisper_context_default_params(void) {
  whisper_context_params p;
  std::memset(&p, 0, sizeof p);
  return p;
}

struct whisper_context* whisper_init_from_file_with_params(const char* path, struct whisper_context_params) {
  int expected = -1;
  g_log_set_before_load.compare_exchange_strong(expected, g_log_set ? 1 : 0);
  if (::access(path, R_OK) != 0) return nullptr;
  return reinterpret_cast<whisper_context*>(&g_context_dummy);
}

int whisper_is_multilingual(struct whisper_context*) { return Env("QV_WHISPER_MULTILINGUAL") == "1" ? 1 : 0; }

int whisper_lang_id(const char* lang) {
  auto known = Split(Env("QV_WHISPER_LANGS", "en,de"), ',');
  for (size_t i = 0; i < known.size(); ++i) {
    if (known[i] == lang) return static_cast<int>(i);
  }
  return -1;
}

struct whisper_state* whisper_init_state(struct whisper_context*) {
  if (Env("QV_WHISPER_FAIL") == "state") return nullptr;
  g_live_states++;
  return reinterpret_cast<whisper_state*>(new StandinState());
}

void whisper_free_state(struct whisper_state* state) {
  if (!state) return;
  g_live_states--;
  delete reinterpret_cast<StandinState*>(state);
}

struct whisper_full_params whisper_full_default_params(enum whisper_sampling_strategy strategy) {
  whisper_full_params p;
  std::memset(&p, 0, sizeof p);
  p.strategy = strategy;
  p.n_threads = 4;
  p.translate = true;  // so that a test sees the transcriber turn these off
  p.no_context = false;
  p.print_special = true;
  p.print_progress = true;
  p.print_realtime = true;
  p.print_timestamps = true;
  p.language = "en";
  return p;
}

int whisper_full_with_state(struct whisper_context*, struct whisper_state* state,
                            struct whisper_full_params p, const float*, int n_samples) {
  int now = ++g_in_run;
  int seen = g_max_in_run.load();
  while (now > seen && !g_max_in_run.compare_exchange_weak(seen, now)) {
  }
  g_runs++;
  {
    std::lock_guard lock(g_mu);
    g_last_params = "language=" + std::string(p.language ? p.language : "(null)") +
                    " threads=" + std::to_string(p.n_threads) + " translate=" + std::to_string(p.translate) +
                    " no_context=" + std::to_string(p.no_context) +
                    " print=" + std::to_string(p.print_special) + std::to_string(p.print_progress) +
                    std::to_string(p.print_realtime) + std::to_string(p.print_timestamps) +
                    " strategy=" + std::to_string(static_cast<int>(p.strategy)) +
                    " samples=" + std::to_string(n_samples);
  }
  int run_ms = std::atoi(Env("QV_WHISPER_RUN_MS", "0").c_str());
  if (run_ms > 0) ::usleep(static_cast<useconds_t>(run_ms) * 1000);
  std::string fail = Env("QV_WHISPER_FAIL");
  g_in_run--;
  if (fail.rfind("run:", 0) == 0) return std::atoi(fail.c_str() + 4);
  if (fail.rfind("throw:", 0) == 0) throw std::out_of_range(fail.substr(6));
  auto* st = reinterpret_cast<StandinState*>(state);
  std::string segs = Env("QV_WHISPER_SEGMENTS");
  if (!segs.empty()) st->segments = Split(segs, '|');
  return 0;
}

int whisper_full_n_segments_from_state(struct whisper_state* state) {
  return static_cast<int>(reinterpret_cast<StandinState*>(state)->segments.size());
}

const char* whisper_full_get_segment_text_from_state(struct whisper_state* state, int i) {
  return reinterpret_cast<StandinState*>(state)->segments.at(static_cast<size_t>(i)).c_str();
}

void whisper_free(struct whisper_context*) {}

// What the tests read back.
const char* whisper_standin_last_params(void) {
  static thread_local std::string copy;
  std::lock_guard lock(g_mu);
  copy = g_last_params;
  return copy.c_str();
}
int whisper_standin_live_states(void) { return g_live_states; }
int whisper_standin_max_in_run(void) { return g_max_in_run; }
int whisper_standin_in_run(void) { return g_in_run; }
int whisper_standin_runs(void) { return g_runs; }
int whisper_standin_log_set_before_load(void) { return g_log_set_before_load; }

}  // extern "C"
