// One relay stream: a two-way, flow-controlled byte stream between two hosts.
// Data leaves in messages of at most 32 KiB while fewer than 256 KiB are
// unacknowledged; receivers acknowledge cumulative counts. A served stream
// holds the messages that arrive before its handler calls Ready and delivers
// them, in order, ahead of anything that arrives meanwhile.
//
// A sealed stream seals every payload with its own end's sealer; each end's
// sealer marks its nonces with the end's side, so the two directions never
// share a nonce under the stream key. Seal and hand-over happen under one
// lock, so the peer receives our counters in order.
//
// The stream also keeps a closed flag: set by a close or refusal from the
// other host, by our own close, and when the other host goes away. Senders
// waiting for window space sleep on the stream and are woken by an ack or the
// end.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/thread.h"
#include "e2e/relay.h"
#include "relay/message.h"

namespace relay {

// Hands one message to the other host; the error says it could not be.
using StreamSendFunc = std::function<base::Error(const RelayMsg&)>;

class Stream : public std::enable_shared_from_this<Stream> {
 public:
  enum State { kNew = 0, kOpen = 1, kClosed = 2 };

  Stream(uint16_t id, std::string remote_host, std::string kind, bool initiator, StreamSendFunc send);

  const uint16_t ID;
  const std::string RemoteHost;
  std::string Kind;
  const bool Initiator;

  // Set by the stream's owner before SendOpen (initiator) or Ready (served).
  std::function<void(std::string data)> OnData;
  std::function<void(int64_t cols, int64_t rows)> OnResize;
  std::function<void()> OnEOF;
  std::function<void(int64_t code, std::string text)> OnClose;
  std::function<void(OpenOKPayload)> OnOpenOK;
  std::function<void(std::string text)> OnOpenErr;

  // Served streams: the owner is ready; delivers what was held back.
  void Ready();

  // False, sending nothing, while 256 KiB or more are unacknowledged.
  bool SendData(std::string_view data);
  // Offers the bytes until the window takes them; sleeps on the stream
  // between offers (woken by an ack or the end, at most 10 ms apart). False
  // when the stream ended first.
  bool SendDataWait(std::string_view data);
  void SendResize(int64_t cols, int64_t rows);
  void SendEOF();
  // Sends the close and marks the stream closed (no OnClose).
  void SendClose(int64_t code, std::string_view text);
  void SendAck(int64_t total);
  void SendOpenErr(std::string_view text);
  void SendOpenOK(const OpenOKPayload& p);

  int state();
  bool closed() const { return closed_.load(); }
  int64_t bytes_sent() const { return bytes_sent_.load(); }
  int64_t bytes_acked() const { return bytes_acked_.load(); }
  bool sealed() const { return enc_ != nullptr; }

  // --- used by the manager ---
  void SetCrypto(std::shared_ptr<e2e::RelayEncryptor> enc, std::shared_ptr<e2e::RelayDecryptor> dec);
  const std::shared_ptr<e2e::RelayEncryptor>& sealer() const { return enc_; }
  void SetState(int s);
  // Served streams: deliver now when ready, else hold back.
  void EnqueueOrDispatch(const RelayMsg& m);
  void DispatchMsg(const RelayMsg& m);
  // Reads a close payload: (code, text).
  base::Result<ClosePayload> HandleClose(const RelayMsg& m);
  base::Result<std::string> DecryptPayload(const RelayMsg& m);
  // The other side closed: state closed, the closed flag, OnClose once.
  void DeliverClose(int64_t code, std::string text);
  // The refusal arrived: state closed, the closed flag, OnOpenErr once.
  void DeliverOpenErr(std::string text);
  // Marks the stream ended and wakes waiting senders.
  void MarkClosed();
  // Sends a payload as a message of the type (sealed or plain).
  base::Error SendPayload(const std::string& type, std::string_view payload);
  base::Error SendRaw(const RelayMsg& m) { return send_(m); }
  // The wait for the other host's answer to our open: `arm` makes the
  // timer, unless the wait was already stopped (an answer or the end came
  // before the open's send returned), in which case no timer is made.
  void ArmAnswerTimer(const std::function<std::shared_ptr<base::Timer>()>& arm);
  // Stops the wait for the answer, for good.
  void StopAnswerTimer();

  // Runs fn on a thread of the relay's task group named `role` (a pump, a
  // reader), joined when the relay closes; false, fn not run, for a stream
  // outside a relay or once the relay is closed.
  bool Go(const std::string& role, std::function<void()> fn);
  void SetTasks(std::weak_ptr<base::TaskGroup> tasks) { tasks_ = std::move(tasks); }

 private:
  struct Buffered {
    RelayMsg msg;
  };

  const StreamSendFunc send_;
  std::weak_ptr<base::TaskGroup> tasks_;
  std::shared_ptr<e2e::RelayEncryptor> enc_;
  std::shared_ptr<e2e::RelayDecryptor> dec_;

  std::mutex mu_;  // state_, ready_, draining_, buffered_
  int state_ = kNew;
  bool ready_ = false;
  bool draining_ = false;
  std::vector<Buffered> buffered_;

  std::atomic<int64_t> bytes_sent_{0};
  std::atomic<int64_t> bytes_acked_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> close_delivered_{false};

  std::mutex timer_mu_;  // answer_timer_, answer_stopped_ (never held around mu_)
  std::shared_ptr<base::Timer> answer_timer_;
  bool answer_stopped_ = false;

  std::mutex wait_mu_;
  std::condition_variable wait_cv_;
};

using StreamPtr = std::shared_ptr<Stream>;

}  // namespace relay
