/*
 * Runs the DRM capture plus VA-API encoding back-end of the stream pipeline on a thread of its
 * own. DRMVaapiStarter checks the libraries and the frame rate, then builds the back-end, whose
 * constructor starts Loop. It blocks in AwaitSetUp until Run answers with an error or with
 * success. While streaming, Cycles grabs the plane's framebuffer at the configured rate, imports
 * and encodes it, and pushes each picture with a cursor sample into a bounded queue that a
 * dispatcher thread drains into the pipeline's callback. Stop cancels the loop, and Loop's
 * teardown drains the queue, detaches the native record under the pipeline's lock and closes
 * encoder and capture.
 */
#include "stream/drm_vaapi.h"

#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "base/log.h"
#include "base/queue.h"
#include "base/strings.h"
#include "base/thread.h"
#include "stream/vaapi_encoder.h"

namespace stream {

std::vector<capture::Display> DRMDisplays(const drm::Roots& roots) {
  std::vector<capture::Display> out;
  for (const drm::Output& o : drm::Enumerate(roots, 16)) {
    capture::Display d;
    // IDs are positions in this list, the same index Run uses to pick settings_.Display.
    d.ID = static_cast<int64_t>(out.size());
    d.Name = o.connector_name;
    d.Width = o.width;
    d.Height = o.height;
    out.push_back(std::move(d));
  }
  return out;
}

bool DRMVaapiAvailable() { return drm::VaapiAvailable(); }

namespace {

const char* EncoderName(int32_t codec_id) {
  switch (codec_id) {
    case vaapi::kHEVC:
      return "hevc_vaapi";
    case vaapi::kAV1:
      return "av1_vaapi";
    default:
      // Any codec id other than HEVC or AV1 is reported as H.264.
      return "h264_vaapi";
  }
}

// The elements of a codec list, trimmed, empty ones left out.
std::vector<std::string> CodecElements(const std::string& list) {
  std::vector<std::string> out;
  size_t pos = 0;
  // The <= lets the text after the last comma be read too. "av1, ,hevc," gives av1 and hevc; an
  // empty list gives nothing.
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string::npos) comma = list.size();
    std::string c(base::TrimSpace(std::string_view(list).substr(pos, comma - pos)));
    if (!c.empty()) out.push_back(std::move(c));
    pos = comma + 1;
  }
  return out;
}

// One encoded picture on its way to the dispatcher.
struct FrameMsg {
  std::vector<uint8_t> data;
  bool key = false;
  CursorInfo cursor;
};

// The native state of one running back-end.
struct NativePipe {
  drm::Capture cap;
  vaapi::Encoder enc;
};

constexpr size_t kQueueSize = 4;

class DRMVaapiBackend : public Backend {
 public:
  // clock_ binds *o.clock, so the options must carry a clock that outlives the back-end.
  DRMVaapiBackend(Pipeline& p, const Settings& s, const DRMOptions& o)
      : pipeline_(p), settings_(s), roots_(o.roots), clock_(*o.clock), pipe_(std::make_unique<NativePipe>()) {
    // Started in the body, after every member is built, so the loop never sees a partly built
    // object.
    loop_ = base::Thread("drm-vaapi", [this] { Loop(); });
  }
  ~DRMVaapiBackend() override {
    // Stop waits for the loop's teardown, and Join then reaps the thread.
    Stop();
    loop_.Join();
  }

  // The loop's answer to the start: no error once it streams; on an error,
  // returns only after the loop released everything.
  base::Error AwaitSetUp() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return answer_.has_value(); });
    // On success this returns at once, while the loop keeps running.
    if (!*answer_) return {};
    base::Error err = *answer_;
    // On failure it also waits for teardown, so the caller never drops a back-end whose native
    // state is still open.
    cv_.wait(lock, [&] { return done_; });
    return err;
  }

  // Valid once AwaitSetUp returned no error.
  const std::string& codec() const { return codec_; }
  int width() const { return width_; }
  int height() const { return height_; }

  // Both run with the pipeline lock held, which the loop takes to detach the
  // native record: a released record is never reached.
  void ForceKeyframe() override {
    if (pipe_) vaapi::ForceKeyframe(pipe_->enc);
  }
  void SetBitrate(int bitrate) override {
    if (pipe_) vaapi::SetBitrate(pipe_->enc, bitrate);
  }

  void Stop() override {
    // Cancelling quit_ ends Cycles at its next check, and the sleep there is handed quit_. The
    // wait below lasts until Loop sets done_.
    quit_.Cancel();
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return done_; });
  }

 private:
  void Answer(base::Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    // The first answer wins, so Loop's closing answer is ignored when Run has already reported.
    if (answer_) return;
    answer_ = std::move(err);
    cv_.notify_all();
  }

  void Loop() {
    std::string panic;
    try {
      Run();
    } catch (const std::exception& e) {
      panic = e.what();
    } catch (...) {
      panic = "unknown fault";
    }
    // Teardown, in order: pictures still queued are delivered first.
    if (queue_) {
      queue_->Close();
      // Close lets Pop return empty once the queue is drained, so Join returns only after the last
      // queued picture has been handed on.
      dispatcher_.Join();
    }
    render_node_.clear();
    if (!panic.empty()) QV_LOG("drm_vaapi: recovered panic: {}", panic);
    std::unique_ptr<NativePipe> pipe;
    // Once streaming, ForceKeyframe and SetBitrate may reach pipe_ under the pipeline lock, so it
    // is detached inside LoopEnded. Before that, no other thread could see it.
    if (streaming_) {
      pipeline_.LoopEnded(this, [&] { pipe = std::move(pipe_); });
    } else {
      pipe = std::move(pipe_);  // never published: no lock to take
    }
    if (pipe) {
      vaapi::Close(pipe->enc);
      drm::CapClose(pipe->cap);
      pipe.reset();
    }
    // Without streaming, Run either answered already or threw. This answer then carries the fault,
    // so AwaitSetUp does not wait forever.
    if (!streaming_) Answer(base::Error(panic.empty() ? "drm_vaapi: loop ended" : "drm_vaapi: " + panic));
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
    cv_.notify_all();
  }

  void Run() {
    std::vector<drm::Output> outputs = drm::Enumerate(roots_, 16);
    if (outputs.empty()) return Answer(base::Error("no DRM displays found"));
    // An index outside the list falls back to the first output.
    const drm::Output& out =
        settings_.Display >= 0 && settings_.Display < static_cast<int>(outputs.size()) ? outputs[settings_.Display]
                                                                                        : outputs[0];
    std::string err;
    if (drm::CapInit(pipe_->cap, out.card_path, out.crtc_id, &err) != 0) {
      return Answer(base::Errorf("DRM capture init: {}", err));
    }
    width_ = pipe_->cap.width;
    height_ = pipe_->cap.height;
    // Codecs are tried in list order and the first that opens is kept; each failure is logged.
    const std::string list = settings_.Codec.empty() ? "av1,hevc,h264" : settings_.Codec;
    render_node_ = drm::FindRenderNode(out.card_path, roots_);
    bool opened = false;
    for (const std::string& codec : CodecElements(list)) {
      std::string why;
      if (vaapi::Init(pipe_->enc, render_node_, width_, height_, codec, settings_.Bitrate, settings_.FPS, &why) != 0) {
        QV_LOG("drm_vaapi: {} encoder init failed: {}", codec, why);
        continue;
      }
      codec_ = EncoderName(pipe_->enc.codec_id);
      opened = true;
      break;
    }
    if (!opened) return Answer(base::Errorf("no VA-API encoder available for codecs={}", base::Quote(list)));
    QV_LOG("drm_vaapi: pipeline started: {} {}x{}@{}fps", codec_, width_, height_, settings_.FPS);
    // Set before Answer so that any teardown after a success goes through the pipeline lock.
    streaming_ = true;
    Answer({});
    // The first picture sent is a key frame.
    vaapi::ForceKeyframe(pipe_->enc);
    if (auto cerr = pipeline_.CursorSampler().Start()) {
      QV_LOG("drm_vaapi: cursor init failed (will send without cursor): {}", cerr.message());
    }
    // Holds at most four pictures between the encoder and the dispatcher.
    queue_ = std::make_unique<base::BoundedQueue<FrameMsg>>(kQueueSize);
    dispatcher_ = base::Thread("drm-dispatch", [this] { Dispatch(); });
    Cycles();
  }

  void Cycles() {
    // The starter guarantees FPS is at least 1; at 30 the interval is 33333333 ns.
    const base::Duration interval = std::chrono::nanoseconds(1000000000LL / settings_.FPS);
    base::TimePoint last = clock_.Now();
    base::TimePoint stats_at = last;
    int64_t frames = 0;
    int errors = 0;
    bool dropping = false;  // a picture was lost: drop until the next key frame
    std::vector<uint8_t> coded;
    for (;;) {
      if (quit_.Cancelled() || !pipeline_.StillRunning(this)) return;
      base::TimePoint now = clock_.Now();
      // Sleeps only for the rest of the interval. A false result from the sleep ends the loop.
      if (now - last < interval && !clock_.SleepFor(interval - (now - last), &quit_)) return;
      last = clock_.Now();

      int fd = -1;
      uint32_t pitch = 0, format = 0;
      uint64_t modifier = 0;
      if (int r = drm::CapGrabDmabuf(pipe_->cap, &fd, &pitch, &format, &modifier); r != 0) {
        // Only the first three errors of each statistics window are logged, because errors resets
        // when the stats line is printed.
        if (++errors <= 3) QV_LOG("drm_vaapi: grab error: {}", r);
        continue;
      }
      if (frames == 0) {
        QV_LOG("drm_vaapi: first frame: format=0x{:08X} pitch={} modifier=0x{:X} fd={}", format, pitch, modifier, fd);
      }
      VAStatus status = VA_STATUS_SUCCESS;
      VASurfaceID surface = vaapi::ImportDmabuf(pipe_->enc, fd, pitch, format, modifier, &status);
      if (surface == 0) {
        ::close(fd);
        if (++errors <= 3) QV_LOG("drm_vaapi: dmabuf import error: {}", status);
        continue;
      }
      bool key = false;
      int r = vaapi::EncodeSurface(pipe_->enc, surface, &coded, &key);
      vaapi::DestroySurfaces(pipe_->enc.display, &surface, 1);
      ::close(fd);
      if (r < 0) {
        if (++errors <= 3) QV_LOG("drm_vaapi: encode error: {}", r);
        continue;
      }
      // The encoder gave no picture for this surface, so nothing is queued or counted.
      if (coded.empty()) continue;

      FrameMsg msg;
      // A copy: coded is reused as the output buffer on the next cycle.
      msg.data = coded;
      msg.key = key;
      msg.cursor = pipeline_.CursorSampler().Sample();
      const size_t size = msg.data.size();
      if (dropping && !key) {
        // Still waiting for the key frame asked for below.
      } else if (queue_->TryPush(std::move(msg))) {
        dropping = false;
      } else {
        // The client side is behind: what follows cannot be decoded without
        // this picture, so drop until a key frame and ask for one now.
        dropping = true;
        vaapi::ForceKeyframe(pipe_->enc);
      }
      // Counted even when the picture was dropped.
      pipeline_.CountPicture(this, size);

      frames++;
      base::TimePoint t = clock_.Now();
      if (t - stats_at >= std::chrono::seconds(5)) {
        QV_LOG("drm_vaapi: {} frames, {} errors", frames, errors);
        stats_at = t;
        errors = 0;
      }
    }
  }

  void Dispatch() {
    // Pop returns empty once the queue is closed and drained. The callback is fetched for each
    // picture, and when none is set the picture is skipped.
    while (auto msg = queue_->Pop()) {
      if (auto cb = pipeline_.Callback()) {
        cb(std::span<const uint8_t>(msg->data.data(), msg->data.size()), msg->key, msg->cursor);
      }
    }
  }

  Pipeline& pipeline_;
  const Settings settings_;
  const drm::Roots roots_;
  base::Clock& clock_;
  base::CancelToken quit_;

  std::mutex mu_;
  std::condition_variable cv_;
  // Stays empty until Run or Loop answers; an answer holding no error means streaming started.
  std::optional<base::Error> answer_;
  bool done_ = false;

  // The loop thread's own, apart from pipe_ (see ForceKeyframe).
  std::unique_ptr<NativePipe> pipe_;
  bool streaming_ = false;
  std::string codec_;
  int width_ = 0;
  int height_ = 0;
  std::string render_node_;
  std::unique_ptr<base::BoundedQueue<FrameMsg>> queue_;
  base::Thread dispatcher_;
  base::Thread loop_;  // last: started once everything above exists
};

}  // namespace

Starter DRMVaapiStarter(DRMOptions options) {
  return Starter{"drm_vaapi", "stream: using DRM/KMS + VA-API pipeline",
                 [options](Pipeline& p, const Settings& s) -> base::Result<Launch> {
                   if (!DRMVaapiAvailable()) return base::Error("DRM/VA-API not available");
                   if (s.FPS < 1) return base::Errorf("drm_vaapi: invalid frame rate {}", s.FPS);
                   // Passed to Launch as a shared pointer. If set-up fails, the destructor's Stop
                   // and Join return at once, because done_ is already set.
                   auto backend = std::make_shared<DRMVaapiBackend>(p, s, options);
                   if (base::Error err = backend->AwaitSetUp()) return err;
                   // The settings reported back carry the encoder actually opened and the size of
                   // the capture's mode.
                   Settings actual = s;
                   actual.Codec = backend->codec();
                   actual.Width = backend->width();
                   actual.Height = backend->height();
                   return Launch{backend, actual};
                 }};
}

}  // namespace stream
