// The usage screen: `claude` kept running under ptyhelper; "/usage" typed at
// every reading and the windows read off the emulated screen.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <re2/re2.h>

#include "base/log.h"
#include "base/strings.h"
#include "terminal/emulator.h"
#include "terminal/pty_wire.h"
#include "terminal/trust.h"
#include "usage/monitor.h"
#include "usage/monitor_internal.h"
#include "usage/patterns.h"
#include "usage/reset_time.h"

namespace usage {
namespace {

// Lines up to 512 characters stay on one row when the output is replayed for parsing.
constexpr int kScreenCols = 512, kScreenRows = 24;
constexpr size_t kOutChunk = 32768, kErrChunk = 4096;

// Rows without their trailing spaces, joined by line feeds.
std::string TrimmedRows(const std::string& screen) {
  std::string out;
  size_t start = 0;
  while (start < screen.size()) {
    size_t end = screen.find('\n', start);
    if (end == std::string::npos) end = screen.size();
    size_t last = end;
    while (last > start && screen[last - 1] == ' ') --last;
    if (!out.empty() || start > 0) out.push_back('\n');
    out.append(screen, start, last - start);
    start = end + 1;
  }
  return out;
}

// Parsing replays at 512×24; the trust check at 80×24, the size the helper is started with.
std::string ScreenOf(std::string_view raw, int cols, int rows) {
  terminal::Emulator em(cols, rows, kScreenCols);
  em.Write(raw);
  std::string text = em.ScreenText();
  em.Close();
  return text;
}

// Drops the block elements U+2580..U+259F (UTF-8 E2 96 80..9F) that draw bars.
std::string WithoutBars(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A lead byte needs both following bytes present; other sequences pass through.
    if (i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x96 &&
        static_cast<unsigned char>(s[i + 2]) >= 0x80 && static_cast<unsigned char>(s[i + 2]) <= 0x9F) {
      i += 2;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

int64_t Decimal(const std::string& digits) {
  int64_t v = 0;
  for (char c : digits) {
    // The percent digits come from \d+, so only overflow can fail, and it gives 0.
    if (v > (INT64_MAX - 9) / 10) return 0;  // out of range, as a failed conversion
    v = v * 10 + (c - '0');
  }
  return v;
}

// The private folder the program works in: made 0700, and kept so.
base::Error PrivateDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Errorf("mkdir {}: {}", dir, std::strerror(errno));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return base::Errorf("stat {}: {}", dir, std::strerror(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return base::Errorf("{} is not a folder of ours", dir);
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return base::Errorf("chmod {}: {}", dir, std::strerror(errno));
  }
  return {};
}

}  // namespace

// Every entry match moves the search past itself; an entry lacking a label or percent is skipped,
// and none is returned when no entry had both.
std::optional<Data> ParseUsage(std::string_view raw, std::chrono::system_clock::time_point now,
                               const date::time_zone* zone) {
  const std::string text = TrimmedRows(ScreenOf(raw, kScreenCols, kScreenRows));
  re2::StringPiece input(text);
  Data d;
  d.FetchedAt = now;
  bool any = false;
  re2::StringPiece m;
  size_t pos = 0;
  while (pos <= text.size() && entryRe.Match(input, pos, text.size(), re2::RE2::UNANCHORED, &m, 1)) {
    any = true;
    pos = static_cast<size_t>(m.data() - text.data()) + std::max<size_t>(m.size(), 1);
    std::string label, pct, rest;
    if (!re2::RE2::PartialMatch(m, labelRe, &label) || !re2::RE2::PartialMatch(m, pctRe, &pct, &rest)) continue;
    Entry e;
    e.Label = std::string(base::TrimUnicodeSpace(label));
    e.Percent = Decimal(pct);
    // Block bars are removed first, then anything from "Extra" on: "5pm (UTC)  Extra usage" keeps
    // "5pm (UTC)".
    std::string resets = WithoutBars(base::TrimUnicodeSpace(rest));
    if (size_t x = resets.find("Extra"); x != std::string::npos) resets.erase(x);
    e.Resets = std::string(base::TrimUnicodeSpace(resets));
    // Read against the reading's time and the monitor's zone, unless the text names its own.
    e.ResetsAt = ParseResetTime(e.Resets, now, zone);
    d.Entries.push_back(std::move(e));
  }
  if (!any || d.Entries.empty()) return std::nullopt;
  return d;
}

// Each prefix ends in "=", so TERMINFO or TERM_PROGRAM is kept while TERM itself is dropped and
// then set once at the end.
std::vector<std::string> ScreenHelperEnv(const std::vector<std::string>& env) {
  static const char* const kDropped[] = {"CLAUDECODE=", "CLAUDE_CODE_ENTRYPOINT=", "CLAUDE_AUTOCOMPACT_PCT_OVERRIDE=",
                                         "TERM="};
  const auto& secrets = base::SecretEnvNames();
  std::vector<std::string> out;
  for (const auto& e : env) {
    bool drop = false;
    for (const char* p : kDropped) drop = drop || base::HasPrefix(e, p);
    for (const auto& name : secrets) drop = drop || base::HasPrefix(e, name + "=");
    if (!drop) out.push_back(e);
  }
  out.push_back("TERM=xterm-256color");
  return out;
}

std::vector<std::string> Monitor::HelperEnv() const { return ScreenHelperEnv(base::EnvironWithout({})); }

// Keeps the newest kScreenBufferMax bytes: with 65,536 held and 100 more arriving, the oldest 100
// go.
void Monitor::AppendOutput(std::string_view chunk) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    output_.append(chunk);
    if (output_.size() > kScreenBufferMax) output_.erase(0, output_.size() - kScreenBufferMax);
  }
}

// The folder is the screen_dir option, else usage-claude in the store's folder, else
// /tmp/usage-claude. The helper gets an 80×24 terminal, that folder and the claude command line,
// runs in TMPDIR or /tmp, and has all three standard streams piped.
base::Error Monitor::SpawnPTY() {
  std::string dir = opts_.screen_dir;
  if (dir.empty()) dir = (opts_.store ? opts_.store->Dir() : std::string("/tmp")) + "/usage-claude";
  if (auto err = PrivateDir(dir)) return err;
  base::SpawnOptions so;
  so.argv = {opts_.helper_path.empty() ? std::string("ptyhelper") : opts_.helper_path,
             "80", "24", dir, claude_bin_, "--setting-sources", "local"};
  so.env = HelperEnv();
  const char* tmp = std::getenv("TMPDIR");
  so.dir = tmp && *tmp ? tmp : "/tmp";
  so.stdin_mode = base::StdioMode::kPipe;
  so.stdout_mode = base::StdioMode::kPipe;
  so.stderr_mode = base::StdioMode::kPipe;
  auto child = base::Spawn(so);
  if (!child.ok()) return child.error();
  auto h = std::make_shared<Helper>();
  h->pid = child->pid;
  h->in_fd = child->stdin_fd;
  const int out_fd = child->stdout_fd, err_fd = child->stderr_fd;
  Helper* raw = h.get();  // the helper outlives its readers (joined before it goes)
  h->err_reader = base::Thread("usage-pty-err", [err_fd] {
    std::string buf(kErrChunk, '\0');
    while (true) {
      ssize_t n = ::read(err_fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::string_view chunk(buf.data(), static_cast<size_t>(n));
      while (!chunk.empty() && (chunk.back() == '\n' || chunk.back() == '\r')) chunk.remove_suffix(1);
      if (!chunk.empty()) QV_LOG("usage-monitor stderr: {}", base::SafeText(chunk));
    }
    ::close(err_fd);
  });
  h->out_reader = base::Thread("usage-pty-out", [this, raw, out_fd] {
    std::string buf(kOutChunk, '\0');
    while (true) {
      ssize_t n = ::read(out_fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      AppendOutput(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
    ::close(out_fd);
    // Wait without reaping, then reap under the helper's lock.
    siginfo_t info{};
    // waitid with WNOWAIT blocks until exit but leaves the process unreaped, retrying only on
    // EINTR; the pid therefore cannot be reused before reaped is set under mu.
    while (::waitid(P_PID, static_cast<id_t>(raw->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    {
      std::lock_guard<std::mutex> lock(raw->mu);
      (void)base::WaitStatus(raw->pid);
      raw->reaped = true;
    }
    QV_LOG("usage-monitor: PTY claude session exited");
  });
  // Published only with both readers in place: whoever takes it may join them.
  std::lock_guard<std::mutex> lock(mu_);
  helper_ = std::move(h);
  return {};
}

// With wait the call blocks until both readers end; without, the join falls to Stop through
// retired_. Either way the process is killed first, so its output ends.
void Monitor::RetireHelper(std::shared_ptr<Helper> h, bool wait) {
  h->CloseInput();
  h->Kill();
  if (wait) {
    h->Join();
    return;
  }
  std::lock_guard<std::mutex> lock(threads_mu_);
  retired_.push_back(std::move(h));
}

void Monitor::WaitForStart(const std::shared_ptr<Loop>& loop) {
  // Returns at once on a stop; each later round rereads the output as an 80×24 screen and ends
  // when no trust question shows or no helper exists.
  if (!Wait(loop, opts_.start_wait)) return;
  // A folder it has not trusted yet: the program asks first. The answer
  // moves to "Yes" and the program gets another start wait. Keys that come
  // before the program reads its keyboard are lost, so a question still
  // shown then is answered again (three times at most).
  for (int tries = 0; tries < 3; ++tries) {
    std::string out;
    std::shared_ptr<Helper> h;
    {
      std::lock_guard<std::mutex> lock(mu_);
      out = output_;
      h = helper_;
    }
    const std::string screen = ScreenOf(out, 80, 24);
    if (!h || !terminal::ShowsTrustQuestion(screen)) return;
    {
      // What the program draws next shows whether the answer was taken.
      std::lock_guard<std::mutex> lock(mu_);
      output_.clear();
    }
    (void)h->Write(terminal::EscapePtyInput(terminal::TrustAnswer(screen)));
    QV_LOG("usage-monitor: answered folder-trust question");
    if (!Wait(loop, opts_.start_wait)) return;
  }
}

std::optional<Data> Monitor::PollPTY(const std::shared_ptr<Loop>& loop) {
  if (claude_bin_.empty()) return std::nullopt;
  std::shared_ptr<Helper> old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Three or more failed readings in a row retire the helper and wait for it, so the lines below
    // spawn a fresh one; without a helper the count is left as it is.
    if (pty_fails_ >= 3 && helper_) {
      QV_LOG("usage-monitor: respawning PTY after {} failures", pty_fails_);
      pty_fails_ = 0;
      old = std::move(helper_);
    }
  }
  if (old) RetireHelper(std::move(old), true);
  bool absent = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    absent = helper_ == nullptr;
  }
  if (absent) {
    if (Stopped(loop)) return std::nullopt;  // no new program once polling ended
    if (auto err = SpawnPTY()) {
      QV_LOG("usage-monitor: PTY spawn failed: {}", err.message());
      return std::nullopt;
    }
    if (Stopped(loop)) {
      // The stop came while it started: it goes the way of a stopped helper.
      std::shared_ptr<Helper> fresh;
      {
        std::lock_guard<std::mutex> lock(mu_);
        fresh = std::move(helper_);
      }
      if (fresh) RetireHelper(std::move(fresh), false);
      return std::nullopt;
    }
    WaitForStart(loop);
  }
  std::shared_ptr<Helper> h;
  {
    std::lock_guard<std::mutex> lock(mu_);
    h = helper_;
    // Output is cleared before typing so only this command's answer is read.
    output_.clear();
  }
  if (!h) return std::nullopt;  // stopped meanwhile
  // A failed write counts as a failed reading.
  if (!h->Write(terminal::EscapePtyInput("/usage\r"))) {
    std::lock_guard<std::mutex> lock(mu_);
    ++pty_fails_;
    return std::nullopt;
  }
  const auto deadline = clock_.Now() + opts_.answer_wait;
  // Checks every answer_step until answer_wait runs out or a stop; with the 30 s and 2 s defaults
  // that is about 15 checks. Both words present end the wait early.
  while (clock_.Now() < deadline) {
    if (!Wait(loop, opts_.answer_step)) break;
    std::lock_guard<std::mutex> lock(mu_);
    if (output_.find("used") != std::string::npos && output_.find("Current") != std::string::npos) break;
  }
  std::string raw;
  {
    std::lock_guard<std::mutex> lock(mu_);
    raw.swap(output_);
  }
  (void)h->Write("\x1b");
  auto d = ParseUsage(raw, clock_.WallNow(), zone_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Only a parsed reading resets the failure count.
    if (d) {
      pty_fails_ = 0;
    } else {
      ++pty_fails_;
    }
  }
  return d;
}

std::string Monitor::ScreenOutputForTest() {
  std::lock_guard<std::mutex> lock(mu_);
  return output_;
}

pid_t Monitor::HelperPidForTest() {
  std::lock_guard<std::mutex> lock(mu_);
  return helper_ ? helper_->pid : -1;
}

}  // namespace usage
