// One live session: its metadata, its pseudo-terminal helper, its replay ring
// and its emulator thread. Created by the Manager.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <map>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/thread.h"
#include "ringbuf/ringbuf.h"
#include "session/chat_state.h"
#include "session/client.h"
#include "session/types.h"
#include "terminal/emulator.h"
#include "terminal/frame.h"

namespace session {

class Manager;
class EmuQueues;

// The session's link to its running ptyhelper.
struct PtyHandle {
  pid_t helper_pid = -1;  // the helper: leader of its own session and group
  int stdin_fd = -1;      // our write end of the helper's standard input
  std::atomic<int> pid{0};  // the program inside the terminal, from "PID="
  std::mutex write_mu;      // one input block or resize record at a time
  std::mutex reap_mu;
  bool reaped = false;  // guarded by reap_mu: never signal a reaped helper
};

// A one-shot timer owned by a session, guarded by the session lock. The
// generation tells a firing timer whether it is still the armed one.
struct TimerSlot {
  std::shared_ptr<base::Timer> timer;
  uint64_t gen = 0;
  bool Pending() const { return timer != nullptr; }
  void Stop() {
    if (timer) timer->Stop();
    timer.reset();
    ++gen;  // a run already under way finds itself outdated
  }
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(uint16_t id, Meta meta);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const uint16_t ID;

  // Metadata, read and changed under the session lock.
  Meta GetMeta() const;
  template <typename Fn>
  void UpdateMeta(Fn fn) {
    std::lock_guard<std::mutex> lock(mu_);
    fn(meta_);
  }
  // True from creation until the helper's output has ended.
  bool Alive() const { return alive_.load(); }

  ringbuf::RingBuf& Ring() { return ring_; }
  // The current emulator (replaced after a width change); null for sessions
  // without one and after the session ended.
  std::shared_ptr<terminal::Emulator> Emulator() const;
  // The latest screen text published by the emulator thread; "" before any.
  std::string ScreenText() const;

  // Pseudo-terminal through ptyhelper.
  using OutputFn = std::function<void(std::string chunk)>;
  base::Error StartPTY(const AIBinTable& aiBins, const std::string& defaultShell, uint16_t cols, uint16_t rows,
                       OutputFn onData, std::function<void()> onExit);
  // Input for the program; a literal 0xFF is escaped on the way.
  base::Error WritePTY(std::string_view data);
  base::Error ResizePTY(uint16_t cols, uint16_t rows);
  // SIGTERM to the helper's group, unless the helper has been reaped.
  void KillPTY();
  // Process id of the program inside the terminal (0 until reported).
  int ChildPID() const;

  // The emulator thread. Requests wait for the thread's answer and return
  // nothing at once when the session has no emulator thread (or it ended).
  std::optional<terminal::Frame> RequestSnapshot(bool full);
  std::vector<terminal::Row> RequestScrollback(int startLine, int count, int* totalLines);
  // Data entries; they wait while 256 entries are queued. False when the
  // session has no emulator queue.
  bool QueueOutput(std::string data);
  bool QueueResize(int cols, int rows);
  bool HasEmulatorQueue() const;

  // The size last given to the helper and the emulator.
  uint16_t PtyCols() const;
  uint16_t PtyRows() const;
  void SetPtySize(uint16_t cols, uint16_t rows);
  // Run after every size change (size negotiation); set at creation.
  void SetOnResize(std::function<void()> fn);
  std::function<void()> OnResize() const;

  // ---- attached clients, size negotiation and agent state ----
  // Enters c under its ID (replacing a client with that id); the size stays.
  void AttachClient(Client c);
  // Removes the client (nothing when absent), then renegotiates the size.
  void DetachClient(const std::string& clientID);
  // Stores an attached client's size and renegotiates; unknown ids are ignored.
  void ResizeClient(const std::string& clientID, uint16_t cols, uint16_t rows);
  void SetClientBackgrounded(const std::string& clientID, bool bg);
  // True when no client is attached or every attached client is backgrounded.
  bool AllBackgrounded() const;
  size_t ClientCount() const;
  // No frames for 150 ms after a size change; then onDone (the newest only).
  void StartResizeGrace(std::function<void()> onDone);
  bool InResizeGrace() const;
  // Outstanding questions pushed to the user's phone, by notification id.
  void MarkExternalAsk(const std::string& notifyID, bool pending);
  // "" for terminal sessions; "off", "asking", "running" or "idle" for chats.
  std::string AgentState() const;
  std::optional<PromptInfo> GetPromptState() const;
  bool IsStructured() const;
  bool HasLiveChatProcess() const;
  bool IsBridgeChat() const;
  // Calls Send of every attached client under the session lock.
  void BroadcastToClients(std::string_view data);
  void SetOnAgentStateChanged(std::function<void()> fn);
  // Activity time (Unix ms) set to now.
  void UpdateActivity();
  base::Clock& Clock() const { return *clock_; }


  // ---- chat engine (sessions of type "chat") ----
  using SendFn = std::function<void(std::string_view)>;

  // Makes this a chat session of agent kind `tool` and starts the agent in
  // the background (loading the history file first when resumed).
  void InitStructured(const std::string& tool, const std::string& model, const std::string& sessID);
  // Starts the agent process; errors as the start reports them.
  base::Error StartPersistentProcess();
  // Kills and restarts the agent (the conversation resumes).
  base::Error RestartChatProc();
  // SIGKILL to the agent's process group; the output reader cleans up.
  void KillChatProc();
  // True once the agent has been reaped (at once without an agent).
  bool WaitChatExit(base::Duration limit);
  void SignalTurnDone();
  // The configured executable of an agent kind, else a PATH lookup.
  std::pair<std::string, bool> FindBin(const std::string& name) const;
  // Ends the chat for good: no new agent, the agent killed, every task of
  // the session joined.
  void StopChat();

  // Events.
  void AppendNormalized(ChatEvent ev);
  void AppendSynthetic(ChatEvent ev);
  void AppendHistoryLocked(ChatEvent ev, const SendFn& broadcast);
  void BroadcastTransient(const ChatEvent& ev);
  void BroadcastError(const std::string& message, const SendFn& broadcast);

  // Claude Code.
  struct AgentCommand {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::string> env;
  };
  AgentCommand BuildClaudeCommand();
  void HandleClaudeLine(std::string_view line);
  std::string SendClaudeControl(const std::string& subtype, const base::Json& fields);
  void SendClaudeControlTrackedSilent(const std::string& subtype, const base::Json& fields, bool silent);
  void SendPTYResize(uint16_t rows, uint16_t cols);
  void SendPTYInput(std::string_view data);

  // Client input of a chat.
  void HandleChatSubmit(std::string_view payload, const SendFn& broadcast, const SendFn& unicast);
  void HandleChatInterrupt();
  void HandleChatInputSet(std::string_view payload, const SendFn& broadcast, const SendFn& unicast);
  void HandleChatHistoryNav(std::string_view payload, const SendFn& broadcast);
  uint64_t NextDraftClock() const;
  // A submission made by the host itself (voice, resume continuation): its
  // clock is the current one + 1, taken under the same lock.
  void SubmitHostPrompt(const std::string& text, const SendFn& broadcast);
  // Sends every kept event with seq above sinceSeq to one client.
  void ReplayChat(uint64_t sinceSeq, int tail, const SendFn& send);

  // Rebuilds the event log from the history file (run by InitStructured for
  // a resumed chat, before the agent starts).
  void LoadHistoryFile();
  // The chat state as it is now (tests, listings).
  ChatState ChatSnapshot() const;
  template <typename Fn>
  void WithChatLocked(Fn fn) {
    std::lock_guard<std::mutex> lock(mu_);
    fn(chat_);
  }
  std::string ChatKind() const;
  void SetApprovalEndpoint(std::shared_ptr<ApprovalEndpoint> ep);
  void SetOnPTYChunk(std::function<void(std::string)> fn);
  void SetOnMetaChanged(std::function<void()> fn);
  void SetChatBins(AIBinTable bins);
  // The longest agent output line read (tests; 64 MiB by default).
  void SetAgentLineCapForTest(size_t n) { line_cap_ = n; }
  void SetHistoryFileForTest(std::string path) { hist_file_ = std::move(path); }
  // Before the session is shared: the clock of its timers and ages.
  void SetClockForTest(base::Clock* c) { clock_ = c; }
  void AppendRawFileForTest(std::string_view line) { AppendRawFile(line); }
  // The restart wait of RestartChatProc (3 s by default).
  void SetRestartWaitForTest(base::Duration d) { restart_wait_ = d; }

  // Waits until the exit handling has finished; false after the time-out.
  bool WaitEnded(std::chrono::milliseconds timeout);
  bool Ended() const;

 private:
  friend class Manager;

  void ReadErrors(int fd);
  void ReadOutput(int fd, OutputFn onData, std::function<void()> onExit);
  void PublishScreenText(std::string text);
  void MarkEnded();
  void RecalcSize();
  void BroadcastToClientsUnlocked(std::string_view data);
  void NotifyAgentStateChanged();

  // Chat engine internals.
  void BroadcastInputLineLocked(const SendFn& broadcast);
  std::string InputLinePayloadLocked() const;
  void SetDraftLocked(const std::string& text, int64_t runeCursor, uint64_t clock);
  void SubmitPromptLocked(std::unique_lock<std::mutex>& lock, const std::string& prompt, bool silent,
                          const SendFn& broadcast);
  void BroadcastQueuedLocked(const SendFn& broadcast);
  bool HasPendingClaudeSteeredLocked() const;
  bool AllRunningToolsCancellableLocked() const;
  void RunPrompt(std::string prompt, SendFn broadcast);
  void TurnEnd(const std::string& tool, const SendFn& broadcast);
  std::string AssignSeqLocked(ChatEvent& ev);
  void TrackRunningToolLocked(const ChatEvent& ev);
  void ReadStdout(int fd, std::string tool, pid_t pid, std::shared_ptr<ExitLatch> exit,
                  std::shared_ptr<ExitLatch> stderr_done);
  void ReadStderr(int fd, std::shared_ptr<ExitLatch> done);
  void PersistTagged(char tag, std::string_view data);
  void AppendRawFile(std::string_view line);
  void HandleClaudeResult(const base::Json& j);
  void HandleClaudeStreamEvent(const base::Json& j);
  void HandleClaudeControlResponse(const base::Json& j);
  void HandleClaudeReplayEcho(const std::string& uuid, const std::string& contentRaw);
  bool RecentAssistantTextMatches(const std::string& msg);
  bool ConsumeRecentEagerPrompt(const std::string& text);
  bool HistoryHasPromptText(const std::string& text);
  std::optional<std::string> ConsumeClaudeReplayPrompt(const std::string& uuid);
  std::optional<std::vector<std::string>> ConsumeClaudeReplayBatch(const std::string& uuid, const std::string& content);
  bool ConsumeQueuedByText(const std::string& text);
  int ConsumeQueuedByJoinedEcho(const std::string& content);
  void RecoverStrandedSteeredPrompts();
  void ClearChatProcLocked();

  mutable std::mutex mu_;  // the session lock
  Meta meta_;
  ChatState chat_;        // guarded by mu_
  TaskGroup chat_tasks_;  // readers, turn drivers, the start task
  base::Duration restart_wait_ = std::chrono::seconds(3);
  std::atomic<size_t> line_cap_{64u << 20};
  std::string hist_file_;  // set before the agent starts, then fixed
  std::unique_ptr<PtyHandle> pty_;  // set once, before the session is registered
  ringbuf::RingBuf ring_;
  std::shared_ptr<terminal::Emulator> emu_;  // guarded by mu_
  std::atomic<bool> alive_{true};
  uint16_t pty_cols_ = 0;  // guarded by mu_
  uint16_t pty_rows_ = 0;
  std::function<void()> on_resize_;       // guarded by mu_
  std::shared_ptr<EmuQueues> emu_q_;      // guarded by mu_; null before the thread and after the end
  base::Thread emu_thread_;               // joined by the exit handling
  base::Thread out_reader_, err_reader_;  // the helper's pipes; they hold the session
  base::TaskGroup reply_readers_{"emu-replies"};  // emulator answers to the program
  bool emu_hide_cursor_ = false;          // how every emulator of the session is set up
  std::function<void(const std::string&)> emu_on_title_;
  mutable std::mutex text_mu_;
  std::shared_ptr<const std::string> screen_text_;
  bool ended_ = false;  // guarded by mu_
  base::Clock* clock_ = &base::Clock::Real();  // set before the session is registered

  // Guarded by mu_.
  std::map<std::string, Client> clients_;
  bool resize_grace_ = false;
  std::shared_ptr<base::Timer> grace_timer_;
  uint64_t grace_gen_ = 0;
  TimerSlot frame_timer_;
  bool trusted_ = false;
  TimerSlot trust_timer_, trust_max_timer_;
  TimerSlot prompt_timer_, prompt_max_timer_;
  std::optional<PromptInfo> prompt_state_;
  std::set<std::string> external_asks_;
  std::function<void()> on_agent_state_changed_;
  // Serialises size negotiations, so helper and emulator end at the size
  // stored last. Taken before mu_.
  std::mutex negotiate_mu_;
  std::condition_variable ended_cv_;
};

using SessionPtr = std::shared_ptr<Session>;

}  // namespace session
