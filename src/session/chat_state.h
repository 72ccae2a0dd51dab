// The chat state of a session and the small signalling pieces its threads
// meet on. All of ChatState is guarded by the session lock.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "approval/pending.h"
#include "approval/session_socket.h"
#include "base/clock.h"
#include "base/error.h"
#include "session/acp.h"
#include "session/chat_event.h"
#include "session/codex_state.h"
#include "session/types.h"

namespace session {

// A signal with room for one pending signal: Signal never blocks and adds
// nothing when one is already waiting.
class TurnSignal : public std::enable_shared_from_this<TurnSignal> {
 public:
  void Signal();
  bool TryTake();
  // Signals given so far. A turn notes the number before it writes its
  // prompt and waits past it, so a signal of an earlier turn never ends it
  // and a turn that is still waking never loses its own to the next one.
  uint64_t Count();
  // Waits until more than `n` signals were given; false when cancelled.
  bool WaitPast(uint64_t n);
  // Waits for a signal and takes it; false when cancelled.
  bool Wait();
  // As Wait, but false also when `d` passed on `clock` first. The signal
  // must be owned by a shared_ptr.
  bool WaitFor(base::Duration d, base::Clock& clock);
  void Cancel();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool cancelled_ = false;
  uint64_t count_ = 0;
};

// Closed once, when an agent process has been reaped.
class ExitLatch : public std::enable_shared_from_this<ExitLatch> {
 public:
  void Close();
  bool Closed();
  // True once closed; false when `d` passed on `clock` first. The latch
  // must be owned by a shared_ptr.
  bool WaitFor(base::Duration d, base::Clock& clock);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// The result of the first agent start: put once, taken once.
class StartResult {
 public:
  void Put(base::Error err);
  // Waits for the result. nullopt when cancelled or taken before.
  std::optional<base::Error> Take();
  bool Taken();
  void Cancel();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool has_ = false;
  bool taken_ = false;
  bool cancelled_ = false;
  base::Error err_;
};

// The agent's standard input: one whole line per write, never interleaved.
class AgentInput {
 public:
  explicit AgentInput(int fd) : fd_(fd) {}
  ~AgentInput();
  AgentInput(const AgentInput&) = delete;
  AgentInput& operator=(const AgentInput&) = delete;
  base::Error Write(std::string_view line);

 private:
  std::mutex write_mu_;
  int fd_;
};

// A Codex approval request put to the user: its record, the raw id to
// answer with, the agent's standard input that asked (answers go to that
// process only) and the approval_request event shown to attaching clients.
struct CodexPending {
  approval::PendingPtr record;
  std::string raw_id;
  std::shared_ptr<AgentInput> asked_on;
  std::string event;
};

// The approval_request event of a call parked by the approval socket.
ChatEvent ApprovalRequestEvent(const approval::PendingApproval& p);

struct ChatHistoryItem {
  uint64_t Seq = 0;
  std::string Data;
};

struct RecentEagerPrompt {
  std::string Text;
  base::TimePoint At;
};

struct ChatState {
  bool structured = false;
  pid_t proc = 0;                       // chatProc
  std::shared_ptr<AgentInput> input;    // chatStdin
  bool proc_is_wrapper = false;         // started as claude-tavrin
  std::string tool;                     // chatTool
  std::string model;                    // chatModel
  std::string sess_id;                  // chatSessID
  std::string input_buf;                // chatInputBuf
  int64_t input_pos = 0;                // byte offset
  uint64_t draft_clock = 0;
  std::vector<ChatHistoryItem> history;
  uint64_t seq = 0;
  std::vector<std::string> prompts;
  int hist_idx = 0;
  std::optional<std::string> hist_draft;
  std::vector<std::string> queued;
  std::vector<bool> queued_steered;
  std::vector<std::string> queued_uuids;
  std::vector<SessionTask> tasks;
  std::vector<RecentEagerPrompt> recent_eager;
  std::vector<base::TimePoint> interrupt_history;
  bool running = false;
  // The turn whose driver owns `running`: every driver turn gets the next
  // number, and the end of a turn that a later one replaced changes nothing.
  uint64_t turn_gen = 0;
  bool compacting = false;
  std::chrono::system_clock::time_point turn_started_at{};
  int64_t turn_output_tokens = 0;
  int64_t current_msg_output_tokens = 0;
  std::map<std::string, std::string> running_tools;
  int64_t ctx_used = 0;
  int64_t ctx_max = 0;
  bool started = false;
  // The agent answered or took a prompt of this conversation, so a restart
  // can resume it.
  bool conversation_seen = false;
  std::optional<AIBinTable> bins;
  std::shared_ptr<TurnSignal> turn_done;
  std::shared_ptr<ExitLatch> exit;
  std::shared_ptr<StartResult> ready;
  std::shared_ptr<approval::SessionSocket> approval;  // chatApprovalSocket
  std::map<std::string, CodexPending> codex_pending;  // by approval id
  // Agent Client Protocol chats (Copilot, Gemini).
  ACPState acp;
  // Open ACP permission requests: approval id to the stored
  // `approval_request` event, sent unchanged to attaching clients.
  std::map<std::string, std::string> acp_pending_events;
  // Reads the agent's task list for an agent session id (set by the task
  // list code); unset means no task list.
  std::function<std::vector<SessionTask>(const std::string&)> load_tasks;
  // The last standard-error lines of agents whose warnings are not shown at
  // once (Codex, Copilot, Gemini).
  std::deque<std::string> stderr_ring;
  bool loading = false;
  std::map<std::string, std::string> pending_control;
  std::set<std::string> silent_control;
  bool stopping = false;  // the session is being killed: no new starts
  // Standard error of agents that warn at every start: the newest lines,
  // shown only when something fails.
  std::deque<std::string> stderr_kept;
  CodexState codex;

  std::function<void()> on_meta_changed;
  std::function<void(const std::string&)> on_renamed;
  std::function<void(const std::string&, const std::string&, const std::string&)> on_approval;
  std::function<void(std::string)> on_pty_chunk;
};

}  // namespace session
