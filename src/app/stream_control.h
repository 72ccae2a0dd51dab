// The stream controller: turns the clients' stream requests on the control
// channel into operations on the one stream pipeline, sends every encoded
// picture to every client, and follows the network with the bitrate (the
// worst video round trip over the clients and their back-pressure signals,
// at most one step every 500 ms).
//
// The four hooks run on the sending client's control worker; the packet
// callback of a start runs on the back-end's delivery thread. Time comes only
// from the injected clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "display/manager.h"
#include "stream/pipeline.h"

namespace app {

// Round trips and back-pressure of one client.
struct ClientRTTState {
  // 15-bit frame id -> when the picture went to the broadcast.
  std::mutex send_mu;
  std::unordered_map<uint16_t, base::TimePoint> frame_send_times;
  std::atomic<int64_t> video_rtt{0};    // latest accepted video round trip, us; 0 = none yet
  std::atomic<int64_t> control_rtt{0};  // latest control round trip, ms
  std::atomic<int64_t> base_rtt{0};     // smoothed control round trip, ms; 0 = none yet
  std::atomic<int32_t> backpressure{0};  // back-pressure acks not yet taken
  std::atomic<int32_t> ack_count{0};     // acks matched since the client's stream start
};

// True when an element of the comma-separated `codec_list` (trimmed, empty
// ones skipped) equals `active` or occurs inside it ("h264" in "h264_vaapi").
bool CodecMatchesAny(std::string_view active, std::string_view codec_list);

// The controller state of one stream: its bitrate bounds and the smoothed
// video round trip.
struct RateControl {
  int cur_bitrate = 0;
  int max_bitrate = 0;
  int min_bitrate = 200000;
  double smooth_rtt = 0;  // ms
  bool smooth_rtt_seeded = false;

  // One controller step with the worst video round trip (us), the worst base
  // round trip (ms) and the back-pressure signals taken; the new bitrate when
  // it changes.
  std::optional<int> Step(int64_t worst_vrtt_us, int64_t worst_base_ms, int bp);
};

// Where the controller's output goes (each may be empty in tests).
struct StreamOutputs {
  std::function<uint32_t()> current_frame_id;  // peers::PeerManager::CurrentFrameID
  std::function<void(std::span<const uint8_t> data, bool is_keyframe, uint16_t x, uint16_t y, bool visible)>
      broadcast_video;                                     // peers::PeerManager::BroadcastVideo
  std::function<void(std::string_view)> broadcast_cursor;  // control 0x49 to every client
  std::function<void(std::string_view)> broadcast_stats;   // control 0x42 to every client
};

class StreamController {
 public:
  // Everything given outlives the controller; the pipeline's stream is
  // stopped before the controller goes.
  StreamController(stream::Control& pipeline, display::Manager& display, StreamOutputs out,
                   base::Clock& clock = base::Clock::Real());

  void OnStreamStart(const std::string& client, int width, int height, int fps, int bitrate, int display,
                     const std::string& codecs);
  void OnStreamStop(const std::string& client);
  void OnStreamIDR(const std::string& client);
  void OnVideoAck(const std::string& client, uint16_t raw, uint16_t ctrl_rtt);
  // The client left (disconnect or dead): its measurements no longer count.
  void ClientLeft(const std::string& client);

  // The client's entry, created when missing (load-or-store).
  std::shared_ptr<ClientRTTState> GetClientState(const std::string& client);
  bool HasClientState(const std::string& client);

 private:
  struct Stream;
  stream::PacketCallback NewPacketCallback(const stream::Settings& s, RateControl rate);
  void OnPacket(Stream& st, std::span<const uint8_t> data, bool is_keyframe, const stream::CursorInfo& cursor);
  std::vector<std::shared_ptr<ClientRTTState>> Clients();

  stream::Control& pipeline_;
  display::Manager& display_;
  StreamOutputs out_;
  base::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<ClientRTTState>> clients_;
};

}  // namespace app
