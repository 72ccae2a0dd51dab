/*
 * Serves one client's terminal channel. New routes the channel's messages into a bounded queue and
 * starts one worker thread. The worker decodes each message in arrival order and sends it, by
 * type, to the session the manager finds for its id. Output, screen frames and scrollback replies
 * go out as single whole frames, while chat events are chunked. The channel callbacks hold only
 * weak references and the worker holds a strong one. The handler therefore lives until the channel
 * closes the queue and the worker drains it, then marks end_ for WaitWorkerDone.
 */
#include "datachannel/terminal_handler.h"

#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "terminal/encode.h"

namespace datachannel {

std::shared_ptr<SessionTerminalHandler> SessionTerminalHandler::New(std::shared_ptr<session::Manager> mgr,
                                                                    std::string clientID,
                                                                    std::shared_ptr<Channel> dc) {
  // The handler is owned by a shared_ptr before any callback runs, because the callbacks need a
  // weak pointer and HandleChatInput needs weak_from_this.
  std::shared_ptr<SessionTerminalHandler> h(new SessionTerminalHandler(std::move(mgr), std::move(clientID), dc));
  std::weak_ptr<SessionTerminalHandler> weak = h;
  dc->OnMessage([weak](std::string message) {
    // Waits while 256 messages are queued: the sender's thread is held back.
    if (auto self = weak.lock()) self->queue_.Push(std::move(message));
  });
  dc->OnClosed([weak] {
    if (auto self = weak.lock()) self->queue_.Close();
  });
  // The worker keeps the handler alive until the queue is closed and drained.
  h->worker_ = base::Thread("term-worker", [h, end = h->end_]() mutable {
    while (auto m = h->queue_.Pop()) {
      try {
        h->OnMessage(*m);
      } catch (const std::exception& e) {
        QV_LOG("PANIC in terminal worker for {}: {}", base::SafeText(h->client_id_), e.what());
      }
      h->handled_.fetch_add(1);
    }
    h.reset();  // the handler may end here, on its worker
    end->Mark();
  });
  return h;
}

SessionTerminalHandler::SessionTerminalHandler(std::shared_ptr<session::Manager> mgr, std::string clientID,
                                               std::shared_ptr<Channel> dc)
    : mgr_(std::move(mgr)), client_id_(std::move(clientID)), dc_(std::move(dc)), writer_(*dc_, "terminal") {}

SessionTerminalHandler::~SessionTerminalHandler() { queue_.Close(); }

void SessionTerminalHandler::WaitWorkerDone() { end_->Wait(); }

void SessionTerminalHandler::SendOne(uint8_t type, uint16_t sid, std::string_view payload) {
  writer_.SendFrame(Encode(type, sid, kFlagWhole, payload));
}

void SessionTerminalHandler::SendData(uint16_t session_id, std::string_view data) {
  SendOne(term::kOutput, session_id, data);
}

void SessionTerminalHandler::SendScreenUpdate(uint16_t session_id, std::string_view frame) {
  SendOne(term::kScreenUpdate, session_id, frame);
}

void SessionTerminalHandler::SendChatEvent(uint16_t session_id, std::string_view json) {
  writer_.SendChunked(term::kChatEvent, session_id, json);
}

void SessionTerminalHandler::OnMessage(std::string_view message) {
  auto f = Decode(message);
  if (!f) {
    QV_LOG("terminal: decode error from {}: {}", base::SafeText(client_id_), f.error().message());
    return;
  }
  switch (f->type) {
    case term::kInput:
      HandleInput(f->session_id, f->payload);
      return;
    case term::kScrollRequest:
      HandleScrollRequest(f->session_id, f->payload);
      return;
    case term::kChatApproval: {
      // With a null manager every lookup fails, so messages that need a session are dropped.
      auto s = mgr_ ? mgr_->Get(f->session_id) : nullptr;
      if (!s) {
        QV_LOG("terminal: chat approval sid={} SESSION NOT FOUND", f->session_id);
        return;
      }
      s->HandleChatApproval(f->payload);
      return;
    }
    case term::kChatInputSet:
    case term::kChatSubmit:
    case term::kChatHistoryNav:
    case term::kChatInterrupt:
    case term::kChatCommand:
      HandleChatInput(f->type, f->session_id, f->payload);
      return;
    case term::kChatWindow:
      HandleChatWindow(f->session_id, f->payload);
      return;
    case term::kCancelSpeak: {
      // Silencing is no activity: the session's activity time stays.
      auto s = mgr_ ? mgr_->Get(f->session_id) : nullptr;
      if (s) s->CancelSpeak();
      return;
    }
    default:
      return;  // other types (also our own outbound ones) are ignored
  }
}

// Only structured sessions take chat input. broadcast comes from the manager for that session.
// unicast holds a weak pointer, so a call after the handler is gone sends nothing.
void SessionTerminalHandler::HandleChatInput(uint8_t type, uint16_t sid, std::string_view payload) {
  auto s = mgr_ ? mgr_->Get(sid) : nullptr;
  if (!s || !s->IsStructured()) return;
  // Typing in a chat counts as activity.
  s->UpdateActivity();
  const auto broadcast = mgr_->ChatBroadcast(s);
  std::weak_ptr<SessionTerminalHandler> weak = weak_from_this();
  const session::Session::SendFn unicast = [weak, sid](std::string_view data) {
    if (auto self = weak.lock()) self->SendChatEvent(sid, data);
  };
  switch (type) {
    case term::kChatInputSet:
      s->HandleChatInputSet(payload, broadcast, unicast);
      return;
    case term::kChatSubmit:
      s->HandleChatSubmit(payload, broadcast, unicast);
      return;
    case term::kChatHistoryNav:
      // History navigation gets only the broadcast, and an interrupt gets neither callback.
      s->HandleChatHistoryNav(payload, broadcast);
      return;
    case term::kChatInterrupt:
      s->HandleChatInterrupt();
      return;
    case term::kChatCommand:
      s->HandleChatCommand(payload, broadcast, unicast);
      return;
    default:
      return;
  }
}

void SessionTerminalHandler::HandleChatWindow(uint16_t sid, std::string_view payload) {
  auto s = mgr_ ? mgr_->Get(sid) : nullptr;
  if (!s || !s->IsStructured()) return;
  // A page of older history goes to the asking client only.
  s->HandleChatWindow(payload, [this, sid](std::string_view data) { SendChatEvent(sid, data); });
}

// A missing session is logged. A bridge chat gets the keys as a control request. Other structured
// sessions drop raw keys. Everything else is written to the PTY, where a failure is only logged.
void SessionTerminalHandler::HandleInput(uint16_t sid, std::string_view payload) {
  auto s = mgr_ ? mgr_->Get(sid) : nullptr;
  if (!s) {
    QV_LOG("terminal: input sid={} SESSION NOT FOUND", sid);
    return;
  }
  // Keystrokes stay private: only the length of short input is logged.
  if (payload.size() <= 4) QV_LOG("terminal: input sid={} len={}", sid, payload.size());
  s->UpdateActivity();
  if (s->IsBridgeChat()) {
    s->SendPTYInput(payload);  // the wrapper gets the keys as a control request
    return;
  }
  if (s->IsStructured()) return;
  if (auto err = s->WritePTY(payload)) QV_LOG("terminal: WritePTY sid={} error: {}", sid, err.message());
}

void SessionTerminalHandler::HandleScrollRequest(uint16_t sid, std::string_view payload) {
  // The payload is big-endian u16 start then u16 count, and extra bytes are ignored. Example: 00
  // 0A 00 14 gives start 10 and count 20.
  if (payload.size() < 4) return;
  const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
  const int start = (p[0] << 8) | p[1];
  const int count = (p[2] << 8) | p[3];
  auto s = mgr_ ? mgr_->Get(sid) : nullptr;
  if (!s) return;
  int total = 0;
  // total is filled by the session. The reply encodes the rows with the requested start and that
  // total.
  auto rows = s->RequestScrollback(start, count, &total);
  QV_LOG("scroll: session={} start={} count={} total={} got={}", sid, start, count, total, rows.size());
  SendOne(term::kScrollData, sid, terminal::EncodeScrollData(rows, start, total));
}

std::function<std::shared_ptr<TerminalHandler>(const std::string&, std::shared_ptr<Channel>)> TerminalHandlerFactory(
    std::shared_ptr<session::Manager> mgr) {
  // Each new terminal channel gets its own handler and worker, and all of them share one manager.
  return [mgr](const std::string& client, std::shared_ptr<Channel> dc) -> std::shared_ptr<TerminalHandler> {
    return SessionTerminalHandler::New(mgr, client, std::move(dc));
  };
}

}  // namespace datachannel
