// One client's "input" channel: every message is one input event, copied on
// arrival into a queue of 256 and played into the injector by one worker in
// arrival order. Left or right Meta with L locks the session instead of
// typing L. When the channel closes, every key and mouse button the client
// still holds is released.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/queue.h"
#include "base/thread.h"
#include "datachannel/channel.h"
#include "datachannel/ops.h"
#include "input/injector.h"

namespace datachannel {

inline constexpr size_t kInputQueueCapacity = 256;

class InputHandlerImpl : public InputHandler, public std::enable_shared_from_this<InputHandlerImpl> {
 public:
  ~InputHandlerImpl() override;
  // Handles one message (the worker; public for tests).
  void OnMessage(std::string_view message);
  // Waits until the channel closed and the worker finished (releases done).
  void WaitDone();
  // Shutdown: takes no more messages, plays those already queued, releases
  // what the client holds and waits for the worker.
  void Finish();

 private:
  friend std::shared_ptr<InputHandler> NewInputHandler(const std::string&, std::shared_ptr<Channel>,
                                                       std::shared_ptr<input::Injector>);
  InputHandlerImpl(std::string client_id, std::shared_ptr<Channel> dc, std::shared_ptr<input::Injector> injector);
  void Run();
  void HandleKey(uint16_t code, bool pressed);
  void ReleaseHeld();

  const std::string client_id_;
  const std::shared_ptr<Channel> dc_;
  const std::shared_ptr<input::Injector> injector_;
  std::set<uint16_t> pressed_;  // the worker's own
  std::set<uint8_t> buttons_;   // the worker's own
  base::BoundedQueue<std::string> queue_{kInputQueueCapacity};
  base::Thread worker_;
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
};

// The router's input factory: NewInputHandler(client, dc, injector) with the
// host's injector (may be empty: every message is then dropped).
std::shared_ptr<InputHandler> NewInputHandler(const std::string& client_id, std::shared_ptr<Channel> dc,
                                              std::shared_ptr<input::Injector> injector);

}  // namespace datachannel
