// Setting up a chat session: the agent kind, the chat engine, a wrapper
// chat's emulator, the session's callbacks and its stored settings.
#include "base/log.h"
#include "base/strings.h"
#include "session/manager.h"
#include "terminal/encode.h"

namespace session {

// A requested kind is returned as it is. Otherwise the first of claude, codex, copilot and gemini
// that has a non-empty entry in AIBins wins, and claude is the fallback even when none has one.
std::string Manager::ChatToolFor(const std::string& requested) const {
  if (!requested.empty()) return requested;
  const AIBinTable bins = AIBins();
  for (const char* k : {"claude", "codex", "copilot", "gemini"}) {
    if (auto it = bins.find(k); it != bins.end() && !it->second.empty()) return k;
  }
  return "claude";
}

// Wires the session's callbacks, opens its approval socket, starts a background model refresh,
// starts the engine, saves its settings and only then adds it to sessions_, records it and calls
// OnCreated.
SessionPtr Manager::CreateStructured(const SessionPtr& s, const CreateOpts& opts) {
  const AIBinTable bins = AIBins();
  const std::string tool = ChatToolFor(opts.ChatKind);
  s->SetChatBins(bins);
  // The callbacks are stored on the session, so they hold weak pointers: a shared pointer to s
  // inside its own callback would keep it alive, and each callback returns quietly once either
  // side is gone.
  std::weak_ptr<Manager> weak_mgr = weak_from_this();
  std::weak_ptr<Session> weak_s = s;

  const Meta meta = s->GetMeta();
  // The emulator and PTY wiring exist only for a claude chat with UseBridge set; PTY chunks go to
  // FeedEmulator.
  if (meta.UseBridge && tool == "claude") {
    InitSessionEmulator(s, false);
    s->SetPtySize(default_cols_, default_rows_);
    s->SetOnPTYChunk([weak_mgr, weak_s](std::string chunk) {
      auto mgr = weak_mgr.lock();
      auto sp = weak_s.lock();
      if (mgr && sp) mgr->FeedEmulator(sp, std::move(chunk));
    });
    s->SetOnResize([weak_mgr, weak_s] {
      auto sp = weak_s.lock();
      if (!sp) return;
      // After a resize the callback handed to StartResizeGrace encodes a fresh snapshot and passes
      // it to OnFrame, if the manager, the session and OnFrame still exist.
      sp->StartResizeGrace([weak_mgr, weak_s] {
        auto mgr = weak_mgr.lock();
        auto sp = weak_s.lock();
        if (!mgr || !sp || !mgr->OnFrame) return;
        if (auto frame = sp->RequestSnapshot(true)) mgr->OnFrame(sp, terminal::EncodeFrame(*frame));
      });
      // The wrapper learns the size on a task of its own: the negotiation
      // never waits for the write.
      sp->chat_tasks_.Go([weak_s] {
        auto sp = weak_s.lock();
        if (!sp) return;
        // UseBridge is read again when the task runs, since the meta may have changed after it was
        // queued.
        if (!sp->GetMeta().UseBridge) return;
        sp->SendPTYResize(sp->PtyRows(), sp->PtyCols());
      });
    });
  }

  s->SetOnMetaChanged([weak_mgr, weak_s] {
    auto mgr = weak_mgr.lock();
    auto sp = weak_s.lock();
    if (mgr && sp) mgr->RecordSession(sp);
  });
  s->SetOnRenamed([weak_mgr, weak_s](const std::string& name) {
    auto mgr = weak_mgr.lock();
    auto sp = weak_s.lock();
    if (!mgr || !sp) return;
    mgr->RecordSession(sp);
    if (mgr->OnTitle) mgr->OnTitle(sp, name);
  });
  s->SetOnSpeakReply([weak_mgr, weak_s](const base::Context& ctx, const std::string& text) {
    auto mgr = weak_mgr.lock();
    auto sp = weak_s.lock();
    if (mgr && sp && mgr->OnSpeakReply) mgr->OnSpeakReply(ctx, sp, text);
  });
  s->SetOnAgentStateChanged([weak_mgr, weak_s] {
    auto mgr = weak_mgr.lock();
    auto sp = weak_s.lock();
    if (!mgr || !sp) return;
    mgr->RecordSession(sp);
    if (mgr->OnAgentStateChanged) mgr->OnAgentStateChanged(sp);
  });

  OpenApprovalSocket(s, tool);

  // The agent's catalogue entry, refreshed in the background.
  std::shared_ptr<ModelCache> models;
  std::function<void()> refreshed;
  {
    std::lock_guard<std::mutex> lock(models_mu_);
    models = models_;
    refreshed = on_models_refreshed_;
  }
  if (models) {
    // The bins are read again inside the task; a tool with no binary path gets no refresh and no
    // refreshed call.
    model_tasks_.Go([weak_mgr, models, refreshed, tool] {
      auto mgr = weak_mgr.lock();
      if (!mgr) return;
      const AIBinTable bins = mgr->AIBins();
      auto it = bins.find(tool);
      if (it == bins.end() || it->second.empty()) return;
      models->RefreshDetected(tool, it->second);
      if (refreshed) refreshed();
    });
  }

  // Before the engine starts: its first state change records the session
  // with its kind.
  s->InitStructured(tool, opts.Model, meta.ClaudeUUID);

  {
    std::lock_guard<std::mutex> lock(persist_mu_);
    // The settings are keyed by ClaudeUUID with an empty compact value; a failed save is only
    // logged, and creation goes on.
    auto err = store_->UpdateSettings([&](store::SettingsTable& t) {
      t[meta.ClaudeUUID] = store::SessionSettings{opts.Model, opts.Effort, opts.PermissionMode, ""};
    });
    if (err) QV_LOG("session {}: save session-settings.json: {}", s->ID, err.message());
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    sessions_[s->ID] = s;
  }
  RecordSession(s);
  if (OnCreated) OnCreated(s);
  return s;
}

// Cache and callback are swapped together under models_mu_, the same lock CreateStructured copies
// them under.
void Manager::SetModelCache(std::shared_ptr<ModelCache> cache, std::function<void()> onRefreshed) {
  std::lock_guard<std::mutex> lock(models_mu_);
  models_ = std::move(cache);
  on_models_refreshed_ = std::move(onRefreshed);
}

// Steps run in a fixed order: mark killing, close the approval socket, kill the process and wait
// up to five seconds (a timeout is only logged), stop the chat, shut the socket down, clear
// alive_, mark stopped, unregister, then OnDied and MarkEnded.
void Manager::KillChat(const SessionPtr& s) {
  s->UpdateMeta([&](Meta& m) { m.State = kStateKilling; });
  if (OnKilling) OnKilling(s);
  std::shared_ptr<approval::SessionSocket> sock;
  s->WithChatLocked([&](ChatState& c) { sock = c.approval; });
  if (sock) sock->Close();
  s->KillChatProc();
  if (!s->WaitChatExit(std::chrono::seconds(5))) QV_LOG("Kill[{}]: timed out waiting for chat process exit", s->ID);
  s->StopChat();
  // Calls still parked end as "deny"; their tasks are joined.
  if (sock) sock->Shutdown();
  s->alive_.store(false);
  s->UpdateMeta([&](Meta& m) { m.State = kStateStopped; });
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sessions_.find(s->ID);
    // The pointer comparison leaves a different session registered under the same ID in place.
    if (it != sessions_.end() && it->second == s) sessions_.erase(it);
  }
  if (OnDied) OnDied(s);
  s->MarkEnded();
}

}  // namespace session
