// Speed of the command analysis and rule matching on typical agent command
// lines. Run by hand: build-*/bin/cmdparse_bench
#include <benchmark/benchmark.h>

#include <string>

#include "allowlist/rules.h"
#include "approval/safe_commands.h"
#include "cmdparse/bash.h"

namespace {

// BM_ParseBash's DenseRange(0, 5) indexes these six lines by position, so adding a line means
// widening that range.
const char* const kLines[] = {
    "git status",
    "cd src && npm run build 2>&1 | tail -20",
    "find . -name '*.go' -exec grep -l \"func main\" {} \\;",
    "bash -c 'git log --oneline -5 && git diff --stat'",
    "cat <<'EOF' > notes.md\n# Title\nsome text with $dollars and `ticks`\nEOF",
    "for f in *.txt; do wc -l \"$f\"; done",
};

void BM_ParseBash(benchmark::State& state) {
  const char* line = kLines[state.range(0)];
  for (auto _ : state) {
    auto r = cmdparse::ParseBash(line);
    benchmark::DoNotOptimize(r);
  }
  std::string label(line);
  // Newlines become spaces so that the here-document sample stays on one row of the report; the
  // label is then cut to 40 characters.
  for (char& c : label) c = c == '\n' ? ' ' : c;
  state.SetLabel(label.substr(0, 40));
}
BENCHMARK(BM_ParseBash)->DenseRange(0, 5);

void BM_ParseAndMatch(benchmark::State& state) {
  // The rules are parsed once, before the timed loop, so only parsing and matching are measured.
  auto [rules, err] = allowlist::ParseRules(
      "Bash(git status)\nBash(git log:*)\nBash(git diff:*)\nBash(npm run *)\nls:*\nBash(cd:*)\nBash(tail:*)\n");
  for (auto _ : state) {
    auto r = cmdparse::ParseBash(kLines[1]);
    // r is dereferenced without a check, so kLines[1] must keep parsing.
    auto m = rules.Match(*r);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_ParseAndMatch);

void BM_SafeChain(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(approval::IsAutoApprovedChain("sleep 5 && ring done; stash ls"));
}
BENCHMARK(BM_SafeChain);

void BM_LongLine(benchmark::State& state) {
  std::string line = "echo start";
  // Each pass adds 49 bytes and two pipeline segments, so the line ends up 10 + 1000 × 49 = 49010
  // bytes long, with 2001 segments.
  for (int i = 0; i < 1000; ++i) line += " && git log --oneline -5 'a b' \"c $d\" | head -n 3";
  for (auto _ : state) benchmark::DoNotOptimize(cmdparse::ParseBash(line));
  // Reported as bytes per second over the whole line, for every iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_LongLine);

}  // namespace

BENCHMARK_MAIN();
