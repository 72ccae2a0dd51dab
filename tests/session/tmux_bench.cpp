// Terminal throughput beside tmux, run by hand (not by `make test`):
//
//   build/bin/tmux_bench [--size-mb 50] [--file F] [--pairs 7] [--cols 200] [--rows 50] [--seed 1]
//
// Without --file it writes a deterministic mix of coloured output (256-colour
// and true-colour SGR, CJK wide characters, box drawing, wrapping lines,
// cursor movement) of the given size. It then times, alternately, tmux (a
// private server) absorbing the file at COLSxROWS and our session pipeline
// (real ptyhelper, emulator thread, frames) absorbing it until the last line is
// on the emulator's screen and the last frame has been encoded. Printed: each
// run, the medians, the ratio of each pair (ours/tmux), and for context the
// emulator alone, libvterm's own screen layer alone, our pipeline without
// frames, the frame gaps during the flood and the peak resident memory of the
// session beyond the process's idle size.
#include <malloc.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "session/manager.h"
#include "terminal/emulator.h"
#include "terminal/encode.h"
#include "support/temp_dir.h"

extern "C" {
#include <vterm.h>
}

namespace {

using Clock = std::chrono::steady_clock;
// Appended after every benchmark file. RunOurs stops its clock only when this text shows up in the
// session's screen text, so it must not occur anywhere in the mix itself.
constexpr char kEndMark[] = "QV-BENCH-END-MARK";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Reads the second field of /proc/self/statm, which counts resident pages, and turns it into KiB
// with the page size. With 4096-byte pages, 1000 pages gives 1000 * 4 = 4000 KiB. If the file
// can't be read, the result is 0.
long RssKiB() {
  FILE* f = fopen("/proc/self/statm", "r");
  long pages = 0, rss = 0;
  if (f) {
    // A short or malformed read counts as zero resident pages rather than a partial value.
    if (fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
    fclose(f);
  }
  return rss * (sysconf(_SC_PAGESIZE) / 1024);
}

// The mix: every kind of output a busy terminal sees, seeded.
void WriteMix(const std::string& path, size_t bytes, uint32_t seed, int cols) {
  // Everything below draws only from this generator, so the same seed and cols always give a
  // byte-identical file across pairs and across runs.
  std::mt19937 rng(seed);
  // The value is reduced modulo n, giving 0..n-1.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  static const char* const kWords[] = {"lorem", "ipsum", "dolor", "sit",  "amet", "build", "error",
                                       "warn",  "ok",    "->",    "main", "src/", "0x1f", "test"};
  static const char* const kWide[] = {"\xe4\xb8\xad", "\xe6\x96\x87", "\xe5\xad\x97", "\xe7\xac\xa6",
                                      "\xe3\x81\x82", "\xed\x95\x9c"};
  static const char* const kBox[] = {"\xe2\x94\x80", "\xe2\x94\x82", "\xe2\x94\x8c", "\xe2\x94\x90",
                                     "\xe2\x94\x94", "\xe2\x94\x98", "\xe2\x94\xbc"};
  std::ofstream out(path, std::ios::binary);
  std::string line;
  size_t written = 0;
  while (written < bytes) {
    line.clear();
    // Ten kinds: 0 box drawing, 1 cursor movement, 2 wrapping line, 3 wide characters, and the
    // remaining six of ten (4..9) coloured words. So the words make up most lines.
    const int kind = pick(10);
    if (kind == 0) {
      // Box drawing across the width.
      line += "\x1b[38;5;" + std::to_string(pick(256)) + "m" + kBox[2];
      // The line has cols glyphs: one opening glyph, cols-2 copies of kBox[0], then one closing
      // glyph.
      for (int i = 0; i < cols - 2; ++i) line += kBox[0];
      line += kBox[3];
      line += "\x1b[0m\r\n";
    } else if (kind == 1) {
      // Cursor movement: up, right, rewrite, down again.
      line += "\x1b[2A\x1b[" + std::to_string(1 + pick(cols / 2)) + "C\x1b[1;33mupdate\x1b[0m\x1b[2B\r\n";
    } else if (kind == 2) {
      // A line longer than the width (wraps).
      int n = cols + pick(cols);
      line += "\x1b[48;2;" + std::to_string(pick(256)) + ";" + std::to_string(pick(256)) + ";" +
              std::to_string(pick(256)) + "m";
      // n runs from cols to 2*cols-1 (200..399 letters at cols 200), so every such line wraps at
      // least once.
      for (int i = 0; i < n; ++i) line.push_back(static_cast<char>('a' + pick(26)));
      line += "\x1b[0m\r\n";
    } else if (kind == 3) {
      // Wide characters.
      int w = 0;
      // Each wide glyph counts as two columns and an occasional space as one. At cols 200 the loop
      // stops once w reaches 196.
      while (w < cols - 4) {
        line += kWide[pick(6)];
        w += 2;
        // About one wide glyph in five is followed by a space.
        if (pick(5) == 0) {
          line += " ";
          ++w;
        }
      }
      line += "\r\n";
    } else {
      // Coloured words: 256-colour and true-colour SGR.
      int w = 0;
      // Stops at cols-12. The longest word plus its space is 6 columns, so the line ends before
      // the right edge and never wraps.
      while (w < cols - 12) {
        // About a third of the words get a 256-colour SGR. Of the rest, one in four (a sixth
        // overall) gets a true-colour SGR, and the other half have none.
        if (pick(3) == 0) {
          line += "\x1b[38;5;" + std::to_string(pick(256)) + "m";
        } else if (pick(4) == 0) {
          line += "\x1b[38;2;" + std::to_string(pick(256)) + ";" + std::to_string(pick(256)) + ";" +
                  std::to_string(pick(256)) + "m";
        }
        const char* word = kWords[pick(14)];
        line += word;
        line += ' ';
        w += static_cast<int>(std::strlen(word)) + 1;
      }
      line += "\x1b[0m\r\n";
    }
    out << line;
    written += line.size();
  }
  // The loop only stops after a whole line, so the file can exceed `bytes` by up to one line plus
  // this end mark.
  out << "\r\n" << kEndMark << "\r\n";
}

double RunTmux(const std::string& file, int cols, int rows) {
  // The socket name includes the pid, so this private server doesn't share a socket with another
  // tmux server using the default socket.
  const std::string sock = "qvbench-" + std::to_string(getpid());
  // The pane's command cats the file, then signals the wait-for channel "done". The file path is
  // put inside single quotes.
  const std::string cmd = "cat '" + file + "'; tmux -L " + sock + " wait-for -S done";
  auto t0 = Clock::now();
  base::SpawnOptions start;
  // -f /dev/null keeps any tmux config out of the run, -d starts detached, and -x/-y set the pane
  // to COLSxROWS.
  start.argv = {"tmux", "-L", sock, "-f", "/dev/null", "new-session", "-d", "-x", std::to_string(cols), "-y",
                std::to_string(rows), cmd};
  // The clock started before this call, so server start-up and session creation are counted in
  // tmux's time.
  auto r = base::Run(start, std::chrono::seconds(600));
  base::SpawnOptions wait;
  wait.argv = {"tmux", "-L", sock, "wait-for", "done"};
  // Blocks until the pane's command signals "done", which happens once cat has finished writing
  // the file into tmux.
  auto w = base::Run(wait, std::chrono::seconds(600));
  double s = Seconds(Clock::now() - t0);
  base::SpawnOptions kill;
  kill.argv = {"tmux", "-L", sock, "kill-server"};
  (void)base::Run(kill, std::chrono::seconds(30));
  // The server is killed before the result is checked, so a failed run doesn't leave it behind for
  // the next pair.
  if (!r.ok() || !w.ok()) {
    std::fprintf(stderr, "tmux failed\n");
    return -1;
  }
  return s;
}

struct OursResult {
  // Stays -1 when the session could not be created.
  double seconds = -1;
  int frames = 0;
  double mean_gap_ms = 0, max_gap_ms = 0;
  long peak_kib = 0;
};

// Our pipeline: a session whose "shell" prints the file and then idles.
OursResult RunOurs(const std::string& root, const std::string& file, int cols, int rows, bool frames) {
  // The script stands in for the shell. It turns off echo, cats the file, then execs a long sleep
  // so the session stays alive while the last frames are produced.
  const std::string script = root + "/cat-shell";
  {
    std::ofstream(script) << "#!/bin/sh\nstty -echo 2>/dev/null\ncat '" << file << "'\nexec sleep 100000\n";
    // owner_all includes execute permission, which the session needs to start the script as its
    // shell.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }
  OursResult res;
  auto mgr = session::Manager::New(store::New(root + "/data"), {}, script, cols, rows);
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::vector<Clock::time_point> times;
  std::atomic<bool> sampling{true};
  // Releasing free heap pages first lowers the idle baseline, so peak_kib counts growth from this
  // session and not memory left from earlier runs.
  malloc_trim(0);
  const long base_kib = RssKiB();
  std::atomic<long> peak{0};
  // Samples RSS every 5 ms and keeps the highest value above the baseline. Only this thread writes
  // `peak`, so the load-then-store is not racy.
  std::thread sampler([&] {
    while (sampling.load()) {
      peak = std::max(peak.load(), RssKiB() - base_kib);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  if (frames) {
    // Runs for each frame. It records a timestamp under mu, and on the first frame whose screen
    // shows the end mark it wakes the waiter. Later frames only add timestamps.
    mgr->OnFrame = [&](const session::SessionPtr& s, const std::string&) {
      std::lock_guard<std::mutex> lock(mu);
      times.push_back(Clock::now());
      if (!done && s->ScreenText().find(kEndMark) != std::string::npos) {
        done = true;
        cv.notify_all();
      }
    };
  }
  auto t0 = Clock::now();
  auto s = mgr->Create({});
  if (!s.ok()) {
    std::fprintf(stderr, "create: %s\n", s.error().message().c_str());
    sampling = false;
    sampler.join();
    return res;
  }
  if (frames) {
    std::unique_lock<std::mutex> lock(mu);
    // Waits until the end mark is seen in a frame, for at most 600 s. A timeout still falls
    // through and is timed as if the run had finished.
    cv.wait_for(lock, std::chrono::seconds(600), [&] { return done; });
  } else {
    // Without frames there is no callback, so the screen text is polled every 2 ms with the same
    // 600 s cap.
    while ((*s)->ScreenText().find(kEndMark) == std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (Clock::now() - t0 > std::chrono::seconds(600)) break;
    }
  }
  res.seconds = Seconds(Clock::now() - t0);
  sampling = false;
  sampler.join();
  res.peak_kib = peak.load();
  {
    std::lock_guard<std::mutex> lock(mu);
    // Cleared under mu before the captured locals (times, done, cv) go out of scope, so no later
    // frame callback touches them.
    mgr->OnFrame = nullptr;
    res.frames = static_cast<int>(times.size());
    double sum = 0;
    // n timestamps give n-1 gaps. For frames at 0, 10 and 40 ms, the max is 30 and the mean is
    // 40/2 = 20 ms.
    for (size_t i = 1; i < times.size(); ++i) {
      double g = Seconds(times[i] - times[i - 1]) * 1000;
      sum += g;
      res.max_gap_ms = std::max(res.max_gap_ms, g);
    }
    if (times.size() > 1) res.mean_gap_ms = sum / double(times.size() - 1);
  }
  (*s)->KillPTY();
  (*s)->WaitEnded(std::chrono::seconds(10));
  return res;
}

double RunEmulatorOnly(const std::string& file, int cols, int rows) {
  auto data = base::ReadFile(file);
  if (!data.ok()) return -1;
  auto t0 = Clock::now();
  terminal::Emulator emu(cols, rows);
  const std::string& d = *data;
  // Feeds the file in 32 KiB slices. The final snapshot and the emulator's construction are inside
  // the timed span, but reading the file is not.
  for (size_t off = 0; off < d.size(); off += 32768) emu.WriteRaw(std::string_view(d).substr(off, 32768));
  (void)emu.SnapshotRaw();
  double s = Seconds(Clock::now() - t0);
  emu.Close();
  return s;
}

// libvterm's own screen layer on the same bytes, for comparison with ours.
double RunLibvtermScreenOnly(const std::string& file, int cols, int rows) {
  auto data = base::ReadFile(file);
  if (!data.ok()) return -1;
  auto t0 = Clock::now();
  // vterm_new takes rows before cols.
  VTerm* vt = vterm_new(rows, cols);
  vterm_set_utf8(vt, 1);
  VTermScreen* screen = vterm_obtain_screen(vt);
  vterm_screen_enable_altscreen(screen, 1);
  // Damage is merged per row and flushed after each 32 KiB slice, matching the slice size used for
  // the emulator alone.
  vterm_screen_set_damage_merge(screen, VTERM_DAMAGE_ROW);
  vterm_screen_reset(screen, 1);
  const std::string& d = *data;
  for (size_t off = 0; off < d.size(); off += 32768) {
    vterm_input_write(vt, d.data() + off, std::min<size_t>(32768, d.size() - off));
    vterm_screen_flush_damage(screen);
  }
  double s = Seconds(Clock::now() - t0);
  vterm_free(vt);
  return s;
}

// Takes the vector by value so sorting leaves the caller's order alone. {3,1,2} gives 2; {4,1,3,2}
// gives (2+3)/2 = 2.5.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Ignored so that a write to a closed pipe returns an error instead of ending the benchmark.
  signal(SIGPIPE, SIG_IGN);
  double size_mb = 50;
  std::string file;
  int pairs = 7, cols = 200, rows = 50;
  uint32_t seed = 1;
  // Flags are read in name/value pairs. A trailing name without a value is skipped, and a value
  // that doesn't parse makes stod/stoi throw.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--size-mb") size_mb = std::stod(v);
    else if (k == "--file") file = v;
    else if (k == "--pairs") pairs = std::stoi(v);
    else if (k == "--cols") cols = std::stoi(v);
    else if (k == "--rows") rows = std::stoi(v);
    else if (k == "--seed") seed = static_cast<uint32_t>(std::stoul(v));
    else {
      std::fprintf(stderr, "unknown flag %s\n", k.c_str());
      return 2;
    }
  }
  testsupport::TempDir tmp("qv-tmux-bench");
  const std::string root = tmp.path();
  // Points HOME at the temp dir for everything started from here on, tmux and the session shell
  // included.
  setenv("HOME", root.c_str(), 1);
  if (file.empty()) {
    file = root + "/mix.txt";
    // Megabytes are MiB here: the default 50 gives 52,428,800 bytes before the end mark.
    WriteMix(file, static_cast<size_t>(size_mb * 1048576), seed, cols);
  } else {
    // A user's file: add the end mark to a copy.
    std::filesystem::copy_file(file, root + "/user.txt");
    file = root + "/user.txt";
    // The mark goes on a copy, so the user's own file is left unchanged.
    std::ofstream(file, std::ios::app) << "\r\n" << kEndMark << "\r\n";
  }
  std::printf("file %s: %.1f MB at %dx%d, %d pairs\n", file.c_str(),
              double(std::filesystem::file_size(file)) / 1048576, cols, rows, pairs);
  std::vector<double> tmux, ours, ratios;
  std::vector<OursResult> details;
  // tmux and ours run back to back in each pair, so a change in machine load hits both sides of a
  // ratio.
  for (int i = 0; i < pairs; ++i) {
    double t = RunTmux(file, cols, rows);
    OursResult o = RunOurs(root, file, cols, rows, true);
    tmux.push_back(t);
    ours.push_back(o.seconds);
    // A ratio above 1 means our pipeline was slower than tmux in that pair.
    ratios.push_back(o.seconds / t);
    details.push_back(o);
    std::printf("pair %d: tmux %.3f s, ours %.3f s, ratio %.3f; %d frames, gap mean %.1f ms max %.1f ms, "
                "peak +%.1f MiB\n",
                i + 1, t, o.seconds, o.seconds / t, o.frames, o.mean_gap_ms, o.max_gap_ms, o.peak_kib / 1024.0);
    std::fflush(stdout);
  }
  // The context runs are done once, after the pairs, and are compared with tmux's median.
  double emu_only = RunEmulatorOnly(file, cols, rows);
  double libvterm_only = RunLibvtermScreenOnly(file, cols, rows);
  OursResult noframes = RunOurs(root, file, cols, rows, false);
  auto [rmin, rmax] = std::minmax_element(ratios.begin(), ratios.end());
  std::printf("median: tmux %.3f s, ours %.3f s; ratio median %.3f (min %.3f, max %.3f)\n", Median(tmux),
              Median(ours), Median(ratios), *rmin, *rmax);
  std::printf("context: emulator alone %.3f s (%.3f of tmux), libvterm's own screen alone %.3f s (%.3f of tmux), "
              "ours without frames %.3f s (%.3f of tmux)\n",
              emu_only, emu_only / Median(tmux), libvterm_only, libvterm_only / Median(tmux), noframes.seconds,
              noframes.seconds / Median(tmux));
  double loadavg[3] = {0, 0, 0};
  if (getloadavg(loadavg, 3) > 0) std::printf("load average %.2f %.2f %.2f\n", loadavg[0], loadavg[1], loadavg[2]);
  return 0;
}
