/*
 * Runs one client's control channel. New builds the handler and Start wires the channel hooks,
 * which hold only weak references, and a worker thread, which holds a strong one. Pings are echoed
 * at once through the echo pool and timed for the watchdog; every other message is queued and
 * decoded and dispatched on the worker. Opening the channel flushes sends held until then, pushes
 * the initial state and starts a one-second watchdog that reports a dark client and then a dead
 * one. mu_ guards terminal_ and watchdog_, and open_mu_ guards held_ and opened_.
 */
#include "datachannel/control_handler.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "datachannel/tasks.h"
#include "datachannel/uploads.h"

namespace datachannel {

namespace {

// Tick interval, followed by the ping gaps in milliseconds for reporting a client dark and then
// dead in the foreground and the background.
constexpr auto kWatchdogPeriod = std::chrono::seconds(1);
constexpr int64_t kDarkAfterMs = 2000;
constexpr int64_t kDeadForegroundMs = 5000;
constexpr int64_t kDeadBackgroundMs = 30000;

void ExitNow(int code) {
  // _exit skips the usual stdio flush, so buffered output is flushed first.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

}  // namespace

ControlHandler::ControlHandler(Options opts)
    : sessions_(std::move(opts.sessions)),
      client_id_(std::move(opts.client_id)),
      log_id_(base::SafeText(client_id_)),
      dc_(std::move(opts.dc)),
      key_map_(std::move(opts.key_map)),
      capturer_(std::move(opts.capturer)),
      usage_payload_(std::move(opts.usage_payload)),
      caps_payload_(std::move(opts.caps_payload)),
      e2e_key_(std::move(opts.e2e_key)),
      data_dir_(std::move(opts.data_dir)),
      clock_(opts.clock ? opts.clock : &base::Clock::Real()),
      writer_(*dc_, "control") {
  // This default can be replaced, for example by tests that must not end the process.
  Exit = ExitNow;
}

// The watchdog's timer is never stopped from here: it holds only a weak
// reference and ends by itself at its next tick once the channel is closed.
ControlHandler::~ControlHandler() = default;

std::shared_ptr<ControlHandler> ControlHandler::New(Options opts) {
  // Start needs shared_from_this, which cannot work inside the constructor, so it runs only once a
  // shared_ptr owns the handler.
  std::shared_ptr<ControlHandler> h(new ControlHandler(std::move(opts)));
  h->Start();
  return h;
}

int64_t ControlHandler::NowMs() const {
  // Milliseconds since the epoch of clock_, which can be a test clock.
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now().time_since_epoch()).count();
}

void ControlHandler::Start() {
  // Seeding the ping time makes the watchdog's first gap count from start, not from the epoch.
  last_ping_ms_.store(NowMs());
  std::weak_ptr<ControlHandler> weak = weak_from_this();
  dc_->OnOpen([weak] {
    if (auto self = weak.lock()) self->OnChannelOpen();
  });
  // The worker keeps the handler alive until its channel has closed and the
  // queue is drained.
  worker_ = base::Thread("ctl-worker", [self = shared_from_this(), end = end_]() mutable {
    // The handler may be destroyed when self is reset, so end is captured by value and marked
    // after that.
    self->RunWorker();
    self.reset();  // the handler may end here, on its worker
    end->Mark();
  });
  dc_->OnMessage([weak](std::string message) {
    if (auto self = weak.lock()) self->OnChannelMessage(std::move(message));
  });
  dc_->OnClosed([weak] {
    if (auto self = weak.lock()) self->OnChannelClosed();
  });
}

void ControlHandler::InstallOps(const ControlOpsFactories& f) {
  // Each factory is optional and receives this handler; a missing group simply leaves its ops
  // null.
  if (f.session) session_ops_ = f.session(*this);
  if (f.stash) stash_ops_ = f.stash(*this);
  if (f.documents) document_ops_ = f.documents(*this);
  if (f.files) file_ops_ = f.files(*this);
  if (f.speech) speech_ops_ = f.speech(*this);
}

std::shared_ptr<TerminalHandler> ControlHandler::Terminal() const {
  std::lock_guard<std::mutex> lock(mu_);
  return terminal_;
}

void ControlHandler::SetTerminal(std::shared_ptr<TerminalHandler> t) {
  std::lock_guard<std::mutex> lock(mu_);
  terminal_ = std::move(t);
}

void ControlHandler::OnChannelMessage(std::string message) {
  if (!message.empty() && static_cast<uint8_t>(message[0]) == ctl::kPing) {
    const int64_t now = NowMs();
    // exchange stores this ping's time and returns the previous one, which gives the gap for the
    // background log.
    const int64_t previous = last_ping_ms_.exchange(now);
    if (backgrounded_.load()) QV_LOG("control: bg ping from {} (gap {}ms)", log_id_, now - previous);
    // The echo goes out from the echo pool: never from the engine's thread,
    // never behind the queue.
    auto dc = dc_;
    // When the echo pool is full the echo is dropped rather than sent from here; the ping time is
    // still recorded.
    if (!TaskPool::Echoes().TrySubmit([dc, echo = std::move(message)] { dc->Send(echo); })) {
      QV_LOG("control: ping echo to {} dropped (echo queue full)", log_id_);
    }
    return;
  }
  // Waits while the queue is full; after the close the message is discarded.
  queue_.Push(std::move(message));
}

void ControlHandler::OnChannelClosed() {
  // closed_ is set before the queue closes, so the watchdog and SendControl see the close first;
  // the worker drains what is already queued and then ends.
  closed_.store(true);
  queue_.Close();
  // Uploads in progress die with the channel (the worker frees again at its
  // end, in case a queued piece opened a new one).
  StashUploads().FreeOwner(this);
  FileUploads().FreeOwner(this);
}

void ControlHandler::RunWorker() {
  while (auto message = queue_.Pop()) {
    // Exceptions are caught per message, so one bad message does not end the worker. handled_
    // still counts it, which the watchdog reads as progress.
    try {
      OnMessage(*message);
    } catch (const std::exception& e) {
      QV_LOG("PANIC in control worker for {}: {}", log_id_, e.what());
    } catch (...) {
      QV_LOG("PANIC in control worker for {}: unknown exception", log_id_);
    }
    handled_.fetch_add(1);
  }
  StashUploads().FreeOwner(this);
  FileUploads().FreeOwner(this);
  // After the queue has ended, each installed ops group is told the channel closed.
  for (ControlOps* ops : {static_cast<ControlOps*>(session_ops_.get()), stash_ops_.get(), document_ops_.get(),
                          file_ops_.get(), static_cast<ControlOps*>(speech_ops_.get())}) {
    if (ops) ops->Closed();
  }
}

void ControlHandler::OnChannelOpen() {
  {
    // Held messages are flushed under open_mu_, so a concurrent SendControl cannot send ahead of
    // them.
    std::lock_guard<std::mutex> lock(open_mu_);
    for (const auto& m : held_) writer_.SendChunked(m.type, m.session_id, m.payload);
    held_.clear();
    opened_ = true;
  }
  // The initial state follows in a fixed order: key map, displays, capabilities, usage, key,
  // allow-list and then each shared document.
  SendKeyMap();
  SendDisplayList();
  if (!caps_payload_.empty()) SendControl(ctl::kCapabilities, 0, caps_payload_);
  if (!usage_payload_.empty()) SendControl(ctl::kUsage, 0, usage_payload_);
  SendE2EKey();
  if (AllowlistMgr) SendAllowlistState();
  if (SharedMgr) {
    for (const auto& name : SharedMgr->Names()) SendSharedState(name);
  }
  std::weak_ptr<ControlHandler> weak = weak_from_this();
  std::lock_guard<std::mutex> lock(mu_);
  // The first tick is scheduled only if the channel has not closed in the meantime; the check and
  // the assignment share mu_ with WatchdogTick.
  if (closed_.load()) return;
  watchdog_ = clock_->AfterFunc(kWatchdogPeriod, [weak] {
    if (auto self = weak.lock()) self->WatchdogTick();
  });
}

void ControlHandler::WatchdogTick() {
  if (closed_.load()) return;  // ends silently
  // Catches a close whose event never arrived.
  if (!dc_->IsOpen()) {
    // Closed without its closed event reaching us: end the worker too.
    OnChannelClosed();
    return;
  }
  {
    // A client whose messages are still being worked off is alive: its pings
    // wait behind them on the engine's thread while the queues are full.
    auto t = Terminal();
    const uint64_t progress = handled_.load() + (t ? t->Handled() : 0);
    const bool backlog = queue_.Size() > 0 || (t && t->Backlogged());
    // Progress under backlog counts as a ping. If the queue is not empty and handled rose from 10
    // to 12 since the last tick, the ping time is refreshed.
    if (backlog && progress != watched_progress_) last_ping_ms_.store(NowMs());
    watched_progress_ = progress;
  }
  const int64_t gap = NowMs() - last_ping_ms_.load();
  // dark_ is set once and is not cleared here, so OnClientDark fires once per handler from this
  // path.
  if (!dark_ && gap > kDarkAfterMs) {
    if (OnClientDark) OnClientDark(client_id_);
    dark_ = true;
  }
  const bool bg = backgrounded_.load();
  // In the foreground a 6000 ms gap is fatal; in the background the gap must exceed 30000 ms.
  // After OnDead no further tick is scheduled.
  if (gap > (bg ? kDeadBackgroundMs : kDeadForegroundMs)) {
    QV_LOG("control: client {} kill-switch (no ping for {}s, bg={})", log_id_, gap / 1000, bg);
    if (OnDead) OnDead();
    return;
  }
  std::weak_ptr<ControlHandler> weak = weak_from_this();
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_.load()) return;
  watchdog_ = clock_->AfterFunc(kWatchdogPeriod, [weak] {
    if (auto self = weak.lock()) self->WatchdogTick();
  });
}

void ControlHandler::HandleClientBackground(bool background) {
  if (background) {
    QV_LOG("control: client {} → background (dead timeout 30s)", log_id_);
  } else {
    QV_LOG("control: client {} → foreground (dead timeout 5s)", log_id_);
  }
  backgrounded_.store(background);
  if (sessions_) sessions_->SetClientBackgrounded(client_id_, background);
  // Going to the background signals dark at once, without waiting for the ping gap.
  if (background && OnClientDark) OnClientDark(client_id_);
}

void ControlHandler::HandleHostRestart() {
  QV_LOG("control: host-restart requested by {} — exiting", log_id_);
  // The exit runs from the clock after 100 ms rather than on the worker. A cleared Exit falls back
  // to ExitNow.
  auto exit_fn = Exit ? Exit : std::function<void(int)>(ExitNow);
  // Kept alive by the clock until it fires.
  clock_->AfterFunc(std::chrono::milliseconds(100), [exit_fn] { exit_fn(0); });
}

// ---- sends ----

void ControlHandler::SendControl(uint8_t type, uint16_t session_id, std::string_view payload) {
  {
    std::lock_guard<std::mutex> lock(open_mu_);
    // Before open, messages are held. Once closed_ is set, opened_ stays false, and sends go
    // straight to the writer, where the channel ignores them.
    if (!opened_ && !closed_.load()) {
      if (!dc_->IsOpen()) {
        held_.push_back(Held{type, session_id, std::string(payload)});
        return;
      }
      // Open before its event reached us: what waits goes first.
      for (const auto& m : held_) writer_.SendChunked(m.type, m.session_id, m.payload);
      held_.clear();
      opened_ = true;
    }
  }
  writer_.SendChunked(type, session_id, payload);
}

void ControlHandler::SendError(uint16_t session_id, std::string_view message) {
  // Every error uses code 1; the session id tells the client which session it concerns.
  base::Json j = {{"code", 1}, {"message", std::string(message)}};
  SendControl(ctl::kError, session_id, base::Marshal(j));
}

void ControlHandler::SendKeyMap() {
  if (!key_map_) return;
  // The key map is built on demand; if it fails to marshal, it is logged and nothing is sent.
  auto json = key_map_();
  if (!json) {
    QV_LOG("control: keymap marshal error: {}", json.error().message());
    return;
  }
  SendControl(ctl::kKeyMap, 0, *json);
}

void ControlHandler::SendDisplayList() {
  if (!capturer_) return;
  base::Json list;
  auto displays = capturer_();
  if (!displays) {
    QV_LOG("control: capturer display list error: {}, trying fallback", displays.error().message());
  } else {
    list = *displays;
  }
  // An error, a non-array or an empty list from the capturer all lead to FallbackDisplays. With no
  // fallback either, nothing is sent.
  if (!list.is_array() || list.empty()) {
    if (!FallbackDisplays.is_array() || FallbackDisplays.empty()) {
      QV_LOG("control: no displays available");
      return;
    }
    list = FallbackDisplays;
  }
  std::string payload;
  // Marshalling failures are caught here so they cannot escape into the open handler.
  try {
    payload = base::Marshal(list);
  } catch (const std::exception& e) {
    QV_LOG("control: display list marshal error: {}", e.what());
    return;
  }
  SendControl(ctl::kDisplayList, 0, payload);
}

void ControlHandler::SendPromptState(uint16_t session_id, const PromptState* prompt) {
  base::Json j;
  if (prompt) {
    j = {{"active", true},
         {"description", prompt->description},
         {"yesKey", prompt->yes_key},
         {"noKey", prompt->no_key}};
  } else {
    // A null prompt tells the client that no prompt is active.
    j = {{"active", false}};
  }
  SendControl(ctl::kPromptState, session_id, base::Marshal(j));
}

void ControlHandler::SendTitleChange(uint16_t session_id, const std::string& title) {
  SendControl(ctl::kTitle, session_id, base::Marshal(base::Json{{"name", title}}));
}

// Session end carries no payload; the session id alone identifies it.
void ControlHandler::SendSessionDied(uint16_t session_id) { SendControl(ctl::kSessionEnded, session_id, ""); }
void ControlHandler::SendUsageData(std::string_view payload) { SendControl(ctl::kUsage, 0, payload); }
void ControlHandler::SendStreamStats(std::string_view payload) { SendControl(ctl::kStreamStats, 0, payload); }
void ControlHandler::SendCursorUpdate(std::string_view payload) { SendControl(ctl::kCursorUpdate, 0, payload); }

void ControlHandler::SendSessionList() {
  if (session_ops_) session_ops_->SendSessionList();
}

void ControlHandler::PushTTS(const std::vector<float>& samples, int sample_rate) {
  if (speech_ops_) speech_ops_->PushTTS(samples, sample_rate);
}

void ControlHandler::SendAllowlistState() {
  if (!AllowlistMgr) return;
  auto st = AllowlistMgr->CurrentText();
  SendControl(ctl::kAllowlistState, 0, base::Marshal(base::Json{{"hash", st.hash}, {"text", st.text}}));
}

void ControlHandler::SendSharedState(const std::string& name) {
  if (!SharedMgr) return;
  auto doc = SharedMgr->Get(name);
  base::Json body = nullptr;
  // An empty body is sent as null. A body that parses as JSON is embedded as JSON; any other body
  // is sent as a JSON string, so "hello" becomes "hello".
  if (!doc.body.empty()) {
    auto parsed = base::ParseJSON(doc.body);
    body = parsed ? *parsed : base::Json(doc.body);
  }
  SendControl(ctl::kSharedState, 0, base::Marshal(base::Json{{"name", name}, {"hash", doc.hash}, {"body", body}}));
}

}  // namespace datachannel
