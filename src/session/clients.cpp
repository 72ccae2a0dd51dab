// Attached clients, size negotiation, the resize grace and agent state.
#include <algorithm>

#include "base/log.h"
#include "base/strings.h"
#include "session/manager.h"
#include "session/session.h"
#include "terminal/frame.h"

namespace session {

// Inserting under the client's ID replaces any client already attached with that ID, so one device
// keeps one entry; the ID is copied first because c is moved into the map. Attaching does not
// renegotiate the size: a new client's size counts from the next resize or detach.
void Session::AttachClient(Client c) {
  size_t n;
  const std::string id = c.ID;
  {
    std::lock_guard<std::mutex> lock(mu_);
    clients_[id] = std::move(c);
    n = clients_.size();
  }
  QV_LOG("session {}: AttachClient {} (now {} clients)", ID, base::SafeText(id), n);
}

// Removing the smallest client can let the size grow, so the size is renegotiated after mu_ is
// released, since RecalcSize takes mu_ itself and std::mutex is not recursive. An unknown ID
// erases nothing but still triggers a recalculation.
void Session::DetachClient(const std::string& clientID) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    clients_.erase(clientID);
  }
  RecalcSize();
}

// An unknown client ID is ignored without renegotiating; otherwise the new size is stored and
// RecalcSize runs outside mu_.
void Session::ResizeClient(const std::string& clientID, uint16_t cols, uint16_t rows) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = clients_.find(clientID);
    if (it == clients_.end()) return;
    it->second.Cols = cols;
    it->second.Rows = rows;
  }
  RecalcSize();
}

// Only flags the client: the negotiated size is unaffected because RecalcSize never reads
// Backgrounded.
void Session::SetClientBackgrounded(const std::string& clientID, bool bg) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = clients_.find(clientID);
  if (it != clients_.end()) it->second.Backgrounded = bg;
}

// With no clients attached this returns true, since no client is in the foreground.
bool Session::AllBackgrounded() const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [id, c] : clients_) {
    if (!c.Backgrounded) return false;
  }
  return true;
}

size_t Session::ClientCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return clients_.size();
}

bool Session::IsBridgeChat() const {
  std::lock_guard<std::mutex> lock(mu_);
  return meta_.Type == kTypeChat && meta_.UseBridge;
}

// negotiate_mu_ is held for the whole negotiation, so two concurrent calls apply their sizes in
// the order they computed them. mu_ is held only while reading clients and updating pty_cols_ and
// pty_rows_, and the resize side effects run after it is released.
void Session::RecalcSize() {
  std::lock_guard<std::mutex> order(negotiate_mu_);
  uint16_t old_cols = 0, old_rows = 0, cols = 0, rows = 0;
  bool bridge = false, changed = false;
  std::string type;
  {
    std::lock_guard<std::mutex> lock(mu_);
    bridge = meta_.Type == kTypeChat && meta_.UseBridge;
    type = meta_.Type;
    // Columns and rows are minimised independently over clients that reported both: clients of
    // 120x40 and 80x60 give 80x40.
    for (const auto& [id, c] : clients_) {
      if (c.Cols == 0 || c.Rows == 0) continue;
      if (cols == 0 || c.Cols < cols) cols = c.Cols;
      if (rows == 0 || c.Rows < rows) rows = c.Rows;
    }
    // With no sized client, a non-bridge session keeps its current size, while a bridge chat falls
    // back to a fixed 200x50.
    if (cols == 0 || rows == 0) {
      if (!bridge) return;
      cols = 200;
      rows = 50;
    }
    // The wire carries cursor positions in one byte: sizes stay within it.
    cols = static_cast<uint16_t>(terminal::ClampCols(cols));
    rows = static_cast<uint16_t>(terminal::ClampRows(rows));
    old_cols = pty_cols_;
    old_rows = pty_rows_;
    if (cols != pty_cols_ || rows != pty_rows_) {
      changed = true;
      pty_cols_ = cols;
      pty_rows_ = rows;
    }
  }
  auto on_resize = OnResize();
  if (!changed) {
    // A bridge chat's callback runs even when the size is unchanged, so every resize or detach
    // reaches it.
    if (bridge && on_resize) {
      on_resize();
      return;
    }
    QV_LOG("session {}: recalcSize skip (unchanged {}x{})", ID, cols, rows);
    return;
  }
  QV_LOG("session {}: recalcSize {}x{} \u2192 {}x{}", ID, old_cols, old_rows, cols, rows);
  // On a change, sessions of type kTypeClaude reset ring_ first; only non-bridge sessions resize
  // the PTY, and the emulator queue gets the size when present.
  if (type == kTypeClaude) ring_.Reset();
  if (!bridge) ResizePTY(cols, rows);
  if (HasEmulatorQueue()) QueueResize(cols, rows);
  if (on_resize) on_resize();
}

// Stops frame_timer_ and any earlier grace timer, sets resize_grace_ and arms a 150 ms timer that
// clears it and then calls onDone. grace_gen_ numbers each grace, so an older callback that still
// runs finds a different generation and leaves the flag and its onDone alone.
void Session::StartResizeGrace(std::function<void()> onDone) {
  std::lock_guard<std::mutex> lock(mu_);
  frame_timer_.Stop();
  if (grace_timer_) grace_timer_->Stop();
  resize_grace_ = true;
  const uint64_t gen = ++grace_gen_;
  // The timer holds only a weak reference, so it does not keep the Session alive, and its callback
  // does nothing once the Session is gone.
  std::weak_ptr<Session> weak = weak_from_this();
  grace_timer_ = clock_->AfterFunc(std::chrono::milliseconds(150), [weak, gen, onDone = std::move(onDone)] {
    auto s = weak.lock();
    if (!s) return;
    {
      std::lock_guard<std::mutex> lock(s->mu_);
      // A newer grace replaced this one: its own timer ends it.
      if (s->grace_gen_ != gen) return;
      s->resize_grace_ = false;
      s->grace_timer_.reset();
    }
    // onDone runs after mu_ is released, so it may call back into locking Session methods.
    if (onDone) onDone();
  });
}

bool Session::InResizeGrace() const {
  std::lock_guard<std::mutex> lock(mu_);
  return resize_grace_;
}

// An empty notifyID is ignored. Because asks are kept in a set, marking the same ID pending twice
// needs only one clear. Listeners are notified even when the set did not change.
void Session::MarkExternalAsk(const std::string& notifyID, bool pending) {
  if (notifyID.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (pending) {
      external_asks_.insert(notifyID);
    } else {
      external_asks_.erase(notifyID);
    }
  }
  NotifyAgentStateChanged();
}

// The callback is copied under mu_ and invoked without it, so it can call AgentState and other
// locking methods.
void Session::NotifyAgentStateChanged() {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fn = on_agent_state_changed_;
  }
  if (fn) fn();
}

void Session::SetOnAgentStateChanged(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  on_agent_state_changed_ = std::move(fn);
}

// Checks run in priority order. A non-structured chat gives "". A proc <= 0 gives "off". Any
// outstanding ask (external, approval or codex_pending) gives "asking", even while running. After
// that comes "running", and otherwise "idle".
std::string Session::AgentState() const {
  // Only chat sessions have an agent state; this host runs terminal sessions.
  std::lock_guard<std::mutex> lock(mu_);
  if (!chat_.structured) return "";
  if (chat_.proc <= 0) return "off";
  if (!external_asks_.empty() || (chat_.approval && chat_.approval->PendingCount() > 0) ||
      !chat_.codex_pending.empty()) return "asking";
  if (chat_.running) return "running";
  return "idle";
}

std::optional<PromptInfo> Session::GetPromptState() const {
  std::lock_guard<std::mutex> lock(mu_);
  return prompt_state_;
}

void Session::BroadcastToClients(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  BroadcastToClientsUnlocked(data);
}

// The caller must hold mu_, so each Send runs under the session lock and must not call a Session
// method that takes mu_. Clients without a Send callback are skipped.
void Session::BroadcastToClientsUnlocked(std::string_view data) {
  for (const auto& [id, c] : clients_) {
    if (c.Send) c.Send(data);
  }
}

// The clock is read before mu_ is taken, so the clock call is never made under the lock.
void Session::UpdateActivity() {
  const int64_t now = NowMillis(*clock_);
  std::lock_guard<std::mutex> lock(mu_);
  meta_.Activity = now;
}

}  // namespace session
