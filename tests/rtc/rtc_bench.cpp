// Engine-to-engine figures on loopback, run by hand (not a test):
//   build/bin/rtc_bench [megabytes]
// The two peers run in two processes (as two hosts would), exchanging their
// descriptions and candidates over pipes. Measures one-way throughput with
// 64 KiB messages and the round-trip time of a small message echoed back,
// then the rate a relay stream could reach on this link: messages of the
// relay's data size (43,760 bytes, 32 KiB of payload each) with at most
// 256 KiB of payload unacknowledged, each acknowledged by the receiver.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "engine_peer.h"
#include "rtc/engine/engine.h"

using rtctest::EnginePeer;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kMessageSize = 64 * 1024;
// A relay data message (32 KiB of payload as base64 in JSON) and its window.
constexpr size_t kRelayMessage = 43760;
constexpr size_t kRelayPayload = 32 * 1024;
constexpr size_t kRelayWindow = 256 * 1024;

// Line-based signalling over a pipe pair.
struct Wire {
  int in = -1, out = -1;
  std::mutex mu;
  std::string buffer;
  void Send(const std::string& kind, const std::string& a, const std::string& b = "") {
    std::string line = kind + " " + base::Base64Encode(a) + " " + base::Base64Encode(b) + "\n";
    std::lock_guard<std::mutex> lock(mu);
    size_t off = 0;
    while (off < line.size()) {
      ssize_t n = write(out, line.data() + off, line.size() - off);
      if (n <= 0) return;
      off += n;
    }
  }
  // kind, a, b; false at end of input.
  bool Read(std::string* kind, std::string* a, std::string* b) {
    for (;;) {
      size_t nl = buffer.find('\n');
      if (nl != std::string::npos) {
        auto parts = base::Split(buffer.substr(0, nl), " ");
        buffer.erase(0, nl + 1);
        if (parts.size() != 3) continue;
        *kind = parts[0];
        *a = *base::Base64Decode(parts[1]);
        *b = *base::Base64Decode(parts[2]);
        return true;
      }
      char chunk[65536];
      ssize_t n = read(in, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer.append(chunk, n);
    }
  }
};

// Applies what the other process sends until the channel is up.
void Pump(Wire& wire, EnginePeer& peer, bool answering) {
  std::thread([&wire, &peer, answering] {
    std::string kind, a, b;
    while (wire.Read(&kind, &a, &b)) {
      if (kind == "sdp") {
        peer.SetRemote(a, answering ? "offer" : "answer");
        if (answering) peer.SetLocal("answer");
      } else if (kind == "cand") {
        if (auto* pc = peer.pc()) pc->AddRemoteCandidate(a, b);
      }
    }
  }).detach();
}

int Receiver(Wire& wire) {
  EnginePeer b;
  b.KeepMessages(false);
  b.candidateSink = [&](const std::string& c, const std::string& m) { wire.Send("cand", c, m); };
  // Echo pings; acknowledge relay-sized messages; count the large ones.
  b.onMessage = [&b](int dc, const rtcengine::Bytes& data, bool text) {
    if (!text && data.size() <= 16) b.Send(dc, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    if (data.size() == kRelayMessage) b.Send(dc, "ack");
  };
  std::thread answer([&] {
    b.WaitFor([&] { return !b.LocalSdp().empty(); }, std::chrono::seconds(30));
    wire.Send("sdp", b.LocalSdp());
  });
  Pump(wire, b, /*answering=*/true);
  answer.join();
  pause();  // until the sender is done and kills us
  return 0;
}

int Sender(Wire& wire, size_t megabytes) {
  EnginePeer a;
  a.KeepMessages(false);
  std::atomic<bool> ready{false};
  std::vector<std::pair<std::string, std::string>> early;
  std::mutex mu;
  a.candidateSink = [&](const std::string& c, const std::string& m) { wire.Send("cand", c, m); };
  int relay = a.CreateChannel("relay");
  a.SetLocal("offer");
  a.WaitFor([&] { return !a.LocalSdp().empty(); });
  wire.Send("sdp", a.LocalSdp());
  Pump(wire, a, /*answering=*/false);
  if (!a.WaitFor([&] { return a.Channels()[relay].open; }, std::chrono::seconds(30))) {
    std::fprintf(stderr, "could not connect\n");
    return 1;
  }

  // Round trips first, on an idle link.
  const int rounds = 2000;
  std::vector<double> rtts;
  for (int i = 0; i < rounds; i++) {
    auto t0 = Clock::now();
    a.Send(relay, "ping");
    if (!a.WaitFor([&] { return a.MessageCount(relay) == static_cast<size_t>(i + 1); }, std::chrono::seconds(10))) {
      std::fprintf(stderr, "echo lost\n");
      return 1;
    }
    rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(rtts.begin(), rtts.end());
  std::printf("round trip of a 4-byte message over %d rounds: median %.0f us, p90 %.0f us, p99 %.0f us\n", rounds,
              rtts[rounds / 2], rtts[rounds * 9 / 10], rtts[rounds * 99 / 100]);

  // Throughput: the sender keeps the 16 MiB queue full; done when it drains.
  const size_t count = megabytes * 1024 * 1024 / kMessageSize;
  std::string message(kMessageSize, 'x');
  size_t refused = 0;
  auto start = Clock::now();
  for (size_t i = 0; i < count; i++) {
    while (a.Send(relay, message) != rtcengine::kOk) {
      refused++;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  while (a.Channel(relay)->BufferedAmount() > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  double mb = static_cast<double>(count * kMessageSize) / 1e6;
  std::printf("throughput: %zu messages of %zu bytes (%.0f MB) in %.2f s = %.1f MB/s one way (%zu sends refused by a full queue)\n",
              count, kMessageSize, mb, seconds, mb / seconds, refused);

  // Relay-shaped: 8 messages of 32 KiB payload in flight, each acknowledged.
  const size_t relay_count = megabytes * 1024 * 1024 / kRelayPayload;
  const size_t window = kRelayWindow / kRelayPayload;
  const size_t acks0 = a.MessageCount(relay);
  std::string relay_message(kRelayMessage, 'y');
  start = Clock::now();
  for (size_t i = 0; i < relay_count; i++) {
    if (!a.WaitFor([&] { return i - (a.MessageCount(relay) - acks0) < window; }, std::chrono::seconds(30))) {
      std::fprintf(stderr, "acknowledgement lost\n");
      return 1;
    }
    while (a.Send(relay, relay_message) != rtcengine::kOk) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  a.WaitFor([&] { return a.MessageCount(relay) - acks0 == relay_count; }, std::chrono::seconds(30));
  seconds = std::chrono::duration<double>(Clock::now() - start).count();
  mb = static_cast<double>(relay_count * kRelayPayload) / 1e6;
  std::printf("relay-shaped: %zu messages of %zu bytes, 256 KiB window: %.1f MB/s of payload\n", relay_count,
              kRelayMessage, mb / seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
  int toChild[2], toParent[2];
  if (pipe(toChild) != 0 || pipe(toParent) != 0) return 1;
  pid_t pid = fork();  // before the engine starts any thread
  if (pid == 0) {
    Wire wire{toChild[0], toParent[1]};
    return Receiver(wire);
  }
  Wire wire{toParent[0], toChild[1]};
  int rc = Sender(wire, megabytes);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  std::fflush(stdout);
  _exit(rc);
}
