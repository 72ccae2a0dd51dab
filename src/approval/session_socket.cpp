/*
 * Runs the daemon side of one chat session's approval socket: a listener on an abstract Unix name
 * accepts connections from the same user, and each connection carries one request line answered by
 * one result line. Decide first applies the automatic rules (permission mode, the host's own
 * question tool, built-in safe commands, allowlist rules). Otherwise it records a PendingApproval,
 * hands it to the request callback and blocks until ResolveWithAnswers offers a decision, a time
 * limit expires or the peer hangs up. The mutex mu_ guards the callbacks, the listener descriptor,
 * the shut-down flag, the live slots and the pending map; callbacks are copied out under it and
 * called without it. Shutdown closes the listener, expires every live slot so waiting handlers
 * answer deny, then closes the connection pool.
 */
#include "approval/session_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "allowlist/current.h"
#include "approval/safe_commands.h"
#include "base/conn_limit.h"
#include "base/json.h"
#include "base/log.h"
#include "base/unix_listener.h"
#include "base/raw_json.h"
#include "base/strings.h"
#include "cmdparse/bash.h"

namespace approval {
namespace {

// The whole request line must arrive within this time, or the IdleCutoff around the read cuts the
// connection off.
constexpr base::Duration kReadLimit = std::chrono::seconds(300);
constexpr int kReplyWriteTimeoutSec = 10;

std::string ErrnoText(int err) { return std::strerror(err); }

void WriteLine(int fd, const std::string& line) {
  // The reply's own deadline starts now, when the decision is known.
  timeval tv{kReplyWriteTimeoutSec, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string out = line + "\n";
  size_t off = 0;
  // send may write only part of the buffer, hence the loop; MSG_NOSIGNAL keeps a closed peer from
  // raising SIGPIPE, so a failure just ends the write.
  while (off < out.size()) {
    ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed reply is dropped
    off += static_cast<size_t>(n);
  }
}

enum class ReadResult { kLine, kNothing, kTooLong };

// Reads up to and including the first line feed (without it in *line); the
// bytes before a close without a line feed count as the line.
ReadResult ReadRequest(int fd, std::string* line) {
  char buf[8192];
  for (;;) {
    // Peeking shows what is buffered without consuming it, so the next recv can take exactly the
    // bytes through the first line feed.
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK);
    if (n < 0 && errno == EINTR) continue;
    // Errors other than EINTR end the read the same way a close does.
    if (n <= 0) return line->empty() ? ReadResult::kNothing : ReadResult::kLine;
    const void* nl = std::memchr(buf, '\n', static_cast<size_t>(n));
    // Take only up to the line feed: nothing after it is read.
    size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - buf) + 1 : static_cast<size_t>(n);
    ssize_t got = ::recv(fd, buf, take, 0);
    if (got <= 0) return line->empty() ? ReadResult::kNothing : ReadResult::kLine;
    line->append(buf, static_cast<size_t>(got));
    if (nl) {
      // The line feed is dropped before the length check, so a request of exactly kMaxRequestLine
      // bytes is still accepted.
      line->pop_back();
      return line->size() > kMaxRequestLine ? ReadResult::kTooLong : ReadResult::kLine;
    }
    // Checked after every chunk as well, so a peer that never sends a line feed grows the buffer
    // at most one 8192-byte chunk past the limit.
    if (line->size() > kMaxRequestLine) return ReadResult::kTooLong;
  }
}

// Passes peer-supplied text through base::SafeText before it goes into a log line.
std::string Str(std::string_view s) { return base::SafeText(s); }

}  // namespace

bool IsQuestionTool(std::string_view tool) {
  return tool == "AskUserQuestion" || tool == "ExitPlanMode" || tool == "askQuorvane";
}

std::string AllowReply(std::string_view input) {
  // A missing input becomes {} so the reply stays valid JSON; a present input is spliced in as
  // received, without re-parsing.
  std::string in = input.empty() ? "{}" : std::string(input);
  return R"({"behavior":"allow","updatedInput":)" + in + "}";
}

std::string DenyReply(std::string_view message) {
  base::Json j;
  j["behavior"] = "deny";
  j["message"] = std::string(message);
  return base::MarshalRaw(j);
}

std::string DismissReply() { return R"({"behavior":"dismiss"})"; }

// Rebuilds the input object with answers, and annotations when given, set as members that replace
// any of the same name, and writes members sorted by key. For example, input {"q":1,"answers":0}
// with answers [1] gives {"answers":[1],"q":1}.
base::Result<std::string> MergeAskUserQuestionAnswers(std::string_view input, std::string_view answers,
                                                      std::string_view annotations) {
  std::string in = input.empty() ? std::string("{}") : std::string(input);
  std::map<std::string, std::string> members;  // sorted by key
  auto compact = base::CompactRaw(in);
  if (compact && *compact == "null") {
    // null reads as the empty object
  } else {
    auto raw = base::RawMembers(in);
    // The input is parsed again only to choose the error text: valid JSON that is not an object,
    // or the parser's own message.
    if (!raw) {
      auto parsed = base::ParseJSON(in);
      return base::Error("parse input: " + (parsed ? std::string("not a JSON object") : parsed.error().message()));
    }
    for (auto& [k, v] : *raw) members[k] = std::move(v);
  }
  auto put = [&](const char* key, std::string_view value) -> base::Error {
    auto c = base::CompactRaw(value);
    if (!c) return base::Error("marshal merged: invalid JSON in member " + std::string(key));
    members[key] = std::move(*c);
    return {};
  };
  if (auto err = put("answers", answers)) return err;
  if (!annotations.empty()) {
    if (auto err = put("annotations", annotations)) return err;
  }
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : members) {
    if (!first) out += ",";
    first = false;
    out += base::MarshalRaw(base::Json(k)) + ":" + v;
  }
  out += "}";
  return out;
}

// The abstract name holds the process id and the session id, so each session of each daemon
// process gets its own name.
SessionSocket::SessionSocket(uint16_t session_id, RequestFn on_request, base::Clock& clock)
    : session_id_(session_id),
      addr_("@bellwick-approval-" + std::to_string(::getpid()) + "-" + std::to_string(session_id)),
      on_request_(std::move(on_request)),
      clock_(clock) {}

std::shared_ptr<SessionSocket> SessionSocket::New(uint16_t session_id, RequestFn on_request, base::Clock& clock) {
  // Construction goes only through New, because Start and the accept loop call weak_from_this,
  // which needs shared_ptr ownership.
  return std::shared_ptr<SessionSocket>(new SessionSocket(session_id, std::move(on_request), clock));
}

SessionSocket::~SessionSocket() { Close(); }

void SessionSocket::SetPermissionModeFn(ModeFn fn) {
  std::lock_guard<std::mutex> lock(mu_);
  mode_fn_ = std::move(fn);
}
void SessionSocket::SetOnAskContext(ContextFn fn) {
  std::lock_guard<std::mutex> lock(mu_);
  context_fn_ = std::move(fn);
}
void SessionSocket::SetOnAnswered(AnsweredFn fn) {
  std::lock_guard<std::mutex> lock(mu_);
  answered_fn_ = std::move(fn);
}
void SessionSocket::SetOnUndecided(UndecidedFn fn) {
  std::lock_guard<std::mutex> lock(mu_);
  undecided_fn_ = std::move(fn);
}

base::Error SessionSocket::Start() {
  auto fail = [&](int err) { return base::Error("session approval socket listen " + addr_ + ": " + ErrnoText(err)); };
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // "@name" is the abstract name: a zero byte, then the name, no terminator.
  const std::string name = addr_.substr(1);
  // The leading zero byte takes one place in sun_path, hence name.size() + 1.
  if (name.size() + 1 > sizeof sa.sun_path) {
    ::close(fd);
    return fail(ENAMETOOLONG);
  }
  std::memcpy(sa.sun_path + 1, name.data(), name.size());
  // The length ends right after the name, because for an abstract address every byte within the
  // length is part of the name.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd, 64) != 0) {
    int err = errno;
    ::close(fd);
    return fail(err);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A Shutdown that ran during binding makes Start close the new listener and fail.
    if (shut_down_) {
      ::close(fd);
      return fail(EBADF);
    }
    listen_fd_ = fd;
  }
  std::weak_ptr<SessionSocket> weak = weak_from_this();
  std::lock_guard<std::mutex> accept_lock(accept_mu_);
  accept_thread_ = base::Thread("approval-accept", [weak, fd] {
    if (auto self = weak.lock()) {
      // The loop holds no reference while it waits in accept; the
      // destructor joins this thread.
      SessionSocket* raw = self.get();
      self.reset();
      raw->AcceptLoop(fd);
    }
    ::close(fd);
  });
  return {};
}

void SessionSocket::AcceptLoop(int listen_fd) {
  base::AcceptBackoff backoff("approval-mcp");
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (base::AcceptErrorIsTemporary(errno)) {
        // Temporary accept failures sleep for the backoff's next delay instead of spinning; the
        // next successful accept resets it.
        clock_.SleepFor(backoff.Next(ErrnoText(errno)));
        continue;
      }
      return;  // closed, or a failure: no more connections
    }
    backoff.Reset();
    long uid = -1;
    // Connections from another user id are logged with the peer's uid and closed without a reply.
    if (!base::PeerIsThisUser(fd, &uid)) {
      QV_LOG("approval-mcp: refused connection from uid {} (session {})", uid, session_id_);
      ::close(fd);
      continue;
    }
    // Each connection task holds a strong reference, so the socket outlives its running handlers.
    std::shared_ptr<SessionSocket> self = weak_from_this().lock();
    if (!self) {  // going away
      ::close(fd);
      return;
    }
    // When the pool does not take the task, the connection is closed here without a reply;
    // otherwise the task closes it after HandleConn, even when HandleConn throws.
    if (!conns_.Go([self, fd] {
          try {
            self->HandleConn(fd);
          } catch (const std::exception& e) {
            QV_LOG("PANIC in approval connection: {}", base::SafeText(e.what()));
          }
          ::close(fd);
        })) {
      ::close(fd);
    }
  }
}

void SessionSocket::Close() {
  int fd;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fd = listen_fd_;
    listen_fd_ = -1;
  }
  // Wakes the accept loop, which then fails, closes the listener and ends;
  // once Close returns the name is free.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  std::lock_guard<std::mutex> lock(accept_mu_);
  // Close may run on the accept thread itself, when the last reference is dropped there and the
  // destructor runs. Joining from that thread would wait on itself, so the join is skipped.
  if (!accept_thread_.OnThread()) accept_thread_.Join();
}

void SessionSocket::Shutdown() {
  Close();
  std::vector<std::shared_ptr<ResultSlot>> slots;
  {
    std::lock_guard<std::mutex> lock(mu_);
    shut_down_ = true;
    // The slots are copied out so that Expire runs without mu_ held.
    slots = live_;
  }
  // Each handler waiting in Decide wakes, finds its slot expired and answers deny.
  for (auto& s : slots) s->Expire();
  conns_.Close();
}

size_t SessionSocket::RunningTasks() { return conns_.Running(); }

void SessionSocket::HandleConn(int fd) {
  // Every connection registers its slot in live_ before reading, so Shutdown can expire it at any
  // point.
  auto slot = std::make_shared<ResultSlot>();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // After a shutdown the connection is closed with no reply at all.
    if (shut_down_) return;
    live_.push_back(slot);
  }
  std::string line;
  ReadResult got;
  {
    // A peer that sends no whole request in time is cut off.
    base::IdleCutoff cutoff(clock_, kReadLimit, fd);
    cutoff.Arm();
    got = ReadRequest(fd, &line);
    cutoff.Disarm();
  }
  if (got == ReadResult::kTooLong) {
    QV_LOG("approval-mcp: request too long (session {}, over {} bytes)", session_id_, kMaxRequestLine);
    WriteLine(fd, DenyReply("request too long"));
  } else if (got == ReadResult::kLine) {
    Decide(fd, slot, line);
  }
  std::lock_guard<std::mutex> lock(mu_);
  std::erase(live_, slot);
}

void SessionSocket::Decide(int fd, std::shared_ptr<ResultSlot> slot, const std::string& line) {
  // The request: {"tool_name": text, "input": any}; other members ignored.
  auto members = base::RawMembers(line);
  std::string tool, input;
  bool ok = members.has_value();
  if (ok) {
    // A missing or null tool_name leaves tool empty; any other non-string value makes the request
    // invalid.
    if (const std::string* t = base::FindRawMember(*members, "tool_name")) {
      auto j = base::ParseJSON(*t);
      if (j && j->is_string()) {
        tool = j->get<std::string>();
      } else if (!(j && j->is_null())) {
        ok = false;
      }
    }
    // The input is kept as raw text, so an allow reply echoes exactly the bytes received.
    if (const std::string* in = base::FindRawMember(*members, "input")) input = *in;
  }
  if (!ok) {
    WriteLine(fd, DenyReply("invalid request JSON"));
    return;
  }

  base::Json in_obj;
  bool in_is_object = false;
  // Input that is not a JSON object is still forwarded as received, but it yields no context,
  // command or file path.
  if (!input.empty()) {
    auto j = base::ParseJSON(input);
    if (j && j->is_object()) {
      in_obj = std::move(*j);
      in_is_object = true;
    }
  }

  if (tool == "askQuorvane") {
    std::string context = in_is_object ? base::GetString(in_obj, "context") : std::string();
    ContextFn fn;
    {
      std::lock_guard<std::mutex> lock(mu_);
      fn = context_fn_;
    }
    // The context callback runs only for a non-empty context string, and before any decision is
    // made.
    if (fn && !context.empty()) fn(session_id_, context);
  }

  std::string description = tool, command;
  if (in_is_object) {
    // command takes precedence over file_path; for example, {"command":"ls"} on Bash gives the
    // description "Bash: ls".
    if (auto it = in_obj.find("command"); it != in_obj.end() && it->is_string()) {
      command = it->get<std::string>();
      description = tool + ": " + command;
    } else if (auto fp = in_obj.find("file_path"); fp != in_obj.end() && fp->is_string()) {
      description = tool + ": " + fp->get<std::string>();
    }
  }

  if (!IsQuestionTool(tool)) {
    ModeFn fn;
    {
      std::lock_guard<std::mutex> lock(mu_);
      fn = mode_fn_;
    }
    const std::string mode = fn ? fn() : std::string();
    // In these two modes every non-question tool is allowed at once, without asking the user.
    if (mode == "bypassPermissions" || mode == "full-auto") {
      QV_LOG("approval-mcp: auto-allow yolo (session {}) {}: {}", session_id_, Str(tool), Str(description));
      WriteLine(fd, AllowReply(input));
      return;
    }
  }
  // The host's own question tool: the CLI asks permission before every
  // question, which would make the user approve being asked.
  if (tool == "mcp__bellwick__askQuorvane") {
    QV_LOG("approval-mcp: auto-allow own question tool (session {})", session_id_);
    WriteLine(fd, AllowReply(input));
    return;
  }
  // An empty command never passes here, since IsAutoApprovedChain rejects an empty trimmed line.
  if (tool == "Bash" && IsAutoApprovedChain(command)) {
    QV_LOG("approval-mcp: auto-allow builtin-safe (session {}): {}", session_id_, Str(command));
    WriteLine(fd, AllowReply(input));
    return;
  }
  if (tool == "Bash" && !command.empty()) {
    auto parsed = cmdparse::ParseBash(command);
    // A command that does not parse falls through to asking the user.
    if (!parsed) {
      QV_LOG("approval-mcp: parse failed (session {}) {} \u2014 {}", session_id_, Str(parsed.error().message()),
             Str(command));
    } else {
      auto rules = allowlist::CurrentShared();
      auto [matched, why] = rules->Match(*parsed);
      if (matched) {
        QV_LOG("approval-mcp: auto-allow (session {}) rule {}: {}", session_id_, base::Quote(why), Str(command));
        WriteLine(fd, AllowReply(input));
        return;
      }
      QV_LOG("approval-mcp: no auto-allow (session {}): {} \u2014 {}", session_id_, Str(command), Str(why));
    }
  }

  // Ask the user.
  auto p = std::make_shared<PendingApproval>();
  p->ID = NewUUID();
  p->SessionID = session_id_;
  p->Tool = tool;
  p->Input = input;
  p->Description = description;
  // The connection's own slot becomes the record's result slot, so ResolveWithAnswers offers into
  // the slot this handler waits on, and Shutdown can expire it.
  p->ResultCh = slot;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (shut_down_) {
      // The live slots are already expired or about to be, so the call is denied without being
      // shown.
      WriteLine(fd, DenyReply("denied by user"));
      return;
    }
    pending_[p->ID] = p;
  }
  // The limit runs from before the call is shown, so whoever sees it can
  // count on its time limit.
  auto timer = clock_.AfterFunc(IsQuestionTool(tool) ? kQuestionLimit : kDecisionLimit, [slot] { slot->Expire(); });
  if (on_request_) on_request_(p);
  QV_LOG("approval-mcp: waiting on {} (session {}, tool {})", p->ID, session_id_, Str(tool));

  // Wait for the user, the time limit, or the approval server hanging up
  // (the agent cancelled the call or went away).
  bool peer_gone = false;
  for (;;) {
    if (slot->Peek() != ResultSlot::State::kWaiting) break;
    // Events 0 on the connection still reports hang-up and errors, which poll reports regardless
    // of the mask; the eventfd becomes readable on Offer or Expire.
    pollfd pf[2] = {{fd, 0, 0}, {slot->Fd(), POLLIN, 0}};
    int r = ::poll(pf, 2, -1);
    // A poll failure other than EINTR ends the wait, and the call is then treated as undecided.
    if (r < 0 && errno != EINTR) break;
    if (pf[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      peer_gone = true;
      break;
    }
  }
  timer->Stop();
  // GiveUp closes the slot, so any decision offered from now on fails and its decider learns it
  // was not taken; a decision that arrived just before is still used.
  std::optional<std::string> decided = slot->GiveUp();
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending_.erase(p->ID);
  }
  std::string decision;
  if (decided) {
    decision = *decided;
  } else {
    bool closing;
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing = shut_down_;
    }
    if (peer_gone) {
      QV_LOG("approval-mcp: peer gone for {}", p->ID);
    } else if (closing) {
      QV_LOG("approval-mcp: session closed while {} waited", p->ID);
    } else {
      QV_LOG("approval-mcp: timeout for {}", p->ID);
    }
    // Time-out, hang-up, shutdown and poll failure all become a deny.
    decision = "deny";
  }

  if (decision == "allow") {
    std::string send = input;
    // Answers are merged only for these two tools and only when the decider set some; a failed
    // merge still allows, with the raw input.
    if ((tool == "AskUserQuestion" || tool == "askQuorvane") && !p->Answers.empty()) {
      auto merged = MergeAskUserQuestionAnswers(input, p->Answers, p->Annotations);
      if (merged) {
        send = *merged;
      } else {
        QV_LOG("approval-mcp: merge answers for {} failed: {} \u2014 sending raw input", p->ID,
               Str(merged.error().message()));
      }
      AnsweredFn fn;
      {
        std::lock_guard<std::mutex> lock(mu_);
        fn = answered_fn_;
      }
      // The answered callback receives the raw answers, whether or not the merge succeeded.
      if (fn) fn(session_id_, tool, p->Answers);
    }
    WriteLine(fd, AllowReply(send));
  } else if (decision == "dismiss") {
    WriteLine(fd, DismissReply());
  } else {
    // Any decision text other than allow or dismiss is answered as a deny.
    WriteLine(fd, DenyReply("denied by user"));
  }
  QV_LOG("approval-mcp: resolved {} -> {}", p->ID, Str(decision));
  // The undecided callback runs after the reply is written, and only for calls that no decision
  // reached.
  if (!decided) {
    UndecidedFn fn;
    {
      std::lock_guard<std::mutex> lock(mu_);
      fn = undecided_fn_;
    }
    if (fn) fn(session_id_, p->ID);
  }
}

bool SessionSocket::ResolveWithAnswers(const std::string& approval_id, const std::string& decision,
                                       const std::string& answers, const std::string& annotations) {
  PendingPtr p;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = pending_.find(approval_id);
    if (it == pending_.end()) return false;
    p = it->second;
    // Checking the slot under mu_ stops answers from being written into a record whose waiter
    // already stopped; an expiry between this check and Offer still makes Offer fail.
    if (p->ResultCh->Peek() != ResultSlot::State::kWaiting) return false;  // its waiter gave up
    if (!answers.empty()) p->Answers = answers;
    if (!annotations.empty()) p->Annotations = annotations;
    // The record is erased here, so a second resolve for the same id returns false.
    pending_.erase(it);
  }
  // True only when the waiter takes the decision.
  return p->ResultCh->Offer(decision);
}

std::vector<PendingPtr> SessionSocket::PendingList() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<PendingPtr> out;
  for (const auto& [id, p] : pending_) out.push_back(p);
  return out;
}

int SessionSocket::PendingCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(pending_.size());
}

}  // namespace approval
