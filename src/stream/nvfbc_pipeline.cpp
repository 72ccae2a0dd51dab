/*
 * Chooses an NVENC codec from the requested list and runs the NVIDIA zero-copy back-end.
 * NvFBCStarter checks the libraries, takes the first display and builds an NvFBCBackend, whose
 * "nvfbc-loop" thread initialises the native pipeline, starts capture and reports once through
 * Answer, while the start waits for that answer under a time limit. After a successful answer the
 * loop encodes one picture per frame interval and hands it, with a cursor sample, to the
 * pipeline's packet callback. Teardown always happens on the loop thread, which then sets done_
 * for Stop and AwaitSetUp.
 */
#include "stream/nvfbc_pipeline.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "base/thread.h"
#include "capture/nvfbc_capturer.h"
#include "cursor/cursor.h"
#include "stream/nvfbc_glue.h"

namespace stream {

// Takes the first usable entry of a comma-separated list: "av1, hevc" gives "hevc" with
// skipped_av1 set, "x264" gives "h264", "vp9" gives "", and "" or " , " gives "h264".
std::string NvencCodecChoice(const std::string& list, bool* skipped_av1) {
  if (skipped_av1) *skipped_av1 = false;
  bool any = false;
  size_t pos = 0;
  // pos becomes comma + 1, so the last entry is read, and a trailing comma yields an empty entry
  // that is skipped.
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string::npos) comma = list.size();
    std::string c(base::TrimSpace(std::string_view(list).substr(pos, comma - pos)));
    pos = comma + 1;
    if (c.empty()) continue;
    any = true;
    if (c.find("av1") != std::string::npos) {
      if (skipped_av1) *skipped_av1 = true;
      continue;
    }
    for (const char* h : {"hevc", "h265", "265"}) {
      if (c.find(h) != std::string::npos) return "hevc";
    }
    for (const char* h : {"h264", "264", "avc"}) {
      if (c.find(h) != std::string::npos) return "h264";
    }
  }
  // An empty string means entries were named but none is usable by NVENC; a list with no entries
  // defaults to H.264.
  return any ? "" : "h264";
}

namespace {

class NvFBCBackend : public Backend {
 public:
  NvFBCBackend(Pipeline& p, const Settings& s, std::string codec, const capture::Display& d, base::Clock& clock)
      : pipeline_(p),
        settings_(s),
        codec_(std::move(codec)),
        output_id_(static_cast<uint32_t>(d.ID)),
        mode_width_(d.Width),
        mode_height_(d.Height),
        clock_(clock),
        pipe_(std::make_unique<nvfbc::Pipe>()) {
    // Started in the body, after every member has been initialised, so the loop never sees a
    // half-built object.
    loop_ = base::Thread("nvfbc-loop", [this] { Loop(); });
  }
  ~NvFBCBackend() override {
    Stop();
    loop_.Join();
  }

  // The loop's set-up result; nullopt when `limit` passed first (the loop is
  // then told to quit and tears down by itself).
  std::optional<base::Error> AwaitSetUp(base::Duration limit) {
    // The timer sets timed_out_ under mu_, after which Answer records nothing, so a late result
    // cannot be mistaken for a success.
    auto timer = clock_.AfterFunc(limit, [this] {
      std::lock_guard<std::mutex> lock(mu_);
      timed_out_ = true;
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return answer_.has_value() || timed_out_; });
    timer->Stop();
    // With no answer, quit_ is cancelled outside mu_ and the loop tears down on its own.
    if (!answer_) {
      lock.unlock();
      quit_.Cancel();
      return std::nullopt;
    }
    base::Error err = *answer_;
    // On an error the start waits for done_, so the loop has finished teardown before the failure
    // is reported; a success returns at once while streaming goes on.
    if (err) cv_.wait(lock, [&] { return done_; });
    return err;
  }

  // A start that gave up waiting leaves the loop to end by itself: the loop
  // keeps its back-end alive until then, so the start never waits for a
  // set-up that hangs.
  void KeepUntilEnded(std::shared_ptr<NvFBCBackend> self) {
    std::lock_guard<std::mutex> lock(mu_);
    // Nothing is kept when the loop has already ended.
    if (!done_) self_ = std::move(self);
  }

  void ForceKeyframe() override {
    if (pipe_) nvfbc::ForceKeyframe(*pipe_);
  }
  void SetBitrate(int bitrate) override {
    if (pipe_) nvfbc::SetBitrate(*pipe_, bitrate);
  }
  // Can be called more than once; the destructor joins the thread after it.
  void Stop() override {
    quit_.Cancel();
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return done_; });
  }

 private:
  // Only the first answer counts, none after a timeout, and only a successful one sets streaming_.
  void Answer(base::Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    if (answer_ || timed_out_) return;
    answer_ = std::move(err);
    if (!*answer_) streaming_ = true;
    cv_.notify_all();
  }
  bool Streaming() {
    std::lock_guard<std::mutex> lock(mu_);
    return streaming_;
  }

  // Exceptions from Run are caught so teardown always runs. A streaming pipe is detached inside
  // pipeline_.LoopEnded; otherwise an error answer is posted, ignored when one exists, so no
  // waiter is left hanging.
  void Loop() {
    std::string panic;
    try {
      Run();
    } catch (const std::exception& e) {
      panic = e.what();
    } catch (...) {
      panic = "unknown fault";
    }
    if (!panic.empty()) QV_LOG("nvfbc: recovered panic in loop cleanup: {}", panic);
    std::unique_ptr<nvfbc::Pipe> pipe;
    if (Streaming()) {
      pipeline_.LoopEnded(this, [&] { pipe = std::move(pipe_); });
    } else {
      Answer(base::Error(panic.empty() ? "nvfbc: set-up ended" : "nvfbc: " + panic));
      pipe = std::move(pipe_);  // never published: no lock to take
    }
    if (pipe) nvfbc::PipelineClose(*pipe);
    pipe.reset();
    std::shared_ptr<NvFBCBackend> self;
    {
      // done_ and the notify wake Stop and AwaitSetUp; self_ is taken under mu_ and released after
      // it.
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
      self = std::move(self_);
      cv_.notify_all();
    }
    self.reset();  // may be the last reference: the thread is then joined later
  }

  void Run() {
    nvfbc::Pipe& p = *pipe_;
    // A nonzero output id tracks that output; 0 uses the default tracking.
    const int tracking = output_id_ != 0 ? NVFBC_TRACKING_OUTPUT : NVFBC_TRACKING_DEFAULT;
    std::string err;
    // PipelineInit on this thread makes the CUDA context current here, where EncodeStaging later
    // runs.
    if (nvfbc::PipelineInit(p, codec_, settings_.Width, settings_.Height, settings_.FPS, settings_.Bitrate, tracking,
                            output_id_, static_cast<uint32_t>(mode_width_), static_cast<uint32_t>(mode_height_),
                            &err) != 0) {
      QV_LOG("nvfbc pipeline init failed: {}", err);
      return Answer(base::Errorf("nvfbc pipeline init failed: {}", err));
    }
    QV_LOG("nvfbc: decoupled pipeline started: {} {}x{}@{}fps", codec_, settings_.Width, settings_.Height,
           settings_.FPS);
    // The first encoded picture is an IDR.
    nvfbc::ForceKeyframe(p);
    if (nvfbc::StartCapture(p) != 0) {
      QV_LOG("nvfbc: failed to start capture thread");
      return Answer(base::Error("nvfbc: failed to start capture thread"));
    }
    // Polls the capture thread's set-up every millisecond; a quit returns and Loop tears down.
    while (p.capture_init_done.load() == 0) {
      if (quit_.Cancelled()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (quit_.Cancelled()) return;  // the start gave up waiting: the pipeline is not ours to touch
    if (p.capture_init_done.load() < 0) {
      QV_LOG("nvfbc: capture thread init failed: {}", p.capture_init_err);
      return Answer(base::Errorf("nvfbc: capture thread init failed: {}", p.capture_init_err));
    }
    if (auto cerr = pipeline_.CursorSampler().Start()) {
      QV_LOG("nvfbc: cursor init failed (will send without cursor): {}", cerr.message());
    }
    // Screen 3840x2160 with capture 1920x1080 gives 0.5,0.5; the scale is only logged here.
    cursor::Size screen = cursor::ScreenSize();
    double sx = 1.0, sy = 1.0;
    if (screen.width > 0 && screen.height > 0) {
      sx = static_cast<double>(settings_.Width) / screen.width;
      sy = static_cast<double>(settings_.Height) / screen.height;
    }
    QV_LOG("nvfbc: cursor scale: screen={}x{} capture={}x{} scale={:.3f},{:.3f}", screen.width, screen.height,
           settings_.Width, settings_.Height, sx, sy);
    QV_LOG("nvfbc: capture thread ready, entering encode loop");
    Answer({});
    if (quit_.Cancelled()) return;  // the start gave up waiting
    Cycles(p);
  }

  void Cycles(nvfbc::Pipe& p) {
    // 60 fps gives 16,666,666 ns.
    const base::Duration interval = std::chrono::nanoseconds(1000000000LL / settings_.FPS);
    base::TimePoint deadline = clock_.Now();
    base::TimePoint stats_at = deadline;
    int64_t frames = 0, errors = 0, waiting = 0;
    std::vector<uint8_t> out;
    std::string err;
    for (;;) {
      if (quit_.Cancelled()) return;
      deadline += interval;
      base::TimePoint now = clock_.Now();
      // Ahead of schedule the loop sleeps, waking early on quit. Behind by less than one interval
      // it encodes at once; with a 16.7 ms interval, a deadline at 100 ms and now at 140 ms, the
      // deadline moves to 140 ms.
      if (deadline > now) {
        if (!clock_.SleepFor(deadline - now, &quit_)) return;
      } else if (now - deadline > interval) {
        deadline = now;  // far behind: no burst to catch up
      }
      if (!pipeline_.StillRunning(this)) return;
      if (p.capture_ended.load()) {
        QV_LOG("nvfbc: capture ended, stopping");
        return;
      }
      // Read on each cycle so a changed callback takes effect on the next picture.
      PacketCallback cb = pipeline_.Callback();
      bool key = false;
      int r = nvfbc::EncodeStaging(p, &out, &key, &err);
      if (r == 1) {
        waiting++;
        continue;
      }
      if (r < 0) {
        // Only the first ten errors are logged; waiting is reset after each five-second report
        // while frames and errors stay cumulative.
        if (++errors <= 10) QV_LOG("nvfbc: encode error {}: {}", r, err);
        continue;
      }
      if (out.empty()) continue;
      if (cb) {
        CursorInfo cursor = pipeline_.CursorSampler().Sample(cursor::Size{settings_.Width, settings_.Height});
        cb(std::span<const uint8_t>(out.data(), out.size()), key, cursor);
      }
      frames++;
      base::TimePoint t = clock_.Now();
      if (t - stats_at >= std::chrono::seconds(5)) {
        QV_LOG("nvfbc: {} frames, {} err, {} waiting, last={} bytes key={} enc={}us", frames, errors, waiting,
               out.size(), key, p.last_enc_us);
        waiting = 0;
        stats_at = t;
      }
      // Counted even when no callback is set.
      pipeline_.CountPicture(this, out.size());
    }
  }

  Pipeline& pipeline_;
  const Settings settings_;
  const std::string codec_;
  const uint32_t output_id_;
  const int mode_width_;
  const int mode_height_;
  base::Clock& clock_;
  base::CancelToken quit_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<base::Error> answer_;
  bool timed_out_ = false;
  bool streaming_ = false;
  bool done_ = false;
  std::shared_ptr<NvFBCBackend> self_;

  std::unique_ptr<nvfbc::Pipe> pipe_;  // detached under the pipeline lock
  base::Thread loop_;                  // last: started once everything above exists
};

}  // namespace

Starter NvFBCStarter(NvFBCOptions options) {
  return Starter{
      "nvfbc", "stream: using NVFBC zero-copy pipeline",
      [options](Pipeline& p, const Settings& s) -> base::Result<Launch> {
        // Checks run cheapest first and before a back-end thread exists.
        if (!nvfbc::ZeroCopyAvailable()) return base::Error("nvfbc zero-copy not available");
        base::Result<std::vector<capture::Display>> list =
            options.displays ? options.displays() : capture::NvFBCCapturer().Displays();
        if (!list.ok()) return base::Errorf("nvfbc displays: {}", list.error().message());
        if (list->empty()) return base::Error("no displays found");
        // Only the first display is used, and its size replaces the requested width and height.
        const capture::Display d = list->front();
        if (d.Width <= 0 || d.Height <= 0) return base::Errorf("nvfbc: display {} has no size", base::Quote(d.Name));
        if (s.FPS < 1) return base::Errorf("nvfbc: invalid frame rate {}", s.FPS);
        bool av1 = false;
        std::string codec = NvencCodecChoice(s.Codec, &av1);
        if (av1) QV_LOG("nvfbc: av1 needs NVENC API 12, skipped");
        if (codec.empty()) return base::Errorf("nvfbc: no NVENC codec in {}", base::Quote(s.Codec));
        Settings actual = s;
        actual.Width = d.Width;
        actual.Height = d.Height;
        auto backend = std::make_shared<NvFBCBackend>(p, actual, codec, d, *options.clock);
        // On a timeout the back-end keeps itself alive until its loop ends, so the start returns
        // at once.
        auto answer = backend->AwaitSetUp(options.setup_limit);
        if (!answer) {
          backend->KeepUntilEnded(backend);
          return base::Error("nvfbc: set-up did not finish in time");
        }
        if (*answer) return *answer;
        // The reported codec gains the suffix, for example "hevc_nvenc".
        actual.Codec = codec + "_nvenc";
        return Launch{backend, actual};
      }};
}

}  // namespace stream
