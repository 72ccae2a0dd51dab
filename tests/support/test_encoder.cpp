/*
 * Supplies a stream back-end that needs no GPU: TestEncoderStarter checks the codec list, size and
 * frame rate, then launches a TestEncoder, whose constructor starts its producer thread right
 * away. The producer (Loop) builds one I_PCM picture per interval, decides whether it is a key
 * picture, samples the pointer and pushes it into a bounded queue of 8; a second thread (Deliver)
 * pops pictures and hands them to the pipeline's callback. When the queue is full the picture is
 * dropped and the next one is forced to be a key picture. Stop cancels the shared token and blocks
 * until Loop has closed the queue, joined the delivery thread and set ended_ under mu_.
 */
#include "support/test_encoder.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/queue.h"
#include "cursor/sampler.h"
#include "support/h264_ipcm.h"

namespace testsupport {
namespace {

// Splits on commas, trims spaces and tabs, and wants an exact "h264" entry: " vp9 , h264" gives
// "vp9" and "h264", so true; "h2645" is false. An empty list gives one empty entry, so false. An
// all-blank entry becomes "" because erase(0, npos) clears it.
bool NamesH264(const std::string& list) {
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string::npos) comma = list.size();
    std::string c = list.substr(pos, comma - pos);
    c.erase(0, c.find_first_not_of(" \t"));
    c.erase(c.find_last_not_of(" \t") + 1);
    if (c == "h264") return true;
    pos = comma + 1;
  }
  return false;
}

// Owns two threads, the producer and the delivery thread; every shared flag between them and Stop
// is atomic or guarded by mu_.
class TestEncoder : public stream::Backend {
 public:
  TestEncoder(stream::Pipeline& p, const stream::Settings& s, base::Clock& clock)
      : pipeline_(p), settings_(s), clock_(clock), writer_(s.Width, s.Height) {
    // The thread starts in the body, after every member, the queue and the writer included, is
    // already constructed.
    loop_ = std::thread([this] { Loop(); });
  }
  ~TestEncoder() override {
    Stop();
    if (loop_.joinable()) loop_.join();
  }

  void ForceKeyframe() override { key_requested_ = true; }
  void SetBitrate(int bitrate) override { QV_LOG("test encoder: bitrate {}", bitrate); }
  // Returns only once Loop has set ended_, which comes after the delivery thread is joined, so no
  // callback runs after Stop. A second call, such as the one from the destructor, sees ended_
  // already true and returns at once.
  void Stop() override {
    quit_.Cancel();
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return ended_; });
  }

 private:
  struct Picture {
    std::string data;
    bool key = false;
    stream::CursorInfo cursor;
  };

  void Loop() {
    pthread_setname_np(pthread_self(), "test-encoder");
    std::thread delivery([this] { Deliver(); });
    if (auto err = pipeline_.CursorSampler().Start()) QV_LOG("test encoder: cursor: {}", err.message());
    // With FPS 30 the interval is 1000000000 / 30 = 33333333 ns. FPS is at least 1, because the
    // starter rejects smaller values.
    const base::Duration interval = std::chrono::nanoseconds(1000000000LL / settings_.FPS);
    base::TimePoint next = clock_.Now();
    int64_t since_key = 0;
    for (int64_t n = 0;; n++) {
      if (quit_.Cancelled() || !pipeline_.StillRunning(this)) break;
      // A key picture is asked for, follows a lost one, or is due.
      const bool asked = key_requested_.exchange(false);
      // since_key is 1 right after a key picture and grows by one with each repeat, so at FPS 30
      // the key pictures fall on n = 0, 60, 120 and so on. Because of short-circuit evaluation,
      // lost_ is not cleared when n is 0 or a request is pending, so it makes the following
      // picture a key picture too.
      bool key = n == 0 || asked || lost_.exchange(false) || since_key >= 2LL * settings_.FPS;
      if (asked) QV_LOG("test encoder: key picture on request");
      Picture pic;
      pic.key = key;
      if (key) {
        pic.data = writer_.KeyPicture(TestPicture(settings_.Width, settings_.Height, n));
        since_key = 1;
      } else {
        pic.data = writer_.RepeatPicture();
        since_key++;
      }
      pic.cursor = pipeline_.CursorSampler().Sample();
      size_t size = pic.data.size();
      if (!queue_.TryPush(std::move(pic))) {
        // The client side is behind: this picture is lost, so the next one
        // must stand on its own.
        lost_ = true;
      }
      // Counted with its size even when TryPush dropped it.
      pipeline_.CountPicture(this, size);
      next += interval;
      base::TimePoint now = clock_.Now();
      // For example, at a 33 ms interval, a loop that is 100 ms late resets next to now, so it
      // does not emit a burst of catch-up pictures.
      if (now - next > interval) next = now;  // far behind: start over from now
      // When SleepFor returns false, the loop ends; a cancelled quit_ is expected to cause that.
      if (next > now && !clock_.SleepFor(next - now, &quit_)) break;
    }
    // Closing lets the delivery thread drain the queue and leave. Joining it before LoopEnded and
    // before setting ended_ keeps any callback from coming after either.
    queue_.Close();
    delivery.join();
    pipeline_.LoopEnded(this);
    QV_LOG("test encoder: loop ended");
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  void Deliver() {
    pthread_setname_np(pthread_self(), "test-delivery");
    while (auto pic = queue_.Pop()) {
      // When no callback is set, the popped picture is simply discarded.
      if (auto cb = pipeline_.Callback()) {
        const auto* p = reinterpret_cast<const uint8_t*>(pic->data.data());
        cb(std::span<const uint8_t>(p, pic->data.size()), pic->key, pic->cursor);
      }
    }
  }

  stream::Pipeline& pipeline_;
  const stream::Settings settings_;
  base::Clock& clock_;
  IPCMWriter writer_;
  base::CancelToken quit_;
  std::atomic<bool> key_requested_{false};
  std::atomic<bool> lost_{false};
  // The queue holds at most 8 pictures; once they are waiting, new pictures are lost.
  base::BoundedQueue<Picture> queue_{8};
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
  std::thread loop_;
};

}  // namespace

// The lambda holds `clock` by reference, so the clock must outlive every launch. The checks run in
// order (codec, then size, then rate). For example, 1920x1080 is rejected because 1080 % 16 = 8,
// while 1280x720 passes. The rate check keeps the division in Loop from being by zero.
stream::Starter TestEncoderStarter(base::Clock& clock) {
  return stream::Starter{
      "test", "stream: using test encoder pipeline",
      [&clock](stream::Pipeline& p, const stream::Settings& s) -> base::Result<stream::Launch> {
        if (!NamesH264(s.Codec)) return base::Errorf("test encoder: no h264 in {}", s.Codec);
        if (s.Width <= 0 || s.Height <= 0 || s.Width % 16 != 0 || s.Height % 16 != 0) {
          return base::Errorf("test encoder: size {}x{} is not a multiple of 16", s.Width, s.Height);
        }
        if (s.FPS <= 0) return base::Errorf("test encoder: invalid frame rate {}", s.FPS);
        stream::Settings actual = s;
        actual.Codec = "h264_test";
        // The encoder gets the requested settings, while the launch reports a copy whose codec is
        // renamed to "h264_test".
        return stream::Launch{std::make_shared<TestEncoder>(p, s, clock), actual};
      }};
}

}  // namespace testsupport
