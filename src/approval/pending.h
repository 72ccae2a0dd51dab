// A tool call waiting for the user's decision, and the one-slot hand-over
// that carries the decision to whoever waits for it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"

namespace approval {

// Carries at most one decision from the deciding thread to the waiting one.
// The first of Offer, Expire and GiveUp wins: after an expiry or a give-up
// every Offer fails, so a decider learns whether its decision was taken.
class ResultSlot : public std::enable_shared_from_this<ResultSlot> {
 public:
  ResultSlot();
  ~ResultSlot();
  ResultSlot(const ResultSlot&) = delete;
  ResultSlot& operator=(const ResultSlot&) = delete;

  // Never waits. False when a decision is already there or the waiter gave
  // up (time-out, peer gone).
  bool Offer(std::string decision);
  // The time limit passed: the waiter is woken and later offers fail.
  void Expire();

  enum class State { kWaiting, kDecided, kExpired };
  State Peek() const;
  // Ends the wait from the waiting side: later offers fail. Returns the
  // decision when one came first.
  std::optional<std::string> GiveUp();

  // Readable (poll) once the slot has a decision or expired.
  int Fd() const { return fd_; }
  // Waits until a decision or an expiry; the decision, or nullopt on expiry.
  std::optional<std::string> Wait();
  // Arms an expiry `limit` from now on `clock` and waits (the timer is
  // stopped when a decision comes first). The slot must be owned by a
  // shared_ptr.
  std::optional<std::string> WaitFor(base::Duration limit, base::Clock& clock);

 private:
  mutable std::mutex mu_;
  State state_ = State::kWaiting;
  bool closed_ = false;  // given up or expired: no more offers
  std::string decision_;
  int fd_ = -1;  // eventfd
};

// One tool call put to the user. ID, SessionID, Tool, Input and Description
// never change once the record is shared; Answers and Annotations are set by
// the decider before it offers the decision and read by the waiter after it
// took it.
struct PendingApproval {
  std::string ID;
  uint16_t SessionID = 0;
  std::string Tool;
  std::string Input;  // raw JSON as received; "" when there was none
  std::string Description;
  std::shared_ptr<ResultSlot> ResultCh = std::make_shared<ResultSlot>();
  std::string Answers;      // raw JSON
  std::string Annotations;  // raw JSON
};

using PendingPtr = std::shared_ptr<PendingApproval>;

}  // namespace approval
