// Tool approvals of a chat: what the session does when its approval socket
// parks a Claude Code call, the approval requests of Codex agents, and the
// user's decision routed to whoever waits for it.
#include "allowlist/current.h"
#include "approval/safe_commands.h"
#include "base/log.h"
#include "base/raw_json.h"
#include "base/strings.h"
#include "cmdparse/dispatch.h"
#include "session/manager.h"
#include "session/session.h"

namespace session {

// Builds the event clients show for a parked approval; the approval id travels in Message, and
// Content holds the description.
ChatEvent ApprovalRequestEvent(const approval::PendingApproval& p) {
  ChatEvent ev;
  ev.Type = "approval_request";
  ev.Content = p.Description;
  ev.Tool = p.Tool;
  ev.Input = p.Input;
  ev.Message = p.ID;
  return ev;
}

namespace {

// The closing event of an approval. Message carries the approval id, as in ApprovalRequestEvent,
// so clients can match the two, and Content carries the decision.
ChatEvent ResolvedEvent(const std::string& id, const std::string& decision) {
  ChatEvent ev;
  ev.Type = "approval_resolved";
  ev.Message = id;
  ev.Content = decision;
  return ev;
}

// Every id, decision and command put into a log line goes through SafeText first.
std::string Safe(std::string_view s) { return base::SafeText(s); }

}  // namespace

// ---- the approval socket's callbacks ----

void Session::OnApprovalParked(const approval::PendingPtr& p) {
  // An ExitPlanMode call also records its plan as a chat_plan history item, before the request is
  // broadcast. A missing, non-string or all-blank "plan" adds nothing.
  if (p->Tool == "ExitPlanMode") {
    auto in = base::ParseJSON(p->Input);
    if (in && in->is_object()) {
      auto it = in->find("plan");
      if (it != in->end() && it->is_string() && !base::TrimSpace(it->get<std::string>()).empty()) {
        ChatEvent plan;
        plan.Type = "chat_plan";
        plan.Content = it->get<std::string>();
        AppendSynthetic(std::move(plan));
      }
    }
  }
  // The request itself is transient: it is broadcast to clients but not appended to the history.
  BroadcastTransient(ApprovalRequestEvent(*p));
  // The callback is copied under the session lock and called after the lock is released, so it can
  // call back into the session without deadlocking on mu_.
  std::function<void(const std::string&, const std::string&, const std::string&)> fn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fn = chat_.on_approval;
  }
  if (fn) fn(p->ID, p->Tool, p->Description);
  NotifyAgentStateChanged();
}

void Session::OnApprovalContext(const std::string& context) {
  // Empty context adds nothing; otherwise it becomes a synthetic text event.
  if (context.empty()) return;
  ChatEvent ev;
  ev.Type = "text";
  ev.Content = context;
  AppendSynthetic(std::move(ev));
}

void Session::OnApprovalAnswered(const std::string& answers) {
  // An object of texts (question -> answer): the answers alone, in the
  // order given, one blank line apart.
  auto members = base::RawMembers(answers);
  // A payload that is not an object, or has no members, adds nothing.
  if (!members || members->empty()) return;
  std::vector<std::string> texts;
  for (const auto& [question, raw] : *members) {
    auto v = base::ParseJSON(raw);
    // A single non-string answer drops the whole prompt, including answers already collected.
    if (!v || !v->is_string()) return;
    texts.push_back(v->get<std::string>());
  }
  ChatEvent ev;
  ev.Type = "prompt";
  // Example: {"Q1":"yes","Q2":"blue"} gives the text "yes\n\nblue", with the questions left out.
  ev.Text = base::Join(texts, "\n\n");
  AppendSynthetic(std::move(ev));
}

void Session::OnApprovalUndecided(const std::string& approval_id) {
  // An approval that ended without a decision is shown to clients as denied.
  BroadcastTransient(ResolvedEvent(approval_id, "deny"));
  NotifyAgentStateChanged();
}

// Encodes every approval still waiting: first those parked on the approval socket, then the stored
// Codex request events.
std::vector<std::string> Session::PendingApprovalEvents() const {
  std::vector<std::string> out;
  std::lock_guard<std::mutex> lock(mu_);
  if (chat_.approval) {
    // Lock order: the session, then the approval socket.
    for (const auto& p : chat_.approval->PendingList()) out.push_back(EncodeChatEvent(ApprovalRequestEvent(*p)));
  }
  // Codex entries already hold their encoded event, built when the request arrived.
  for (const auto& [id, c] : chat_.codex_pending) out.push_back(c.event);
  return out;
}

// ---- the user's decision ----

void Session::HandleChatApproval(std::string_view payload) {
  auto j = base::ParseJSON(payload);
  if (!j || !j->is_object()) return;
  const std::string id = base::GetString(*j, "id");
  if (id.empty()) return;
  const std::string decision = base::GetString(*j, "decision");
  auto raw = base::RawMembers(payload);
  // Returns the raw JSON text of a payload member, or "" when the member is absent or is JSON
  // null.
  auto raw_member = [&](const char* key) {
    const std::string* v = raw ? base::FindRawMember(*raw, key) : nullptr;
    return v && *v != "null" ? *v : std::string();
  };
  QV_LOG("session {}: approval {} -> {}", ID, Safe(id), Safe(decision));

  std::string kind;
  std::shared_ptr<approval::SessionSocket> sock;
  approval::PendingPtr codex;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The decision is routed by the agent kind. An unstructured chat gets an empty kind, so only
    // the final deny-or-decision broadcast runs.
    kind = chat_.structured ? chat_.tool : std::string();
    sock = chat_.approval;
    // Only the Codex record is looked up here. Its entry stays in the map until CodexWaiter
    // removes it.
    if (auto it = chat_.codex_pending.find(id); it != chat_.codex_pending.end()) codex = it->second.record;
  }
  bool handed = false;
  if (kind == "claude") {
    // handed is true only when the socket still had the call waiting and accepted the decision
    // together with any answers and annotations.
    if (sock) handed = sock->ResolveWithAnswers(id, decision, raw_member("answers"), raw_member("annotations"));
  } else if (kind == "codex") {
    // Offer hands the decision to the CodexWaiter thread, which writes the reply to the agent and
    // broadcasts the resolution itself.
    if (codex) handed = codex->ResultCh->Offer(decision);
  } else if (kind == "copilot" || kind == "gemini") {
    // The permission's waiter answers the agent and tells the clients.
    if (ResolveACPApproval(id, decision)) {
      // The ACP waiter has already told the clients, so the broadcast below is skipped to avoid a
      // second resolution.
      NotifyAgentStateChanged();
      return;
    }
  }
  // A decision that nothing took any more changed nothing: the agent was
  // refused (time-out, cancellation, an agent that ended).
  BroadcastTransient(ResolvedEvent(id, handed ? decision : std::string("deny")));
  NotifyAgentStateChanged();
}

// ---- Codex approval requests ----

std::string ParseCodexApprovalCommand(std::string_view raw) {
  // An empty, unparsable, empty-array or mixed-type command gives "", which the caller treats as
  // having no command.
  if (raw.empty()) return {};
  auto j = base::ParseJSON(raw);
  if (!j) return {};
  if (j->is_string()) return j->get<std::string>();
  if (!j->is_array() || j->empty()) return {};
  std::vector<std::string> argv;
  for (const auto& e : *j) {
    if (!e.is_string()) return {};
    argv.push_back(e.get<std::string>());
  }
  // A shell wrapper `sh -c SCRIPT` stands for its script only in its strict
  // form: a plain shell (bare, or in /bin, /usr/bin), then -c, -lc or -cl
  // right after it and the script as the last element. Anything else is
  // shown and judged as the whole vector.
  if (argv.size() == 3) {
    const std::string& sh = argv[0];
    static const char* kShells[] = {"bash", "sh", "zsh", "dash"};
    bool shell = false;
    for (const char* name : kShells) {
      for (const char* dir : {"", "/bin/", "/usr/bin/"}) {
        // Example: "bash", "/bin/bash" and "/usr/bin/bash" match, but "/usr/local/bin/bash" does
        // not.
        if (sh == std::string(dir) + name) shell = true;
      }
    }
    // Example: ["bash","-lc","ls -la"] gives "ls -la", while ["bash","-x","ls"] is joined into
    // "bash -x ls".
    if (shell && (argv[1] == "-c" || argv[1] == "-lc" || argv[1] == "-cl")) return argv[2];
  }
  return base::Join(argv, " ");
}

void Session::CodexSendApprovalDecision(const std::string& raw_id, const std::string& decision) {
  std::shared_ptr<AgentInput> in;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The reply is sent only while an agent process runs; otherwise it is dropped silently.
    if (chat_.proc > 0) in = chat_.input;
  }
  // raw_id is inserted as raw JSON, so a numeric or string id goes back exactly as the agent sent
  // it.
  if (in) (void)in->Write(R"({"id":)" + raw_id + R"(,"jsonrpc":"2.0","result":{"decision":")" + decision + "\"}}\n");
}

void Session::HandleCodexApprovalRequest(std::string_view message) {
  std::shared_ptr<AgentInput> asked_on;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // While recorded history is being replayed, requests are ignored, so nothing is written to the
    // live agent.
    if (chat_.loading) return;  // a recorded request is never answered again
    // The input stream that asked is remembered, so CodexWaiter can refuse to answer a newer
    // process.
    asked_on = chat_.input;
  }
  auto members = base::RawMembers(message);
  if (!members) return;
  const std::string* raw_id = base::FindRawMember(*members, "id");
  if (!raw_id) return;
  std::string id_text = *raw_id;
  // A string id is unquoted for the approval id; a numeric id keeps its raw text.
  if (auto idj = base::ParseJSON(*raw_id); idj && idj->is_string()) id_text = idj->get<std::string>();
  std::string method;
  if (const std::string* m = base::FindRawMember(*members, "method")) {
    auto mj = base::ParseJSON(*m);
    if (mj && mj->is_string()) method = mj->get<std::string>();
  }
  std::string params, reason, command;
  if (const std::string* p = base::FindRawMember(*members, "params")) {
    params = *p;
    if (auto pm = base::RawMembers(*p)) {
      if (const std::string* c = base::FindRawMember(*pm, "command")) command = ParseCodexApprovalCommand(*c);
      if (const std::string* r = base::FindRawMember(*pm, "reason")) {
        auto rj = base::ParseJSON(*r);
        if (rj && rj->is_string()) reason = rj->get<std::string>();
      }
    }
  }
  // Example: command "rm x" with reason "cleanup" gives "rm x (cleanup)". With no command the
  // description is the reason, and with neither it is the method name.
  std::string description = !command.empty() ? command + (reason.empty() ? "" : " (" + reason + ")")
                            : !reason.empty() ? reason
                                              : method;

  // Built-in safe chains are accepted before the allowlist is consulted. Neither path creates a
  // pending entry or tells clients.
  if (approval::IsAutoApprovedChain(command)) {
    QV_LOG("session {}: codex auto-allow builtin-safe: {}", ID, Safe(command));
    CodexSendApprovalDecision(*raw_id, "accept");
    return;
  }
  if (!command.empty()) {
    auto parsed = cmdparse::ParseCodex(command);
    // When the command cannot be parsed, the failure is logged and the request falls through to
    // asking the user.
    if (!parsed) {
      QV_LOG("session {}: codex parse failed: {} \u2014 {}", ID, Safe(parsed.error().message()), Safe(command));
    } else {
      // why names the matching rule on success and gives the mismatch reason otherwise; both are
      // only logged.
      auto [ok, why] = allowlist::CurrentShared()->Match(*parsed);
      if (ok) {
        QV_LOG("session {}: codex auto-allow rule {}: {}", ID, base::Quote(why), Safe(command));
        CodexSendApprovalDecision(*raw_id, "accept");
        return;
      }
      QV_LOG("session {}: codex no auto-allow: {} \u2014 {}", ID, Safe(command), Safe(why));
    }
  }

  auto rec = std::make_shared<approval::PendingApproval>();
  // Example: session 7 with request id 12 gives "codex-7-12".
  rec->ID = "codex-" + std::to_string(ID) + "-" + id_text;
  rec->SessionID = ID;
  rec->Tool = method;
  rec->Input = params;
  rec->Description = description;
  CodexPending entry{rec, *raw_id, asked_on, EncodeChatEvent(ApprovalRequestEvent(*rec))};
  std::function<void(const std::string&, const std::string&, const std::string&)> on_approval;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A second request with the same id is dropped while the first one still waits; no second
    // waiter starts.
    if (chat_.codex_pending.count(rec->ID)) return;  // the same request twice: the first one waits
    chat_.codex_pending[rec->ID] = entry;
    on_approval = chat_.on_approval;
  }
  // Clients see the request before the external callback runs.
  BroadcastToClients(entry.event);
  if (on_approval) on_approval(rec->ID, method, description);
  // Each request gets its own waiter task, so this handler returns without blocking the agent's
  // reader.
  if (!chat_tasks_.Go([this, rec] { CodexWaiter(rec); })) {
    // The session is stopping: nobody will decide.
    rec->ResultCh->Expire();
    // With the channel expired, the waiter returns at once, answers deny and removes the entry.
    CodexWaiter(rec);
  }
}

void Session::CodexWaiter(const approval::PendingPtr& rec) {
  // An empty result means the limit passed or the channel expired; either one counts as deny.
  std::optional<std::string> decided = rec->ResultCh->WaitFor(approval::kDecisionLimit, *clock_);
  std::shared_ptr<AgentInput> in;
  CodexPending entry;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = chat_.codex_pending.find(rec->ID);
    if (it != chat_.codex_pending.end()) {
      entry = it->second;
      // The entry is removed whether or not a decision came, so the same id can be asked again
      // later.
      chat_.codex_pending.erase(it);
    }
    // Only the process that asked gets the answer.
    if (chat_.proc > 0 && chat_.input && chat_.input == entry.asked_on) in = chat_.input;
  }
  const std::string decision = decided ? *decided : std::string("deny");
  if (!decided) QV_LOG("session {}: codex approval {} ended without a decision", ID, Safe(rec->ID));
  if (in) {
    (void)in->Write(R"({"id":)" + entry.raw_id + R"(,"jsonrpc":"2.0","result":{"decision":")" +
                    (decision == "allow" ? "accept" : "decline") + "\"}}\n");
  }
  // Clients are told the outcome even when no agent was left to answer.
  BroadcastTransient(ResolvedEvent(rec->ID, decision));
  NotifyAgentStateChanged();
}

void Session::EndStaleCodexApprovals() {
  std::vector<approval::PendingPtr> ended;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [id, c] : chat_.codex_pending) {
      // Stale means the session is stopping, there is no input, or the entry was asked on an
      // earlier input.
      if (chat_.stopping || !chat_.input || c.asked_on != chat_.input) ended.push_back(c.record);
    }
  }
  // Expire is called outside the lock; each woken waiter then takes mu_ to remove its entry and
  // broadcast a deny.
  for (const auto& r : ended) r->ResultCh->Expire();
}

// ---- set-up ----

void Manager::OpenApprovalSocket(const SessionPtr& s, const std::string& tool) {
  // Only weak pointers are captured: a callback that fires after the manager or session is gone
  // does nothing.
  std::weak_ptr<Manager> weak_mgr = weak_from_this();
  std::weak_ptr<Session> weak_s = s;
  s->WithChatLocked([weak_mgr, weak_s](ChatState& c) {
    c.on_approval = [weak_mgr, weak_s](const std::string& id, const std::string& tool, const std::string& desc) {
      auto mgr = weak_mgr.lock();
      auto sp = weak_s.lock();
      if (mgr && sp && mgr->OnApproval) mgr->OnApproval(sp, id, tool, desc);
    };
  });
  // These agents get the on_approval hook but no socket.
  if (tool == "copilot" || tool == "gemini") return;  // they ask inside their own protocol
  auto sock = approval::SessionSocket::New(
      s->ID,
      [weak_s](const approval::PendingPtr& p) {
        if (auto sp = weak_s.lock()) sp->OnApprovalParked(p);
      },
      clock_);
  // The permission mode is read on each call, so a mode changed later is seen by the socket.
  sock->SetPermissionModeFn([weak_s] {
    auto sp = weak_s.lock();
    return sp ? sp->GetMeta().PermissionMode : std::string();
  });
  sock->SetOnAskContext([weak_s](uint16_t, const std::string& context) {
    if (auto sp = weak_s.lock()) sp->OnApprovalContext(context);
  });
  sock->SetOnAnswered([weak_s](uint16_t, const std::string&, const std::string& answers) {
    if (auto sp = weak_s.lock()) sp->OnApprovalAnswered(answers);
  });
  sock->SetOnUndecided([weak_s](uint16_t, const std::string& id) {
    if (auto sp = weak_s.lock()) sp->OnApprovalUndecided(id);
  });
  // All callbacks are set before Start. If Start fails, the session keeps no socket, and Claude
  // approvals in HandleChatApproval resolve as deny.
  if (auto err = sock->Start()) {
    QV_LOG("session {}: approval socket start failed: {}", s->ID, err.message());
    return;
  }
  s->SetApprovalSocket(sock);
  QV_LOG("session {}: approval socket {}", s->ID, sock->Addr());
}

}  // namespace session
