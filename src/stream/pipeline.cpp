/*
 * Implements the pipeline's start, stop and control calls and the back-end contract, all under the
 * one mutex `mu_`. Start waits on `loop_ended_` until no loop is live, then asks each starter in
 * turn and keeps the first back-end it gets as `fused_`, adding it to `live_`. Stop clears
 * `running_` and calls the back-end's Stop outside the lock, since the ending loop calls
 * LoopEnded, which takes the lock, moves `fused_` into `retired_`, drops it from `live_` and wakes
 * waiters. Retired back-ends are taken out under the lock into a local vector declared before it,
 * so they are released after the unlock.
 */
#include "stream/pipeline.h"

#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "base/strings.h"
#include "capture/capturer.h"

namespace stream {

Settings DefaultSettings() {
  Settings s;
  s.Width = 1920;
  s.Height = 1080;
  s.FPS = 60;
  s.Bitrate = 3000000;
  return s;
}

base::Json ToJson(const Settings& s) {
  base::Json j = base::Json::object();
  j["width"] = s.Width;
  j["height"] = s.Height;
  j["fps"] = s.FPS;
  j["bitrate"] = s.Bitrate;
  j["codec"] = s.Codec;
  j["display"] = s.Display;
  return j;
}

namespace {

// A missing key or a value that is not an integer number gives 0; values beyond int range are
// clamped, e.g. 5000000000 becomes 2147483647.
int IntField(const base::Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return 0;
  int64_t v = it->get<int64_t>();
  return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

}  // namespace

Settings SettingsFromJson(const base::Json& j) {
  Settings s;
  // Anything but an object yields an all-zero Settings, not DefaultSettings; each missing field is
  // likewise 0.
  if (!j.is_object()) return s;
  s.Width = IntField(j, "width");
  s.Height = IntField(j, "height");
  s.FPS = IntField(j, "fps");
  s.Bitrate = IntField(j, "bitrate");
  if (auto it = j.find("codec"); it != j.end() && it->is_string()) s.Codec = it->get<std::string>();
  s.Display = IntField(j, "display");
  return s;
}

const base::Error& NoEncoderError() {
  static const base::Error err("no video encoder available");
  return err;
}

Pipeline::Pipeline(std::shared_ptr<capture::Capturer> capturer, std::vector<Starter> starters, base::Clock& clock)
    : capturer_(std::move(capturer)), starters_(std::move(starters)), clock_(clock), settings_(DefaultSettings()) {}

// Stop ends the running back-end, but an older loop may still be live, so this waits until every
// loop has reported its end through LoopEnded. `retired` is declared outside the locked block so
// the back-ends are released after the unlock.
Pipeline::~Pipeline() {
  Stop();
  std::vector<std::shared_ptr<Backend>> retired;
  {
    std::unique_lock<std::mutex> lock(mu_);
    loop_ended_.wait(lock, [&] { return live_.empty(); });
    retired = TakeRetiredLocked();
  }
}

std::vector<std::shared_ptr<Backend>> Pipeline::TakeRetiredLocked() {
  std::vector<std::shared_ptr<Backend>> out;
  out.swap(retired_);
  return out;
}

base::Error Pipeline::StartWithCallback(const Settings& s, PacketCallback on_packet) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    on_packet_ = std::move(on_packet);
  }
  return Start(s);
}

// Returns success at once while a stream runs; otherwise waits until every earlier loop has called
// LoopEnded. Starters run in order with the lock held; one that fails or gives no back-end is
// skipped, and with none left the result is NoEncoderError with `running_` still false. Counters
// and start time are reset first, so GetStats measures from this start.
base::Error Pipeline::Start(const Settings& s) {
  std::vector<std::shared_ptr<Backend>> retired;  // released after the lock
  std::unique_lock<std::mutex> lock(mu_);
  // A back-end that is still stopping finishes before another one starts.
  for (;;) {
    if (running_) return {};
    if (live_.empty()) break;
    loop_ended_.wait(lock);
  }
  retired = TakeRetiredLocked();
  start_time_ = clock_.Now();
  frame_count_ = 0;
  bytes_sent_ = 0;
  QV_LOG("stream: codecs={}", base::Quote(s.Codec));
  for (const Starter& starter : starters_) {
    auto launched = starter.start(*this, s);
    if (!launched.ok() || !launched->backend) continue;
    fused_ = std::move(launched->backend);
    live_.push_back(fused_.get());
    settings_ = std::move(launched->settings);
    running_ = true;
    // Every stream starts with the pointer's shape in full.
    sampler_.SendAgain();
    if (!starter.started_line.empty()) QV_LOG("{}", starter.started_line);
    return {};
  }
  return NoEncoderError();
}

// The lock is released before backend->Stop because that call waits for the loop, and the loop's
// LoopEnded needs the lock. The copy of `fused_` keeps the back-end alive through the wait after
// LoopEnded moves it into `retired_`; it is dropped before the retired list is taken, so that list
// releases it after the unlock.
void Pipeline::Stop() {
  std::shared_ptr<Backend> backend;
  std::vector<std::shared_ptr<Backend>> retired;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!running_) return;
    running_ = false;
    backend = fused_;
  }
  cursor_cache_.Reset();
  if (backend) backend->Stop();
  backend.reset();
  {
    std::lock_guard<std::mutex> lock(mu_);
    retired = TakeRetiredLocked();
  }
}

void Pipeline::ForceKeyframe() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fused_) fused_->ForceKeyframe();
}

// The bitrate stays in `settings_` while idle until the next successful start replaces the
// settings with its launch's.
void Pipeline::SetBitrate(int bitrate) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fused_) fused_->SetBitrate(bitrate);
  settings_.Bitrate = bitrate;
}

Stats Pipeline::GetStats() {
  std::lock_guard<std::mutex> lock(mu_);
  Stats st;
  // Pictures per second since the start: 300 pictures counted 5 s after it give 60. FPS stays 0
  // when no time has passed.
  double secs = std::chrono::duration<double>(clock_.Now() - start_time_).count();
  if (secs > 0) st.FPS = static_cast<double>(frame_count_) / secs;
  st.Bitrate = settings_.Bitrate;
  st.Codec = settings_.Codec;
  return st;
}

std::string Pipeline::ActiveCodec() {
  std::lock_guard<std::mutex> lock(mu_);
  return running_ ? settings_.Codec : std::string();
}

void Pipeline::ResendCursorShape() { sampler_.SendAgain(); }

Settings Pipeline::CurrentSettings() {
  std::lock_guard<std::mutex> lock(mu_);
  return settings_;
}

bool Pipeline::StillRunning(const Backend* b) {
  std::lock_guard<std::mutex> lock(mu_);
  return running_ && fused_.get() == b;
}

PacketCallback Pipeline::Callback() {
  std::lock_guard<std::mutex> lock(mu_);
  return on_packet_;
}

void Pipeline::CountPicture(const Backend* b, size_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fused_.get() != b) return;  // an old loop never counts into a new stream
  frame_count_ += 1;
  bytes_sent_ += static_cast<int64_t>(bytes);
}

// Stop only clears `running_`, so `fused_` still equals `b` and a stopped back-end also moves into
// `retired_` here. Erasing `b` from `live_` and notifying lets a waiting Start or destructor go
// on.
void Pipeline::LoopEnded(const Backend* b, const std::function<void()>& detach) {
  std::lock_guard<std::mutex> lock(mu_);
  // Only while the fields are still this back-end's own: a newer stream is
  // never marked stopped by an old teardown.
  if (fused_.get() == b) {
    running_ = false;
    retired_.push_back(std::move(fused_));
    fused_.reset();
  }
  if (detach) detach();
  std::erase(live_, b);
  loop_ended_.notify_all();
}

}  // namespace stream
