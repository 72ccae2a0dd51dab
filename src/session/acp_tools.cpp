// Tool calls and permission requests of Agent Client Protocol agents: tool
// events with rendered edits, replies to the agent's requests, automatic
// allowance of safe commands, and the waiters of requests put to the user.
#include "allowlist/current.h"
#include "approval/safe_commands.h"
#include "base/log.h"
#include "base/strings.h"
#include "cmdparse/dispatch.h"
#include "session/acp.h"
#include "session/chat.h"
#include "session/session.h"

namespace session {
namespace {

// The input of a tool call as the tool events show it; "" when none.
std::string ToolInput(const base::Json& update) {
  // A structured rawInput wins over content. Its command is kept before its path, and only one of
  // them goes into the event, as {"command": ...} or {"path": ...}.
  const base::Json& raw = Member(update, "rawInput");
  if (raw.is_object()) {
    const std::string cmd = base::GetString(raw, "command");
    if (!cmd.empty()) return base::MarshalRaw(base::Json{{"command", cmd}});
    const std::string path = base::GetString(raw, "path");
    if (!path.empty()) return base::MarshalRaw(base::Json{{"path", path}});
  }
  // Without rawInput only the first content item counts. A text item becomes a command, a diff
  // becomes {"diff","file_path"} with the rendered line diff, and any other type gives "".
  const base::Json& content = Member(update, "content");
  if (!content.is_array() || content.empty()) return "";
  const base::Json& first = content.front();
  const std::string type = base::GetString(first, "type");
  if (type == "content" && Member(first, "content").is_object()) {
    return base::MarshalRaw(base::Json{{"command", base::GetString(Member(first, "content"), "text")}});
  }
  if (type == "diff") {
    base::Json in;
    in["diff"] = FormatACPDiff(base::GetString(first, "oldText"), base::GetString(first, "newText"));
    in["file_path"] = base::GetString(first, "path");
    return base::MarshalRaw(in);
  }
  return "";
}

// The text of all content items comes first; rawOutput's "content" string is used only when that
// text is empty.
std::string ToolOutput(const base::Json& update) {
  std::string out = ExtractACPToolContent(Member(update, "content"));
  if (out.empty()) {
    const base::Json& raw = Member(update, "rawOutput");
    if (raw.is_object()) out = base::GetString(raw, "content");
  }
  return out;
}

}  // namespace

// Output is appended before tool_end so it lands under a call that is still open. A status other
// than completed or failed, such as in_progress, only adds output and leaves the call running.
void Session::AppendACPToolEnd(const std::string& tool_id, const std::string& status, const std::string& output) {
  if (!output.empty()) {
    ChatEvent ev = TypeOnly("tool_output");
    ev.ToolID = tool_id;
    ev.Output = output;
    AppendNormalized(std::move(ev));
  }
  if (status == "completed" || status == "failed") {
    ChatEvent end = TypeOnly("tool_end");
    end.ToolID = tool_id;
    end.IsError = status == "failed";
    AppendNormalized(std::move(end));
  }
}

// Both pending and in_progress open the call. A report that arrives already finished skips
// tool_start and only closes the call. Other statuses add nothing.
void Session::HandleACPToolCall(const base::Json& update) {
  const std::string status = base::GetString(update, "status");
  const std::string id = base::GetString(update, "toolCallId");
  if (status == "pending" || status == "in_progress") {
    ChatEvent ev = TypeOnly("tool_start");
    ev.Tool = base::GetString(update, "title");
    ev.ToolID = id;
    ev.Input = ToolInput(update);
    AppendNormalized(std::move(ev));
  } else if (status == "completed" || status == "failed") {
    AppendACPToolEnd(id, status, ToolOutput(update));
  }
}

// Updates never open a call; they only add output, and they close the call on a final status.
void Session::HandleACPToolCallUpdate(const base::Json& update) {
  AppendACPToolEnd(base::GetString(update, "toolCallId"), base::GetString(update, "status"), ToolOutput(update));
}

// Only session/request_permission is served. Any other method is answered with the JSON-RPC
// method-not-found code -32601, echoing raw_id unchanged.
void Session::HandleACPRequest(const base::Json& j, const std::string& raw_id) {
  const std::string method = base::GetString(j, "method");
  if (method == "session/request_permission") {
    HandleACPPermissionRequest(raw_id, Member(j, "params"));
    return;
  }
  base::Json err;
  err["code"] = -32601;
  err["message"] = "method not found: " + method;
  SendACPResponse(raw_id, nullptr, &err);
}

// Allowing picks options.allow. Refusing picks options.deny when one exists, else answers
// "cancelled" with no optionId; options [allow_once, allow_always] yield no deny, so a refusal is
// "cancelled".
void Session::AnswerACPPermission(const std::string& raw_id, const ACPOptionChoice& options, bool allow,
                                  const std::shared_ptr<AgentInput>& only_to) {
  base::Json outcome;
  if (allow || options.has_deny) {
    outcome["optionId"] = allow ? options.allow : options.deny;
    outcome["outcome"] = "selected";
  } else {
    outcome["outcome"] = "cancelled";
  }
  base::Json result;
  result["outcome"] = std::move(outcome);
  // Without a target the reply takes the session's usual send path. With one, it is written only
  // to that process's input, and the write result is ignored.
  if (!only_to) {
    SendACPResponse(raw_id, &result, nullptr);
    return;
  }
  // raw_id is spliced in as text so the id keeps its original JSON form, number or string, byte
  // for byte.
  const std::string line = "{\"id\":" + raw_id + ",\"jsonrpc\":\"2.0\",\"result\":" + base::MarshalRaw(result) + "}";
  QV_LOG("session {}: ACP tx: {}", ID, ACPLogForm(line));
  (void)only_to->Write(line + "\n");
}

void Session::HandleACPPermissionRequest(const std::string& raw_id, const base::Json& params) {
  const base::Json& tc = Member(params, "toolCall");
  // Some agents ask before they report the call: show the call first, as
  // its pending report would have (also while loading, so a reload shows it).
  const std::string call_id = base::GetString(tc, "toolCallId");
  // The running-tools check and the later loading check take mu_ separately, and HandleACPToolCall
  // is called with the lock released.
  if (!call_id.empty()) {
    bool running = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      running = chat_.running_tools.count(call_id) > 0;
    }
    if (!running) {
      base::Json pending = tc;
      pending["status"] = "pending";
      HandleACPToolCall(pending);
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // While history loads, the request comes from the record rather than a live agent: the tool
    // event is replayed, but nothing is asked or answered.
    if (chat_.loading) return;
  }

  // These fields are built like ToolInput, but rawInput.path is not read. A diff sets a
  // description but no command, so edits never reach the auto-allow checks.
  std::string tool, description, command, input;
  if (tc.is_object()) {
    tool = base::GetString(tc, "title");
    const std::string raw_cmd = base::GetString(Member(tc, "rawInput"), "command");
    const base::Json& content = Member(tc, "content");
    if (!raw_cmd.empty()) {
      command = description = raw_cmd;
      input = base::MarshalRaw(base::Json{{"command", command}});
    } else if (content.is_array() && !content.empty()) {
      const base::Json& first = content.front();
      const std::string type = base::GetString(first, "type");
      if (type == "content" && Member(first, "content").is_object()) {
        command = description = base::GetString(Member(first, "content"), "text");
        input = base::MarshalRaw(base::Json{{"command", command}});
      } else if (type == "diff") {
        description = "edit " + base::GetString(first, "path");
        base::Json in;
        in["diff"] = FormatACPDiff(base::GetString(first, "oldText"), base::GetString(first, "newText"));
        in["file_path"] = base::GetString(first, "path");
        input = base::MarshalRaw(in);
      }
    }
  }
  const ACPOptionChoice options = ChooseACPOptions(Member(params, "options"));

  // Builtin safe chains are checked first, then allowlist rules after a Codex parse. A failed
  // parse or no matching rule falls through to asking the user.
  if (!command.empty()) {
    if (approval::IsAutoApprovedChain(command)) {
      QV_LOG("session {}: ACP auto-allow builtin-safe: {}", ID, command);
      AnswerACPPermission(raw_id, options, true, nullptr);
      return;
    }
    auto parsed = cmdparse::ParseCodex(command);
    if (parsed.ok()) {
      auto [ok, rule] = allowlist::Current().Match(*parsed);
      if (ok) {
        QV_LOG("session {}: ACP auto-allow rule {}: {}", ID, base::Quote(rule), command);
        AnswerACPPermission(raw_id, options, true, nullptr);
        return;
      }
    }
  }

  // Session ID plus the raw request id: session "s1" and id 7 give "acp-s1-7".
  const std::string approval_id = fmt::format("acp-{}-{}", ID, raw_id);
  ChatEvent ev = TypeOnly("approval_request");
  ev.Content = description;
  ev.Tool = tool;
  ev.Input = input;
  ev.Message = approval_id;
  const std::string data = EncodeChatEvent(ev);

  auto box = std::make_shared<ACPMailbox>();
  {
    std::lock_guard<std::mutex> lock(mu_);
    ACPPendingApproval p;
    p.req_id = raw_id;
    p.options = options;
    p.result = box;
    p.proc = chat_.proc;
    p.input = chat_.input;
    // A closed box makes the waiter's Wait return kClosed, which it treats as a deny, so the agent
    // still gets a refusal.
    if (chat_.stopping || !chat_.input) {
      // Nobody could answer it: refuse at once.
      box->Close();
    }
    chat_.acp.pending[approval_id] = std::move(p);
    chat_.acp_pending_events[approval_id] = data;
  }
  // The broadcast comes after the entry is stored, so a client's immediate decision finds it
  // through ResolveACPApproval.
  BroadcastToClients(data);
  // If the waiter task cannot start, the entry and its stored event are removed so no request
  // stays listed as pending.
  if (!chat_tasks_.Go([this, approval_id] { RunACPWaiter(approval_id); })) {
    std::lock_guard<std::mutex> lock(mu_);
    chat_.acp.pending.erase(approval_id);
    chat_.acp_pending_events.erase(approval_id);
  }
}

void Session::RunACPWaiter(const std::string& approval_id) {
  std::shared_ptr<ACPMailbox> box;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = chat_.acp.pending.find(approval_id);
    // The entry may already be gone if the task start failed and its entry was erased.
    if (it == chat_.acp.pending.end()) return;
    box = it->second.result;
  }
  // A passed deadline and a closed box both count as "deny".
  box->StartDeadline(acp_permission_wait_, *clock_);
  std::string decision;
  if (box->Wait(&decision) != ACPMailbox::Wake::kMessage) decision = "deny";
  // Closing after the wait stops the timer and makes any later Put return false.
  box->Close();

  ACPPendingApproval p;
  std::shared_ptr<AgentInput> in;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = chat_.acp.pending.find(approval_id);
    // Another waiter for the same id may have taken the entry already; only one answers.
    if (it == chat_.acp.pending.end()) return;
    p = std::move(it->second);
    chat_.acp.pending.erase(it);
    chat_.acp_pending_events.erase(approval_id);
    // The answer goes to the process that asked, and only while it runs.
    in = p.input.lock();
    // A restarted agent, with a new input or pid, gets no answer, but clients still receive
    // approval_resolved.
    if (in && (chat_.input != in || chat_.proc != p.proc)) in.reset();
  }
  // Only the exact decision "allow" allows; any other string refuses.
  if (in) AnswerACPPermission(p.req_id, p.options, decision == "allow", in);
  ChatEvent ev = TypeOnly("approval_resolved");
  ev.Message = approval_id;
  ev.Content = decision;
  BroadcastTransient(ev);
}

// False for an unknown id, for a second decision while one already waits, and once the box is
// closed.
bool Session::ResolveACPApproval(const std::string& approval_id, const std::string& decision) {
  std::shared_ptr<ACPMailbox> box;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = chat_.acp.pending.find(approval_id);
    if (it == chat_.acp.pending.end()) return false;
    box = it->second.result;
  }
  return box->Put(decision);
}

// With all set, every pending box closes whatever its proc; otherwise only those asked by proc
// close. Boxes are collected under mu_ and closed after it is released; their waiters then answer
// "deny".
void Session::CloseACPWaiters(pid_t proc, bool all, bool close_init) {
  std::vector<std::shared_ptr<ACPMailbox>> boxes;
  std::shared_ptr<ACPMailbox> init;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [id, p] : chat_.acp.pending) {
      if (all || p.proc == proc) boxes.push_back(p.result);
    }
    if (close_init) init = chat_.acp.init;
  }
  for (auto& b : boxes) b->Close();
  if (init) init->Close();
}

}  // namespace session
