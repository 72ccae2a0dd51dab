/*
 * Serves one client's session requests on the control channel. SessionControl turns each request
 * into calls on the shared session manager and answers through the ControlHandler it holds by
 * reference, with replies and errors tagged with the session id, or 0 when none applies. Chat
 * sessions (IsStructured) take their own paths: restart changes their settings live instead of
 * killing them, and attach replays their event history. Attached clients get output through
 * callbacks that hold only a weak reference to the handler.
 */
#include "datachannel/session_ops.h"


#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <set>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "session/files.h"
#include "terminal/encode.h"

namespace datachannel {
namespace {

using namespace std::chrono_literals;

// Reads an optional u16 member; false when present with another type or range.
bool ReadU16(const base::Json& j, const char* key, uint16_t* out) {
  // A key that is absent or null succeeds and leaves *out untouched, so the caller's default
  // stays. Otherwise the value must be an integer in 0..65535: cols 300 is stored, while -1,
  // 70000, 12.5 or "80" return false.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_number_integer() && !it->is_number_unsigned()) return false;
  auto v = it->get<int64_t>();
  if (v < 0 || v > 65535) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

class SessionControl : public SessionOps {
 public:
  SessionControl(std::shared_ptr<session::Manager> mgr, ControlHandler& h) : mgr_(std::move(mgr)), h_(h) {}

  void Handle(const Request& req) override {
    switch (req.type) {
      case ctl::kCreateSession: return Create(req.payload);
      case ctl::kRestartSession: return Restart(req.session_id, req.payload);
      case ctl::kAttach: return Attach(req.session_id, req.payload);
      case ctl::kDetach: return Detach(req.session_id);
      case ctl::kResize: return Resize(req.session_id, req.payload);
      case ctl::kPromptResponse: return Respond(req.session_id, req.payload);
      case ctl::kListSessions: return SendSessionList();
      case ctl::kHideSession: return HideOrUnhide(req.payload, true);
      case ctl::kUnhideSession: return HideOrUnhide(req.payload, false);
      case ctl::kRenameSession: return Rename(req.session_id, req.payload);
      case ctl::kBrowse: return Browse(req.payload);
      default: return;
    }
  }

  // Builds the list in three passes: live sessions, then stored records, then deleted ones. A
  // stored or deleted entry whose key equals a live session's ClaudeUUID is skipped, so a
  // conversation that is running again is listed once, as its live entry. An empty list is sent as
  // the literal null rather than [].
  void SendSessionList() override {
    base::Json list = base::Json::array();
    std::set<std::string> live_keys;
    for (const auto& s : mgr_->List()) {
      const session::Meta m = s->GetMeta();
      base::Json e;
      e["id"] = s->ID;
      e["name"] = m.Name;
      e["cwd"] = m.CWD;
      e["type"] = m.Type;
      e["state"] = m.State;
      e["running"] = m.State != session::kStateStopped;
      e["hasPrompt"] = m.HasPrompt;
      AddOptional(e, m.ClaudeUUID, s->ChatKind(), m.Model, m.Effort, m.PermissionMode, m.Compact, m.Activity);
      const std::string agent = s->AgentState();
      if (!agent.empty()) e["agentState"] = agent;
      if (m.Speak) e["speak"] = true;
      if (m.UseBridge) e["useBridge"] = true;
      if (!m.ClaudeUUID.empty()) live_keys.insert(m.ClaudeUUID);
      Log(e, agent);
      list.push_back(std::move(e));
    }
    for (const auto& [key, r] : mgr_->StoredSessions()) {
      if (live_keys.count(key)) continue;
      // Stored and deleted sessions have no live id, so FromRecord gives them id 0 and running
      // false.
      auto e = FromRecord(r, "stopped");
      Log(e, "");
      list.push_back(std::move(e));
    }
    for (const auto& [key, d] : mgr_->DeletedSessions()) {
      if (live_keys.count(key)) continue;
      auto e = FromRecord(d.Record, "deleted", d.DeletedAt);
      Log(e, "");
      list.push_back(std::move(e));
    }
    h_.SendControl(ctl::kSessionList, 0, list.empty() ? std::string("null") : base::Marshal(list));
  }

 private:
  // Empty strings and a zero activity are left out of the entry rather than written as empty
  // values.
  static void AddOptional(base::Json& e, const std::string& key, const std::string& chatKind, const std::string& model,
                          const std::string& effort, const std::string& perm, const std::string& compact,
                          int64_t activity) {
    if (!key.empty()) e["claudeUuid"] = key;
    if (!chatKind.empty()) e["chatKind"] = chatKind;
    if (!model.empty()) e["model"] = model;
    if (!effort.empty()) e["effort"] = effort;
    if (!perm.empty()) e["permissionMode"] = perm;
    if (!compact.empty()) e["compact"] = compact;
    if (activity) e["activity"] = activity;
  }

  static base::Json FromRecord(const store::SessionRecord& r, const char* state, int64_t deletedAt = 0) {
    base::Json e;
    e["id"] = 0;
    e["name"] = r.Name;
    e["cwd"] = r.CWD;
    e["type"] = r.Type;
    e["state"] = state;
    e["running"] = false;
    e["hasPrompt"] = false;
    // The claudeUuid field falls back to the record's own ID when it has no ClaudeUUID, so such a
    // record still carries a key that hide and unhide requests can name.
    AddOptional(e, r.ClaudeUUID.empty() ? r.ID : r.ClaudeUUID, r.ChatKind, r.Model, r.Effort, r.PermissionMode,
                r.Compact, r.Activity);
    if (deletedAt) e["deletedAt"] = deletedAt;
    if (r.Speak) e["speak"] = true;
    if (r.UseBridge) e["useBridge"] = true;
    return e;
  }

  static void Log(const base::Json& e, const std::string& agent) {
    QV_LOG("session-list: id={} uuid={} state={} name={} agent={}", e["id"].get<int>(),
           base::SafeText(base::GetString(e, "claudeUuid")), e["state"].get<std::string>(),
           base::SafeText(e["name"].get<std::string>()), agent);
  }

  // Create passes withActivity true and Restart passes false, so only a created session's reply
  // can carry activity.
  static std::string CreatedReply(const session::SessionPtr& s, bool withActivity) {
    const session::Meta m = s->GetMeta();
    base::Json r;
    r["id"] = s->ID;
    r["name"] = m.Name;
    r["cwd"] = m.CWD;
    r["type"] = m.Type;
    if (!m.ClaudeUUID.empty()) r["claudeUuid"] = m.ClaudeUUID;
    const std::string kind = s->ChatKind();
    if (!kind.empty()) r["chatKind"] = kind;
    if (withActivity && m.Activity) r["activity"] = m.Activity;
    if (m.UseBridge) r["useBridge"] = true;
    return base::Marshal(r);
  }

  void Create(std::string_view payload) {
    auto j = base::ParseObject(payload);
    // A JSON parse failure and an option failure both become one "invalid create options" error
    // with session id 0; no session is created.
    base::Result<session::CreateOpts> opts = j ? session::ParseCreateOpts(*j) : base::Result<session::CreateOpts>(j.error());
    if (!opts) {
      QV_LOG("control: create session parse error: {}", opts.error().message());
      h_.SendError(0, "invalid create options: " + opts.error().message());
      return;
    }
    QV_LOG("control: creating session type={} from {}", base::SafeText(opts->Type), base::SafeText(h_.ClientID()));
    auto s = mgr_->Create(*opts);
    if (!s) {
      QV_LOG("control: create session error: {}", s.error().message());
      // rfind with position 0 is a prefix test: a message that already begins with "invalid create
      // options: " is sent unchanged, and any other gets "create session: " in front.
      const std::string& msg = s.error().message();
      // A request the registry refused as invalid keeps its own text.
      h_.SendError(0, msg.rfind("invalid create options: ", 0) == 0 ? msg : "create session: " + msg);
      return;
    }
    QV_LOG("control: session {} created (type={})", (*s)->ID, (*s)->GetMeta().Type);
    h_.SendControl(ctl::kSessionCreated, (*s)->ID, CreatedReply(*s, true));
  }

  // Terminal sessions restart by kill and re-create: the old process is killed and waited for up
  // to 3 seconds, then a new session gets the old type, name and working directory. The reply
  // carries the new session's id, which can differ from sid.
  void Restart(uint16_t sid, std::string_view payload) {
    auto s = mgr_->Get(sid);
    if (!s) {
      h_.SendError(sid, "session not found");
      return;
    }
    if (s->IsStructured()) {
      ApplyChatSettings(s, payload);
      return;
    }
    std::string model, effort, perm, compact;
    // A missing or unparsable payload leaves all four settings empty; settings the payload leaves
    // out are passed empty to Create, not copied from the old session.
    if (!payload.empty()) {
      if (auto j = base::ParseObject(payload)) {
        (void)base::ReadString(*j, "model", &model);
        (void)base::ReadString(*j, "effort", &effort);
        (void)base::ReadString(*j, "permissionMode", &perm);
        (void)base::ReadString(*j, "compact", &compact);
      }
    }
    const session::Meta m = s->GetMeta();
    QV_LOG("control: restarting session {} (type={}, uuid={}) from {}", sid, m.Type, m.ClaudeUUID,
           base::SafeText(h_.ClientID()));
    mgr_->Kill(sid);
    mgr_->WaitExit(sid, 3s);
    session::CreateOpts o;
    o.Type = m.Type;
    o.Name = m.Name;
    o.CWD = m.CWD;
    // Only a Claude session with a known UUID resumes its conversation; any other starts fresh.
    if (m.Type == session::kTypeClaude && !m.ClaudeUUID.empty()) o.Resume = m.ClaudeUUID;
    o.Model = model;
    o.Effort = effort;
    o.PermissionMode = perm;
    o.Compact = compact;
    auto fresh = mgr_->Create(o);
    if (!fresh) {
      QV_LOG("control: restart session error: {}", fresh.error().message());
      h_.SendError(sid, "restart session: " + fresh.error().message());
      return;
    }
    QV_LOG("control: session restarted: old={} new={}", sid, (*fresh)->ID);
    h_.SendControl(ctl::kSessionCreated, (*fresh)->ID, CreatedReply(*fresh, false));
  }

  // A chat keeps its agent and conversation: its settings change live and
  // the client gets the session's stored record back.
  void ApplyChatSettings(const session::SessionPtr& s, std::string_view payload) {
    const uint16_t sid = s->ID;
    QV_LOG("control: applying live settings to session {} from {}", sid, base::SafeText(h_.ClientID()));
    std::string model, effort, compact;
    // perm and speak are optional so an absent key differs from a given value: speak is applied
    // only when the payload has a boolean, and perm reaches ApplySettings unset when absent or not
    // a string.
    std::optional<std::string> perm;
    std::optional<bool> speak;
    if (!payload.empty()) {
      if (auto j = base::ParseObject(payload)) {
        (void)base::ReadString(*j, "model", &model);
        (void)base::ReadString(*j, "effort", &effort);
        (void)base::ReadString(*j, "compact", &compact);
        if (auto it = j->find("permissionMode"); it != j->end() && it->is_string()) perm = it->get<std::string>();
        if (auto it = j->find("speak"); it != j->end() && it->is_boolean()) speak = it->get<bool>();
      }
    }
    // A refused setting ends with an error before speak is applied or anything is persisted.
    if (auto err = s->ApplySettings(model, effort, perm, compact)) {
      h_.SendError(sid, "apply settings: " + err.message());
      return;
    }
    if (speak) s->SetSpeak(*speak);
    mgr_->PersistSettings(s);
    const store::SessionRecord rec = session::ToRecord(s->GetMeta(), s->ChatKind());
    // The session keeps its id, and the answer reuses the kRestartSession type to carry its stored
    // record as JSON.
    h_.SendControl(ctl::kRestartSession, sid, base::Marshal(store::ToJson(rec)));
  }

  void Attach(uint16_t sid, std::string_view payload) {
    auto s = mgr_->Get(sid);
    if (!s) {
      QV_LOG("control: attach session {} not found for {}", sid, base::SafeText(h_.ClientID()));
      h_.SendError(sid, "session not found");
      return;
    }
    // shared_from_this requires the handler to be owned by a shared_ptr; the weak reference lets
    // the session's callback outlive the handler and drop output once it is gone.
    std::weak_ptr<ControlHandler> weak = h_.shared_from_this();
    if (s->IsStructured()) {
      AttachChat(s, sid, payload);
      return;
    }
    session::Client c;
    c.ID = h_.ClientID();
    // Output goes through whichever terminal handler the client has when data arrives; with none
    // open, the data is dropped.
    c.Send = [weak, sid](std::string_view data) {
      auto h = weak.lock();
      if (!h) return;
      if (auto t = h->Terminal()) t->SendData(sid, data);
    };
    s->AttachClient(std::move(c));
    // After attaching, the client gets a full snapshot as a screen update, then the attach
    // acknowledgement, then the prompt if one is pending.
    if (auto t = h_.Terminal()) {
      if (auto frame = s->RequestSnapshot(true)) {
        const std::string enc = terminal::EncodeFrame(*frame);
        t->SendScreenUpdate(sid, enc);
        QV_LOG("control: full snapshot {} bytes ({} sb rows) for session {} to {}", enc.size(),
               frame->ScrollbackRows.size(), sid, base::SafeText(h_.ClientID()));
      }
    }
    h_.SendControl(ctl::kAttach, sid, "");
    if (auto p = s->GetPromptState()) {
      base::Json j;
      j["type"] = p->Type;
      j["description"] = p->Description;
      j["yesKey"] = p->YesKey;
      j["noKey"] = p->NoKey;
      h_.SendControl(ctl::kPromptState, sid, base::Marshal(j));
    }
  }

  void AttachChat(const session::SessionPtr& s, uint16_t sid, std::string_view payload) {
    // sinceSeq must be an unsigned integer and chatTail an integer; other types, an empty payload
    // or bad JSON leave both at 0.
    uint64_t since = 0;
    int64_t tail = 0;
    if (!payload.empty()) {
      if (auto j = base::ParseJSON(payload); j && j->is_object()) {
        if (auto it = j->find("sinceSeq"); it != j->end() && it->is_number_unsigned()) since = it->get<uint64_t>();
        if (auto it = j->find("chatTail"); it != j->end() && it->is_number_integer()) tail = it->get<int64_t>();
      }
    }
    std::weak_ptr<ControlHandler> weak = h_.shared_from_this();
    session::Client c;
    c.ID = h_.ClientID();
    c.Send = [weak, sid](std::string_view data) {
      auto h = weak.lock();
      if (!h) return;
      if (auto t = h->Terminal()) t->SendChatEvent(sid, data);
    };
    // Without a terminal channel the client is attached plainly with no history; otherwise
    // chatTail is clamped into int range, so 10000000000 becomes the largest int.
    auto t = h_.Terminal();
    if (!t) {
      s->AttachClient(std::move(c));
    } else {
      // Snapshot, then the sync marker, in the same hold of the session lock
      // that attaches the client: live events follow them, never interleave.
      s->AttachChatClient(
          std::move(c), since, static_cast<int>(std::clamp<int64_t>(tail, std::numeric_limits<int>::min(), std::numeric_limits<int>::max())),
          [t, sid](std::string_view data) { t->SendChatEvent(sid, data); },
          [t, sid] { t->SendChatEvent(sid, R"({"type":"chat_sync"})"); });
    }
    h_.SendControl(ctl::kAttach, sid, "");
  }

  void Detach(uint16_t sid) {
    if (auto s = mgr_->Get(sid)) s->DetachClient(h_.ClientID());
  }

  // Bad JSON, an out-of-range size or a missing session drop the request silently; a field left
  // out is passed as 0.
  void Resize(uint16_t sid, std::string_view payload) {
    auto j = base::ParseObject(payload);
    if (!j) return;
    uint16_t cols = 0, rows = 0;
    if (!ReadU16(*j, "cols", &cols) || !ReadU16(*j, "rows", &rows)) return;
    if (auto s = mgr_->Get(sid)) s->ResizeClient(h_.ClientID(), cols, rows);
  }

  // The key is written to the session's PTY as given; an empty key or missing session is ignored,
  // a write failure only logged, and no reply is sent.
  void Respond(uint16_t sid, std::string_view payload) {
    auto j = base::ParseObject(payload);
    if (!j) return;
    std::string key;
    if (!base::ReadString(*j, "key", &key).ok()) return;
    auto s = mgr_->Get(sid);
    if (!s || key.empty()) return;
    if (auto err = s->WritePTY(key)) QV_LOG("control: prompt response for session {}: {}", sid, err.message());
  }

  // Takes the claudeUuid key that list entries carry, not a session id; afterwards the refreshed
  // list is sent to this client only.
  void HideOrUnhide(std::string_view payload, bool hide) {
    auto j = base::ParseObject(payload);
    if (!j) return;
    std::string key;
    if (!base::ReadString(*j, "claudeUuid", &key).ok() || key.empty()) return;
    if (hide) {
      QV_LOG("control: hiding session {} from {}", base::SafeText(key), base::SafeText(h_.ClientID()));
      mgr_->HideSession(key);
    } else {
      QV_LOG("control: restoring session {} from {}", base::SafeText(key), base::SafeText(h_.ClientID()));
      mgr_->UnhideSession(key);
    }
    SendSessionList();
  }

  void Rename(uint16_t sid, std::string_view payload) {
    auto j = base::ParseObject(payload);
    if (!j) return;
    std::string name;
    if (!base::ReadString(*j, "name", &name).ok() || name.empty()) return;
    QV_LOG("control: rename session {} to {} from {}", sid, base::Quote(name), base::SafeText(h_.ClientID()));
    mgr_->RenameSession(sid, name);
  }

  // An empty path means the home directory, and the reply echoes the path actually listed; an
  // empty folder list is sent as null.
  void Browse(std::string_view payload) {
    auto j = base::ParseObject(payload);
    if (!j) return;
    std::string path;
    if (!base::ReadString(*j, "path", &path).ok()) return;
    if (path.empty()) path = base::HomeDir();
    auto dirs = session::Browse(path);
    if (!dirs) {
      h_.SendError(0, "browse: " + dirs.error().message());
      return;
    }
    base::Json r;
    r["path"] = path;
    r["dirs"] = dirs->empty() ? base::Json(nullptr) : base::Json(*dirs);
    h_.SendControl(ctl::kFolderList, 0, base::Marshal(r));
  }

  std::shared_ptr<session::Manager> mgr_;
  ControlHandler& h_;
};

}  // namespace

// Each SessionControl the factory makes shares the one manager and holds h by reference, so it
// must not outlive that handler.
std::function<std::unique_ptr<SessionOps>(ControlHandler&)> SessionOpsFactory(std::shared_ptr<session::Manager> mgr) {
  return [mgr](ControlHandler& h) -> std::unique_ptr<SessionOps> { return std::make_unique<SessionControl>(mgr, h); };
}

PromptState ToPromptState(const session::PromptInfo& p) { return PromptState{p.Type, p.Description, p.YesKey, p.NoKey}; }

}  // namespace datachannel
