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
#include "base/context.h"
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
struct SpeakWorker;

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
  // The next incremental frame's bytes, encoded by the emulator thread.
  std::optional<std::string> RequestFrameBytes();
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
  // The agent ended its turn (Codex and ACP): the chat goes idle, `ready`
  // goes out (then, `with_stderr`, what the agent kept on standard error) and
  // the driver is woken, in one hold of the session lock.
  void EndAgentTurn(bool with_stderr = false);
  // The configured executable of an agent kind, else a PATH lookup.
  std::pair<std::string, bool> FindBin(const std::string& name) const;
  // Ends the chat for good: no new agent, the agent killed, every task of
  // the session joined.
  void StopChat();

  // Events.
  void AppendNormalized(ChatEvent ev);
  void AppendNormalizedLocked(ChatEvent ev);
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

  // Codex app-server.
  AgentCommand BuildCodexCommand();
  base::Error InitCodexSession(const std::shared_ptr<AgentInput>& in);
  void HandleCodexLine(std::string_view line);
  void HandleCodexResponse(const base::Json& msg);
  std::vector<ChatEvent> NormalizeCodexDelta(const std::string& method, const base::Json& params);
  std::vector<ChatEvent> NormalizeCodexItemStarted(const base::Json& params);
  std::vector<ChatEvent> NormalizeCodexItemCompleted(const base::Json& params);
  std::string LookupCodexParent(const std::string& thread);
  void RegisterCodexSubagent(const std::string& thread, const std::string& call);
  void UnregisterCodexSubagent(const std::string& thread);
  std::vector<ChatEvent> CollectCollabEndEvents(const base::Json& item);
  // The two handshake waits (10 s each by default).
  void SetCodexInitWaitForTest(base::Duration d) { codex_init_wait_ = d; }

  // True when Claude Code holds a conversation under `key` that it can
  // resume: this chat has seen one, or its transcript holds a user record.
  bool ClaudeConversationExists(const std::string& key);
  // Clears the resume mark of a Claude chat that has no such conversation.
  void SkipResumeWithoutConversation();
  // One line of the agent's output, handed to the adapter of its kind.
  void HandleAgentLine(const std::string& tool, std::string_view line);
  // Agent Client Protocol agents (Copilot, Gemini).
  AgentCommand BuildACPCommand();
  // The set-up: initialize, then session/load or session/new (with a
  // session/new fallback when the load fails). Runs after the output reader.
  base::Error InitACPSession(std::shared_ptr<AgentInput> in);
  // After a session/load answer: waits until the agent's replay of the
  // loaded conversation is over (quiet for the settle time).
  base::Error AwaitACPReplayEnd(const std::shared_ptr<ACPMailbox>& box);
  // One output line of the agent (also one "r:" record of the history).
  void HandleACPLine(std::string_view line);
  // A reply to an agent request; raw_id is the request's id as received.
  void SendACPResponse(const std::string& raw_id, const base::Json* result, const base::Json* rpc_err);
  void SendACPCancel();
  void SendACPSetModel(const std::string& model);
  void SendACPSetMode(const std::string& mode);
  // Hands the user's decision to a pending permission request; false when
  // none waits under that id or a decision is already there.
  bool ResolveACPApproval(const std::string& approval_id, const std::string& decision);
  // The set-up wait (30 s) and the permission wait (300 s), on the session's
  // clock; the sources of the agents' extra environment.
  void SetACPWaitsForTest(base::Duration setup, base::Duration permission) {
    acp_setup_wait_ = setup;
    acp_permission_wait_ = permission;
  }
  void SetACPEnvSourcesForTest(ACPEnvSources src) { acp_env_ = std::move(src); }

  // Client input of a chat.
  void HandleChatSubmit(std::string_view payload, const SendFn& broadcast, const SendFn& unicast);
  void HandleChatInterrupt();
  // Replaces the steered prompts queued in a wrapper chat with one text.
  void HandleChatReplaceQueue(const std::string& text, const SendFn& broadcast);
  void HandleChatInputSet(std::string_view payload, const SendFn& broadcast, const SendFn& unicast);
  void HandleChatHistoryNav(std::string_view payload, const SendFn& broadcast);
  uint64_t NextDraftClock() const;
  // Host commands: frame 0x0f ({command, args}; a payload that does not
  // decode is dropped) and a submitted line naming one. After the command a
  // `ready` follows when no turn runs.
  void HandleChatCommand(std::string_view payload, const SendFn& broadcast, const SendFn& unicast);
  void DispatchChatCommand(const std::string& command, const std::string& args, const SendFn& broadcast);

  // Live settings of a running chat; an absent permission mode keeps the
  // current one. Errors: "process not running", or the failed restart's.
  base::Error ApplySettings(const std::string& model, const std::string& effort,
                            const std::optional<std::string>& permissionMode, const std::string& compact);
  // Spoken replies on or off; a started Claude agent restarts to take the
  // other instructions.
  void SetSpeak(bool v);
  // Asks a started Claude agent for its context usage without showing it.
  void RefreshContextIfClaude();
  // Stores (used, max) when both are above 0.
  void RememberCtx(int64_t used, int64_t max);
  void SetOnRenamed(std::function<void(const std::string&)> fn);
  // The wait of /clear for the old agent (3 s by default) and the delay of
  // the task list's late re-scan (6 s).
  void SetClearWaitForTest(base::Duration d) { clear_wait_ = d; }
  void SetTaskRescanDelayForTest(base::Duration d) { task_rescan_delay_ = d; }
  // A submission made by the host itself (voice, resume continuation): its
  // clock is the current one + 1, taken under the same lock.
  void SubmitHostPrompt(const std::string& text, const SendFn& broadcast);
  // The attach snapshot for one client: folded history after sinceSeq (the
  // last `tail` items when tail > 0), turn state, approvals, queue, input
  // line, context figure; under the session lock throughout.
  void ReplayChat(uint64_t sinceSeq, int tail, const SendFn& send);
  // Attaches a client and sends it the snapshot, then runs `then` (the
  // channel's sync marker), all under one hold of the session lock: no live
  // event reaches the client before or inside its snapshot, and every event
  // after the snapshot's newest reaches it live.
  void AttachChatClient(Client c, uint64_t sinceSeq, int tail, const SendFn& send,
                        const std::function<void()>& then);
  // A page of older folded history (terminal frame 0x09) for one client.
  void HandleChatWindow(std::string_view payload, const SendFn& send);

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
  void SetApprovalSocket(std::shared_ptr<approval::SessionSocket> sock);

  // ---- tool approvals ----
  // The user's decision {"id", "decision", "answers", "annotations"} from a
  // client (terminal frame 0x0a) or a phone: handed to whatever waits for
  // it, then "approval_resolved" to every client ("deny" when nothing took
  // the decision any more).
  void HandleChatApproval(std::string_view payload);
  // The "approval_request" events of every approval that waits for the user
  // now (Claude Code's and Codex's), for a client that attaches.
  std::vector<std::string> PendingApprovalEvents() const;
  // One approval request of a Codex agent (a message with "id" and
  // "method"), read from the agent's standard output.
  void HandleCodexApprovalRequest(std::string_view message);
  // Writes an answer line {"id","jsonrpc","result":{"decision"}} to the
  // running agent.
  void CodexSendApprovalDecision(const std::string& raw_id, const std::string& decision);
  // Ends, as "deny", the Codex requests of agent processes that are gone
  // (run when an agent's output ends and when the chat stops).
  void EndStaleCodexApprovals();
  // The approval socket's callbacks (set by the manager).
  void OnApprovalParked(const approval::PendingPtr& p);
  void OnApprovalContext(const std::string& context);
  void OnApprovalAnswered(const std::string& answers);
  void OnApprovalUndecided(const std::string& approval_id);
  void SetOnPTYChunk(std::function<void(std::string)> fn);
  void SetOnMetaChanged(std::function<void()> fn);
  void SetChatBins(AIBinTable bins);
  // The longest agent output line read (tests; 64 MiB by default).
  void SetAgentLineCapForTest(size_t n) { line_cap_ = n; }
  void SetHistoryFileForTest(std::string path) { hist_file_ = std::move(path); }
  // Before the session is shared: the clock of its timers and ages.
  void SetClockForTest(base::Clock* c) { clock_ = c; }
  void AppendRawFileForTest(std::string_view line) {
    AppendRawFile(line);
    FlushRaw();
  }
  // One agent output line as the reader takes it; `between` runs after the
  // line arrived and before it is handled (another thread's event).
  void TakeAgentLineForTest(const std::string& tool, std::string_view line, const std::function<void()>& between) {
    TakeAgentLine(tool, line, between);
  }
  // The restart wait of RestartChatProc (3 s by default).
  void SetRestartWaitForTest(base::Duration d) { restart_wait_ = d; }

  // ---- spoken replies ----
  // Collects the reply text of a chat event that has gone out to the
  // clients and queues its complete sentences for the speech worker; a
  // `ready` flushes the rest. Nothing is collected while speak is off.
  void MaybeSpeakReply(const ChatEvent& ev);
  // Drops the texts waiting to be spoken and stops the one being spoken
  // (terminal frame 0x7b). The reply's later sentences are spoken as usual.
  void CancelSpeak();
  // Speaks one text and returns when done or when the context is stopped.
  using SpeakFn = std::function<void(const base::Context& ctx, const std::string& text)>;
  void SetOnSpeakReply(SpeakFn fn);
  // Waits until no text waits or is being spoken (tests).
  bool WaitSpeakIdleForTest(std::chrono::milliseconds limit);

  // Waits until the exit handling has finished; false after the time-out.
  bool WaitEnded(std::chrono::milliseconds timeout);
  bool Ended() const;
  // Joins the helper's readers once they have finished (they finish after
  // the exit handling, still holding the session); false when one still
  // runs after `timeout`. Whoever then lets go of the session last ends it
  // on its own thread instead of on a reader's.
  bool JoinReaders(std::chrono::milliseconds timeout);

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
  void ReplayChatLocked(uint64_t sinceSeq, int tail, const SendFn& send);
  void SetDraftLocked(const std::string& text, int64_t runeCursor, uint64_t clock);
  void SubmitPromptLocked(std::unique_lock<std::mutex>& lock, const std::string& prompt, bool silent,
                          const SendFn& broadcast);
  void BroadcastQueuedLocked(const SendFn& broadcast);
  bool HasPendingClaudeSteeredLocked() const;
  bool AllRunningToolsCancellableLocked() const;
  // `gen` is the turn's number (ChatState::turn_gen) given when it started.
  void RunPrompt(std::string prompt, SendFn broadcast, uint64_t gen);
  void TurnEnd(const std::string& tool, const SendFn& broadcast, uint64_t gen);
  std::string AssignSeqLocked(ChatEvent& ev);
  void TrackRunningToolLocked(const ChatEvent& ev);
  void ReadStdout(int fd, std::string tool, pid_t pid, std::shared_ptr<ExitLatch> exit,
                  std::shared_ptr<ExitLatch> stderr_done);
  void ReadStderr(int fd, std::shared_ptr<ExitLatch> done, bool keep);
  void PersistTagged(char tag, std::string_view data);
  // An agent output line is written to the history file with its first
  // event (AppendNormalizedLocked), or by FlushRaw once handled when it makes
  // none: a host event numbered between the line's arrival and its events is
  // written before it, as the conversation shows it, and a reload gives the
  // same order.
  void AppendRawFile(std::string_view line);
  void FlushRawLocked();
  void FlushRaw();
  void TakeAgentLine(const std::string& tool, std::string_view line, const std::function<void()>& between = {});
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
  void HandleCodexTurnCompleted(const base::Json& params);
  void HandleCodexRequest(const base::Json& msg, std::string_view line);
  std::string CodexTurnLineLocked(const std::string& prompt);
  // "" when no Codex turn is known to run.
  std::string CodexInterruptLineLocked();
  // Agent Client Protocol internals.
  base::Error WriteACPSetupLine(const std::shared_ptr<AgentInput>& in, const std::string& line);
  void HandleACPOutputLine(std::string_view line);
  void HandleACPResponse(const base::Json& j);
  void HandleACPNotification(const base::Json& j);
  void HandleACPRequest(const base::Json& j, const std::string& raw_id);
  void HandleACPPermissionRequest(const std::string& raw_id, const base::Json& params);
  void HandleACPToolCall(const base::Json& update);
  void HandleACPToolCallUpdate(const base::Json& update);
  void AppendACPToolEnd(const std::string& tool_id, const std::string& status, const std::string& output);
  void AnswerACPPermission(const std::string& raw_id, const ACPOptionChoice& options, bool allow,
                           const std::shared_ptr<AgentInput>& only_to);
  void RunACPWaiter(const std::string& approval_id);
  // Ends the waits of the permission requests of `proc` (of all with
  // `all`), and the set-up wait with `close_init`: they answer "deny".
  void CloseACPWaiters(pid_t proc, bool all, bool close_init);
  void SendACPSetting(const char* method, const char* member, const std::string& value);
  std::string ACPPromptLine(const std::string& prompt);
  // Standard error of Codex, Copilot and Gemini: kept, shown on failure.
  static constexpr size_t kStderrRingLines = 20;
  void PushStderrLine(std::string line);
  void FlushStderrRing();
  std::string TakeStderrRingLocked();
  void CodexWaiter(const approval::PendingPtr& rec);
  // Spoken replies: queue one text (the worker starts with the first), and
  // the end of the worker (the utterance stopped, the thread joined).
  void EnqueueSpeak(std::string text);
  void EnsureSpeakWorker();
  void StopSpeaking();

  // Host commands, context usage, live settings and the task list.
  void HandleCompactCommand(const std::string& hint, const SendFn& broadcast);
  void HandleClearCommand(const SendFn& broadcast);
  void HandleSkillCommand(const std::string& command, const std::string& args, const SendFn& broadcast);
  void HandleRenameCommand(const std::string& args, const SendFn& broadcast);
  void HandleFastCommand(const SendFn& broadcast);
  void HandleContextCommand(const SendFn& broadcast);
  void HandleContextUsageResponse(const base::Json& answer, bool silent);
  void CodexCompact(const SendFn& broadcast);
  std::vector<std::string> AgentModelsLocked() const;
  void SetAgentModel(const std::string& model);
  void SetAgentMode(const std::string& mode);
  void ResetConversationLocked(const std::string& new_id);
  std::string CheckedHistoryFileLocked() const;
  void StoreSettingsLocked(const std::string& model, const std::string& effort, const std::string& perm,
                           const std::string& compact);
  std::string RescanChatTasksLocked();
  std::string TrackChatTasksLocked(const ChatEvent& ev);
  void ArmChatTaskResetRescanLocked();

  mutable std::mutex mu_;  // the session lock
  Meta meta_;
  ChatState chat_;        // guarded by mu_
  std::string pending_raw_;  // guarded by mu_: the agent line not yet written
  base::TaskGroup chat_tasks_{"chat-task"};  // readers, turn drivers, the start task
  base::Duration restart_wait_ = std::chrono::seconds(3);
  base::Duration codex_init_wait_ = std::chrono::seconds(10);
  base::Duration acp_setup_wait_ = std::chrono::seconds(30);
  base::Duration acp_permission_wait_ = std::chrono::seconds(300);
  // How long an agent must stay quiet after answering a session/load before
  // its replay of the conversation counts as over.
  base::Duration acp_replay_settle_ = std::chrono::seconds(2);
  ACPEnvSources acp_env_ = ACPEnvSources::Default();
  base::Duration clear_wait_ = std::chrono::seconds(3);
  base::Duration task_rescan_delay_ = std::chrono::seconds(6);
  TimerSlot task_timer_;  // guarded by mu_: the task list's late re-scan
  TimerSlot rename_timer_;  // guarded by mu_: the shell's "#rename" check
  std::vector<std::shared_ptr<base::Timer>> watch_timers_;  // guarded by mu_: title and native id watches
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
  // Spoken replies. The buffer and the streamed text not yet matched by a
  // full `text` event are guarded by mu_; the queue has a lock of its own.
  std::string speak_buf_;
  std::string speak_streamed_;
  const std::shared_ptr<SpeakWorker> speak_;
  base::Thread speak_thread_;  // started once, under the queue's lock
};

using SessionPtr = std::shared_ptr<Session>;

// The command line of a Codex approval request's "command" (a text, or an
// argument vector whose strict shell wrapper `sh -c SCRIPT` stands for its
// script); "" when there is none.
std::string ParseCodexApprovalCommand(std::string_view raw);

}  // namespace session
