/*
 * Sends push notifications as "push" envelopes through the send_ callback. Notify pushes prompts
 * and skips a body identical to the last one pushed for that session; NotifyApproval pushes each
 * approval id once until ResolveApproval; NotifyAdhoc sends and returns; NotifyAsk blocks its
 * caller until ResolveNotifyAsk supplies an answer, its timer fires or the asker's token is
 * cancelled, keeping the ask in pending_ask_ and marked on its session meanwhile. When the
 * settings say muted, the Notify and NotifyApproval calls return silently and the ad hoc ones
 * return kMuted. mu_ guards the dedup sets, pending asks and broadcaster; settings_mu_ guards the
 * cache pointer.
 */
#include "notify/notifier.h"

#include <optional>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "notify/text.h"

namespace notify {

// One waiting question. The answer slot and the time-out mark live under the
// token's lock; the token also wakes the waiter when the asker hangs up.
struct Notifier::Ask {
  // Its mutex guards answer and timed_out; WaitUntil and Notify on it put the asking thread to
  // sleep and wake it.
  std::shared_ptr<base::CancelToken> token;
  std::optional<std::string> answer;
  bool timed_out = false;
};

namespace {

constexpr size_t kPromptBodyMax = 150;
constexpr size_t kAdhocBodyMax = 200;

// Pushes of one session share this thread id.
std::string SessionThread(uint16_t id) { return "quorvane-" + std::to_string(id); }

}  // namespace

std::shared_ptr<Notifier> Notifier::New(SendFunc send, std::shared_ptr<session::Manager> mgr, std::string host_name,
                                        base::Clock* clock) {
  // A null clock means the real one; clock_ is a reference, so a supplied clock must outlive the
  // Notifier.
  return std::shared_ptr<Notifier>(
      new Notifier(std::move(send), std::move(mgr), std::move(host_name), clock ? *clock : base::Clock::Real()));
}

Notifier::Notifier(SendFunc send, std::shared_ptr<session::Manager> mgr, std::string host_name, base::Clock& clock)
    : send_(std::move(send)), mgr_(std::move(mgr)), host_name_(std::move(host_name)), clock_(clock) {}

void Notifier::SetSettingsCache(std::shared_ptr<usersettings::Cache> cache) {
  std::lock_guard<std::mutex> lock(settings_mu_);
  settings_ = std::move(cache);
}

void Notifier::SetSessionListBroadcaster(SessionListBroadcaster fn) {
  std::lock_guard<std::mutex> lock(mu_);
  broadcast_session_list_ = std::move(fn);
}

std::string Notifier::NewNotifyID() {
  try {
    // If RandomBytes throws, a nanosecond timestamp makes the id instead.
    return "n-" + base::HexEncode(base::RandomBytes(8));
  } catch (const std::exception&) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return "n-" + std::to_string(ns);
  }
}

bool Notifier::Muted() {
  std::shared_ptr<usersettings::Cache> cache;
  {
    std::lock_guard<std::mutex> lock(settings_mu_);
    // The pointer is copied under the lock and queried outside it.
    cache = settings_;
  }
  if (!cache) return false;
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch()).count();
  return cache->Get().IsMuted(now);
}

std::string Notifier::FormatBody(const session::PromptInfo& prompt, const std::string& session_uuid) {
  if (!session_uuid.empty()) {
    // A tool summary file, when one is found, wins over the prompt description.
    if (auto summary = ReadToolFile(session_uuid, clock_.WallNow())) return Cut(*summary, kPromptBodyMax);
  }
  std::string desc = CleanPromptDesc(prompt.Description);
  return desc.empty() ? "Needs input" : desc;
}

session::SessionPtr Notifier::FindSessionByUUID(const std::string& uuid) const {
  if (uuid.empty() || !mgr_) return nullptr;
  for (const auto& s : mgr_->List()) {
    if (s->GetMeta().ClaudeUUID == uuid) return s;
  }
  return nullptr;
}

void Notifier::Push(const signaling::PushPayload& p, base::Error* err) {
  // Without send_ the error is "not connected"; err is optional.
  base::Error sent = send_ ? send_(signaling::Envelope{"push", "", "", base::Marshal(signaling::ToJson(p))})
                           : base::Error("not connected");
  if (err) *err = sent;
}

void Notifier::Notify(const session::SessionPtr& s, const session::PromptInfo* prompt) {
  if (!s || !prompt || Muted()) return;
  session::Meta meta = s->GetMeta();
  std::string body = FormatBody(*prompt, meta.ClaudeUUID);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A repeat of the last body for this session is skipped; ResetDedup clears it so the next
    // prompt pushes again.
    auto it = last_pushed_.find(s->ID);
    if (it != last_pushed_.end() && it->second == body) return;
    last_pushed_[s->ID] = body;
  }
  QV_LOG("push: sending notification session={} desc={}", s->ID, base::Quote(body));
  signaling::PushPayload p;
  p.title = meta.Name;
  p.body = body;
  p.session_id = meta.ClaudeUUID;
  p.host_name = host_name_;
  p.yes_key = prompt->YesKey;
  p.no_key = prompt->NoKey;
  p.thread_id = SessionThread(s->ID);
  Push(p);
}

void Notifier::ResetDedup(uint16_t session_id) {
  std::lock_guard<std::mutex> lock(mu_);
  last_pushed_.erase(session_id);
}

void Notifier::NotifyApproval(const session::SessionPtr& s, const std::string& approval_id, const std::string& tool,
                              const std::string& description) {
  if (!s || approval_id.empty() || Muted()) return;
  std::string body(base::TrimSpace(description));
  if (body.empty()) body = tool + " wants permission";
  body = Cut(body, kPromptBodyMax);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Each approval id is pushed once until ResolveApproval erases it.
    if (!pushed_approvals_.insert(approval_id).second) return;
  }
  QV_LOG("push: approval session={} id={} tool={}", s->ID, base::SafeText(approval_id), base::SafeText(tool));
  session::Meta meta = s->GetMeta();
  signaling::PushPayload p;
  p.title = meta.Name;
  p.body = body;
  p.session_id = meta.ClaudeUUID;
  p.host_name = host_name_;
  p.thread_id = SessionThread(s->ID);
  p.approval_id = approval_id;
  p.tool = tool;
  Push(p);
}

void Notifier::ResolveApproval(const std::string& approval_id) {
  std::lock_guard<std::mutex> lock(mu_);
  pushed_approvals_.erase(approval_id);
}

signaling::PushPayload Notifier::AdhocPayload(const std::string& title, const std::string& body,
                                              const std::string& session_uuid) {
  StashAttachment att = ExtractStashAttachment(body);
  signaling::PushPayload p;
  p.title = title.empty() ? host_name_ : title;
  p.body = Cut(att.cleaned, kAdhocBodyMax);
  p.session_id = session_uuid;
  p.host_name = host_name_;
  p.thread_id = session_uuid.empty() ? "quorvane-notify" : "quorvane-" + session_uuid;
  p.stash_hash = att.hash;
  p.stash_name = att.name;
  return p;
}

base::Result<std::string> Notifier::NotifyAdhoc(const std::string& title, const std::string& body,
                                                const std::string& session_uuid) {
  // An empty body is a success that sends nothing.
  if (body.empty()) return std::string();
  if (Muted()) return std::string(kMuted);
  signaling::PushPayload p = AdhocPayload(title, body, session_uuid);
  p.notify_id = NewNotifyID();
  QV_LOG("push: adhoc id={} title={} body={}", p.notify_id, base::Quote(p.title), base::Quote(p.body));
  base::Error err;
  Push(p, &err);
  if (err) return err;
  return std::string();
}

base::Result<std::string> Notifier::NotifyAsk(const std::string& title, const std::string& body,
                                              const std::string& session_uuid, base::Duration timeout,
                                              std::shared_ptr<base::CancelToken> hung_up) {
  if (body.empty()) return std::string();
  if (Muted()) return std::string(kMuted);
  signaling::PushPayload p = AdhocPayload(title, body, session_uuid);
  p.notify_id = NewNotifyID();
  p.notify_ask = true;
  const std::string id = p.notify_id;

  auto ask = std::make_shared<Ask>();
  // The caller's token lets a hang-up wake the waiter; without one only an answer or the timer
  // can.
  ask->token = hung_up ? std::move(hung_up) : std::make_shared<base::CancelToken>();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Registered before the push, so an answer arriving quickly finds it.
    pending_ask_[id] = ask;
  }
  if (auto s = FindSessionByUUID(session_uuid)) s->MarkExternalAsk(id, true);
  QV_LOG("push: ask id={} title={} body={}", id, base::Quote(p.title), base::Quote(p.body));
  base::Error err;
  Push(p, &err);
  if (err) {
    // A failed push undoes the registration and the session mark.
    EndAsk(id, session_uuid);
    return err;
  }

  // Sets timed_out under the token's lock, then wakes the waiter.
  auto timer = clock_.AfterFunc(timeout, [ask] {
    {
      std::lock_guard<std::mutex> lock(ask->token->mutex());
      ask->timed_out = true;
    }
    ask->token->Notify();
  });
  // gone is taken to mean the asker hung up, and only logged.
  bool gone = ask->token->WaitUntil([&] { return ask->answer.has_value() || ask->timed_out; });
  timer->Stop();
  // Stays empty on timeout or hang-up.
  std::string answer;
  {
    std::lock_guard<std::mutex> lock(ask->token->mutex());
    if (ask->answer) {
      answer = *ask->answer;
    } else if (gone) {
      QV_LOG("push: ask id={} ended: the asker went away", id);
    }
  }
  EndAsk(id, session_uuid);
  return answer;
}

// The broadcaster is copied under mu_ and called outside it, and only when the session was found
// and unmarked.
void Notifier::EndAsk(const std::string& id, const std::string& session_uuid) {
  SessionListBroadcaster broadcast;
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending_ask_.erase(id);
    broadcast = broadcast_session_list_;
  }
  if (auto s = FindSessionByUUID(session_uuid)) {
    s->MarkExternalAsk(id, false);
    if (broadcast) broadcast();
  }
}

// Returns false for an unknown, hung-up, answered or timed-out ask, so only the first answer is
// delivered.
bool Notifier::ResolveNotifyAsk(const std::string& notify_id, const std::string& answer) {
  std::shared_ptr<Ask> ask;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = pending_ask_.find(notify_id);
    if (it == pending_ask_.end()) return false;
    ask = it->second;
  }
  if (ask->token->Cancelled()) return false;  // the asker is gone
  {
    std::lock_guard<std::mutex> lock(ask->token->mutex());
    if (ask->answer || ask->timed_out) return false;
    ask->answer = answer;
  }
  ask->token->Notify();
  return true;
}

}  // namespace notify
