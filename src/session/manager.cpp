/*
 * Keeps the daemon's table of sessions and builds each new one. Create first fills in options from
 * the stored settings and record when resuming, picks the Claude defaults, and allocates an id and
 * a name. Chats then go to CreateStructured; terminal sessions start in order: emulator, resize
 * hook, PTY with output and exit callbacks, and only then entry into the table, the record and the
 * title watcher. The PTY callbacks hold weak pointers, so a chunk or exit arriving after the
 * manager or session is gone does nothing. HandleExit closes a terminal session step by step and
 * removes it from the table 60 seconds later.
 */
#include "session/manager.h"
#include "session/models.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "session/names.h"
#include "session/titles.h"
#include "terminal/encode.h"

namespace session {

// Reads the injected clock rather than the system clock, so a fake clock in tests gives fake
// timestamps.
int64_t NowMillis(base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.WallNow().time_since_epoch()).count();
}

std::shared_ptr<Manager> Manager::New(std::shared_ptr<store::Store> st, AIBinTable aiBins, std::string defaultShell,
                                      uint16_t cols, uint16_t rows, base::Clock* clock) {
  // The constructor is private and the class derives from enable_shared_from_this, so building
  // through a shared_ptr here is what lets weak_from_this in Create and HandleExit return a usable
  // pointer.
  return std::shared_ptr<Manager>(
      new Manager(std::move(st), std::move(aiBins), std::move(defaultShell), cols, rows, clock));
}

Manager::Manager(std::shared_ptr<store::Store> st, AIBinTable aiBins, std::string defaultShell, uint16_t cols,
                 uint16_t rows, base::Clock* clock)
    : store_(std::move(st)),
      ai_bins_(std::make_shared<const AIBinTable>(std::move(aiBins))),
      default_shell_(std::move(defaultShell)),
      default_cols_(static_cast<uint16_t>(terminal::ClampCols(cols))),
      default_rows_(static_cast<uint16_t>(terminal::ClampRows(rows))),
      clock_(clock ? *clock : base::Clock::Real()) {
  // Close-on-exec keeps the pipe out of spawned programs. If pipe2 fails, both ends are set to -1.
  if (::pipe2(watch_wake_, O_CLOEXEC) != 0) watch_wake_[0] = watch_wake_[1] = -1;
}

AIBinTable Manager::AIBins() const {
  std::lock_guard<std::mutex> lock(bins_mu_);
  // Returns a copy, so a caller keeps one consistent table even while SetAIBins swaps in another.
  return ai_bins_ ? *ai_bins_ : AIBinTable{};
}

void Manager::SetAIBins(AIBinTable bins) {
  // The table is built before the lock is taken, so the lock covers only the pointer swap.
  auto fresh = std::make_shared<const AIBinTable>(std::move(bins));
  std::lock_guard<std::mutex> lock(bins_mu_);
  ai_bins_ = std::move(fresh);
}

SessionPtr Manager::Get(uint16_t id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

base::Result<uint16_t> Manager::AllocateID() {
  std::lock_guard<std::mutex> lock(mu_);
  // Ids still held by a session (live, or ended and not yet removed) and 0
  // are skipped after the counter wraps.
  for (int tries = 0; tries < 65536; ++tries) {
    // next_id_ is 16-bit and wraps from 65535 to 0, and 0 is never handed out. Example: with 65535
    // and 1 taken and next_id_ at 65535, the loop tries 65535, then 0, then 1, and returns 2.
    // After 65536 tries every value has been seen.
    uint16_t id = next_id_++;
    if (id != 0 && !sessions_.count(id)) return id;
  }
  return base::Error("no free session id");
}

SessionPtr Manager::LiveSessionByClaudeUUID(const std::string& key) const {
  if (key.empty()) return nullptr;
  // Candidates are copied under mu_, and the chat-process check runs after mu_ is released.
  std::vector<SessionPtr> found;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [id, s] : sessions_) {
      if (s->GetMeta().ClaudeUUID == key) found.push_back(s);
    }
  }
  // Only a chat session with a running agent is taken over by a resume.
  for (const auto& s : found) {
    // A session with the same key whose agent is no longer running is passed over, and Create goes
    // on to start a new session under that key.
    if (s->HasLiveChatProcess()) return s;
  }
  return nullptr;
}

base::Result<SessionPtr> Manager::Create(const CreateOpts& opts) {
  if (!opts.Resume.empty()) {
    if (auto err = ValidateSessionKey(opts.Resume)) return err.Wrap("invalid create options: resume");
    if (auto live = LiveSessionByClaudeUUID(opts.Resume)) {
      QV_LOG("manager: resume of claude {} already live as session {} \u2014 attaching, not duplicating",
             opts.Resume, live->ID);
      return live;
    }
  }
  if (!IsKnownType(opts.Type)) {
    return base::Errorf("invalid create options: unknown session type {}", base::Quote(opts.Type));
  }
  const SessionType type = opts.Type.empty() ? SessionType(kTypeShell) : opts.Type;

  const std::string home = base::HomeDir();
  std::string cwd = opts.CWD.empty() ? home : opts.CWD;
  struct stat st {};
  if (::stat(cwd.c_str(), &st) != 0) cwd = home;

  // Works on a copy. Stored settings fill only the fields the caller left empty, so explicit
  // options always win.
  CreateOpts o = opts;
  std::optional<store::SessionRecord> stored;
  if (!o.Resume.empty()) {
    store::SettingsTable settings = store_->LoadSettings();
    if (auto it = settings.find(o.Resume); it != settings.end()) {
      if (o.Model.empty()) o.Model = it->second.Model;
      if (o.Effort.empty()) o.Effort = it->second.Effort;
      if (o.PermissionMode.empty()) o.PermissionMode = it->second.PermissionMode;
      if (o.Compact.empty()) o.Compact = it->second.Compact;
    }
    store::SessionTable records = store_->LoadSessions();
    if (auto it = records.find(o.Resume); it != records.end()) stored = it->second;
  }

  // Claude defaults: a resumed session moves to the newest model of its
  // family; chats count as Claude unless they ask for Codex.
  // A chat's kind is the one asked for, else the stored one, else the first
  // agent found: only a Claude chat takes Claude's models.
  std::string chat_kind = o.ChatKind;
  if (chat_kind.empty() && stored) chat_kind = stored->ChatKind;
  if (chat_kind.empty()) chat_kind = ChatToolFor("");
  // Example: a chat with no ChatKind whose stored record says "codex" gets chat_kind "codex", so
  // is_claude is false and no Claude model or effort defaults apply.
  const bool is_claude = type == kTypeClaude || (type == kTypeChat && chat_kind == "claude");
  if (is_claude) {
    // Example: a stored "claude-opus-4-7" becomes the newest 200k Opus in the current list,
    // "claude-opus-4-8" in the built-in table.
    if (o.Model.empty() && stored) o.Model = LatestClaudeModelForFamily(stored->Model);
    if (o.Model.empty()) o.Model = DefaultClaudeModel();
    if (o.Effort.empty()) o.Effort = "medium";
    // Only terminal Claude sessions get a compact default; Claude chats keep whatever was given or
    // stored.
    if (type == kTypeClaude && o.Compact.empty()) o.Compact = "80";
  }

  // A resume reuses its key, so the history file, settings and record below are found under the
  // same name.
  const std::string key = o.Resume.empty() ? base::NewUUID() : o.Resume;
  std::string native_id;
  bool speak = false;
  if (stored) {
    native_id = stored->NativeID;
    speak = stored->Speak;
    if (o.ChatKind.empty() && !stored->ChatKind.empty()) o.ChatKind = stored->ChatKind;
    if (o.Shell.empty() && !stored->Shell.empty()) o.Shell = stored->Shell;
  }

  bool use_bridge = false;
  if (type == kTypeChat) {
    const std::string tool = ChatToolFor(o.ChatKind);
    if (tool != kTypeClaude && tool != kTypeCodex && tool != kTypeCopilot && tool != kTypeGemini) {
      return base::Errorf("invalid create options: unknown chat kind {}", base::Quote(tool));
    }
    o.ChatKind = tool;
    // The caller's bridge choice counts only on a fresh create. A resume always asks
    // ResolveUseBridge, and an unset hook means false.
    if (opts.Resume.empty() && o.UseBridge) {
      use_bridge = *o.UseBridge;
    } else {
      use_bridge = ResolveUseBridge ? ResolveUseBridge() : false;
    }
  }

  auto id = AllocateID();
  if (!id) return id.error().Wrap("start session");

  std::string name = CleanSessionName(o.Name);
  // A resumed Claude session keeps the title Claude Code gave it.
  if (name.empty() && type == kTypeClaude) name = ReadClaudeTitle(cwd, key);
  if (name.empty()) {
    std::set<std::string> used;
    std::vector<SessionPtr> live;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Only pointers are copied under mu_; names are read after it is released.
      for (const auto& [sid, s] : sessions_) live.push_back(s);
    }
    for (const auto& s : live) used.insert(s->GetMeta().Name);
    name = RandomName(used);
  }

  Meta meta;
  meta.Type = type;
  meta.Name = name;
  meta.CWD = cwd;
  meta.Model = o.Model;
  meta.Effort = o.Effort;
  meta.PermissionMode = o.PermissionMode;
  meta.Compact = o.Compact;
  meta.Shell = o.Shell;
  meta.ClaudeUUID = key;
  meta.NativeID = native_id;
  meta.HistFile = base::JoinPath(store_->Dir(), "history-" + key);
  meta.Resumed = !o.Resume.empty();
  meta.CreatedAt = meta.Activity = NowMillis(clock_);
  meta.State = kStateRunning;
  meta.Speak = speak;
  meta.UseBridge = use_bridge;

  auto s = std::make_shared<Session>(*id, meta);
  // Session timers run on the manager's clock.
  s->clock_ = &clock_;
  // Chats stop here; CreateStructured does their start-up and registration.
  if (type == kTypeChat) return CreateStructured(s, o);

  // Only resumed non-agent terminal sessions get their saved output back. It goes into the ring
  // before InitSessionEmulator(s, true) replays the ring, so the old screen is rebuilt.
  if (meta.Resumed && !IsAI(type)) {
    std::string replay = LoadReplayBuffer(key);
    if (!replay.empty()) {
      s->Ring().Write(replay);
      QV_LOG("session {}: loaded {} bytes replay buffer", s->ID, replay.size());
    }
  }

  // Claude's settings are kept by key before its program starts.
  if (type == kTypeClaude) {
    // A failed settings save is only logged; the session still starts.
    auto err = store_->UpdateSettings([&](store::SettingsTable& t) {
      t[key] = store::SessionSettings{o.Model, o.Effort, o.PermissionMode, o.Compact};
    });
    if (err) QV_LOG("session {}: save session-settings.json: {}", s->ID, err.message());
  }

  InitSessionEmulator(s, true);
  std::weak_ptr<Session> weak_s = s;
  std::weak_ptr<Manager> weak_mgr = weak_from_this();
  // After a size change: no frames during the grace, then one full frame.
  s->SetOnResize([weak_mgr, weak_s] {
    auto sp = weak_s.lock();
    if (!sp) return;
    sp->StartResizeGrace([weak_mgr, weak_s] {
      auto mgr = weak_mgr.lock();
      auto sp = weak_s.lock();
      if (!mgr || !sp || !mgr->OnFrame) return;
      if (auto frame = sp->RequestSnapshot(true)) mgr->OnFrame(sp, terminal::EncodeFrame(*frame));
    });
  });
  s->SetPtySize(default_cols_, default_rows_);

  auto on_data = [weak_mgr, weak_s](std::string chunk) {
    auto mgr = weak_mgr.lock();
    auto sp = weak_s.lock();
    if (mgr && sp) mgr->HandleOutput(sp, std::move(chunk));
  };
  auto on_exit = [weak_mgr, weak_s] {
    auto mgr = weak_mgr.lock();
    auto sp = weak_s.lock();
    if (mgr && sp) mgr->HandleExit(sp);
  };
  // If the PTY fails, the emulator started above is stopped. The session never enters the table,
  // so OnCreated is not called.
  if (auto err = s->StartPTY(AIBins(), default_shell_, default_cols_, default_rows_, on_data, on_exit)) {
    StopSessionEmulator(s);
    return err.Wrap("start session");
  }

  {
    // The session enters the table only after its PTY runs. Output callbacks already carry the
    // session pointer and do not need the table.
    std::lock_guard<std::mutex> lock(mu_);
    sessions_[s->ID] = s;
  }
  RecordSession(s);
  StartTitleWatcher(s);
  // Called after mu_ is released, as the hook rules require.
  if (OnCreated) OnCreated(s);
  return s;
}


void Manager::HandleExit(const SessionPtr& s) {
  QV_LOG("handleExit called for session {}", s->ID);
  try {
    std::string name;
    s->UpdateMeta([&](Meta& m) {
      m.State = kStateStopped;
      name = m.Name;
    });
    QV_LOG("session {} ({}) exited", s->ID, base::SafeText(name));
    // Everything read before the end of the output is emulated and shown in
    // a last frame before the emulator goes.
    if (auto frame = s->RequestFrameBytes(); frame && OnFrame) OnFrame(s, *frame);
    StopSessionEmulator(s);
    SaveReplayBuffer(s);
    const std::string key = s->GetMeta().ClaudeUUID;
    // Only a key that already has a record gets its activity refreshed; no record is created here.
    if (!key.empty() && store_->LoadSessions().count(key)) {
      const int64_t now = NowMillis(clock_);
      auto err = store_->UpdateSessions([&](store::SessionTable& t) {
        if (auto it = t.find(key); it != t.end()) it->second.Activity = now;
      });
      if (err) QV_LOG("session {}: save sessions.json: {}", s->ID, err.message());
    }
    if (OnDied) OnDied(s);
    std::weak_ptr<Manager> weak_mgr = weak_from_this();
    std::weak_ptr<Session> weak_s = s;
    const uint16_t id = s->ID;
    clock_.AfterFunc(std::chrono::seconds(60), [weak_mgr, weak_s, id] {
      auto mgr = weak_mgr.lock();
      if (!mgr) return;
      auto sp = weak_s.lock();
      std::lock_guard<std::mutex> lock(mgr->mu_);
      auto it = mgr->sessions_.find(id);
      // Erases only if the slot still holds this same session. If a Kill removed it and the id
      // went to a newer session, the newer one stays.
      if (it != mgr->sessions_.end() && it->second == sp) mgr->sessions_.erase(it);
    });
  } catch (const std::exception& e) {
    QV_LOG("PANIC in handleExit for session {}: {}", s->ID, e.what());
  }
  // Runs whether or not the steps above threw.
  s->MarkEnded();
}




}  // namespace session
