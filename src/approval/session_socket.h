// The approval socket of one chat session: a Unix stream socket in the
// abstract namespace on which the daemon answers its approval server
// (`approval-mcp`, run by Claude Code). Each tool call arrives as one JSON
// line on a new connection and is answered with one JSON line: allowed at
// once by the permission mode, the built-in safe commands or the user's
// allow-list, or parked until the user decides.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "approval/pending.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/thread.h"

namespace approval {

// Tool calls whose question goes to the user whatever the mode; they wait as
// long as their client does (1800 s), other calls 300 s.
bool IsQuestionTool(std::string_view tool);

// How long a parked call waits for the user.
inline constexpr base::Duration kDecisionLimit = std::chrono::seconds(300);
inline constexpr base::Duration kQuestionLimit = std::chrono::seconds(1800);
// The longest request line a connection may send.
inline constexpr size_t kMaxRequestLine = 4 << 20;

class SessionSocket : public std::enable_shared_from_this<SessionSocket> {
 public:
  using RequestFn = std::function<void(const PendingPtr&)>;
  using ModeFn = std::function<std::string()>;
  using ContextFn = std::function<void(uint16_t session_id, const std::string& context)>;
  using AnsweredFn = std::function<void(uint16_t session_id, const std::string& tool, const std::string& answers)>;
  // A parked call ended without a decision of the user (time-out, the
  // approval server gone, shutdown): it was answered "deny".
  using UndecidedFn = std::function<void(uint16_t session_id, const std::string& approval_id)>;

  // Address "@bellwick-approval-<pid>-<session id>". Does not listen.
  static std::shared_ptr<SessionSocket> New(uint16_t session_id, RequestFn on_request,
                                            base::Clock& clock = base::Clock::Real());
  ~SessionSocket();

  void SetPermissionModeFn(ModeFn fn);
  void SetOnAskContext(ContextFn fn);
  void SetOnAnswered(AnsweredFn fn);
  void SetOnUndecided(UndecidedFn fn);

  // Listens and starts accepting. Error "session approval socket listen
  // <addr>: <cause>".
  base::Error Start();
  const std::string& Addr() const { return addr_; }
  uint16_t SessionID() const { return session_id_; }
  // Stops accepting; parked calls keep waiting. May be called more than once.
  void Close();
  // Close, then ends every parked call as "deny" and waits for every
  // connection task. Called when the session goes away.
  void Shutdown();

  // Hands the user's decision to a parked call. False when no call with
  // that id waits (never issued, already decided, or its wait has ended).
  bool ResolveWithAnswers(const std::string& approval_id, const std::string& decision, const std::string& answers,
                          const std::string& annotations);
  std::vector<PendingPtr> PendingList() const;
  int PendingCount() const;

  // For tests: the number of connection tasks still running.
  size_t RunningTasks();

 private:
  SessionSocket(uint16_t session_id, RequestFn on_request, base::Clock& clock);
  void AcceptLoop(int listen_fd);
  void HandleConn(int fd);
  void Decide(int fd, std::shared_ptr<ResultSlot> slot, const std::string& line);

  const uint16_t session_id_;
  const std::string addr_;
  const RequestFn on_request_;
  base::Clock& clock_;

  mutable std::mutex mu_;  // innermost: nothing is called while it is held
  int listen_fd_ = -1;
  std::map<std::string, PendingPtr> pending_;
  std::vector<std::shared_ptr<ResultSlot>> live_;  // every connection's slot, for Shutdown
  ModeFn mode_fn_;
  ContextFn context_fn_;
  AnsweredFn answered_fn_;
  UndecidedFn undecided_fn_;
  bool shut_down_ = false;

  std::mutex accept_mu_;  // guards accept_thread_
  base::Thread accept_thread_;
  base::TaskGroup conns_{"approval-conn"};
};

// Merges a question's answers (and annotations, when not empty) into its
// input object; members sorted by key. Errors "parse input: ..." and
// "marshal merged: ...".
base::Result<std::string> MergeAskUserQuestionAnswers(std::string_view input, std::string_view answers,
                                                      std::string_view annotations);

// The three replies, each one compact JSON line.
std::string AllowReply(std::string_view input);
std::string DenyReply(std::string_view message);
std::string DismissReply();

}  // namespace approval
