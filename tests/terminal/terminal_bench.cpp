// Speed of the emulator plus frame encoding on a fixed 50 MB mix of plain,
// coloured and cursor-moving output, and the memory of a full scrollback.
// Run by hand: build-*/bin/terminal_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <algorithm>
#include <string>

extern "C" {
#include <vterm.h>
}

#include "terminal/emulator.h"
#include "terminal/encode.h"

namespace {

std::string MakeMix(size_t total) {
  std::mt19937 rng(12345);
  std::string out;
  out.reserve(total + 4096);
  const char* words[] = {"alpha", "beta", "gamma", "delta", "main.cpp:120:", "error", "warning", "ok", "build",
                         "||", "\xe2\x94\x80\xe2\x94\x80", "\xc3\xa9t\xc3\xa9"};
  int kind = 0;
  while (out.size() < total) {
    switch (kind++ % 3) {
      case 0:  // plain lines
        for (int l = 0; l < 20; ++l) {
          int n = 4 + rng() % 14;
          for (int w = 0; w < n; ++w) {
            out += words[rng() % 12];
            out += ' ';
          }
          out += "\r\n";
        }
        break;
      case 1:  // coloured lines
        for (int l = 0; l < 20; ++l) {
          for (int w = 0; w < 8; ++w) {
            out += "\x1b[" + std::to_string(31 + rng() % 7) + (rng() % 2 ? ";1m" : "m");
            out += words[rng() % 12];
            out += "\x1b[0m \x1b[38;5;" + std::to_string(rng() % 256) + "m" + words[rng() % 12] + "\x1b[0m ";
          }
          out += "\r\n";
        }
        break;
      default:  // cursor movement: a status area redrawn in place
        for (int l = 0; l < 10; ++l) {
          out += "\x1b[" + std::to_string(1 + rng() % 24) + ";" + std::to_string(1 + rng() % 60) + "H\x1b[K";
          out += words[rng() % 12];
          out += "\x1b[2K\x1b[1A\x1b[3C";
          out += words[rng() % 12];
        }
        out += "\x1b[24;1H\r\n";
        break;
    }
  }
  out.resize(total);
  return out;
}

const std::string& Mix() {
  static const std::string mix = MakeMix(50 * 1000 * 1000);
  return mix;
}

void BM_EmulateAndEncode(benchmark::State& state) {
  const std::string& mix = Mix();
  const size_t chunk = 32768;
  size_t frames = 0, frame_bytes = 0;
  for (auto _ : state) {
    terminal::Emulator e(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (size_t off = 0, i = 0; off < mix.size(); off += chunk, ++i) {
      e.WriteRaw(std::string_view(mix).substr(off, chunk));
      const int64_t every = state.range(2);  // chunks per frame; 0: no frames
      if (every > 0 && int64_t(i % every) == every - 1) {
        if (auto f = e.SnapshotRaw()) {
          frame_bytes += terminal::EncodeFrame(*f).size();
          ++frames;
        }
      }
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(mix.size()));
  state.counters["frames"] = double(frames) / double(state.iterations());
  state.counters["frame_bytes"] = double(frame_bytes) / double(state.iterations());
}
// Arguments: columns, rows, 32 KiB chunks per frame (4: a frame per 128 KiB,
// more often than the 16 ms frame timer asks at these speeds; 0: no frames).
BENCHMARK(BM_EmulateAndEncode)
    ->Args({80, 24, 4})
    ->Args({120, 40, 4})
    ->Args({80, 24, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The library alone (its own screen layer, no callbacks of ours) on the same
// mix: the ceiling for the emulator above.
void BM_LibraryOnly(benchmark::State& state) {
  const std::string& mix = Mix();
  for (auto _ : state) {
    VTerm* vt = vterm_new(static_cast<int>(state.range(1)), static_cast<int>(state.range(0)));
    vterm_set_utf8(vt, 1);
    VTermScreen* screen = vterm_obtain_screen(vt);
    vterm_screen_enable_altscreen(screen, 1);
    vterm_screen_set_damage_merge(screen, VTERM_DAMAGE_ROW);
    vterm_screen_reset(screen, 1);
    for (size_t off = 0; off < mix.size(); off += 32768) {
      size_t n = std::min<size_t>(32768, mix.size() - off);
      vterm_input_write(vt, mix.data() + off, n);
      vterm_screen_flush_damage(screen);
    }
    vterm_free(vt);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(mix.size()));
}
BENCHMARK(BM_LibraryOnly)->Args({80, 24})->Args({120, 40})->Unit(benchmark::kMillisecond)->Iterations(3);

long RssKiB() {
  FILE* f = fopen("/proc/self/statm", "r");
  long pages = 0, rss = 0;
  if (f) {
    if (fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
    fclose(f);
  }
  return rss * 4;
}

void BM_FullScrollbackMemory(benchmark::State& state) {
  for (auto _ : state) {
    long before = RssKiB();
    auto* e = new terminal::Emulator(200, 50);
    std::string line;
    for (int i = 0; i < 10100; ++i) {
      line.clear();
      for (int c = 0; c < 190; c += 10) line += "\x1b[3" + std::to_string(i % 7 + 1) + "mword " + std::to_string(i % 10) + "\x1b[0m ";
      line += "\r\n";
      e->WriteRaw(line);
    }
    long after = RssKiB();
    state.counters["scrollback"] = e->ScrollbackLenRaw();
    state.counters["rss_delta_MiB"] = double(after - before) / 1024.0;
    delete e;
  }
}
BENCHMARK(BM_FullScrollbackMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
