// The usage monitor: the current reading of the user's Claude and Codex
// subscription windows and a 14-day history. While the portal names this
// host poller ("claude-poller", "codex-poller") it reads the figures every
// interval (the Anthropic API, else Claude's own usage screen; the ChatGPT
// backend), keeps them in usage-current.json and usage-history.json and hands
// each reading to the change hook; readings that another host published are
// taken in through IngestUsageData.
//
// Lock order: the monitor's lock, then the file store's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <date/tz.h>

#include "base/clock.h"
#include "base/thread.h"
#include "store/store.h"
#include "usage/claude.h"
#include "usage/codex.h"
#include "usage/types.h"

namespace usage {

inline constexpr char kCurrentFile[] = "usage-current.json";
inline constexpr char kHistoryFile[] = "usage-history.json";
inline constexpr int64_t kHistoryKeep = 14 * 24 * 3600;
// The newest output of the usage screen's program that is kept.
inline constexpr size_t kScreenBufferMax = 65536;

struct MonitorOptions {
  std::shared_ptr<store::Store> store;
  std::string credentials_path;  // Claude Code's credentials file
  std::string codex_auth_path;   // the Codex program's auth file
  std::string claude_bin;        // "" disables the usage screen
  std::string helper_path;       // ptyhelper
  std::chrono::seconds interval{180};  // 0 means 180 s
  std::function<void(DataPtr)> on_change;
  // Scheme and host of the two services ("" for the public ones).
  std::string anthropic_url;
  std::string chatgpt_url;
  // The private folder the usage screen's program works in (created 0700);
  // "" is "usage-claude" in the store's folder.
  std::string screen_dir;
  base::Clock* clock = nullptr;             // the real clock when null
  const date::time_zone* zone = nullptr;    // the local zone when null
  // The usage screen's waits.
  base::Duration start_wait = std::chrono::seconds(10);
  base::Duration answer_wait = std::chrono::seconds(30);
  base::Duration answer_step = std::chrono::seconds(2);
};

class Monitor {
 public:
  // Never fails: loads the cached reading and history, makes the clients
  // whose files exist. Nothing is polled until a role arrives.
  explicit Monitor(MonitorOptions opts);
  ~Monitor();  // Stop()
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  void SetRole(const std::string& role, bool active);
  // The payload of a "usage-data" envelope ({current, history}).
  void IngestUsageData(std::string_view payload);
  DataPtr Get();
  std::vector<HistoryPoint> History();
  bool HasClaude() const { return oauth_ != nullptr || !claude_bin_.empty(); }
  bool HasCodex() const { return codex_ != nullptr; }
  // Ends polling, kills the usage screen's program, and waits for the poll
  // that may be running.
  void Stop();

  // The usage document {current, history} of the current reading, or ""
  // before the first one; DocumentFor makes it with a given reading.
  std::string Document();
  std::string DocumentFor(const Data& current);

  // For tests: the usage screen's output kept so far, and its helper's pid
  // (-1 when none).
  std::string ScreenOutputForTest();
  pid_t HelperPidForTest();

 private:
  struct Loop;
  struct Helper;
  struct Signal;

  void StartPoll();
  void StopPoll();
  void PollLoop(const std::shared_ptr<Loop>& loop);
  base::Duration NextInterval();
  void Poll(const std::shared_ptr<Loop>& loop);
  void AppendHistory(const Data& d);  // mu_ held
  void PruneHistory();                // mu_ held
  void SaveCurrent(const Data& d);
  int64_t NowUnix();

  bool Stopped(const std::shared_ptr<Loop>& loop);
  // Waits d on the clock; false when the loop was stopped meanwhile.
  bool Wait(const std::shared_ptr<Loop>& loop, base::Duration d);

  // The usage screen.
  std::optional<Data> PollPTY(const std::shared_ptr<Loop>& loop);
  base::Error SpawnPTY();
  void WaitForStart(const std::shared_ptr<Loop>& loop);
  void RetireHelper(std::shared_ptr<Helper> h, bool wait);
  void AppendOutput(std::string_view chunk);
  std::vector<std::string> HelperEnv() const;

  const MonitorOptions opts_;
  base::Clock& clock_;
  std::unique_ptr<OAuthClient> oauth_;
  std::unique_ptr<CodexClient> codex_;
  const std::string claude_bin_;
  const base::Duration interval_;
  std::shared_ptr<Signal> sig_;
  const date::time_zone* const zone_;

  std::mutex mu_;
  bool closed_ = false;  // after Stop: no new poll loop
  DataPtr data_;
  std::vector<HistoryPoint> history_;
  bool claude_leader_ = false;
  bool codex_leader_ = false;
  std::shared_ptr<Loop> loop_;
  std::chrono::seconds rate_limit_backoff_{0};
  std::shared_ptr<Helper> helper_;
  std::string output_;
  int64_t pty_fails_ = 0;

  std::mutex threads_mu_;
  std::vector<base::Thread> loops_;
  std::vector<std::shared_ptr<Helper>> retired_;
};

// The usage windows on the usage screen's output, replayed into a terminal
// of 512 columns and 24 rows; none when no window can be read. `now` is the
// reading's time, `zone` the local zone for reset texts without one.
std::optional<Data> ParseUsage(std::string_view raw, std::chrono::system_clock::time_point now,
                               const date::time_zone* zone);

// The helper's environment: `env` without CLAUDECODE, CLAUDE_CODE_ENTRYPOINT,
// CLAUDE_AUTOCOMPACT_PCT_OVERRIDE, TERM and the daemon's secrets, then
// TERM=xterm-256color.
std::vector<std::string> ScreenHelperEnv(const std::vector<std::string>& env);

}  // namespace usage
