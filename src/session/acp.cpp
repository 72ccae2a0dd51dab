// Chats with Agent Client Protocol agents: the agent's command line, the
// set-up (initialize, then session/load or session/new), the agent's replies
// and session/update notifications, and the messages the host sends besides
// prompts.
#include <cstdlib>

#include "base/log.h"
#include "base/strings.h"
#include "session/acp.h"
#include "session/chat.h"
#include "session/homes.h"
#include "session/session.h"

namespace session {
namespace {

// True only for an object holding the key; a non-object never matches.
bool Has(const base::Json& j, const char* key) { return j.is_object() && j.contains(key); }

// Builds one newline-terminated JSON-RPC 2.0 request, since the agent reads one message per line.
std::string Request(int64_t id, const char* method, base::Json params) {
  base::Json j;
  j["id"] = id;
  j["jsonrpc"] = "2.0";
  j["method"] = method;
  j["params"] = std::move(params);
  return base::MarshalRaw(j) + "\n";
}

// Parameters for session/new and session/load: no MCP servers, with sessionId present only when a
// load id is given.
base::Json SessionParams(const std::string& cwd, const std::string* load_id) {
  base::Json p;
  p["cwd"] = cwd;
  p["mcpServers"] = base::Json::array();
  if (load_id) p["sessionId"] = *load_id;
  return p;
}

}  // namespace

// Copies the chat and meta fields under mu_, then builds the command without the lock. A tool that
// FindBin cannot resolve is used unchanged as the program name.
Session::AgentCommand Session::BuildACPCommand() {
  std::string tool, model, effort, mode, key;
  {
    std::lock_guard<std::mutex> lock(mu_);
    tool = chat_.tool;
    model = meta_.Model;
    effort = meta_.Effort;
    mode = meta_.PermissionMode;
    key = meta_.ClaudeUUID;
  }
  AgentCommand cmd;
  auto [path, found] = FindBin(tool);
  cmd.program = found ? path : tool;
  cmd.args = ACPArgs(tool, model, effort, mode);
  cmd.env = BuildChatEnv();
  for (auto& e : ACPEnvExtra(tool, key, acp_env_)) cmd.env.push_back(std::move(e));
  return cmd;
}

// A missing input is returned as an error, which set-up then treats like a refused write.
base::Error Session::WriteACPSetupLine(const std::shared_ptr<AgentInput>& in, const std::string& line) {
  if (!in) return base::Error("no agent input");
  return in->Write(line);
}

// Runs the set-up handshake on the caller's thread. It sends initialize (id 1), then session/load
// (id 2) when meta_ holds a native id, or session/new (id 2) otherwise. If the load fails, or
// times out without an id, it falls back to session/new (id 3). HandleACPResponse records the
// outcome of each reply in chat_.acp and wakes the mailbox, while this method waits on the mailbox
// with acp_setup_wait_ deadlines.
base::Error Session::InitACPSession(std::shared_ptr<AgentInput> in) {
  auto box = std::make_shared<ACPMailbox>();
  std::string cwd, native;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // An agent whose output has already ended answers nothing (its end came
    // before this wait existed, so nothing would close it).
    if (chat_.input != in) return base::Error("agent output ended during set-up");
    // Publishing the mailbox makes HandleACPResponse treat replies with a matching id as set-up
    // replies instead of prompt replies.
    chat_.acp.init = box;
    chat_.acp.req_id = 1;
    chat_.acp.setup_ok = chat_.acp.setup_error = false;
    chat_.acp.load_replaying = chat_.acp.settling = false;
    cwd = meta_.CWD;
  }
  // Runs on every return. It clears init only if the mailbox is still this one, so a later
  // set-up's mailbox is left alone.
  struct Cleanup {
    Session* s;
    std::shared_ptr<ACPMailbox> box;
    ~Cleanup() {
      box->Close();  // its deadline stops with it
      std::lock_guard<std::mutex> lock(s->mu_);
      if (s->chat_.acp.init == box) s->chat_.acp.init.reset();
      s->chat_.acp.load_replaying = s->chat_.acp.settling = false;
    }
  } cleanup{this, box};

  base::Json init_params;
  init_params["clientCapabilities"] = base::Json::object();
  init_params["clientInfo"] = base::Json{{"name", "quorvane"}, {"version", "1.0"}};
  init_params["protocolVersion"] = 1;
  // A write refused during set-up means the agent has closed its input: it
  // is going, and the end of its output, read next, is what set-up reports
  // (whichever of the two this thread meets first).
  auto write_failed = [&](const base::Error& err, const char* what) -> base::Error {
    // A kMessage wake keeps the wait going: lines that arrive before the output ends do not change
    // the result.
    box->StartDeadline(acp_setup_wait_, *clock_);
    for (;;) {
      switch (box->Wait()) {
        case ACPMailbox::Wake::kClosed:
          return base::Error("agent output ended during set-up");
        case ACPMailbox::Wake::kDeadline:
          return err.Wrap(what);
        case ACPMailbox::Wake::kMessage:
          break;  // a line it wrote before it went
      }
    }
  };
  if (auto err = WriteACPSetupLine(in, Request(1, "initialize", std::move(init_params)))) {
    return write_failed(err, "write initialize");
  }
  QV_LOG("session {}: ACP tx: initialize (id=1)", ID);
  box->StartDeadline(acp_setup_wait_, *clock_);
  // Only a reply whose id equals req_id (1 here) wakes the box, so a message means initialize was
  // answered. Its content is not examined; the flags are reset before the session request.
  switch (box->Wait()) {
    case ACPMailbox::Wake::kMessage:
      break;
    case ACPMailbox::Wake::kDeadline:
      return base::Error("timeout waiting for ACP initialize response");
    case ACPMailbox::Wake::kClosed:
      return base::Error("agent output ended during set-up");
  }
  QV_LOG("session {}: ACP initialize done", ID);

  bool load = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Raising req_id makes HandleACPResponse ignore any late initialize reply from here on.
    chat_.acp.req_id = 2;
    chat_.acp.setup_ok = chat_.acp.setup_error = false;
    native = meta_.NativeID;
    load = !native.empty();
    // While load_replaying is set, HandleACPOutputLine drops the session/update notifications that
    // the agent replays.
    chat_.acp.load_replaying = load;
    chat_.acp.settling = false;
    chat_.acp.replayed_updates = 0;
  }
  const std::string request = load ? Request(2, "session/load", SessionParams(cwd, &native))
                                   : Request(2, "session/new", SessionParams(cwd, nullptr));
  if (auto err = WriteACPSetupLine(in, request)) return write_failed(err, "write session request");
  if (load) {
    QV_LOG("session {}: ACP tx: session/load {} (id=2)", ID, native);
  } else {
    QV_LOG("session {}: ACP tx: session/new (id=2)", ID);
  }

  // Waits for the awaited reply: true once a session id is known.
  // `failed` tells an error reply (its text in `why`).
  auto await_session = [&](bool log_waiting, bool* failed, std::string* why) -> base::Error {
    *failed = false;
    box->StartDeadline(acp_setup_wait_, *clock_);
    for (;;) {
      const ACPMailbox::Wake w = box->Wait();
      // The lock is taken only after the wake, so the flags read here are the ones the reply
      // handler set before it woke the box.
      std::lock_guard<std::mutex> lock(mu_);
      if (w == ACPMailbox::Wake::kClosed) return base::Error("agent output ended during set-up");
      // The timeout is reported as the sentinel message "deadline", which the caller compares
      // against to tell a timeout apart from the agent going away.
      if (w == ACPMailbox::Wake::kDeadline) return base::Error("deadline");
      if (chat_.acp.setup_error) {
        *failed = true;
        *why = chat_.acp.setup_error_text;
        return {};
      }
      if (chat_.acp.setup_ok && !chat_.acp.session_id.empty()) return {};
      // A success reply without a session id wakes the box but does not end the wait.
      if (log_waiting) QV_LOG("session {}: ACP init signal but no sessionId yet, waiting...", ID);
    }
  };

  bool failed = false;
  std::string why;
  base::Error err = await_session(true, &failed, &why);
  bool known = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    known = !chat_.acp.session_id.empty();
  }
  // From here on, err is either empty or the deadline sentinel. A failed session/new ends set-up,
  // and so does a timed-out one with no known id; a failed or id-less load falls back below.
  if (err && err.message() != "deadline") return err;
  if (failed && !load) return base::Errorf("session/new failed: {}", why);
  if (err && !load && !known) return base::Error("timeout waiting for ACP session response");
  if (load && !failed && !err) {
    // The prompt that waits for this start is written only once the replay
    // is over: it would otherwise be taken for the new turn's reply.
    if (auto rerr = AwaitACPReplayEnd(box)) return rerr;
  }
  // A load that got an error reply, or timed out before any session id arrived, falls back to
  // session/new with id 3.
  if (load && (failed || (err && !known))) {
    QV_LOG("session {}: ACP session/load failed, falling back to session/new", ID);
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Clearing session_id stops an old id from satisfying the next wait.
      chat_.acp.req_id = 3;
      chat_.acp.session_id.clear();
      chat_.acp.setup_ok = chat_.acp.setup_error = false;
      chat_.acp.load_replaying = chat_.acp.settling = false;
    }
    if (auto werr = WriteACPSetupLine(in, Request(3, "session/new", SessionParams(cwd, nullptr)))) {
      return write_failed(werr, "write session/new fallback");
    }
    QV_LOG("session {}: ACP tx: session/new fallback (id=3)", ID);
    err = await_session(false, &failed, &why);
    if (err && err.message() != "deadline") return err;
    if (failed) return base::Errorf("session/new fallback failed: {}", why);
    std::string sid;
    {
      std::lock_guard<std::mutex> lock(mu_);
      sid = chat_.acp.session_id;
    }
    if (err && sid.empty()) return base::Error("timeout waiting for ACP session/new fallback response");
    if (sid.empty()) {
      QV_LOG("session {}: warning: no ACP session_id received", ID);
    } else {
      // Later starts load the new conversation, not the dead one.
      std::function<void()> changed;
      bool replaced = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // HandleACPResponse fills NativeID only while it is empty, so replacing the loaded id
        // happens here. The callback runs after mu_ is released.
        if (meta_.NativeID != sid) {
          meta_.NativeID = sid;
          replaced = true;
          changed = chat_.on_meta_changed;
        }
      }
      if (replaced) {
        QV_LOG("session {}: ACP session id: {}", ID, sid);
        if (changed) changed();
      }
    }
  }
  std::string sid;
  {
    std::lock_guard<std::mutex> lock(mu_);
    sid = chat_.acp.session_id;
  }
  QV_LOG("session {}: ACP session ready: {}", ID, sid);
  return {};
}

// Returns once the agent stays quiet for acp_replay_settle_ or its output closes. After
// acp_setup_wait_ from the start, it also returns at the next wake.
base::Error Session::AwaitACPReplayEnd(const std::shared_ptr<ACPMailbox>& box) {
  // Every skipped update wakes the box and the quiet time starts again. An
  // agent that never stops is not waited for beyond the set-up wait.
  const base::TimePoint give_up = clock_->Now() + acp_setup_wait_;
  bool gone = false, cut = false;
  for (;;) {
    box->StartDeadline(acp_replay_settle_, *clock_);
    const ACPMailbox::Wake w = box->Wait();
    if (w == ACPMailbox::Wake::kClosed) {
      gone = true;
      break;
    }
    if (w == ACPMailbox::Wake::kDeadline) break;
    // Checked only on message wakes, since a quiet period has already ended the loop through
    // kDeadline.
    if (clock_->Now() >= give_up) {
      cut = true;
      break;
    }
  }
  int replayed = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Both flags are cleared whatever the outcome, so later session/update lines are shown and
    // recorded again.
    chat_.acp.load_replaying = chat_.acp.settling = false;
    replayed = chat_.acp.replayed_updates;
  }
  if (gone) return base::Error("agent output ended during set-up");
  if (cut) QV_LOG("session {}: ACP session/load: the agent still replays; its further updates are shown", ID);
  if (replayed > 0) QV_LOG("session {}: ACP session/load replayed {} updates (ignored)", ID, replayed);
  return {};
}

// Runs once per output line. During a load replay, notifications without an id are counted and
// dropped before they reach the raw file or the handlers. Responses and requests pass through.
void Session::HandleACPOutputLine(std::string_view line) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (chat_.acp.load_replaying) {
      // The agent replays the loaded conversation before its reply: we show
      // it already, so it is neither shown again nor written down.
      auto j = base::ParseJSON(line);
      if (j.ok() && j->is_object() && !j->contains("id") && base::GetString(*j, "method") == "session/update") {
        ++chat_.acp.replayed_updates;
        // Once the load reply has arrived (settling), each dropped update wakes set-up so its
        // quiet timer restarts. Before that point the box is not touched.
        if (chat_.acp.settling && chat_.acp.init) chat_.acp.init->Put("");
        return;
      }
    }
  }
  // The line is appended before it is handled and flushed afterwards, so the raw file holds each
  // line the handlers saw.
  AppendRawFile(line);
  HandleACPLine(line);
  FlushRaw();
}

void Session::HandleACPLine(std::string_view line) {
  QV_LOG("session {}: ACP rx: {}", ID, ACPLogForm(line));
  auto parsed = base::ParseJSON(line);
  if (!parsed.ok() || !parsed->is_object()) return;
  const base::Json& j = *parsed;
  // The kind is decided by members: id alone is a response, id with method is a request from the
  // agent, and method alone is a notification. Anything else is ignored.
  const bool has_id = j.contains("id");
  const bool has_method = j.contains("method");
  if (has_id && !has_method) {
    HandleACPResponse(j);
  } else if (has_id && has_method) {
    // The id is passed on as raw JSON text, so a string or numeric id is echoed exactly. "null" is
    // used when it cannot be extracted.
    HandleACPRequest(j, RawJSONMember(line, "id").value_or("null"));
  } else if (has_method) {
    HandleACPNotification(j);
  }
}

void Session::HandleACPResponse(const base::Json& j) {
  const base::Json& idv = Member(j, "id");
  // A missing or non-integer id reads as 0, which matches neither a set-up id (1 to 3) nor a
  // pending prompt, because the prompt check excludes 0.
  const int64_t id = idv.is_number_integer() ? idv.get<int64_t>() : 0;
  const bool has_result = Has(j, "result");
  const bool has_error = Has(j, "error");
  const base::Json& result = Member(j, "result");

  // Any reply that names a session id, during set-up or not, updates session_id and the model
  // list. NativeID is filled only when it is empty.
  const std::string sid = base::GetString(result, "sessionId");
  if (!sid.empty()) {
    std::vector<std::string> models;
    const base::Json& avail = Member(Member(result, "models"), "availableModels");
    if (avail.is_array()) {
      for (const auto& m : avail) {
        if (m.is_object()) models.push_back(base::GetString(m, "modelId"));
      }
    }
    std::function<void()> changed;
    bool first = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      chat_.acp.session_id = sid;
      if (!models.empty()) chat_.acp.models = models;
      if (meta_.NativeID.empty()) {
        meta_.NativeID = sid;
        first = true;
        changed = chat_.on_meta_changed;
      }
    }
    if (first) {
      if (changed) changed();
      QV_LOG("session {}: ACP session id: {}", ID, sid);
    }
  }

  std::shared_ptr<ACPMailbox> init;
  int64_t req_id = 0, prompt_id = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    init = chat_.acp.init;
    req_id = chat_.acp.req_id;
    prompt_id = chat_.acp.prompt_req_id;
  }
  const base::Json& error = Member(j, "error");
  const int64_t code = base::GetInt(error, "code");
  const std::string message = base::GetString(error, "message");

  if (init) {
    if (has_error) QV_LOG("session {}: ACP init error (id={}): {} (code {})", ID, id, message, code);
    // During set-up, replies to other ids are only logged; only the id that set-up currently
    // awaits updates its flags.
    if (id != req_id) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Checks again under the lock that set-up has not ended or been replaced since init was
      // read.
      if (chat_.acp.init != init) return;
      if (id == 2 && chat_.acp.load_replaying) {
        if (has_result && !has_error) {
          // The replay may go on after the answer: the set-up waits for its
          // end before anything else is written.
          chat_.acp.settling = true;
          // A load reply need not name the session: it is the one we loaded.
          if (sid.empty()) chat_.acp.session_id = meta_.NativeID;
        } else {
          chat_.acp.load_replaying = false;
        }
      }
      if (has_error) {
        chat_.acp.setup_error = true;
        chat_.acp.setup_error_text = fmt::format("{} (code {})", message, code);
      } else if (has_result) {
        chat_.acp.setup_ok = true;
      }
    }
    // Woken outside the lock; the waiter then reads the flags under mu_.
    init->Put("");
    return;
  }

  // Outside set-up, the reply to the pending prompt ends the turn. A result becomes a done event,
  // carrying token counts when the agent reports them. An error becomes an error event, then the
  // buffered stderr lines, then a done event.
  if (prompt_id != 0 && id == prompt_id) {
    std::string tool, model;
    {
      std::lock_guard<std::mutex> lock(mu_);
      chat_.acp.prompt_req_id = 0;
      tool = chat_.tool;
      model = chat_.model;
    }
    if (has_result) {
      ChatEvent done = TypeOnly("done");
      const base::Json& tc = Member(Member(Member(result, "_meta"), "quota"), "token_count");
      if (tc.is_object()) {
        const int64_t in = base::GetInt(tc, "input_tokens");
        const int64_t out = base::GetInt(tc, "output_tokens");
        base::Json usage;
        usage["input_tokens"] = in;
        usage["output_tokens"] = out;
        done.Usage = base::MarshalRaw(usage);
        // For example, token_count {input_tokens: 1200, output_tokens: 300} gives CtxUsed 1200 and
        // a Usage holding both counts.
        done.CtxUsed = in;
        done.CtxMax = ACPContextWindow(tool, model);
      }
      AppendNormalized(std::move(done));
    } else if (has_error) {
      AppendNormalized(ErrorEvent(fmt::format("ACP error: {} (code {})", message, code)));
      FlushStderrRing();
      AppendNormalized(TypeOnly("done"));
    }
    // A reply with neither result nor error still clears the prompt id and ends the turn, without
    // adding any events.
    EndAgentTurn();
    return;
  }
  if (has_error) QV_LOG("session {}: ACP RPC error (id={}): {} (code {})", ID, id, message, code);
  // A recorded turn end read back from the history file.
  if ((has_result && Has(result, "stopReason")) || (has_error && id > 3)) {
    std::lock_guard<std::mutex> lock(mu_);
    if (chat_.loading) chat_.acp.loaded_turn_end_seq = chat_.seq;
  }
}

void Session::HandleACPNotification(const base::Json& j) {
  // Only session/update is handled; other methods, and update kinds not listed below, are ignored.
  if (base::GetString(j, "method") != "session/update") return;
  const base::Json& params = Member(j, "params");
  if (!params.is_object()) return;
  const base::Json& update = Member(params, "update");
  const std::string kind = base::GetString(update, "sessionUpdate");
  if (kind == "agent_message_chunk" || kind == "agent_thought_chunk") {
    std::string text = base::GetString(Member(update, "content"), "text");
    // Message chunks and thought chunks both become text_delta events; empty chunks produce
    // nothing.
    if (text.empty()) return;
    ChatEvent ev = TypeOnly("text_delta");
    ev.Content = std::move(text);
    AppendNormalized(std::move(ev));
  } else if (kind == "tool_call") {
    HandleACPToolCall(update);
  } else if (kind == "tool_call_update") {
    HandleACPToolCallUpdate(update);
  } else if (kind == "session_info_update") {
    const std::string title = base::GetString(update, "title");
    if (title.empty()) return;
    std::function<void()> changed;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // An unchanged title neither logs nor calls the meta callback.
      if (meta_.Name == title) return;
      meta_.Name = title;
      changed = chat_.on_meta_changed;
    }
    QV_LOG("session {}: ACP title: {}", ID, base::Quote(title));
    if (changed) changed();
  }
}

// The reply is built by hand so raw_id is spliced in exactly as the agent sent it. With rpc_err
// the reply carries only the error; otherwise it carries the result, or null.
void Session::SendACPResponse(const std::string& raw_id, const base::Json* result, const base::Json* rpc_err) {
  std::string line;
  if (rpc_err) {
    line = "{\"error\":" + base::MarshalRaw(*rpc_err) + ",\"id\":" + raw_id + ",\"jsonrpc\":\"2.0\"}";
  } else {
    line = "{\"id\":" + raw_id + ",\"jsonrpc\":\"2.0\",\"result\":" +
           (result ? base::MarshalRaw(*result) : std::string("null")) + "}";
  }
  QV_LOG("session {}: ACP tx: {}", ID, ACPLogForm(line));
  std::shared_ptr<AgentInput> in;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // No reply is written while chat_.loading is set, the same flag under which responses count as
    // read-back history.
    if (chat_.loading) return;
    in = chat_.input;
  }
  if (in) (void)in->Write(line + "\n");
}

void Session::SendACPCancel() {
  std::shared_ptr<AgentInput> in;
  std::string sid;
  {
    std::lock_guard<std::mutex> lock(mu_);
    in = chat_.input;
    sid = chat_.acp.session_id;
  }
  // Without an input or a session id nothing is sent. session/cancel is a notification, so it
  // carries no id.
  if (!in || sid.empty()) return;
  base::Json j;
  j["jsonrpc"] = "2.0";
  j["method"] = "session/cancel";
  j["params"] = base::Json{{"sessionId", sid}};
  (void)in->Write(base::MarshalRaw(j) + "\n");
}

void Session::SendACPSetting(const char* method, const char* member, const std::string& value) {
  std::shared_ptr<AgentInput> in;
  std::string sid;
  int64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The id is consumed even when nothing is sent. Its reply matches no set-up or prompt id, so
    // HandleACPResponse only logs it.
    id = ++chat_.acp.req_id;
    in = chat_.input;
    sid = chat_.acp.session_id;
  }
  if (!in || sid.empty()) return;
  base::Json params;
  params[member] = value;
  params["sessionId"] = sid;
  (void)in->Write(Request(id, method, std::move(params)));
}

void Session::SendACPSetModel(const std::string& model) { SendACPSetting("session/set_model", "modelId", model); }

void Session::SendACPSetMode(const std::string& mode) { SendACPSetting("session/set_mode", "modeId", mode); }

// Records the id as prompt_req_id so HandleACPResponse can recognise the reply. The session id is
// whatever set-up left, which may be empty.
std::string Session::ACPPromptLine(const std::string& prompt) {
  int64_t id = 0;
  std::string sid;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id = ++chat_.acp.req_id;
    sid = chat_.acp.session_id;
    chat_.acp.prompt_req_id = id;
  }
  base::Json params;
  params["prompt"] = base::Json::array({base::Json{{"text", prompt}, {"type", "text"}}});
  params["sessionId"] = sid;
  return Request(id, "session/prompt", std::move(params));
}

// Keeps only the last kStderrRingLines lines of the agent's stderr, dropping the oldest first.
void Session::PushStderrLine(std::string line) {
  std::lock_guard<std::mutex> lock(mu_);
  chat_.stderr_ring.push_back(std::move(line));
  while (chat_.stderr_ring.size() > kStderrRingLines) chat_.stderr_ring.pop_front();
}

// The caller holds mu_. Joins the lines with newlines, without a trailing one, and empties the
// ring.
std::string Session::TakeStderrRingLocked() {
  std::string text;
  for (const auto& l : chat_.stderr_ring) {
    if (!text.empty()) text.push_back('\n');
    text += l;
  }
  chat_.stderr_ring.clear();
  return text;
}

void Session::FlushStderrRing() {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (chat_.stderr_ring.empty()) return;
    text = TakeStderrRingLocked();
  }
  // Appended as one error event after the lock is released; an empty ring has already returned
  // above.
  AppendSynthetic(ErrorEvent(std::move(text)));
}

}  // namespace session
