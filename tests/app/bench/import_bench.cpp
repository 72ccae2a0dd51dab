// Importing a 100,000-line transcript (target: under 2 s): a Claude Code
// session file copied as raw records, and a Codex rollout turned into events.
// Each iteration runs the whole command in this process on a fresh data folder.
//   build/bin/import_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "app/commands.h"
#include "base/json.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr int kLines = 100000;
constexpr char kClaudeID[] = "7d0c2a51-3f4e-4b6a-9c8d-2e1f0a9b8c7d";
constexpr char kCodexID[] = "019b1c2d-3e4f-7a6b-8c9d-0e1f2a3b4c5d";

// Lines shaped like the real ones: a few hundred bytes of JSON each.
void WriteTranscripts(const fs::path& home) {
  fs::create_directories(home / ".claude/projects/-work-site");
  std::ofstream claude(home / ".claude/projects/-work-site" / (std::string(kClaudeID) + ".jsonl"));
  std::string pad(300, 'x');
  for (int i = 0; i < kLines; ++i) {
    base::Json line = {{"type", i % 2 ? "assistant" : "user"},
                       {"cwd", "/work/site"},
                       {"sessionId", kClaudeID},
                       {"message", {{"role", i % 2 ? "assistant" : "user"}, {"content", "turn " + std::to_string(i) + pad}}}};
    claude << base::Marshal(line) << "\n";
  }
  fs::create_directories(home / ".codex/sessions/2026/12/13");
  std::ofstream codex(home / ".codex/sessions/2026/12/13" / ("rollout-2026-12-13T10-00-00-" + std::string(kCodexID) + ".jsonl"));
  codex << base::Marshal({{"type", "session_meta"}, {"payload", {{"id", kCodexID}, {"cwd", "/work/app"}}}}) << "\n";
  for (int i = 1; i < kLines; ++i) {
    bool user = i % 2;
    base::Json part = {{"type", user ? "input_text" : "output_text"}, {"text", "turn " + std::to_string(i) + pad}};
    base::Json item = {{"type", "message"}, {"role", user ? "user" : "assistant"}, {"content", base::Json::array({part})}};
    codex << base::Marshal({{"type", "response_item"}, {"payload", item}}) << "\n";
  }
}

void RunImport(benchmark::State& state, const char* id) {
  testsupport::TempDir tmp("qv-import-bench");
  const fs::path home = tmp.path();
  WriteTranscripts(home);
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("QUORVANE_DATA");
  // The command's summary lines would drown the figures.
  std::fflush(stdout);
  int saved = ::dup(1);
  int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(home / ".quorvane");
    state.ResumeTiming();
    if (app::CmdImportChat({id}) != 0) state.SkipWithError("import failed");
  }
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(null);
  state.SetItemsProcessed(state.iterations() * kLines);
}

void BM_ImportClaude100k(benchmark::State& state) { RunImport(state, kClaudeID); }
void BM_ImportCodex100k(benchmark::State& state) { RunImport(state, kCodexID); }

BENCHMARK(BM_ImportClaude100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportCodex100k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
