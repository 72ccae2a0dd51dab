// The daemon's one screen stream. Every client watches the same pictures: on
// start the pipeline tries its capture-and-encode back-ends in a fixed order,
// keeps the first that starts, and that back-end's loop hands each encoded
// picture with the cursor state to the packet callback given at start.
//
// One lock guards the pipeline. It is held for the whole of a start, back-end
// starter included, and never while the packet callback runs. A back-end
// reaches the pipeline only through the calls of its contract below (is it
// still the running back-end, the callback, counting a picture, the end of
// its loop), so the contract exists once for every back-end.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "cursor/cache.h"
#include "cursor/sampler.h"
#include "stream/cursor_info.h"

namespace capture {
class Capturer;
}

namespace stream {

// The parameters of one stream. On input `Codec` is a comma-separated
// preference list ("h264", "hevc", "av1"); after a start it names the encoder
// running ("h264_vaapi", "hevc_nvenc", ...) and Width/Height the captured size.
struct Settings {
  int Width = 0;
  int Height = 0;
  int FPS = 0;
  int Bitrate = 0;  // bit/s
  std::string Codec;
  int Display = 0;

  bool operator==(const Settings&) const = default;
};

// 1920x1080, 60 fps, 3,000,000 bit/s, no codec, display 0.
Settings DefaultSettings();
// {"width","height","fps","bitrate","codec","display"}.
base::Json ToJson(const Settings& s);
Settings SettingsFromJson(const base::Json& j);

struct Stats {
  double FPS = 0;  // pictures per second since the last start
  int Bitrate = 0;
  std::string Codec;
};

// Runs on the back-end's delivery thread, one picture at a time, never with
// the pipeline lock held.
using PacketCallback = std::function<void(std::span<const uint8_t> data, bool is_keyframe, const CursorInfo& cursor)>;

// What every back-end offers the pipeline. The pipeline calls ForceKeyframe
// and SetBitrate with its lock held; Stop without it.
class Backend {
 public:
  virtual ~Backend() = default;
  // The next encoded picture is a key frame.
  virtual void ForceKeyframe() = 0;
  // The encoder's target bitrate, changed on the fly.
  virtual void SetBitrate(int bitrate) = 0;
  // Asks the loop to end and returns once it has ended and released
  // everything it holds.
  virtual void Stop() = 0;
};

class Pipeline;

// A back-end that started: the pipeline records it as running with these
// settings (requested ones with the captured size and the encoder's name).
struct Launch {
  std::shared_ptr<Backend> backend;
  Settings settings;
};

// One way to capture and encode. `start` runs with the pipeline lock held and
// must not take it (none of the contract calls below). It checks its
// libraries and devices, starts its loop on a thread of its own and returns
// the launched back-end; or returns an error and changes nothing.
struct Starter {
  std::string name;
  std::string started_line;  // logged when it starts
  std::function<base::Result<Launch>(Pipeline& pipeline, const Settings& requested)> start;
};

// What the stream controller drives. The pipeline is the one implementation
// outside tests.
class Control {
 public:
  virtual ~Control() = default;
  // Stores the callback (even when the start then fails or finds a stream
  // running), then starts.
  virtual base::Error StartWithCallback(const Settings& s, PacketCallback on_packet) = 0;
  virtual void Stop() = 0;
  virtual void ForceKeyframe() = 0;
  virtual void SetBitrate(int bitrate) = 0;
  virtual Stats GetStats() = 0;
  virtual std::string ActiveCodec() = 0;
  // The current pointer shape goes out in full with the next picture.
  virtual void ResendCursorShape() = 0;
};

// The single error value of a start that found no back-end:
// "no video encoder available".
const base::Error& NoEncoderError();

class Pipeline : public Control {
 public:
  Pipeline(std::shared_ptr<capture::Capturer> capturer, std::vector<Starter> starters,
           base::Clock& clock = base::Clock::Real());
  ~Pipeline() override;  // Stop()
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  base::Error StartWithCallback(const Settings& s, PacketCallback on_packet) override;
  // Success when a back-end started or one is already running (its settings
  // stay; `s` is ignored).
  base::Error Start(const Settings& s);
  // Ends the running back-end and empties the cursor cache; returns after its
  // loop has ended. Nothing happens when idle.
  void Stop() override;
  void ForceKeyframe() override;
  // Recorded in the settings even when idle.
  void SetBitrate(int bitrate) override;
  Stats GetStats() override;
  // The running encoder's name; "" when idle.
  std::string ActiveCodec() override;
  void ResendCursorShape() override;
  // The settings of the current or last stream.
  Settings CurrentSettings();

  // ---- the back-end contract ----
  // Whether `b` is still the running back-end; a loop ends when it is not.
  // Per picture, under the lock.
  bool StillRunning(const Backend* b);
  // The packet callback (empty when none was given), read under the lock.
  PacketCallback Callback();
  // Counts one encoded picture of `b` (also one that was dropped).
  void CountPicture(const Backend* b, size_t bytes);
  // The end of `b`'s loop, whatever the reason: the pipeline forgets `b`
  // when it is still its running back-end, `detach` runs under the lock (the
  // back-end moves its native record out of reach of ForceKeyframe and
  // SetBitrate there), and a start waiting for the loop goes on. Signal the
  // end to Stop only after this returns. Never from inside a starter.
  void LoopEnded(const Backend* b, const std::function<void()>& detach = nullptr);
  // The stream's shape cache and the pointer helper every loop samples with
  // (on its loop thread).
  cursor::CursorCache& Cursors() { return cursor_cache_; }
  cursor::Sampler& CursorSampler() { return sampler_; }
  capture::Capturer* capturer() const { return capturer_.get(); }

 private:
  // Takes the ended back-ends out, to be released outside the lock.
  std::vector<std::shared_ptr<Backend>> TakeRetiredLocked();

  std::shared_ptr<capture::Capturer> capturer_;
  const std::vector<Starter> starters_;
  base::Clock& clock_;
  cursor::CursorCache cursor_cache_;
  cursor::Sampler sampler_{&cursor_cache_};

  std::mutex mu_;
  std::condition_variable loop_ended_;
  bool running_ = false;
  Settings settings_;
  PacketCallback on_packet_;
  std::shared_ptr<Backend> fused_;
  // Back-ends whose loop has not ended yet (at most one once the start that
  // waits for the others has run).
  std::vector<const Backend*> live_;
  // Back-ends whose loop ended; released outside their own thread.
  std::vector<std::shared_ptr<Backend>> retired_;
  int64_t frame_count_ = 0;
  int64_t bytes_sent_ = 0;
  base::TimePoint start_time_{};
};

}  // namespace stream
