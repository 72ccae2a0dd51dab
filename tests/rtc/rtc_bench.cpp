// Engine-to-engine figures on loopback, run by hand (not a test):
//   build/bin/rtc_bench [megabytes]
// One-way throughput with 64 KiB messages, and the round-trip time of a
// small message echoed by the other side.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine_peer.h"
#include "rtc/engine/engine.h"

using rtctest::EnginePeer;
using Clock = std::chrono::steady_clock;

namespace {

bool OpenPair(EnginePeer& a, EnginePeer& b, int* relay, int* remote) {
  *relay = a.CreateChannel("relay");
  if (*relay <= 0 || !EnginePeer::Connect(a, b)) return false;
  if (!a.WaitFor([&] { return a.Channels()[*relay].open; })) return false;
  if (!b.WaitFor([&] { return b.ChannelByLabel("relay") >= 0; })) return false;
  *remote = b.ChannelByLabel("relay");
  return b.WaitFor([&] { return b.Channels()[*remote].open; });
}

}  // namespace

int main(int argc, char** argv) {
  const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
  EnginePeer a, b;
  a.KeepMessages(false);
  b.KeepMessages(false);
  int relay = -1, remote = -1;
  std::atomic<int> echoTo{-1};
  a.onMessage = [&](int, const char*, int) {};
  if (!OpenPair(a, b, &relay, &remote)) {
    std::fprintf(stderr, "could not connect\n");
    return 1;
  }

  // Throughput, one way.
  const size_t messageSize = 64 * 1024;
  const size_t count = megabytes * 1024 * 1024 / messageSize;
  std::string message(messageSize, 'x');
  size_t refused = 0;
  auto start = Clock::now();
  for (size_t i = 0; i < count; i++) {
    while (rtcSendMessage(relay, message.data(), static_cast<int>(message.size())) != RTC_ERR_SUCCESS) {
      refused++;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  if (!b.WaitFor([&] { return b.MessageCount(remote) == count; }, std::chrono::seconds(300))) {
    std::fprintf(stderr, "not everything arrived\n");
    return 1;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  double mb = static_cast<double>(count * messageSize) / 1e6;
  std::printf("throughput: %zu messages of %zu bytes (%.0f MB) in %.2f s = %.1f MB/s (%zu sends refused by a full queue)\n",
              count, messageSize, mb, seconds, mb / seconds, refused);

  // Round trip of a small message: b echoes it back to a.
  b.onMessage = [&](int dc, const char* data, int size) { rtcSendMessage(dc, data, size); };
  const int rounds = 2000;
  std::vector<double> rtts;
  rtts.reserve(rounds);
  size_t base = a.MessageCount(relay);
  for (int i = 0; i < rounds; i++) {
    auto t0 = Clock::now();
    rtcSendMessage(relay, "ping", 4);
    if (!a.WaitFor([&] { return a.MessageCount(relay) == base + i + 1; }, std::chrono::seconds(10))) {
      std::fprintf(stderr, "echo lost\n");
      return 1;
    }
    rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(rtts.begin(), rtts.end());
  std::printf("round trip of a 4-byte message over %d rounds: median %.0f us, p90 %.0f us, p99 %.0f us\n", rounds,
              rtts[rounds / 2], rtts[rounds * 9 / 10], rtts[rounds * 99 / 100]);
  return 0;
}
