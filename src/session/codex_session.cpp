// The Codex app-server as a chat agent: its command line, the start-up
// handshake, and the JSON-RPC lines it writes (responses, its own requests
// and notifications).
#include "base/log.h"
#include "base/strings.h"
#include "session/chat.h"
#include "session/instructions.h"
#include "session/session.h"

namespace session {
namespace {

// Key order here does not matter, because AgentLine sorts keys before writing.
base::Json Request(int64_t id, const std::string& method, base::Json params) {
  base::Json j;
  j["id"] = id;
  j["jsonrpc"] = "2.0";
  j["method"] = method;
  j["params"] = std::move(params);
  return j;
}

// The request id as the agent wrote it: an integer (0 for anything else).
int64_t IntID(const base::Json& msg) {
  // Callers treat 0 as "no id", so a non-integer id matches no tracked request.
  auto it = msg.find("id");
  if (it == msg.end() || !it->is_number_integer()) return 0;
  return it->get<int64_t>();
}

// These four request methods go to the approval handler; every other request is refused.
bool IsApprovalMethod(const std::string& m) {
  return m == "item/commandExecution/requestApproval" || m == "item/fileChange/requestApproval" ||
         m == "execCommandApproval" || m == "applyPatchApproval";
}

}  // namespace

// Maps the permission mode to an approval policy and a sandbox name: "workspace" gives on-request
// with workspace-write, and an unknown or empty mode gives untrusted with full access.
std::pair<std::string, std::string> CodexPermissionConfig(const std::string& mode) {
  if (mode == "read-only") return {"untrusted", "read-only"};
  if (mode == "workspace") return {"on-request", "workspace-write"};
  if (mode == "full-auto" || mode == "bypassPermissions") return {"never", "danger-full-access"};
  return {"untrusted", "danger-full-access"};
}

// Turns a sandbox name from CodexPermissionConfig into the policy object sent with turn/start;
// unknown names become full access.
base::Json CodexSandboxPolicy(const std::string& sandbox) {
  base::Json j;
  if (sandbox == "read-only") {
    j["type"] = "readOnly";
  } else if (sandbox == "workspace-write") {
    j["type"] = "workspaceWrite";
  } else {
    j["type"] = "dangerFullAccess";
  }
  return j;
}

// Rebuilds objects with their members in name order, recursing through arrays and objects and
// returning scalars as they are, so written lines have sorted keys however base::Json stores them.
base::Json SortedJSON(const base::Json& v) {
  if (v.is_array()) {
    base::Json out = base::Json::array();
    for (const auto& e : v) out.push_back(SortedJSON(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::map<std::string, const base::Json*> members;
  for (auto it = v.begin(); it != v.end(); ++it) members[it.key()] = &it.value();
  base::Json out = base::Json::object();
  for (const auto& [k, e] : members) out[k] = SortedJSON(*e);
  return out;
}

// Each message goes out as one JSON value followed by a newline.
std::string AgentLine(const base::Json& v) { return base::MarshalRaw(SortedJSON(v)) + "\n"; }

// Uses the path FindBin reports, or the bare program name when none is found, and runs the
// app-server over stdio. The session name variable is set only when the name is non-empty.
Session::AgentCommand Session::BuildCodexCommand() {
  AgentCommand cmd;
  auto [path, found] = FindBin("codex");
  cmd.program = found && !path.empty() ? path : "codex";
  cmd.args = {"app-server", "--listen", "stdio://"};
  cmd.env = BuildChatEnv();
  const Meta m = GetMeta();
  cmd.env.push_back("QUORVANE_SESSION_ID=" + m.ClaudeUUID);
  if (!m.Name.empty()) cmd.env.push_back("QUORVANE_SESSION_NAME=" + m.Name);
  return cmd;
}

// Runs the handshake on the calling thread: initialize, then thread/start or thread/resume, each
// waiting on the TurnSignal that HandleCodexResponse signals. A failed resume is retried once as
// thread/start. It errors when the agent input has been replaced, a write fails, a wait times out
// or the output ends.
base::Error Session::InitCodexSession(const std::shared_ptr<AgentInput>& in) {
  auto sig = std::make_shared<TurnSignal>();
  int64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // An agent whose output has already ended answers nothing.
    if (chat_.input != in) return base::Error("agent output ended during the handshake");
    // init_ended starts false, and a wait that gives up reads it to tell an ended output from a
    // time-out.
    chat_.codex.init = sig;
    chat_.codex.init_proc = chat_.proc;
    chat_.codex.init_ended = false;
    id = ++chat_.codex.req_id;
  }
  // Clear resets the handshake state on every return path, so a late response finds no init signal
  // and resume bookkeeping cannot leak into a later handshake.
  struct Clear {
    Session* s;
    ~Clear() {
      std::lock_guard<std::mutex> lock(s->mu_);
      s->chat_.codex.init.reset();
      s->chat_.codex.init_proc = 0;
      s->chat_.codex.init_ended = false;
      s->chat_.codex.resume_req = 0;
      s->chat_.codex.resume_failed = false;
    }
  } clear{this};
  // A wait ends with the response, after the injectable time-out, or when
  // the agent's output ends.
  auto wait = [&](const char* what) -> base::Error {
    if (sig->WaitFor(codex_init_wait_, *clock_)) return {};
    std::lock_guard<std::mutex> lock(mu_);
    if (chat_.codex.init_ended) return base::Error("agent output ended during the handshake");
    return base::Error(std::string("timeout waiting for ") + what + " response");
  };

  base::Json params;
  params["clientInfo"]["name"] = "quorvane";
  params["clientInfo"]["version"] = "1.0";
  // A write refused during the handshake means the agent has closed its
  // input: it is going, and the end of its output is what the handshake
  // reports (whichever of the two this thread meets first).
  auto write_failed = [&](const base::Error& err, const char* what) -> base::Error {
    sig->WaitFor(codex_init_wait_, *clock_);
    std::lock_guard<std::mutex> lock(mu_);
    if (chat_.codex.init_ended) return base::Error("agent output ended during the handshake");
    return err.Wrap(what);
  };
  if (auto err = in->Write(AgentLine(Request(id, "initialize", params)))) return write_failed(err, "write initialize");
  if (auto err = wait("initialize")) return err;

  // At most two passes: a failed resume clears resume_allowed, and the second pass starts a fresh
  // thread and then breaks.
  for (bool resume_allowed = true;;) {
    Meta m;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // meta_ is read again on each pass, so the thread request uses the current mode and
      // directory.
      id = ++chat_.codex.req_id;
      m = meta_;
    }
    auto [policy, sandbox] = CodexPermissionConfig(m.PermissionMode);
    base::Json p;
    p["approvalPolicy"] = policy;
    p["approvalsReviewer"] = "user";
    p["cwd"] = m.CWD;
    p["developerInstructions"] = AIToolInstructions();
    p["sandbox"] = sandbox;
    std::string method = "thread/start";
    // A resume needs both a resumed session and a stored thread id; resume_req lets
    // HandleCodexResponse recognise an error reply to this request.
    if (resume_allowed && m.Resumed && !m.NativeID.empty()) {
      QV_LOG("session {}: resuming codex thread {}", ID, base::SafeText(m.NativeID));
      p["threadId"] = m.NativeID;
      method = "thread/resume";
      std::lock_guard<std::mutex> lock(mu_);
      chat_.codex.resume_req = id;
      chat_.codex.resume_failed = false;
    }
    if (auto err = in->Write(AgentLine(Request(id, method, p)))) return write_failed(err, "write thread request");
    if (auto err = wait("thread")) return err;
    bool failed = false;
    std::string why;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The flags are read and cleared together, so a stale failure cannot affect the next pass.
      failed = chat_.codex.resume_failed;
      why = chat_.codex.resume_error;
      chat_.codex.resume_req = 0;
      chat_.codex.resume_failed = false;
    }
    if (failed && resume_allowed) {
      // The thread's rollout is gone: the conversation goes on in a new
      // thread whose id replaces the stored one.
      QV_LOG("session {}: codex thread {} cannot be resumed ({}), starting a new thread", ID,
             base::SafeText(m.NativeID), base::SafeText(why));
      resume_allowed = false;
      continue;
    }
    break;
  }
  std::string thread;
  {
    std::lock_guard<std::mutex> lock(mu_);
    thread = chat_.codex.thread;
  }
  // A missing thread id is only logged: the handshake still succeeds.
  if (thread.empty()) QV_LOG("session {}: warning: no thread_id received from codex", ID);
  return {};
}

// A line with both id and method is a request from the agent, id alone is a response, and method
// alone is a notification; lines that don't parse and non-objects are dropped.
void Session::HandleCodexLine(std::string_view line) {
  auto parsed = base::ParseJSON(line);
  if (!parsed.ok() || !parsed->is_object()) return;
  const base::Json& msg = *parsed;
  const bool has_id = msg.contains("id");
  const bool has_method = msg.contains("method");
  if (has_id && has_method) {
    HandleCodexRequest(msg, line);
    return;
  }
  if (has_id) {
    HandleCodexResponse(msg);
    return;
  }
  const std::string method = base::GetString(msg, "method");
  static const base::Json kNull;
  auto pit = msg.find("params");
  const base::Json& params = pit == msg.end() ? kNull : *pit;
  std::vector<ChatEvent> events;
  // Any method containing "delta" goes to the delta normaliser before the exact names are
  // compared.
  if (method.find("delta") != std::string::npos) {
    events = NormalizeCodexDelta(method, params);
  } else if (method == "item/started") {
    events = NormalizeCodexItemStarted(params);
  } else if (method == "item/completed") {
    events = NormalizeCodexItemCompleted(params);
  } else if (method == "turn/started") {
    // The turn id is kept for turn/interrupt; malformed params leave the previous one in place.
    if (!params.is_object()) return;
    auto t = params.find("turn");
    if (t == params.end() || !t->is_object()) return;
    std::string turn = base::GetString(*t, "id");
    if (turn.empty()) return;
    std::lock_guard<std::mutex> lock(mu_);
    chat_.codex.turn_id = std::move(turn);
    return;
  } else if (method == "turn/completed") {
    HandleCodexTurnCompleted(params);
    return;
  } else if (method == "thread/tokenUsage/updated") {
    if (!params.is_object()) return;
    auto u = params.find("tokenUsage");
    if (u == params.end() || !u->is_object()) return;
    // A missing or non-object breakdown counts as 0 tokens.
    auto total = [&](const char* key) -> int64_t {
      auto o = u->find(key);
      return o == u->end() || !o->is_object() ? 0 : base::GetInt(*o, "totalTokens");
    };
    // The last breakdown is preferred and total is used only when last is 0; a usage or window of
    // zero or less emits no ctx event.
    int64_t used = total("last");
    if (used == 0) used = total("total");
    const int64_t window = base::GetInt(*u, "modelContextWindow");
    if (used <= 0 || window <= 0) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      chat_.ctx_used = used;
      chat_.ctx_max = window;
    }
    ChatEvent ev = TypeOnly("ctx");
    ev.CtxUsed = used;
    ev.CtxMax = window;
    events.push_back(std::move(ev));
  }
  for (auto& ev : events) {
    if (ev.Type == "prompt") {
      AppendSynthetic(std::move(ev));
    } else {
      AppendNormalized(std::move(ev));
    }
  }
}

// Clearing turn_starts means a late error reply to a turn/start no longer counts as a refused
// turn. A failed turn gets an error event before done.
void Session::HandleCodexTurnCompleted(const base::Json& params) {
  // A failed model call ends the turn with its reason.
  std::string failure;
  if (params.is_object()) {
    auto t = params.find("turn");
    if (t != params.end() && t->is_object() && base::GetString(*t, "status") == "failed") {
      auto e = t->find("error");
      failure = e != t->end() && e->is_object() ? base::GetString(*e, "message") : "";
      // A failed turn without a message still reports a fixed reason.
      if (failure.empty()) failure = "turn failed";
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    chat_.codex.turn_id.clear();
    chat_.codex.turn_starts.clear();
  }
  if (!failure.empty()) {
    QV_LOG("session {}: codex turn failed: {}", ID, base::SafeText(failure));
    AppendNormalized(ErrorEvent("codex: " + failure));
  }
  AppendNormalized(TypeOnly("done"));
  // A failed turn shows what the agent kept on standard error after `ready`.
  EndAgentTurn(!failure.empty());
}

// An error reply to a pending turn/start ends that turn as failed. An error reply to the
// handshake's resume request wakes the handshake with resume_failed set. Every error is also shown
// as an error event.
void Session::HandleCodexResponse(const base::Json& msg) {
  const int64_t id = IntID(msg);
  if (auto e = msg.find("error"); e != msg.end() && !e->is_null()) {
    const std::string message = e->is_object() ? base::GetString(*e, "message") : "";
    QV_LOG("session {}: codex error response: {}", ID, base::SafeText(message));
    bool turn_failed = false, resume_failed = false;
    std::shared_ptr<TurnSignal> init;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // erase both detects and consumes the pending turn start, so a duplicate reply cannot end
      // the turn twice.
      turn_failed = id != 0 && chat_.codex.turn_starts.erase(id) > 0;
      if (id != 0 && id == chat_.codex.resume_req && chat_.codex.init) {
        resume_failed = true;
        chat_.codex.resume_failed = true;
        chat_.codex.resume_error = message;
        init = chat_.codex.init;
      }
    }
    AppendNormalized(ErrorEvent("codex: " + message));
    // The signal comes after resume_failed is stored, so the woken handshake reads it.
    if (resume_failed && init) init->Signal();
    if (turn_failed) {
      // The refused turn never starts: it ends here.
      {
        std::lock_guard<std::mutex> lock(mu_);
        chat_.codex.turn_id.clear();
      }
      AppendNormalized(TypeOnly("done"));
      EndAgentTurn(true);
    }
    return;
  }
  std::string thread;
  // A result carrying a thread updates both the live thread and meta_.NativeID, which a later
  // thread/resume sends.
  if (auto r = msg.find("result"); r != msg.end() && r->is_object()) {
    auto t = r->find("thread");
    if (t != r->end() && t->is_object()) thread = base::GetString(*t, "id");
  }
  std::function<void()> changed;
  bool loading = false;
  std::shared_ptr<TurnSignal> init;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (id != 0) chat_.codex.turn_starts.erase(id);
    if (!thread.empty()) {
      chat_.codex.thread = thread;
      meta_.NativeID = thread;
      changed = chat_.on_meta_changed;
      // While chat_.loading is set, the meta-change callback is not called.
      loading = chat_.loading;
    }
    init = chat_.codex.init;
  }
  if (!thread.empty()) {
    QV_LOG("session {}: captured codex thread_id {}", ID, base::SafeText(thread));
    if (changed && !loading) changed();
  }
  // Any successful response wakes a pending handshake wait, whichever request it answers.
  if (init) init->Signal();
}

void Session::HandleCodexRequest(const base::Json& msg, std::string_view line) {
  const std::string method = base::GetString(msg, "method");
  bool loading = false;
  std::shared_ptr<AgentInput> in;
  {
    std::lock_guard<std::mutex> lock(mu_);
    loading = chat_.loading;
    in = chat_.input;
  }
  // Recorded requests are history: neither answered nor shown again.
  if (loading) return;
  if (IsApprovalMethod(method)) {
    // The approval path reads the raw line: the agent's id goes back byte
    // for byte.
    HandleCodexApprovalRequest(line);
    return;
  }
  // Other requests (questions to the user, tool calls of the client) get
  // the error their schema allows: this host offers none of them.
  QV_LOG("session {}: codex request {} not supported, answered with an error", ID, base::SafeText(method));
  // The reply echoes the request's id with its JSON type unchanged, and a failed write is ignored.
  base::Json err;
  err["code"] = -32601;
  err["message"] = "method not supported by this client: " + method;
  base::Json reply;
  reply["error"] = std::move(err);
  reply["id"] = msg["id"];
  reply["jsonrpc"] = "2.0";
  if (in) (void)in->Write(AgentLine(reply));
}

// The caller holds mu_. The id goes into turn_starts so an error reply can end the turn. Effort
// and model are sent only when set, and the sandbox goes as a policy object, not as the name that
// thread requests use.
std::string Session::CodexTurnLineLocked(const std::string& prompt) {
  const int64_t id = ++chat_.codex.req_id;
  chat_.codex.turn_starts.insert(id);
  auto [policy, sandbox] = CodexPermissionConfig(meta_.PermissionMode);
  base::Json p;
  p["approvalPolicy"] = policy;
  p["approvalsReviewer"] = "user";
  if (!meta_.Effort.empty()) p["effort"] = meta_.Effort;
  base::Json text;
  text["text"] = prompt;
  text["type"] = "text";
  p["input"] = base::Json::array({text});
  if (!chat_.model.empty()) p["model"] = chat_.model;
  p["sandboxPolicy"] = CodexSandboxPolicy(sandbox);
  p["threadId"] = chat_.codex.thread;
  return AgentLine(Request(id, "turn/start", p));
}

// The caller holds mu_. Without a thread or a started turn it returns "" and uses no request id,
// meaning there is nothing to send.
std::string Session::CodexInterruptLineLocked() {
  if (chat_.codex.thread.empty() || chat_.codex.turn_id.empty()) return "";
  const int64_t id = ++chat_.codex.req_id;
  base::Json p;
  p["threadId"] = chat_.codex.thread;
  p["turnId"] = chat_.codex.turn_id;
  return AgentLine(Request(id, "turn/interrupt", p));
}

}  // namespace session
