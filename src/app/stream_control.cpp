/*
 * Turns the clients' stream requests into operations on the one pipeline, and steers the bitrate
 * from round-trip measurements. OnStreamStart either reuses a running pipeline whose codec matches
 * (a keyframe, perhaps a new bitrate) or restarts it with a fresh packet callback. Every packet
 * records its send time under a 15-bit frame id in each client's map. OnVideoAck matches acks
 * against those times to measure each client's video round trip. OnPacket takes the worst values
 * over all clients, broadcasts statistics at most once a second and, at most every 500 ms, runs
 * RateControl::Step and applies any new bitrate.
 */
#include "app/stream_control.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"

namespace app {
namespace {

// Bounds on the requested bitrate in bits per second (200 kbps to 100 Mbps). The default of 3 Mbps
// replaces a request of 0 before the clamp.
constexpr int kMinBitrate = 200000;
constexpr int kMaxBitrate = 100000000;
constexpr int kDefaultBitrate = 3000000;

// The cast to unsigned char keeps isspace defined for bytes above 0x7F, which would be negative as
// plain char.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A request without a list asks for every codec, best first; "hevc" may fall
// back to H.264.
std::string ExpandCodecs(const std::string& list) {
  // Any list holding a comma is taken as it stands. Single names expand: "" or "av1" gives
  // "av1,hevc,h264", "h265" gives "hevc,h264", and "h264" stays "h264".
  if (list.find(',') != std::string::npos) return list;
  if (list.empty() || list == "av1") return "av1,hevc,h264";
  if (list == "hevc" || list == "h265") return "hevc,h264";
  return list;
}

// Whole milliseconds the way the statistics count them: tenths, truncated,
// then divided by ten.
int64_t WholeMs(double ms) { return static_cast<int64_t>(ms * 10) / 10; }

}  // namespace

// The loop runs while pos equals the size, so an empty element after a trailing comma is visited
// and then skipped. Example: active "hevc_nvenc" with list "av1, hevc" rejects "av1" and matches
// the trimmed "hevc". An empty list never matches.
bool CodecMatchesAny(std::string_view active, std::string_view codec_list) {
  size_t pos = 0;
  while (pos <= codec_list.size()) {
    size_t comma = codec_list.find(',', pos);
    if (comma == std::string_view::npos) comma = codec_list.size();
    std::string_view c = Trim(codec_list.substr(pos, comma - pos));
    if (!c.empty() && (c == active || active.find(c) != std::string_view::npos)) return true;
    pos = comma + 1;
  }
  return false;
}

// With no video sample and no back-pressure the state is left untouched. The first positive sample
// only seeds smooth_rtt and returns without a step, even when back-pressure came with it. A
// back-pressure step with a zero sample leaves smooth_rtt unchanged.
std::optional<int> RateControl::Step(int64_t worst_vrtt_us, int64_t worst_base_ms, int bp) {
  if (worst_vrtt_us == 0 && bp == 0) return std::nullopt;
  double vrtt_ms = static_cast<double>(worst_vrtt_us) / 1000;
  if (worst_vrtt_us > 0) {
    if (!smooth_rtt_seeded) {
      smooth_rtt = vrtt_ms;
      smooth_rtt_seeded = true;
      QV_LOG("rate: srtt seed = {:.1f} ms", smooth_rtt);
      return std::nullopt;
    }
    // The new sample weighs 0.6: a smooth value of 100 ms and a sample of 50 ms give 40 + 30 = 70
    // ms.
    smooth_rtt = 0.4 * smooth_rtt + 0.6 * vrtt_ms;
  }
  double base_ms = static_cast<double>(worst_base_ms);
  // The target is 1.5 times the base round trip but never below 60 ms. Example: a base of 80 ms
  // gives a target of 120 ms and a safe level of 90 ms.
  double target = std::max(60.0, 1.5 * base_ms);
  double safe = 0.75 * target;
  int next = cur_bitrate;
  if (bp > 0) {
    // Back-pressure takes priority over the round trip and cuts by 10%, floored at min_bitrate.
    // Once the bitrate sits at the floor, nothing is returned.
    next = std::max(static_cast<int>(0.9 * cur_bitrate), min_bitrate);
    if (next == cur_bitrate) return std::nullopt;
    QV_LOG("rate: BACKPRESSURE {} -> {} kbps (bp={}, srtt={:.1f})", cur_bitrate / 1000, next / 1000, bp, smooth_rtt);
  } else if (smooth_rtt > target) {
    // The cut grows with the overshoot but never exceeds 15%. With a target of 120 ms, a smooth
    // value of 150 ms gives an overshoot of 0.25 and a factor of 0.875. A smooth value of 200 ms
    // gives a factor of 0.67, which is raised to 0.85.
    double overshoot = (smooth_rtt - target) / target;
    double factor = std::max(1 - 0.5 * overshoot, 0.85);
    next = std::max(static_cast<int>(factor * cur_bitrate), min_bitrate);
    if (next == cur_bitrate) return std::nullopt;
    QV_LOG("rate: CUT {} -> {} kbps (srtt={:.1f} target={:.0f} base={:.0f})", cur_bitrate / 1000, next / 1000,
           smooth_rtt, target, base_ms);
  } else if (smooth_rtt < safe) {
    // The rise is 2% or 50 kbps, whichever is larger: 1 Mbps gains 50 kbps and 5 Mbps gains 100
    // kbps. The sum is formed in 64 bits before it is capped at max_bitrate, so it cannot overflow
    // int.
    int increase = std::max(static_cast<int>(0.02 * cur_bitrate), 50000);
    next = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(cur_bitrate) + increase, max_bitrate));
    if (next == cur_bitrate) return std::nullopt;
  } else {
    // A smooth value between the safe level and the target holds the bitrate.
    return std::nullopt;
  }
  cur_bitrate = next;
  return next;
}

// What one start's packet callback keeps; only that callback touches it.
struct StreamController::Stream {
  stream::Settings settings;
  RateControl rate;
  std::optional<base::TimePoint> last_stats;
  std::optional<base::TimePoint> last_adjust;
  int64_t frames_sent = 0;
};

StreamController::StreamController(stream::Control& pipeline, display::Manager& display, StreamOutputs out,
                                   base::Clock& clock)
    : pipeline_(pipeline), display_(display), out_(std::move(out)), clock_(clock) {}

// operator[] inserts an empty pointer for an unknown client, which is then filled. Any lookup
// therefore creates an entry, even for an ack from a client that never started, and that client
// then counts in Clients().
std::shared_ptr<ClientRTTState> StreamController::GetClientState(const std::string& client) {
  std::lock_guard<std::mutex> lock(mu_);
  auto& entry = clients_[client];
  if (!entry) entry = std::make_shared<ClientRTTState>();
  return entry;
}

bool StreamController::HasClientState(const std::string& client) {
  std::lock_guard<std::mutex> lock(mu_);
  return clients_.count(client) != 0;
}

void StreamController::ClientLeft(const std::string& client) {
  std::lock_guard<std::mutex> lock(mu_);
  clients_.erase(client);
}

// Copies the pointers under mu_, so OnPacket can walk the clients and take each send_mu without
// holding mu_.
std::vector<std::shared_ptr<ClientRTTState>> StreamController::Clients() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::shared_ptr<ClientRTTState>> out;
  out.reserve(clients_.size());
  for (const auto& [id, st] : clients_) out.push_back(st);
  return out;
}

void StreamController::OnStreamStart(const std::string& client, int width, int height, int fps, int bitrate,
                                     int display, const std::string& codecs) {
  QV_LOG("stream request: {}x{}@{}fps {} bps codecs={} display={}", width, height, fps, bitrate, base::Quote(codecs),
         display);
  // Privacy mode is asked for at a fixed 1920x1080 at 60 fps, whatever size was requested. On
  // success, with the display manager active, its virtual display replaces the requested one. On
  // failure the requested display is kept.
  auto privacy = display_.EnablePrivacyMode(1920, 1080, 60);
  if (!privacy.ok()) {
    QV_LOG("privacy mode: {} (using display {})", privacy.error().message(), display);
  } else if (display_.IsActive()) {
    QV_LOG("privacy mode active, using virtual display {}", *privacy);
    display = *privacy;
  }
  std::string list = ExpandCodecs(codecs);

  stream::Settings s = stream::DefaultSettings();
  s.Width = width;
  s.Height = height;
  s.FPS = fps;
  s.Bitrate = bitrate;
  s.Codec = list;
  s.Display = display;
  // A width of 0 selects 1920x1080 and replaces the height too. An fps of 0 becomes 60 and is then
  // clamped to 1..240. A requested 150 kbps is clamped up to 200 kbps.
  if (s.Width == 0) {
    s.Width = 1920;
    s.Height = 1080;
  }
  if (s.FPS == 0) s.FPS = 60;
  s.FPS = std::clamp(s.FPS, 1, 240);
  if (s.Bitrate == 0) s.Bitrate = kDefaultBitrate;
  s.Bitrate = std::clamp(s.Bitrate, kMinBitrate, kMaxBitrate);

  // The warm-up count, the last video round trip, pending back-pressure and old send times are
  // cleared so the new stream measures afresh. base_rtt and control_rtt are kept.
  auto cs = GetClientState(client);
  cs->ack_count = 0;
  cs->video_rtt = 0;
  cs->backpressure = 0;
  {
    std::lock_guard<std::mutex> lock(cs->send_mu);
    cs->frame_send_times.clear();
  }

  std::string ac = pipeline_.ActiveCodec();
  QV_LOG("stream: active codec={}, requested codecs={}", base::Quote(ac), base::Quote(list));
  // The comparison uses the clamped request against the pipeline's current bitrate, which rate
  // control may have moved. Equality alone skips SetBitrate.
  if (!ac.empty() && CodecMatchesAny(ac, list)) {
    // A client joins the running stream; its shape goes out in full again.
    pipeline_.ResendCursorShape();
    int current = pipeline_.GetStats().Bitrate;
    if (s.Bitrate == current) {
      QV_LOG("stream: settings unchanged, sending IDR only (client {})", base::SafeText(client));
      pipeline_.ForceKeyframe();
      return;
    }
    QV_LOG("stream: bitrate change {} -> {}, no restart", current, s.Bitrate);
    pipeline_.SetBitrate(s.Bitrate);
    pipeline_.ForceKeyframe();
    return;
  }

  QV_LOG("stream: stopping old pipeline (ac={})", base::Quote(ac));
  // Otherwise the running stream is stopped for every client before the restart.
  pipeline_.Stop();

  // The stream starts at half the requested bitrate and may climb to the full request. Example: 8
  // Mbps starts at 4 Mbps with 8 Mbps as the ceiling. A request of 300 kbps starts at the 200 kbps
  // floor.
  RateControl rate;
  rate.max_bitrate = s.Bitrate;
  rate.cur_bitrate = std::max(s.Bitrate / 2, kMinBitrate);
  rate.min_bitrate = kMinBitrate;
  s.Bitrate = rate.cur_bitrate;
  // On a start error the method returns before the physical displays are put to sleep.
  if (auto err = pipeline_.StartWithCallback(s, NewPacketCallback(s, rate))) {
    QV_LOG("stream start: {}", err.message());
    return;
  }
  QV_LOG("streaming started: {}x{}@{}fps {} (rate control: {}-{} kbps)", s.Width, s.Height, s.FPS, list,
         kMinBitrate / 1000, rate.max_bitrate / 1000);
  display_.SleepPhysicalDisplays();
}

void StreamController::OnStreamStop(const std::string& client) {
  pipeline_.Stop();
  display_.DisablePrivacyMode();
  ClientLeft(client);
  QV_LOG("streaming stopped, client {} state cleared", base::SafeText(client));
}

void StreamController::OnStreamIDR(const std::string&) { pipeline_.ForceKeyframe(); }

// A ctrl_rtt of 0 carries no control measurement. base_rtt is smoothed 0.9/0.1 and rounded: 40 ms
// and a new 60 ms give 36 + 6 = 42 ms.
void StreamController::OnVideoAck(const std::string& client, uint16_t raw, uint16_t ctrl_rtt) {
  auto cs = GetClientState(client);
  if (ctrl_rtt > 0) {
    cs->control_rtt = ctrl_rtt;
    int64_t base_rtt = cs->base_rtt.load();
    if (base_rtt == 0) {
      cs->base_rtt = ctrl_rtt;
      QV_LOG("rate[{}]: base RTT initial = {} ms", base::SafeText(client), ctrl_rtt);
    } else {
      cs->base_rtt = static_cast<int64_t>(std::round(0.9 * static_cast<double>(base_rtt) + 0.1 * ctrl_rtt));
    }
  }
  // The top bit marks a back-pressure signal. It is counted for the next packet and matched with
  // no frame.
  if (raw & 0x8000) {
    cs->backpressure += 1;
    return;
  }
  // The low 15 bits match the key that OnPacket stamped. Each stamp is erased when matched, so a
  // duplicate ack or an unknown id is dropped.
  uint16_t frame_id = raw & 0x7FFF;
  base::TimePoint sent;
  {
    std::lock_guard<std::mutex> lock(cs->send_mu);
    auto it = cs->frame_send_times.find(frame_id);
    if (it == cs->frame_send_times.end()) return;
    sent = it->second;
    cs->frame_send_times.erase(it);
  }
  int64_t rtt_us = std::chrono::duration_cast<std::chrono::microseconds>(clock_.Now() - sent).count();
  if (rtt_us <= 0) return;
  int32_t n = cs->ack_count.fetch_add(1) + 1;
  // The first 30 matched acks after a stream start are discarded, and acks 31 to 40 are logged.
  if (n <= 30) return;
  double rtt_ms = static_cast<double>(rtt_us) / 1000;
  if (n <= 40) QV_LOG("rate[{}]: post-warmup ACK#{} videoRTT = {:.1f} ms", base::SafeText(client), n, rtt_ms);
  // Until a video round trip has been accepted, samples above 500 ms are refused. Once one exists,
  // any sample is accepted.
  if (cs->video_rtt.load() == 0 && rtt_ms > 500) {
    QV_LOG("rate[{}]: rejecting inflated seed {:.1f} ms", base::SafeText(client), rtt_ms);
    return;
  }
  cs->video_rtt = rtt_us;
}

stream::PacketCallback StreamController::NewPacketCallback(const stream::Settings& s, RateControl rate) {
  // The callback shares the Stream through the shared_ptr, so copies of it keep the state alive.
  // It captures this, so the controller must outlive the running stream.
  auto st = std::make_shared<Stream>();
  st->settings = s;
  st->rate = rate;
  return [this, st](std::span<const uint8_t> data, bool is_keyframe, const stream::CursorInfo& cursor) {
    OnPacket(*st, data, is_keyframe, cursor);
  };
}

void StreamController::OnPacket(Stream& st, std::span<const uint8_t> data, bool is_keyframe,
                                const stream::CursorInfo& cursor) {
  base::TimePoint now = clock_.Now();
  st.frames_sent += 1;
  // The key is one past current_frame_id, masked to 15 bits as in OnVideoAck, so 0x7FFF wraps to
  // 0. Without the hook every packet uses id 1. Keys repeat after 32768 packets, which bounds each
  // map.
  uint32_t current = out_.current_frame_id ? out_.current_frame_id() : 0;
  auto fid = static_cast<uint16_t>((current + 1) & 0x7FFF);
  // The times are recorded before the broadcast, so an ack that comes back quickly still finds its
  // stamp.
  auto clients = Clients();
  for (const auto& cs : clients) {
    std::lock_guard<std::mutex> lock(cs->send_mu);
    cs->frame_send_times[fid] = now;
  }
  if (out_.broadcast_video) out_.broadcast_video(data, is_keyframe, cursor.X, cursor.Y, cursor.Visible);
  if (cursor.ImageChanged && out_.broadcast_cursor) out_.broadcast_cursor(cursor.ImageData);
  if (st.frames_sent <= 3) {
    QV_LOG("cursor: frame {} pos=({},{}) visible={}", st.frames_sent, cursor.X, cursor.Y, cursor.Visible);
  }
  int64_t worst_vrtt = 0;
  int64_t worst_base = 0;
  int bp = 0;
  for (const auto& cs : clients) {
    worst_vrtt = std::max(worst_vrtt, cs->video_rtt.load());
    worst_base = std::max(worst_base, cs->base_rtt.load());
    // exchange(0) takes each client's signals once, summed over clients on every packet. The sum
    // is used by the statistics and, on adjust ticks, by Step.
    bp += cs->backpressure.exchange(0);
  }
  // Statistics go out on the first packet and then at most once a second. target and safe repeat
  // Step's formulas. vrtt is converted to whole milliseconds: 12345 us becomes 123, then 12.
  if (!st.last_stats || now - *st.last_stats >= std::chrono::seconds(1)) {
    st.last_stats = now;
    double target = std::max(60.0, 1.5 * static_cast<double>(worst_base));
    double safe = 0.75 * target;
    std::string stats = fmt::format(
        R"({{"base":{},"bitrate":{},"bp":{},"codec":{},"fps":{},"safe":{},"sent":{},"srtt":{},"target":{},"vrtt":{}}})",
        worst_base, st.rate.cur_bitrate / 1000, bp, base::Marshal(base::Json(pipeline_.ActiveCodec())),
        st.settings.FPS, WholeMs(safe), st.frames_sent, WholeMs(st.rate.smooth_rtt), WholeMs(target),
        worst_vrtt / 100 / 10);
    if (out_.broadcast_stats) out_.broadcast_stats(stats);
  }
  // The controller runs at most every 500 ms, and the pipeline is told only when Step returns a
  // new bitrate.
  if (!st.last_adjust || now - *st.last_adjust >= std::chrono::milliseconds(500)) {
    st.last_adjust = now;
    if (auto next = st.rate.Step(worst_vrtt, worst_base, bp)) pipeline_.SetBitrate(*next);
  }
}

}  // namespace app
