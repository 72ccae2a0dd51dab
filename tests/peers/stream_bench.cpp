// Picture latency of the screen stream, run by hand (not a test):
//   build/bin/stream_bench [seconds]
// The host process runs the client peer manager behind the stand-in portal
// and feeds the stream controller's packet callback a 60 fps stream of 6 KB
// pictures with a 200 KB key picture every 2 s; the callback hands each one to
// BroadcastVideo. A second process, the receiver, is an engine peer that
// offers "control" and "video" through the portal like a client, reassembles
// the fragments and reports when each picture's last fragment arrived. The
// latency is from callback entry to that moment (both processes read the same
// monotonic clock).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/stream_control.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "display/manager.h"
#include "harness.h"
#include "peers/peer_manager.h"
#include "rtc/ice_servers.h"
#include "../rtc/engine_peer.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Both processes take their timestamps from this function, so the host can subtract the receiver's
// printed value from its own send time.
int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// The receiver: a client device made of an engine peer and a portal socket.
int Receiver(const std::string& ws_url) {
  // The receiver registers with the portal as bench-client. Host strips the "client:" prefix from
  // the sender name and starts the stream for that same id.
  signaling::WebSocketOptions o;
  o.use_env_proxy = false;
  auto conn = signaling::DialWebSocket({ws_url + "/ws/client?id=bench-client", {}}, o);
  if (!conn.ok()) {
    std::fprintf(stderr, "receiver: %s\n", conn.error().message().c_str());
    return 1;
  }
  // send is called from this thread for the offer and also from candidateSink. The mutex keeps two
  // envelopes from being written to the socket at once.
  std::mutex write_mu;
  auto send = [&](const std::string& type, const base::Json& payload) {
    // Every envelope goes to host:bench-host, the name Host registers through HostClient.
    base::Json env = {{"type", type}, {"to", "host:bench-host"}, {"payload", payload}};
    std::lock_guard<std::mutex> lock(write_mu);
    (void)(*conn)->Write(base::Marshal(env));
  };
  rtctest::EnginePeer peer(1 << 20);
  peer.KeepMessages(false);
  peer.candidateSink = [&](const std::string& c, const std::string& mid) {
    send("ice-candidate", {{"candidate", c}, {"sdpMid", mid}, {"sdpMLineIndex", 0}});
  };
  // Entries are erased once a frame is complete. A frame id reused after the 16-bit wrap therefore
  // starts counting from zero again.
  std::map<uint16_t, int> got;  // fragments received per frame
  std::mutex out_mu;
  peer.onMessage = [&](int, const rtcengine::Bytes& data, bool) {
    // The header is 9 bytes: bytes 0 and 1 hold the frame id little-endian, and byte 3 holds the
    // fragment count. Shorter messages carry no full header and are skipped.
    if (data.size() < 9) return;
    auto id = static_cast<uint16_t>(static_cast<uint8_t>(data[0]) | static_cast<uint8_t>(data[1]) << 8);
    int count = static_cast<uint8_t>(data[3]);
    // A frame counts as done when the number of fragments seen reaches byte 3, whatever order they
    // arrived in. Here the 6 KB and 200 KB (204800-byte) pictures each fit in one fragment, so the
    // first message completes the frame.
    if (++got[id] < count) return;
    got.erase(id);
    std::lock_guard<std::mutex> lock(out_mu);
    // This "frame <id> <ns>" line is the exact format Host's reader parses with fscanf. The flush
    // passes each line into the pipe at once instead of when the stdio buffer fills.
    std::printf("frame %u %lld\n", id, static_cast<long long>(NowNs()));
    std::fflush(stdout);
  };
  // Both channels are created before SetLocal("offer"), so the offer describes them. The offer is
  // sent only once the local SDP is non-empty.
  peer.CreateChannel("control");
  peer.CreateChannel("video");
  peer.SetLocal("offer");
  peer.WaitFor([&] { return !peer.LocalSdp().empty(); });
  send("offer", {{"sdp", peer.LocalSdp()}, {"type", "offer"}});
  // Applies the host's answer and its candidates. The loop ends only when Read fails; the main
  // thread closes the connection before joining.
  std::thread reader([&] {
    for (;;) {
      auto m = (*conn)->Read();
      if (!m.ok()) return;
      auto j = base::ParseJSON(*m);
      if (!j.ok() || !j->is_object()) continue;
      std::string type = j->value("type", "");
      const base::Json& p = (*j)["payload"];
      if (type == "answer") peer.SetRemote(p.value("sdp", ""), "answer");
      if (type == "ice-candidate") {
        // When pc() gives null, the candidate is dropped.
        if (auto* pc = peer.pc()) pc->AddRemoteCandidate(p.value("candidate", ""), p.value("sdpMid", "0"));
      }
    }
  });
  // Blocks until standard input ends. Host closes its end of this pipe once all pictures are sent
  // and the grace second has passed.
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  (*conn)->ForceClose();
  reader.join();
  return 0;
}

// Stands in for the pipeline: keeps the controller's packet callback.
class CallbackPipeline : public stream::Control {
 public:
  // The controller's packet callback is kept so the send loop in Host can call it directly.
  base::Error StartWithCallback(const stream::Settings&, stream::PacketCallback cb) override {
    callback = std::move(cb);
    return {};
  }
  void Stop() override {}
  void ForceKeyframe() override {}
  void SetBitrate(int) override {}
  stream::Stats GetStats() override { return {}; }
  // A codec name is reported only after StartWithCallback has stored a callback.
  std::string ActiveCodec() override { return callback ? "h264_bench" : ""; }
  void ResendCursorShape() override {}
  stream::PacketCallback callback;
};

// Nearest-rank by index floor(p*n), clamped to n-1. With n=1200, p=0.99 gives index 1188, and
// p=1.0 gives 1200, clamped to 1199, the maximum. An empty vector gives 0. The vector is taken by
// value, so sorting leaves the caller's copy alone.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

int Host(const char* self, int seconds) {
  // Log lines are discarded, so stdout carries only the results.
  base::SetLogSink([](const std::string&) {});
  auto portal = peertest::StartPortal();
  if (!portal) return 1;
  rtc::ICESettings ice;
  ice.stun_url = "stun:127.0.0.1:19302";
  ice.portal_url = portal->ws_url();
  ice.timeout = 1s;
  rtc::SetICESettings(ice);
  auto sig = peertest::HostClient(*portal, "bench-host");
  peers::PeerManager peers(sig.get());
  std::atomic<bool> video{false};
  peers.OnDataChannel = [&](const std::string&, std::shared_ptr<rtc::DataChannel> dc) {
    if (dc->Label() == "video") video = true;
  };
  peertest::ConnectHost(*sig, [&](const signaling::Envelope& env) {
    // "client:bench-client" becomes "bench-client". rfind with position 0 tests only for the
    // prefix.
    const std::string from = env.from.rfind("client:", 0) == 0 ? env.from.substr(7) : env.from;
    if (env.type == "offer") (void)peers.HandleOffer(from, env.payload);
    if (env.type == "ice-candidate") (void)peers.HandleICECandidate(from, env.payload);
  });

  // The child is this same executable started in receiver mode. Its stdin pipe is the stop signal,
  // and its stdout pipe carries the frame lines.
  base::SpawnOptions o;
  o.argv = {self, "receiver", portal->ws_url()};
  o.stdin_mode = base::StdioMode::kPipe;
  o.stdout_mode = base::StdioMode::kPipe;
  auto child = base::Spawn(o);
  if (!child.ok()) return 1;
  std::mutex mu;
  std::map<uint16_t, int64_t> received;
  // Collects the receiver's arrival times. It stops at end of file or at the first line that does
  // not match the format.
  std::thread reader([&] {
    FILE* f = ::fdopen(child->stdout_fd, "r");
    unsigned id;
    long long t;
    while (std::fscanf(f, "frame %u %lld\n", &id, &t) == 2) {
      std::lock_guard<std::mutex> lock(mu);
      received[static_cast<uint16_t>(id)] = t;
    }
    std::fclose(f);
  });
  // Nothing is sent until the receiver's video channel has reached OnDataChannel, or 30 s have
  // passed.
  if (!peertest::Eventually([&] { return video.load(); }, 30s)) {
    std::fprintf(stderr, "the receiver never opened its video channel\n");
    return 1;
  }
  std::this_thread::sleep_for(1s);  // the channel's open reaches the host

  CallbackPipeline pipe;
  auto disp = display::NewManager();
  app::StreamOutputs out;
  out.current_frame_id = [&] { return peers.CurrentFrameID(); };
  out.broadcast_video = [&](std::span<const uint8_t> d, bool key, uint16_t x, uint16_t y, bool v) {
    peers.BroadcastVideo(d, key, x, y, v);
  };
  // The send loop below calls pipe.callback. It therefore relies on OnStreamStart having handed
  // the callback to pipe through StartWithCallback.
  app::StreamController ctl(pipe, *disp, std::move(out));
  ctl.OnStreamStart("bench-client", 0, 0, 60, 0, 0, "h264");

  // For example, 20 s gives 1200 pictures.
  const int total = seconds * 60;
  std::vector<uint8_t> small(6 * 1024, 0x11), key(200 * 1024, 0x22);
  std::map<uint16_t, std::pair<int64_t, bool>> sent;
  auto next = Clock::now();
  for (int n = 0; n < total; n++) {
    // Every 120th picture is a key picture, once per 2 s at 60 fps, starting with the first.
    bool is_key = n % 120 == 0;
    // The id is predicted as the next one BroadcastVideo will use, truncated to 16 bits like the
    // wire id. Because sent is keyed by this id, a run past 65536 pictures (about 18 minutes)
    // overwrites earlier entries.
    auto id = static_cast<uint16_t>(peers.CurrentFrameID() + 1);
    // The time is taken before the callback runs, which is the "callback entry" point of the
    // measurement.
    sent[id] = {NowNs(), is_key};
    pipe.callback(is_key ? key : small, is_key, stream::CursorInfo{});
    // The schedule is absolute, advancing 16667 µs per picture. A slow callback does not shift
    // later pictures; the next sleep simply returns at once.
    next += std::chrono::microseconds(16667);
    std::this_thread::sleep_until(next);
  }
  // Gives the last pictures time to arrive. Closing stdin then ends the receiver, and its stdout
  // closing ends the reader.
  std::this_thread::sleep_for(1s);
  ::close(child->stdin_fd);
  base::WaitExit(child->pid);
  reader.join();

  std::vector<double> all, keys;
  size_t lost = 0;
  {
    std::lock_guard<std::mutex> lock(mu);
    // A sent id without an arrival time counts as lost. Otherwise the nanosecond difference
    // becomes milliseconds, so 2500000 ns gives 2.5 ms.
    for (const auto& [id, s] : sent) {
      auto it = received.find(id);
      if (it == received.end()) {
        lost++;
        continue;
      }
      double ms = static_cast<double>(it->second - s.first) / 1e6;
      all.push_back(ms);
      if (s.second) keys.push_back(ms);
    }
  }
  std::printf("%d pictures at 60 fps (6 KB, a 200 KB key picture every 2 s), %zu not received\n", total, lost);
  std::printf("latency callback entry -> last fragment received: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              Percentile(all, 0.5), Percentile(all, 0.99), Percentile(all, 1.0));
  std::printf("key pictures alone: p50 %.2f ms, max %.2f ms\n", Percentile(keys, 0.5), Percentile(keys, 1.0));
  peers.Close();
  sig->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "receiver") return Receiver(argv[2]);
  // With no argument, or one that atoi reads as zero or negative, the run lasts 20 s.
  int seconds = argc >= 2 ? std::atoi(argv[1]) : 20;
  return Host("/proc/self/exe", seconds > 0 ? seconds : 20);
}
