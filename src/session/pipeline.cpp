// The output pipeline of a terminal session: replay ring, emulator feed, one
// frame per 16 ms, the folder-trust answer and prompt detection.
#include <algorithm>
#include <cctype>

#include "base/log.h"
#include "base/strings.h"
#include "session/manager.h"
#include "session/prompt.h"

namespace session {
namespace {

using namespace std::chrono_literals;

constexpr auto kFrameDelay = 16ms;
constexpr auto kTrustQuiet = 300ms;
constexpr auto kTrustCap = 2s;
constexpr int64_t kTrustWindowMs = 15000;
constexpr auto kPromptQuiet = 500ms;
constexpr auto kPromptCap = 3s;

}  // namespace

// Arms `slot` (under the session lock). When it fires and is still the armed
// timer of the slot, it forgets itself, runs `locked` under the session lock
// and then `after` without it.
void Manager::ArmLocked(const SessionPtr& s, TimerSlot Session::*slot, base::Duration d,
                        std::function<void(Session&)> locked, std::function<void(const SessionPtr&)> after) {
  // The pointer-to-member picks which of the session's timer slots is armed.
  TimerSlot& t = (*s).*slot;
  t.Stop();
  // Each arm bumps gen, so a callback from a replaced arming sees a different gen and does
  // nothing.
  const uint64_t gen = ++t.gen;
  // A weak pointer keeps a pending timer from holding a closed session alive.
  std::weak_ptr<Session> weak = s;
  t.timer = clock_.AfterFunc(d, [weak, slot, gen, locked = std::move(locked), after = std::move(after)] {
    auto sp = weak.lock();
    if (!sp) return;
    {
      std::lock_guard<std::mutex> lock(sp->mu_);
      TimerSlot& mine = (*sp).*slot;
      if (mine.gen != gen) return;
      mine.timer.reset();
      if (locked) locked(*sp);
    }
    // Runs without the session lock because the callbacks used here, such as TrustCheck, lock
    // s->mu_ themselves.
    if (after) after(sp);
  });
}

void Manager::ScheduleFrame(const SessionPtr& s) {
  if (!s->Emulator() || !OnFrame) return;
  std::weak_ptr<Manager> weak_mgr = weak_from_this();
  std::lock_guard<std::mutex> lock(s->mu_);
  // At most one frame is pending, so all output within 16 ms becomes one frame; nothing is
  // scheduled during a resize grace period.
  if (s->frame_timer_.Pending() || s->resize_grace_) return;
  ArmLocked(s, &Session::frame_timer_, kFrameDelay, nullptr, [weak_mgr](const SessionPtr& sp) {
    if (auto mgr = weak_mgr.lock()) mgr->SendFrame(sp);
  });
}

void Manager::SendFrame(const SessionPtr& s) {
  auto frame = s->RequestFrameBytes();
  if (!frame || !OnFrame) return;
  OnFrame(s, *frame);
}

void Manager::HandleOutput(const SessionPtr& s, std::string data) {
  const int64_t now = NowMillis(clock_);
  Meta m;
  s->UpdateMeta([&](Meta& meta) {
    meta.Activity = now;
    m = meta;
  });
  DetectShellRename(s);
  s->Ring().Write(data);
  // Agent output is copied rather than moved because `data` is read again below by
  // IsSubstantialOutput.
  const bool agent = IsAI(m.Type);
  if (agent) {
    s->QueueOutput(data);
  } else {
    s->QueueOutput(std::move(data));
  }
  ScheduleFrame(s);

  std::weak_ptr<Manager> weak_mgr = weak_from_this();
  if (m.Type == kTypeClaude && s->Emulator()) {
    std::lock_guard<std::mutex> lock(s->mu_);
    // Auto-trust only runs in the first 15 s: a session created at 10,000 ms arms checks for
    // output at 24,999 but not at 25,000.
    if (!s->trusted_ && now - m.CreatedAt < kTrustWindowMs) {
      auto check = [weak_mgr](const SessionPtr& sp) {
        if (auto mgr = weak_mgr.lock()) mgr->TrustCheck(sp);
      };
      if (!s->trust_max_timer_.Pending()) {
        // The quiet timer is re-armed on every chunk and fires 300 ms after output stops; the cap
        // is armed once and fires after 2 s of steady output. Whichever fires stops the other, so
        // one check runs per burst.
        ArmLocked(s, &Session::trust_max_timer_, kTrustCap, [](Session& x) { x.trust_timer_.Stop(); }, check);
      }
      ArmLocked(s, &Session::trust_timer_, kTrustQuiet, [](Session& x) { x.trust_max_timer_.Stop(); }, check);
    }
  }

  if (agent) {
    bool cleared = false;
    // Substantial output ends a shown prompt; OnPromptClear is called after the lock is released.
    if (IsSubstantialOutput(data)) {
      std::lock_guard<std::mutex> lock(s->mu_);
      if (s->prompt_state_) {
        s->prompt_state_.reset();
        s->meta_.HasPrompt = false;
        cleared = true;
      }
    }
    if (cleared && OnPromptClear) OnPromptClear(s);
    auto check = [weak_mgr](const SessionPtr& sp) {
      if (auto mgr = weak_mgr.lock()) mgr->DoPromptCheck(sp);
    };
    std::lock_guard<std::mutex> lock(s->mu_);
    if (!s->prompt_max_timer_.Pending()) {
      ArmLocked(s, &Session::prompt_max_timer_, kPromptCap, [](Session& x) { x.prompt_timer_.Stop(); }, check);
    }
    ArmLocked(s, &Session::prompt_timer_, kPromptQuiet, [](Session& x) { x.prompt_max_timer_.Stop(); }, check);
  }
}

void Manager::FeedEmulator(const SessionPtr& s, std::string data) {
  if (data.empty() || !s->HasEmulatorQueue()) return;
  const int64_t now = NowMillis(clock_);
  s->UpdateMeta([&](Meta& meta) { meta.Activity = now; });
  s->Ring().Write(data);
  s->QueueOutput(std::move(data));
  ScheduleFrame(s);
}

void Manager::TrustCheck(const SessionPtr& s) {
  {
    std::lock_guard<std::mutex> lock(s->mu_);
    // Checked under the lock, screen read without it, then checked again, so two racing checks
    // answer the dialog only once.
    if (s->trusted_) return;
  }
  const std::string screen = s->ScreenText();
  if (screen.empty()) return;
  if (!terminal::ShowsTrustQuestion(screen)) return;
  {
    std::lock_guard<std::mutex> lock(s->mu_);
    if (s->trusted_) return;
    // Marked trusted before writing, so a failed write is logged and not retried.
    s->trusted_ = true;
  }
  QV_LOG("auto-trust: session {} confirming trust dialog", s->ID);
  if (auto err = s->WritePTY(TrustAnswer(screen))) QV_LOG("auto-trust: session {}: {}", s->ID, err.message());
}

void Manager::DoPromptCheck(const SessionPtr& s) {
  const std::string text = s->ScreenText();
  if (text.empty()) return;
  auto info = DetectPrompt(text);
  if (info) {
    QV_LOG("doPromptCheck[{}]: prompt detected type={} desc={}", s->ID, info->Type, base::Quote(info->Description));
  }
  bool was = false;
  {
    std::lock_guard<std::mutex> lock(s->mu_);
    was = s->prompt_state_.has_value();
    s->prompt_state_ = info;
    s->meta_.HasPrompt = info.has_value();
  }
  // OnPrompt fires only when a prompt appears where none was; a prompt still showing, or one
  // replacing another, is not announced again.
  if (was || !info) return;
  QV_LOG("prompt detected: session={} type={} desc={} bg={}", s->ID, info->Type, base::Quote(info->Description),
         s->AllBackgrounded());
  if (OnPrompt) OnPrompt(s, *info);
}

std::function<void(std::string_view)> Manager::ChatBroadcast(const SessionPtr& s) {
  std::weak_ptr<Session> weak = s;
  return [weak](std::string_view data) {
    // Holds the session weakly; once the session is gone, data is dropped.
    if (auto sp = weak.lock()) sp->BroadcastToClientsUnlocked(data);
  };
}

}  // namespace session
