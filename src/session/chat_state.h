// The chat state of a session and the small signalling pieces its threads
// meet on. All of ChatState is guarded by the session lock.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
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

#include "base/clock.h"
#include "base/error.h"
#include "session/chat_event.h"
#include "session/types.h"

namespace session {

// A signal with room for one pending signal: Signal never blocks and adds
// nothing when one is already waiting.
class TurnSignal {
 public:
  void Signal();
  bool TryTake();
  // Waits for a signal and takes it; false when cancelled.
  bool Wait();
  void Cancel();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool cancelled_ = false;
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

// The approval endpoint of a chat (built by the tool-approval code).
class ApprovalEndpoint {
 public:
  virtual ~ApprovalEndpoint() = default;
  virtual std::string Addr() const = 0;
  virtual void Close() = 0;
  // True while an approval waits for the user.
  virtual bool HasPending() const = 0;
};

struct ChatHistoryItem {
  uint64_t Seq = 0;
  std::string Data;
};

struct RecentEagerPrompt {
  std::string Text;
  base::TimePoint At;
};

// Tasks owned by a session: every thread is joined when the session stops.
class TaskGroup {
 public:
  ~TaskGroup();
  // Starts fn on a thread of its own; false (and fn not run) once stopped.
  bool Go(std::function<void()> fn);
  // Refuses new tasks and joins every running one (not the caller's own).
  void JoinAll();

 private:
  struct Task {
    std::thread th;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void ReapLocked();
  std::mutex mu_;
  std::vector<Task> tasks_;
  bool stopped_ = false;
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
  bool compacting = false;
  std::chrono::system_clock::time_point turn_started_at{};
  int64_t turn_output_tokens = 0;
  int64_t current_msg_output_tokens = 0;
  std::map<std::string, std::string> running_tools;
  int64_t ctx_used = 0;
  int64_t ctx_max = 0;
  bool started = false;
  std::optional<AIBinTable> bins;
  std::shared_ptr<TurnSignal> turn_done;
  std::shared_ptr<ExitLatch> exit;
  std::shared_ptr<StartResult> ready;
  std::shared_ptr<ApprovalEndpoint> approval;
  bool loading = false;
  std::map<std::string, std::string> pending_control;
  std::set<std::string> silent_control;
  bool stopping = false;  // the session is being killed: no new starts

  std::function<void()> on_meta_changed;
  std::function<void(const std::string&)> on_renamed;
  std::function<void(const std::string&, const std::string&, const std::string&)> on_approval;
  std::function<void(std::string)> on_pty_chunk;
};

}  // namespace session
