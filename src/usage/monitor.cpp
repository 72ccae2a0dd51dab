/*
 * Runs the usage monitor. SetRole starts one poll thread when this host first becomes either
 * poller and stops it when it is neither; each thread owns a Loop record whose stop flag, set
 * under the shared Signal's lock, also wakes Wait. Poll gathers Claude figures (OAuth, else the
 * usage screen) and Codex figures, and fills gaps from the previous reading. It then publishes the
 * reading under mu_, appends a history point, saves both files and calls the change hook.
 */
#include "usage/monitor.h"

#include <algorithm>

#include "base/log.h"
#include "base/strings.h"
#include "usage/monitor_internal.h"

namespace usage {
namespace {

// current_zone throws when no local zone can be found; reset texts are then read in UTC.
const date::time_zone* LocalZoneOrUtc() {
  try {
    return date::current_zone();
  } catch (const std::exception&) {
    return date::locate_zone("UTC");
  }
}

}  // namespace

// Later initialisers read opts_, not the moved-from opts, so opts_ must stay the first declared
// member.
Monitor::Monitor(MonitorOptions opts)
    : opts_(std::move(opts)),
      clock_(opts_.clock ? *opts_.clock : base::Clock::Real()),
      claude_bin_(opts_.claude_bin),
      interval_(opts_.interval.count() == 0 ? std::chrono::seconds(180) : opts_.interval),
      sig_(std::make_shared<Signal>()),
      zone_(opts_.zone ? opts_.zone : LocalZoneOrUtc()) {
  if (!opts_.credentials_path.empty()) oauth_ = OAuthClient::New(opts_.credentials_path, opts_.anthropic_url);
  if (!opts_.codex_auth_path.empty()) codex_ = CodexClient::New(opts_.codex_auth_path, opts_.chatgpt_url);
  base::Json j;
  if (opts_.store && opts_.store->Load(kHistoryFile, &j)) {
    if (auto h = HistoryFromJson(j); h.ok()) history_ = std::move(*h);
  }
  PruneHistory();
  if (opts_.store && opts_.store->Load(kCurrentFile, &j)) {
    if (auto d = DataFromJson(j); d.ok()) data_ = std::make_shared<const Data>(std::move(*d));
  }
  if (oauth_) QV_LOG("usage-monitor: OAuth credentials loaded");
  if (codex_) QV_LOG("usage-monitor: Codex auth loaded");
}

Monitor::~Monitor() { Stop(); }

// Unknown role names change no flag. Switching roles while one stays on keeps the running thread,
// since Poll re-reads both flags each round.
void Monitor::SetRole(const std::string& role, bool active) {
  bool before = false, now = false, claude = false, codex = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    before = claude_leader_ || codex_leader_;
    if (role == "claude-poller") {
      claude_leader_ = active;
    } else if (role == "codex-poller") {
      codex_leader_ = active;
    }
    claude = claude_leader_;
    codex = codex_leader_;
    now = claude || codex;
  }
  QV_LOG("usage-monitor: role {} active={} (claude={} codex={})", base::SafeText(role), active, claude, codex);
  if (now && !before) {
    StartPoll();
  } else if (before && !now) {
    StopPoll();
  }
}

// The new loop replaces any current one, which is told to stop; after Stop, closed_ keeps any new
// thread from starting.
void Monitor::StartPoll() {
  auto loop = std::make_shared<Loop>();
  std::shared_ptr<Loop> old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    old = std::move(loop_);
    loop_ = loop;
  }
  if (old) sig_->Stop(*old);
  std::lock_guard<std::mutex> lock(threads_mu_);
  // Loops that have ended are joined here; the others at Stop.
  for (auto it = loops_.begin(); it != loops_.end();) {
    if (it->Done()) {
      it->Join();
      it = loops_.erase(it);
    } else {
      ++it;
    }
  }
  loops_.emplace_back("usage-poll", [this, loop] { PollLoop(loop); });
}

// Stops outside mu_; the helper is killed but joined only at Stop, so this call does not wait for
// it.
void Monitor::StopPoll() {
  std::shared_ptr<Loop> loop;
  std::shared_ptr<Helper> helper;
  {
    std::lock_guard<std::mutex> lock(mu_);
    loop = std::move(loop_);
    helper = std::move(helper_);
  }
  if (loop) sig_->Stop(*loop);
  if (helper) RetireHelper(std::move(helper), false);
}

// closed_ comes first so a racing SetRole starts no new thread. Each helper gets its input closed
// and a kill before the join, since its readers run until its output closes.
void Monitor::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  StopPoll();
  std::vector<base::Thread> loops;
  std::vector<std::shared_ptr<Helper>> helpers;
  {
    std::lock_guard<std::mutex> lock(threads_mu_);
    loops.swap(loops_);
  }
  for (auto& t : loops) t.Join();
  {
    // A poll that ran until now may have started a helper after the stop.
    std::lock_guard<std::mutex> lock(mu_);
    if (helper_) helpers.push_back(std::move(helper_));
  }
  {
    std::lock_guard<std::mutex> lock(threads_mu_);
    for (auto& h : retired_) helpers.push_back(std::move(h));
    retired_.clear();
  }
  for (auto& h : helpers) {
    h->CloseInput();
    h->Kill();
    h->Join();
  }
}

// The timer callback keeps its own Signal and flag, so it may run after Wait returns. A stop seen
// together with the timer wins.
bool Monitor::Wait(const std::shared_ptr<Loop>& loop, base::Duration d) {
  std::shared_ptr<Signal> sig = sig_;
  auto fired = std::make_shared<bool>(false);
  auto timer = clock_.AfterFunc(d, [sig, fired] {
    std::lock_guard<std::mutex> lock(sig->mu);
    *fired = true;
    sig->cv.notify_all();
  });
  bool stopped = false;
  {
    std::unique_lock<std::mutex> lock(sig->mu);
    sig->cv.wait(lock, [&] { return loop->stopped || *fired; });
    stopped = loop->stopped;
  }
  timer->Stop();
  return !stopped;
}

bool Monitor::Stopped(const std::shared_ptr<Loop>& loop) {
  std::lock_guard<std::mutex> lock(sig_->mu);
  return loop->stopped;
}

// Polls at once only when no reading exists, cached or fetched; the loop ends as soon as a wait
// reports a stop.
void Monitor::PollLoop(const std::shared_ptr<Loop>& loop) {
  bool have = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    have = data_ != nullptr;
  }
  if (!have) {
    if (Stopped(loop)) return;
    Poll(loop);
  }
  while (Wait(loop, NextInterval())) Poll(loop);
}

// The longer of backoff and interval: with 180 s set, a 600 s backoff waits 600 s, a 60 s one 180
// s.
base::Duration Monitor::NextInterval() {
  std::lock_guard<std::mutex> lock(mu_);
  return rate_limit_backoff_ > interval_ ? base::Duration(rate_limit_backoff_) : base::Duration(interval_);
}

int64_t Monitor::NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch()).count();
}

void Monitor::Poll(const std::shared_ptr<Loop>& loop) {
  bool claude = false, codex = false;
  DataPtr prev;
  {
    std::lock_guard<std::mutex> lock(mu_);
    claude = claude_leader_;
    codex = codex_leader_;
    prev = data_;
  }
  std::optional<Data> result;
  if (claude) {
    if (oauth_) {
      std::chrono::seconds retry{0};
      auto r = oauth_->FetchUsage(&retry);
      if (r.ok()) {
        result = std::move(*r);
        std::lock_guard<std::mutex> lock(mu_);
        rate_limit_backoff_ = std::chrono::seconds(0);
      } else if (r.error().Is(kErrRateLimited)) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          // A rate limit leaves result empty, so the previous Claude entries carry over and the
          // next wait lasts the server's retry delay.
          rate_limit_backoff_ = retry;
        }
        QV_LOG("usage-monitor: rate limited, backing off {}", FormatDelay(retry));
      } else {
        QV_LOG("usage-monitor: OAuth failed: {}, trying PTY fallback", base::SafeText(r.error().message()));
        result = PollPTY(loop);
      }
    } else {
      result = PollPTY(loop);
    }
  }
  // Without fresh Claude figures only Entries and ExtraSpent come from the previous reading; other
  // fields start from their defaults.
  Data d;
  if (result) {
    d = std::move(*result);
  } else if (prev) {
    d.Entries = prev->Entries;
    d.ExtraSpent = prev->ExtraSpent;
  }
  // Codex comes only from below: a fresh fetch, else the previous value on failure or when this
  // host is not the Codex poller.
  d.Codex.reset();
  if (codex && codex_) {
    auto c = codex_->FetchUsage();
    if (c.ok()) {
      d.Codex = *c;
    } else {
      QV_LOG("usage-monitor: codex fetch failed: {}", base::SafeText(c.error().message()));
      if (prev && prev->Codex) d.Codex = prev->Codex;
    }
  } else if (prev && prev->Codex) {
    d.Codex = prev->Codex;
  }
  // FetchedAt is set even when nothing new was fetched, so each poll adds one history point.
  d.FetchedAt = clock_.WallNow();
  auto reading = std::make_shared<const Data>(std::move(d));
  {
    std::lock_guard<std::mutex> lock(mu_);
    data_ = reading;
    AppendHistory(*reading);
  }
  SaveCurrent(*reading);
  if (!reading->Entries.empty()) {
    QV_LOG("usage-monitor: {} entries", reading->Entries.size());
    for (const auto& e : reading->Entries) {
      QV_LOG("  {}: {}% (resetsAt={})", base::SafeText(e.Label), e.Percent, e.ResetsAt);
    }
  }
  if (reading->Codex) {
    QV_LOG("  codex: primary={}% secondary={}%", reading->Codex->PrimaryPercent, reading->Codex->SecondaryPercent);
  }
  if (opts_.on_change) opts_.on_change(reading);
}

// Labels are matched by substring ("session" to Session, "all models" to Weekly); others are
// skipped and a later match overwrites an earlier one. The whole file is rewritten under mu_, in
// the lock order of monitor before store.
void Monitor::AppendHistory(const Data& d) {
  HistoryPoint p;
  p.Time = std::chrono::floor<std::chrono::seconds>(d.FetchedAt).time_since_epoch().count();
  for (const auto& e : d.Entries) {
    if (e.Label.find("session") != std::string::npos) {
      p.Session = e.Percent;
    } else if (e.Label.find("all models") != std::string::npos) {
      p.Weekly = e.Percent;
    }
  }
  if (d.Codex) {
    p.CodexPrimary = d.Codex->PrimaryPercent;
    p.CodexSecondary = d.Codex->SecondaryPercent;
  }
  history_.push_back(p);
  PruneHistory();
  if (opts_.store) (void)opts_.store->SaveText(kHistoryFile, EncodeHistoryFile(history_));
}

// Assumes history_ is in time order. Example: now 1,300,000 minus 1,209,600 gives cutoff 90,400;
// points from 90,400 on stay.
void Monitor::PruneHistory() {
  const int64_t cutoff = NowUnix() - kHistoryKeep;
  auto first_kept = std::find_if(history_.begin(), history_.end(), [&](const HistoryPoint& p) { return p.Time >= cutoff; });
  history_.erase(history_.begin(), first_kept);
}

void Monitor::SaveCurrent(const Data& d) {
  if (opts_.store) (void)opts_.store->Save(kCurrentFile, ToJson(d, zone_));
}

// Undecodable payloads or ones without a current reading are ignored; a remote history replaces
// the local one only when it has more points, else the reading is appended locally.
void Monitor::IngestUsageData(std::string_view payload) {
  auto doc = DecodeDocument(payload);
  if (!doc.ok() || !doc->current) return;
  auto current = std::make_shared<const Data>(std::move(*doc->current));
  std::vector<HistoryPoint> remote = doc->history ? std::move(*doc->history) : std::vector<HistoryPoint>{};
  {
    std::lock_guard<std::mutex> lock(mu_);
    data_ = current;
    if (remote.size() > history_.size()) {
      history_ = std::move(remote);
    } else {
      AppendHistory(*current);
    }
  }
  SaveCurrent(*current);
  // The file ends up holding the list in memory: written under the lock, so
  // a poll's append cannot be overtaken by an older copy.
  std::lock_guard<std::mutex> lock(mu_);
  if (opts_.store) (void)opts_.store->SaveText(kHistoryFile, EncodeHistoryFile(history_));
}

DataPtr Monitor::Get() {
  std::lock_guard<std::mutex> lock(mu_);
  return data_;
}

std::vector<HistoryPoint> Monitor::History() {
  std::lock_guard<std::mutex> lock(mu_);
  return history_;
}

std::string Monitor::Document() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!data_) return "";
  return EncodeDocument(*data_, history_, zone_);
}

// DocumentFor locks mu_ inside History(), so it must not be called with mu_ held.
std::string Monitor::DocumentFor(const Data& current) { return EncodeDocument(current, History(), zone_); }

}  // namespace usage
