/*
 * Tests a fixed-capacity byte ring that keeps only the newest bytes written and returns them
 * oldest first. Write reports the whole input as written even when older bytes, or the front of
 * the input itself, are dropped. Reset empties it, and concurrent writers never split one write.
 */
#include "ringbuf/ringbuf.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Seq(3, 13), for example, is the ten bytes 'd' through 'm'.
std::string Seq(int from, int to) {  // bytes 'a'+from .. 'a'+to-1
  std::string s;
  for (int i = from; i < to; ++i) s.push_back(static_cast<char>('a' + i));
  return s;
}

TEST(RingBuf, EmptyRing) {
  ringbuf::RingBuf r(10);
  EXPECT_EQ(r.Len(), 0u);
  EXPECT_EQ(r.Bytes(), "");
  EXPECT_EQ(r.Write(""), 0u);
  EXPECT_EQ(r.Len(), 0u);
}

TEST(RingBuf, WritesKeepNewestBytesOldestFirst) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::string want;
  } cases[] = {
      {"partial", {Seq(0, 3), Seq(3, 7)}, Seq(0, 7)},
      {"exactly full in two writes", {Seq(0, 4), Seq(4, 10)}, Seq(0, 10)},
      {"wrap", {Seq(0, 8), Seq(8, 13)}, Seq(3, 13)},
      {"one write larger than the ring", {Seq(0, 13)}, Seq(3, 13)},
      {"many small wraps", {Seq(0, 7), Seq(7, 14), Seq(14, 21), Seq(21, 22)}, Seq(12, 22)},
      {"large after partial", {Seq(0, 2), Seq(2, 25)}, Seq(15, 25)},
  };
  // In "large after partial", 2 + 23 = 25 bytes go into a ring of 10, which keeps the last ten,
  // Seq(15, 25).
  for (const auto& c : cases) {
    ringbuf::RingBuf r(10);
    for (const auto& w : c.writes) EXPECT_EQ(r.Write(w), w.size());
    EXPECT_EQ(r.Bytes(), c.want) << c.name;
    EXPECT_EQ(r.Len(), c.want.size()) << c.name;
  }
}

TEST(RingBuf, ResetEmpties) {
  ringbuf::RingBuf r(10);
  r.Write(Seq(0, 13));
  r.Reset();
  EXPECT_EQ(r.Len(), 0u);
  EXPECT_EQ(r.Bytes(), "");
  r.Write("xy");
  EXPECT_EQ(r.Bytes(), "xy");
}

TEST(RingBuf, ConcurrentWritersAndReaders) {
  ringbuf::RingBuf r(4096);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) r.Write("0123456789");
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 500; ++i) {
      auto b = r.Bytes();
      ASSERT_LE(b.size(), 4096u);
    }
  });
  for (auto& th : threads) th.join();
  // 4 × 2000 × 10 = 80000 bytes far exceed 4096, so the ring ends full.
  EXPECT_EQ(r.Len(), 4096u);
  // Every write is whole: the contents are the 10-byte pattern at some phase.
  auto b = r.Bytes();
  // Each byte is the previous digit plus one mod 10; since 4096 is not a multiple of 10, the
  // sequence may start at any digit.
  for (size_t i = 1; i < b.size(); ++i) EXPECT_EQ((b[i] - '0'), (b[i - 1] - '0' + 1) % 10);
}

}  // namespace
