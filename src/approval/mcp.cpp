/*
 * Runs a line-delimited JSON-RPC tool server on standard input and output, offering an approval
 * tool and a question tool. The main thread reads messages, queues each one that has an id, and
 * records it as open. A single worker serves the queue in order and writes each reply. A tool call
 * dials a Unix socket, checks that the listener runs as the same user, sends one request line and
 * turns the reply line into the tool's result text. A cancellation notification writes the call's
 * eventfd, which every wait polls alongside the socket. At end of input all open tool calls are
 * cancelled before the worker is joined.
 */
#include "approval/mcp.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "base/json.h"
#include "base/queue.h"
#include "base/raw_json.h"
#include "base/thread.h"

namespace approval {
namespace {

using Members = std::vector<std::pair<std::string, std::string>>;
using Clock = std::chrono::steady_clock;

// The dial limit covers only connect. The approval and question limits each cover the write and
// the read together.
constexpr auto kDialLimit = std::chrono::seconds(3);
constexpr auto kApproveLimit = std::chrono::seconds(300);
constexpr auto kAskLimit = std::chrono::seconds(1800);
// This text is both returned as a reason and compared by equality to detect cancellation, so every
// path must produce it unchanged.
constexpr char kCancelled[] = "cancelled by the agent";

std::string JsonString(std::string_view s) { return base::MarshalRaw(base::Json(std::string(s))); }

// A socket error with the platform's words.
struct IoError {
  std::string text;
};

class Conn {
 public:
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Connects within kDialLimit and checks that the listener runs as our
  // user. nullopt on success, else the reason.
  std::optional<std::string> Dial(const std::string& address, int cancel_fd) {
    // A leading '@' selects the abstract namespace: a NUL byte comes first and the length excludes
    // any terminator. A path form counts its trailing NUL in the length. Either form must fit
    // sun_path including that extra byte.
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    socklen_t len;
    if (!address.empty() && address[0] == '@') {
      const std::string name = address.substr(1);
      if (name.size() + 1 > sizeof sa.sun_path) return "address too long";
      std::memcpy(sa.sun_path + 1, name.data(), name.size());
      len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    } else {
      if (address.size() + 1 > sizeof sa.sun_path) return "address too long";
      std::memcpy(sa.sun_path, address.data(), address.size());
      len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + 1);
    }
    // The socket is non-blocking so the connect wait can be bounded by WaitFor and interrupted by
    // cancel_fd.
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return std::string("socket: ") + std::strerror(errno);
    const std::string what = "dial unix " + address + ": ";
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
      // A pending connect finishes asynchronously. After POLLOUT, SO_ERROR reports whether it
      // succeeded.
      if (errno != EINPROGRESS && errno != EAGAIN) return what + std::strerror(errno);
      auto r = WaitFor(POLLOUT, Clock::now() + kDialLimit, cancel_fd);
      if (r) return what + *r;
      int err = 0;
      socklen_t elen = sizeof err;
      ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &elen);
      if (err != 0) return what + std::strerror(err);
    }
    ucred cred{};
    socklen_t clen = sizeof cred;
    // SO_PEERCRED returns the listener's credentials. A socket owned by any other user is refused
    // even after a successful connect.
    if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0) return what + std::strerror(errno);
    if (cred.uid != ::geteuid()) return what + "listener runs as uid " + std::to_string(cred.uid) + ", not ours";
    return std::nullopt;
  }

  std::optional<std::string> WriteLine(const std::string& line, Clock::time_point deadline, int cancel_fd) {
    std::string out = line + "\n";
    size_t off = 0;
    while (off < out.size()) {
      // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE.
      ssize_t n = ::send(fd_, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        if (auto r = WaitFor(POLLOUT, deadline, cancel_fd)) return r;
        continue;
      }
      return std::string(std::strerror(errno));
    }
    return std::nullopt;
  }

  // One line up to the first line feed (bytes before a close count as the
  // line); the error when nothing came.
  std::optional<std::string> ReadLine(std::string* line, Clock::time_point deadline, int cancel_fd) {
    char c[4096];
    for (;;) {
      // The bytes are peeked first, so only bytes up to and including the line feed are consumed
      // and later bytes stay in the socket. Example: pending "ok\nmore" peeks 7 bytes, finds the
      // line feed at 2, reads 3, and leaves "ok" once the line feed is popped.
      ssize_t n = ::recv(fd_, c, sizeof c, MSG_PEEK);
      if (n > 0) {
        const void* nl = std::memchr(c, '\n', static_cast<size_t>(n));
        size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - c) + 1 : static_cast<size_t>(n);
        ssize_t got = ::recv(fd_, c, take, 0);
        if (got > 0) line->append(c, static_cast<size_t>(got));
        if (nl) {
          line->pop_back();
          return std::nullopt;
        }
        continue;
      }
      // At close, a partial line counts as the line, and an empty one reports "EOF".
      if (n == 0) return line->empty() ? std::optional<std::string>("EOF") : std::nullopt;
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        if (!line->empty()) return std::nullopt;
        return std::string(std::strerror(errno));
      }
      // A timeout after partial data returns that data as the line, but a cancellation always
      // wins.
      if (auto r = WaitFor(POLLIN, deadline, cancel_fd)) {
        if (!line->empty() && *r != kCancelled) return std::nullopt;
        return r;
      }
    }
  }

 private:
  // Waits until the socket is ready; the reason when it is not.
  std::optional<std::string> WaitFor(short events, Clock::time_point deadline, int cancel_fd) {
    for (;;) {
      // The remaining time is recomputed on each pass, so EINTR never extends the deadline. The
      // poll timeout is capped at 2^30 ms to fit in int.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::string("i/o timeout");
      pollfd p[2] = {{fd_, events, 0}, {cancel_fd, POLLIN, 0}};
      int r = ::poll(p, cancel_fd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
      if (r < 0) {
        if (errno == EINTR) continue;
        return std::string(std::strerror(errno));
      }
      // The cancel descriptor is checked first, so cancellation wins when both descriptors are
      // ready. A written eventfd is never read back, so every later wait of that call also ends as
      // cancelled.
      if (cancel_fd >= 0 && p[1].revents) return std::string(kCancelled);
      if (p[0].revents) return std::nullopt;
    }
  }

  int fd_ = -1;
};

// The socket reply: {"behavior": text, "message": text, "updatedInput": any}.
struct SocketReply {
  std::string behavior, message, updated_input;
};

// A missing or null behavior or message stays empty, and a non-string value rejects the whole
// reply. updatedInput is kept as raw JSON of any type.
std::optional<SocketReply> ParseReply(const std::string& line) {
  auto m = base::RawMembers(line);
  if (!m) return std::nullopt;
  SocketReply r;
  auto text = [&](const char* key, std::string* out) {
    const std::string* v = base::FindRawMember(*m, key);
    if (!v || *v == "null") return true;
    auto j = base::ParseJSON(*v);
    if (!j || !j->is_string()) return false;
    *out = j->get<std::string>();
    return true;
  };
  if (!text("behavior", &r.behavior) || !text("message", &r.message)) return std::nullopt;
  if (const std::string* u = base::FindRawMember(*m, "updatedInput")) r.updated_input = *u;
  return r;
}

// Lenient reading of an object's members: anything else reads as none.
Members LenientMembers(std::string_view raw) {
  // Malformed arguments yield no members, so the tool name and input then read as empty.
  auto m = base::RawMembers(raw);
  return m ? std::move(*m) : Members{};
}

std::string LenientString(const Members& m, const char* key) {
  const std::string* v = base::FindRawMember(m, key);
  if (!v) return {};
  auto j = base::ParseJSON(*v);
  return j && j->is_string() ? j->get<std::string>() : std::string();
}

std::string SocketRequest(const std::string& input, const std::string& tool) {
  // An empty input is sent as null. Example: input {"a":1} with tool "t" gives
  // {"input":{"a":1},"tool_name":"t"}.
  return R"({"input":)" + (input.empty() ? std::string("null") : input) + R"(,"tool_name":)" + JsonString(tool) + "}";
}

// Sends one request line and reads the reply line; the failure's prefix and
// text when it fails.
struct Exchange {
  std::optional<SocketReply> reply;
  std::string failure;  // "dial parent socket failed: ...", "write failed: ...", ...
  bool cancelled = false;
};

Exchange Ask(const std::string& address, const std::string& request, std::chrono::seconds limit, int cancel_fd) {
  Exchange ex;
  pollfd cp{cancel_fd, POLLIN, 0};
  // A zero-timeout poll detects a cancellation that arrived while the job waited in the queue.
  if (cancel_fd >= 0 && ::poll(&cp, 1, 0) > 0) {  // cancelled while queued: never asked
    ex.cancelled = true;
    return ex;
  }
  Conn conn;
  if (auto err = conn.Dial(address, cancel_fd)) {
    // Dial prefixes its reasons with "dial unix <address>: ", so a cancellation is recognised by
    // the full prefixed text.
    ex.cancelled = *err == std::string("dial unix " + address + ": ") + kCancelled;
    ex.failure = "dial parent socket failed: " + *err;
    return ex;
  }
  // A single deadline bounds the write and the read together.
  const auto deadline = Clock::now() + limit;
  if (auto err = conn.WriteLine(request, deadline, cancel_fd)) {
    ex.cancelled = *err == kCancelled;
    ex.failure = "write failed: " + *err;
    return ex;
  }
  std::string line;
  if (auto err = conn.ReadLine(&line, deadline, cancel_fd)) {
    ex.cancelled = *err == kCancelled;
    ex.failure = "read failed: " + *err;
    return ex;
  }
  ex.reply = ParseReply(line);
  if (!ex.reply) ex.failure = "invalid parent response";
  return ex;
}

}  // namespace

std::string DenyJSON(std::string_view message) {
  return R"({"behavior":"deny","message":)" + JsonString(message) + "}";
}

std::string AskQuorvaneError(std::string_view reason) {
  return R"({"error":)" + JsonString("askQuorvane: " + std::string(reason)) + "}";
}

// Every failure becomes a deny, so the agent always receives a decision.
std::string DialAndDecide(const std::string& address, std::string_view arguments, int cancel_fd) {
  const Members args = LenientMembers(arguments);
  const std::string tool = LenientString(args, "tool_name");
  const std::string* in = base::FindRawMember(args, "input");
  const std::string input = in ? *in : std::string();
  Exchange ex = Ask(address, SocketRequest(input, tool), kApproveLimit, cancel_fd);
  if (ex.cancelled) return DenyJSON("bellwick approval-mcp: cancelled by the agent");
  if (!ex.reply) return DenyJSON("bellwick approval-mcp: " + ex.failure);
  if (ex.reply->behavior == "allow") {
    // An allowed call returns the reply's updatedInput, else the original input, else {}. Any
    // behavior other than "allow", including an empty one, is a deny.
    std::string updated = !ex.reply->updated_input.empty() ? ex.reply->updated_input
                          : !input.empty()                 ? input
                                                           : std::string("{}");
    return R"({"behavior":"allow","updatedInput":)" + updated + "}";
  }
  return DenyJSON(ex.reply->message.empty() ? std::string("denied by user") : ex.reply->message);
}

std::string DialAskQuorvane(const std::string& address, std::string_view arguments, int cancel_fd) {
  // Arguments that are not valid JSON are sent as null input.
  auto compact = base::CompactRaw(arguments);
  const std::string input = compact ? *compact : std::string("null");
  Exchange ex = Ask(address, SocketRequest(input, "askQuorvane"), kAskLimit, cancel_fd);
  if (ex.cancelled) return AskQuorvaneError("cancelled by the agent");
  if (!ex.reply) return AskQuorvaneError(ex.failure);
  if (ex.reply->behavior != "allow") {
    return AskQuorvaneError(ex.reply->message.empty() ? std::string("user cancelled the question") : ex.reply->message);
  }
  // An allow must carry updatedInput as an object with a non-empty answers member. annotations is
  // placed before answers when present, keeping the keys in sorted order.
  auto payload = base::RawMembers(ex.reply->updated_input);
  const std::string* answers = payload ? base::FindRawMember(*payload, "answers") : nullptr;
  if (!answers || answers->empty()) return AskQuorvaneError("answer payload missing from response");
  const std::string* notes = base::FindRawMember(*payload, "annotations");
  if (notes && !notes->empty()) return R"({"annotations":)" + *notes + R"(,"answers":)" + *answers + "}";
  return R"({"answers":)" + *answers + "}";
}

std::string AskQuorvaneToolSchema() {
  using nlohmann::json;  // keys sorted, as every text of the server
  json str = {{"type", "string"}};
  json option = {{"type", "object"},
                 {"properties", {{"label", str}, {"description", str}}},
                 {"required", {"label"}}};
  json question = {{"type", "object"},
                   {"properties",
                    {{"question", str},
                     {"header", str},
                     {"multiSelect", {{"type", "boolean"}}},
                     {"options", {{"type", "array"}, {"items", option}}}}},
                   {"required", {"question", "options"}}};
  json schema = {
      {"type", "object"},
      {"properties",
       {{"context", {{"type", "string"}, {"description", "Markdown explaining the reasoning that led to this question."}}},
        {"questions", {{"type", "array"}, {"items", question}, {"minItems", 1}, {"maxItems", 4}}}}},
      {"required", {"context", "questions"}}};
  json tool = {
      {"name", "askQuorvane"},
      {"description",
       "Ask the human user a question through quorvane's mobile UI. Use this instead of AskUserQuestion whenever you "
       "need a decision or input from the user. Populate `context` with a concise markdown summary of your reasoning "
       "that leads to the question \u2014 the user sees it in their chat right before the questionnaire. `questions` "
       "follows the same shape as AskUserQuestion (question text, optional header, options[{label, description?}], "
       "multiSelect). The tool returns the user's answers as JSON."},
      {"inputSchema", schema}};
  // An indent of -1 gives one compact line. The replace handler substitutes invalid UTF-8 instead
  // of throwing.
  return tool.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

std::string ApproveToolEntry() {
  using nlohmann::json;
  json tool = {{"name", "approve"},
               {"description", "Human approval prompt for tool use. Returns PermissionPromptTool result JSON."},
               {"inputSchema",
                {{"type", "object"},
                 {"properties", {{"tool_name", {{"type", "string"}}}, {"input", {{"type", "object"}}}}},
                 {"required", {"tool_name", "input"}}}}};
  return tool.dump(-1, ' ', false, json::error_handler_t::replace);
}

// One request of the agent, served in arrival order by the call worker.
struct Job {
  // id is kept as raw JSON text, so replies echo it exactly and cancellation compares it as text.
  std::string id;  // raw JSON
  std::string method;
  std::string params;  // raw JSON
  int cancel_fd = -1;  // eventfd, written on the agent's cancellation
  // The eventfd is closed when the last holder lets go, which is either the open list or the
  // worker.
  ~Job() {
    if (cancel_fd >= 0) ::close(cancel_fd);
  }
  void Cancel() const {
    // Writing 1 makes the eventfd readable for good. When eventfd creation failed, cancel_fd is -1
    // and the write's failure is ignored.
    uint64_t one = 1;
    (void)!::write(cancel_fd, &one, sizeof one);
  }
};
using JobPtr = std::shared_ptr<Job>;

// Only the worker calls this, through Serve, so reply lines are never interleaved. A partial write
// continues from where it stopped.
void WriteOut(const std::string& line) {
  std::string out = line + "\n";
  size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::write(1, out.data() + off, out.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed write is ignored
    off += static_cast<size_t>(n);
  }
}

std::string ResultLine(const std::string& id, const std::string& result) {
  return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":)" + result + "}";
}

// Replies are written in queue order, one at a time.
void Serve(const std::string& address, const Job& job) {
  if (job.method == "initialize") {
    WriteOut(ResultLine(job.id, R"({"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
                                R"("serverInfo":{"name":"bellwick-approval","version":"1"}})"));
  } else if (job.method == "notifications/initialized" || job.method == "notifications/cancelled") {
    // no reply
  } else if (job.method == "tools/list") {
    WriteOut(ResultLine(job.id, R"({"tools":[)" + ApproveToolEntry() + "," + AskQuorvaneToolSchema() + "]}"));
  } else if (job.method == "tools/call") {
    const Members params = LenientMembers(job.params);
    const std::string name = LenientString(params, "name");
    const std::string* a = base::FindRawMember(params, "arguments");
    const std::string args = a ? *a : std::string();
    // Any name other than the question tool, including a missing one, goes to approval.
    std::string text = name == "askQuorvane" ? DialAskQuorvane(address, args, job.cancel_fd)
                                             : DialAndDecide(address, args, job.cancel_fd);
    // The decision JSON is embedded as a string in a text content item.
    WriteOut(ResultLine(job.id, R"({"content":[{"text":)" + JsonString(text) + R"(,"type":"text"}]})"));
  } else {
    WriteOut(R"({"error":{"code":-32601,"message":)" + JsonString("method not found: " + job.method) + R"(},"id":)" +
             job.id + R"(,"jsonrpc":"2.0"})");
  }
}

// Reads one JSON-RPC message strictly: an object whose `jsonrpc` and
// `method` are texts when present.
std::optional<Members> ReadMessage(const std::string& line) {
  auto m = base::RawMembers(line);
  if (!m) return std::nullopt;
  for (const char* key : {"jsonrpc", "method"}) {
    if (const std::string* v = base::FindRawMember(*m, key)) {
      if (*v == "null") continue;
      if (v->empty() || (*v)[0] != '"') return std::nullopt;
    }
  }
  return m;
}

}  // namespace

int RunMCP(const std::vector<std::string>& args) {
  std::string address;
  // --socket overrides the environment variable, and the last occurrence wins.
  if (const char* env = std::getenv("BELLWICK_APPROVAL_SOCKET")) address = env;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--socket" && i + 1 < args.size()) address = args[++i];
  }
  if (address.empty()) {
    std::fputs("approval-mcp: missing --socket / BELLWICK_APPROVAL_SOCKET\n", stderr);
    return 2;
  }

  // Calls run one after another on a worker while this thread goes on
  // reading, so a cancellation reaches the call it names.
  std::mutex mu;
  // Jobs stay listed while queued and while running, so a cancellation can reach either.
  std::deque<JobPtr> open;  // queued or running, in order
  base::BoundedQueue<JobPtr> queue(1 << 16);
  base::Thread worker("mcp-calls", [&] {
    // A job is removed only after Serve returns, so it stays cancellable for its whole call.
    while (auto job = queue.Pop()) {
      Serve(address, **job);
      std::lock_guard<std::mutex> lock(mu);
      std::erase(open, *job);
    }
  });
  auto cancel_where = [&](auto pred) {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& j : open) {
      if (pred(*j)) j->Cancel();
    }
  };

  int status = 0;
  std::string buf;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::fprintf(stderr, "approval-mcp: read: %s\n", std::strerror(errno));
      status = 1;
      break;
    }
    // At end of input the loop ends, and any bytes after the last line feed are not handled.
    if (n == 0) break;  // bytes after the last line feed are dropped
    buf.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      auto msg = ReadMessage(buf.substr(start, nl - start));
      if (!msg) continue;
      const std::string* id = base::FindRawMember(*msg, "id");
      const std::string method = LenientString(*msg, "method");
      const std::string* params = base::FindRawMember(*msg, "params");
      if (method == "notifications/cancelled") {
        // The agent gave up a call: end its wait (its reply is still sent).
        auto p = params ? base::RawMembers(*params) : std::nullopt;
        const std::string* rid = p ? base::FindRawMember(*p, "requestId") : nullptr;
        if (rid) cancel_where([&](const Job& j) { return j.method == "tools/call" && j.id == *rid; });
        continue;
      }
      // Messages without an id are ignored.
      if (!id) continue;  // other notifications get nothing
      auto job = std::make_shared<Job>();
      job->id = *id;
      job->method = method;
      job->params = params ? *params : std::string();
      // If eventfd creation fails, the job carries -1, and its call waits on the socket alone,
      // with no way to cancel it.
      job->cancel_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      {
        std::lock_guard<std::mutex> lock(mu);
        open.push_back(job);
      }
      queue.Push(job);
    }
    // Consumed lines are erased, and a partial last line is kept for the next read.
    buf.erase(0, start);
  }
  // Nobody reads the answers of calls still open: end their waits, so the
  // daemon learns at once that its questions went away.
  cancel_where([](const Job& j) { return j.method == "tools/call"; });
  // Closing the queue ends the worker's loop, and the join waits for the call in progress.
  queue.Close();
  worker.Join();
  return status;
}

}  // namespace approval
