/*
 * Tests the bounded signaling write queue on a fake clock: which job a full queue gives up, how
 * long a critical job waits for room, and how a closed queue answers offers that are waiting and
 * offers made later. Offer returns an empty error when the job is queued. Drain closes the queue
 * and collects what is left in pop order.
 */
#include <gtest/gtest.h>

#include <future>

#include "signaling/write_queue.h"

namespace {

using namespace std::chrono_literals;

signaling::WriteJob Job(const std::string& d, bool critical = false) { return {d, critical}; }

// Closes first, then collects payloads in pop order until Pop yields nothing.
std::vector<std::string> Drain(signaling::WriteQueue& q) {
  q.Close();
  std::vector<std::string> out;
  while (auto j = q.Pop()) out.push_back(j->data);
  return out;
}

// In a full queue an ordinary oldest job is dropped to make room for the new one. A critical
// oldest job is instead moved to the tail and the new ordinary job is refused, so with three
// critical jobs the first rotates behind the other two.
TEST(WriteQueue, DisplacementRules) {
  base::FakeClock clock;
  struct Case {
    const char* name;
    std::vector<signaling::WriteJob> fill;  // fills the queue (capacity 3)
    signaling::WriteJob next;
    std::string want_error;
    std::vector<std::string> want_order;
  } cases[] = {
      {"room left", {Job("a"), Job("b")}, Job("c"), "", {"a", "b", "c"}},
      {"full, oldest ordinary: it is displaced", {Job("a"), Job("b"), Job("c")}, Job("d"), "", {"b", "c", "d"}},
      {"full, oldest a pong: the new one is dropped and the pong goes to the tail",
       {Job("pong", true), Job("b"), Job("c")}, Job("d"), "signaling: write queue saturated", {"b", "c", "pong"}},
      {"full of pongs", {Job("p1", true), Job("p2", true), Job("p3", true)}, Job("d"),
       "signaling: write queue saturated", {"p2", "p3", "p1"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = std::make_shared<signaling::WriteQueue>(3, clock);
    for (auto& j : c.fill) ASSERT_FALSE(q->Offer(j));
    auto err = q->Offer(c.next);
    EXPECT_EQ(err.message(), c.want_error);
    EXPECT_EQ(Drain(*q), c.want_order);
  }
}

// A critical offer into a full queue waits on a clock timer, and WaitForTimers makes sure it is
// waiting before time moves. A Pop within the wait lets the first pong in. The second pong still
// finds no room after 1999 ms and is refused exactly at 2000 ms, which leaves b and the first
// pong.
TEST(WriteQueue, PongWaitsAtMostTwoSeconds) {
  base::FakeClock clock;
  auto q = std::make_shared<signaling::WriteQueue>(2, clock);
  ASSERT_FALSE(q->Offer(Job("a")));
  ASSERT_FALSE(q->Offer(Job("b")));
  // Room appears within the wait: the pong is queued.
  auto first = std::async(std::launch::async, [&] { return q->Offer(Job("pong", true)); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(1s);
  ASSERT_TRUE(q->Pop());
  EXPECT_FALSE(first.get());
  // No room for 2 s: refused.
  auto second = std::async(std::launch::async, [&] { return q->Offer(Job("pong", true)); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(1999ms);
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  clock.Advance(1ms);
  EXPECT_EQ(second.get().message(), "signaling: write queue saturated (critical)");
  EXPECT_EQ(Drain(*q), (std::vector<std::string>{"b", "pong"}));
}

// Closing the queue wakes a waiting critical offer with "not connected" rather than the saturation
// error, and offers made later get the same answer.
TEST(WriteQueue, ClosedQueueRefusesWithoutFault) {
  base::FakeClock clock;
  auto q = std::make_shared<signaling::WriteQueue>(1, clock);
  ASSERT_FALSE(q->Offer(Job("a")));
  auto waiting = std::async(std::launch::async, [&] { return q->Offer(Job("pong", true)); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  q->Close();
  EXPECT_EQ(waiting.get().message(), "not connected");
  EXPECT_EQ(q->Offer(Job("b")).message(), "not connected");
}

}  // namespace
