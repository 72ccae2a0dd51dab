#include "datachannel/input_handler.h"

#include <cmath>
#include <variant>

#include "base/log.h"
#include "base/strings.h"
#include "input/event.h"

namespace datachannel {

namespace {
constexpr uint16_t kKeyL = 38;
constexpr uint16_t kKeyLeftMeta = 125;
constexpr uint16_t kKeyRightMeta = 126;
}  // namespace

std::shared_ptr<InputHandler> NewInputHandler(const std::string& client_id, std::shared_ptr<Channel> dc,
                                              std::shared_ptr<input::Injector> injector) {
  std::shared_ptr<InputHandlerImpl> h(new InputHandlerImpl(client_id, dc, std::move(injector)));
  std::weak_ptr<InputHandlerImpl> weak = h;
  // The queue outlives neither the handler nor the callbacks' use of it: the
  // callbacks reach it only through the handler.
  dc->OnMessage([weak](std::string message) {
    if (auto self = weak.lock()) self->queue_.Push(std::move(message));
  });
  dc->OnClosed([weak] {
    if (auto self = weak.lock()) self->queue_.Close();
  });
  h->worker_ = base::Thread("input-worker", [raw = h.get()] { raw->Run(); });
  return h;
}

InputHandlerImpl::InputHandlerImpl(std::string client_id, std::shared_ptr<Channel> dc,
                                   std::shared_ptr<input::Injector> injector)
    : client_id_(std::move(client_id)), dc_(std::move(dc)), injector_(std::move(injector)) {}

InputHandlerImpl::~InputHandlerImpl() {
  queue_.Close();
  worker_.Join();  // from the worker itself: handed over, joined later
}

void InputHandlerImpl::Run() {
  while (auto msg = queue_.Pop()) {
    try {
      OnMessage(*msg);
    } catch (const std::exception& e) {
      QV_LOG("PANIC in input handler for {}: {}", base::SafeText(client_id_), e.what());
    }
  }
  ReleaseHeld();
  std::lock_guard<std::mutex> lock(done_mu_);
  done_ = true;
  done_cv_.notify_all();
}

void InputHandlerImpl::WaitDone() {
  std::unique_lock<std::mutex> lock(done_mu_);
  done_cv_.wait(lock, [&] { return done_; });
}

void InputHandlerImpl::Finish() {
  queue_.Close();
  WaitDone();
}

// The channel is gone: nothing the client holds may stay down on the host.
void InputHandlerImpl::ReleaseHeld() {
  if (!injector_) return;
  for (uint16_t code : pressed_) injector_->Key(code, false);
  for (uint8_t b : buttons_) injector_->MouseButton(b, false);
  if (!pressed_.empty() || !buttons_.empty()) {
    QV_LOG("input: channel of {} closed, released {} keys and {} buttons", base::SafeText(client_id_),
           pressed_.size(), buttons_.size());
  }
  pressed_.clear();
  buttons_.clear();
}

void InputHandlerImpl::OnMessage(std::string_view message) {
  if (!injector_) return;
  auto parsed = input::ParseInputMessage(message);
  if (parsed.err) {
    QV_LOG("input: parse error from {}: {}", base::SafeText(client_id_), parsed.err.message());
    return;
  }
  if (auto* m = std::get_if<input::MouseMoveEvent>(&parsed.event)) {
    const float x = static_cast<float>(m->ScreenW) * m->X;
    const float y = static_cast<float>(m->H) * m->Y;
    injector_->MoveMouse(static_cast<int>(std::trunc(x)), static_cast<int>(std::trunc(y)));
  } else if (auto* b = std::get_if<input::MouseButtonEvent>(&parsed.event)) {
    if (b->Pressed) {
      buttons_.insert(b->Button);
    } else {
      buttons_.erase(b->Button);
    }
    injector_->MouseButton(b->Button, b->Pressed);
  } else if (auto* k = std::get_if<input::KeyEvent>(&parsed.event)) {
    HandleKey(k->KeyCode, k->Pressed);
  } else if (auto* s = std::get_if<input::ScrollEvent>(&parsed.event)) {
    injector_->Scroll(static_cast<int>(std::trunc(s->DeltaX)), static_cast<int>(std::trunc(s->DeltaY)));
  }
}

void InputHandlerImpl::HandleKey(uint16_t code, bool pressed) {
  if (pressed) {
    pressed_.insert(code);
  } else {
    pressed_.erase(code);
  }
  if (pressed && code == kKeyL && (pressed_.count(kKeyLeftMeta) || pressed_.count(kKeyRightMeta))) {
    QV_LOG("input: intercepted Win+L → LockWorkStation");
    injector_->LockWorkStation();
    injector_->Key(kKeyLeftMeta, false);
    injector_->Key(kKeyRightMeta, false);
    pressed_.erase(kKeyLeftMeta);
    pressed_.erase(kKeyRightMeta);
    pressed_.erase(kKeyL);
    return;
  }
  injector_->Key(code, pressed);
}

}  // namespace datachannel
