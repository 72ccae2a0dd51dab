// The session manager: every live session of the daemon, session creation,
// and the hooks through which sessions reach the rest of the daemon.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/thread.h"
#include "session/models.h"
#include "session/session.h"
#include "session/types.h"
#include "store/store.h"

namespace session {

class EmuQueues;

// A soft-deleted session: its record and when it was hidden (Unix seconds).
struct DeletedSession {
  store::SessionRecord Record;
  int64_t DeletedAt = 0;
};

// A session's record as sessions.json keeps it.
store::SessionRecord ToRecord(const Meta& m, const std::string& chatKind);

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // An empty table; ids start at 1. `clock` drives the manager's timers.
  static std::shared_ptr<Manager> New(std::shared_ptr<store::Store> st, AIBinTable aiBins, std::string defaultShell,
                                      uint16_t cols, uint16_t rows, base::Clock* clock = nullptr);

  // The detected agent programs, read and replaced as one value.
  AIBinTable AIBins() const;
  void SetAIBins(AIBinTable bins);

  // Creates a session and starts it. Errors: "invalid create options: ..."
  // for a bad resume key or a kind this host cannot run yet, "start session:
  // ..." when the helper cannot be started.
  base::Result<SessionPtr> Create(const CreateOpts& opts);

  // The registered session with that id, or null.
  SessionPtr Get(uint16_t id) const;

  // The next id the counter hands out (tests of the wrap-around).
  void SetNextIDForTest(uint16_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    next_id_ = id;
  }

  store::Store& Store() const { return *store_; }
  const std::string& DefaultShell() const { return default_shell_; }
  uint16_t DefaultCols() const { return default_cols_; }
  uint16_t DefaultRows() const { return default_rows_; }
  base::Clock& Clock() const { return clock_; }

  // Hooks, filled in before the first session exists; each may be empty and
  // is never called with the manager lock held.
  std::function<void(const SessionPtr&, const std::string& frame)> OnFrame;
  std::function<void(const SessionPtr&, const PromptInfo&)> OnPrompt;
  std::function<void(const SessionPtr&)> OnPromptClear;
  std::function<void(const SessionPtr&)> OnCreated;
  std::function<void(const SessionPtr&)> OnDied;
  std::function<void(const SessionPtr&)> OnKilling;
  std::function<void(const SessionPtr&, const std::string& title)> OnTitle;
  std::function<void(const SessionPtr&, const std::string& id, const std::string& tool, const std::string& desc)>
      OnApproval;
  std::function<void(const SessionPtr&)> OnAgentStateChanged;
  // Speaks a sentence of a chat's reply to every client; returns when done
  // or when the context is stopped. Set only when the host can speak.
  std::function<void(const base::Context&, const SessionPtr&, const std::string& text)> OnSpeakReply;
  std::function<bool()> ResolveUseBridge;

  // Every output chunk of a terminal session, on its output-reader thread.
  void HandleOutput(const SessionPtr& s, std::string data);
  // The end of a terminal session, on its output-reader thread after the
  // last chunk: state "stopped", emulator closed, replay saved, record's
  // activity refreshed, OnDied, removal from the table 60 s later.
  void HandleExit(const SessionPtr& s);

  // Gives the session its emulator (fed with the ring when `replay`) and
  // starts its emulator thread and reply forwarder.
  void InitSessionEmulator(const SessionPtr& s, bool replay);
  // Ends the emulator thread and closes the emulator.
  void StopSessionEmulator(const SessionPtr& s);

  // Raw terminal bytes of a bridge chat: ring, emulator and frame steps only.
  void FeedEmulator(const SessionPtr& s, std::string data);
  // The prompt check on the latest screen text (run by the prompt timers).
  void DoPromptCheck(const SessionPtr& s);
  // A function handing a chat event to every client attached to s; for
  // callers that hold the session lock.
  std::function<void(std::string_view)> ChatBroadcast(const SessionPtr& s);

  // Gives a chat session its approval hook and, for the agents that ask
  // through it (all but "copilot" and "gemini"), its started approval socket
  // (run by the chat set-up).
  void OpenApprovalSocket(const SessionPtr& s, const std::string& tool);
  // The model catalogue: a chat's creation refreshes its agent's entry in
  // the background, then calls onRefreshed (the capability report).
  void SetModelCache(std::shared_ptr<ModelCache> cache, std::function<void()> onRefreshed);

  // ---- chats across a restart ----
  // At shutdown: "resume-manifest.json" lists every chat whose agent runs
  // (key, name, folder, busy), or holds null.
  void SnapshotResumeManifest();
  // At start: reads and deletes the manifest, resumes each chat by its key,
  // and asks the ones that were mid-turn to continue once idle again.
  void ResumeFromManifest();
  std::string ResumeManifestPath() const;
  // The waits of the continuation (90 s in all, 500 ms polls, 1 s settle).
  struct ResumeWaits {
    base::Duration deadline = std::chrono::seconds(90);
    base::Duration poll = std::chrono::milliseconds(500);
    base::Duration settle = std::chrono::seconds(1);
  };
  void SetResumeWaitsForTest(ResumeWaits w) { resume_wait_ = w; }
  ~Manager();

  // ---- registry ----
  // Every registered session, oldest first.
  std::vector<SessionPtr> List() const;
  // Stored records by key, without the hidden ones (after the purge).
  store::SessionTable StoredSessions();
  void SetClientBackgrounded(const std::string& clientID, bool bg);
  void DetachClientEverywhere(const std::string& clientID);
  // Terminal sessions: state "killing", SIGTERM to the helper, returns at
  // once. Chat sessions: the agent is killed and waited for (about 5 s at
  // most), the session leaves the table and OnDied follows.
  void Kill(uint16_t id);
  // Returns when the session has ended or after `timeout` (one log line).
  void WaitExit(uint16_t id, base::Duration timeout);

  // ---- persistence ----
  void RecordSession(const SessionPtr& s);
  void PersistSettings(const SessionPtr& s);
  void SaveReplayBuffer(const SessionPtr& s);
  std::string LoadReplayBuffer(const std::string& key);
  // False for an unknown id or an empty name.
  bool RenameSession(uint16_t id, const std::string& name);
  void HideSession(const std::string& key);
  void UnhideSession(const std::string& key);
  std::map<std::string, DeletedSession> DeletedSessions();
  // Drops hidden sessions hidden more than seven days ago (hidden entry,
  // record and replay file).
  void SweepDeletes();

 private:
  Manager(std::shared_ptr<store::Store> st, AIBinTable aiBins, std::string defaultShell, uint16_t cols,
          uint16_t rows, base::Clock* clock);

  static void RunEmulatorThread(Session* s, std::shared_ptr<EmuQueues> q);
  static void ApplyOutput(Session* s, const std::string& data);
  static void ReplayResize(Session* s, int cols, int rows);
  static std::shared_ptr<terminal::Emulator> TryReplay(Session* s, int cols, int rows, const std::string& data);
  static void DrainEmuResponses(std::weak_ptr<Session> s, std::shared_ptr<terminal::Emulator> emu);

  void ScheduleFrame(const SessionPtr& s);
  void SendFrame(const SessionPtr& s);
  void TrustCheck(const SessionPtr& s);
  void ArmLocked(const SessionPtr& s, TimerSlot Session::*slot, base::Duration d,
                 std::function<void(Session&)> locked, std::function<void(const SessionPtr&)> after);
  int64_t NowSeconds() const;

  // Chat sessions.
  std::string ChatToolFor(const std::string& requested) const;
  SessionPtr CreateStructured(const SessionPtr& s, const CreateOpts& opts);

  void KillChat(const SessionPtr& s);
  void WaitReadyThenContinue(std::weak_ptr<Session> weak);

  // Names and native ids of agent terminal sessions: the shell's "#rename"
  // line once the output has been quiet for 300 ms, and one watcher of the
  // agent's own files per agent session, started at creation.
  void DetectShellRename(const SessionPtr& s);
  void CheckShellRename(const SessionPtr& s);
  void StartTitleWatcher(const SessionPtr& s);
  void WatchClaudeTitle(std::weak_ptr<Session> weak);
  void WatchClaudeTitlePoll(std::weak_ptr<Session> weak, const std::string& path);
  // Runs tick every period while the session is alive and tick returns
  // true; the timer belongs to the session.
  std::shared_ptr<base::Timer> WatchEvery(const SessionPtr& s, base::Duration period,
                                          std::function<bool(const SessionPtr&)> tick);
  // Sets the name, records the session and calls OnTitle (no lock held).
  void SetAgentTitle(const SessionPtr& s, const std::string& name);

  base::Result<uint16_t> AllocateID();
  SessionPtr LiveSessionByClaudeUUID(const std::string& key) const;

  std::mutex persist_mu_;  // one load-modify-save of the session files at a time
  mutable std::mutex mu_;  // guards sessions_ and next_id_ only
  std::map<uint16_t, SessionPtr> sessions_;
  uint16_t next_id_ = 1;
  std::shared_ptr<store::Store> store_;
  mutable std::mutex bins_mu_;
  std::shared_ptr<const AIBinTable> ai_bins_;
  std::string default_shell_;
  uint16_t default_cols_;
  uint16_t default_rows_;
  base::Clock& clock_;
  mutable std::mutex models_mu_;
  std::shared_ptr<ModelCache> models_;
  std::function<void()> on_models_refreshed_;
  ResumeWaits resume_wait_;
  base::CancelToken stop_;  // ends the continuation waits when the manager goes
  base::TaskGroup model_tasks_{"model-refresh"};  // closed first when the manager goes
  int watch_wake_[2] = {-1, -1};  // written when the manager goes: wakes the Claude title watches
  base::TaskGroup watch_tasks_{"title-watch"};
};

// Milliseconds since the Unix epoch.
int64_t NowMillis(base::Clock& clock);

}  // namespace session
