/*
 * Captures the screen from a PipeWire node on a dedicated task. StartNode creates a shared Impl
 * and a thread running Impl::Run, which builds the main loop, context, core and stream and then
 * blocks in the loop. The stream callbacks run on that loop: OnParamChanged records the negotiated
 * size and pixel format under Impl::mu, and OnProcess turns each buffer into a Frame, either a
 * duplicated DMA-BUF descriptor or a row-by-row copy, and offers it to the capturer's queue. Stop
 * sets quit and quits the loop under both mutexes, then joins the task. Start only probes the
 * desktop portal and returns an error on every path.
 */
#include "capture/pipewire_capturer.h"

#include <pthread.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "base/log.h"
#include "base/process.h"
#include "capture/pipewire_glue.h"
#include "capture/xrandr.h"

namespace capture {
namespace {

// Packs the first character into the low byte and the last into the top byte, the layout DRM
// fourcc codes use.
constexpr uint32_t Fourcc(char a, char b, char c, char d) {
  return static_cast<uint32_t>(a) | static_cast<uint32_t>(b) << 8 | static_cast<uint32_t>(c) << 16 |
         static_cast<uint32_t>(d) << 24;
}
// DRM names channels from the most significant byte down, so R,G,B,x in memory is XB24 and B,G,R,x
// is XR24; OnParamChanged pairs each SPA format with one of these four.
constexpr uint32_t kDrmXB24 = Fourcc('X', 'B', '2', '4');
constexpr uint32_t kDrmXR24 = Fourcc('X', 'R', '2', '4');
constexpr uint32_t kDrmAB24 = Fourcc('A', 'B', '2', '4');
constexpr uint32_t kDrmAR24 = Fourcc('A', 'R', '2', '4');

std::vector<Display> DefaultDisplays() { return {Display{0, "default", 1920, 1080}}; }

}  // namespace

// The running capture: PipeWire objects owned by the capture task, and the
// negotiated format, read by the stream callbacks on the same task.
struct PipeWireCapturer::Impl {
  // Not owned; it comes from pw::Load, which keeps it for the life of the process.
  const pw::Api* api = nullptr;
  // Points at the capturer's frames_; the destructor calls Stop, which joins the task before
  // frames_ is destroyed.
  base::BoundedQueue<Frame>* frames = nullptr;
  // Published under mu only while Run is about to enter or is inside the main loop, so Stop can
  // quit exactly that loop.
  pw_main_loop* loop = nullptr;
  pw_stream* stream = nullptr;
  // Registered with the stream and living inside Impl, which the task's own reference keeps alive
  // until Run returns.
  spa_hook listener{};
  std::mutex mu;  // guards loop, quit and the negotiated format
  // Covers a Stop that arrives before loop is published: Run checks it at publication and skips
  // the loop.
  bool quit = false;
  int width = 0;
  int height = 0;
  PixelFormat format = PixelFormat::kRedFirst;
  // Zero until the first Format parameter is parsed, which is why negotiated() reports zeros
  // before negotiation.
  uint32_t drm_format = 0;

  void OnParamChanged(uint32_t id, const spa_pod* param);
  void OnProcess();
  void Run(uint32_t node_id);
};

// Other parameter ids and a null param are ignored, and a parse failure leaves the previous values
// unchanged; any format outside the four cases falls back to red-first with AB24.
void PipeWireCapturer::Impl::OnParamChanged(uint32_t id, const spa_pod* param) {
  if (id != SPA_PARAM_Format || !param) return;
  spa_video_info_raw info;
  std::memset(&info, 0, sizeof info);
  if (spa_format_video_raw_parse(param, &info) < 0) return;
  std::lock_guard<std::mutex> lock(mu);
  width = static_cast<int>(info.size.width);
  height = static_cast<int>(info.size.height);
  switch (info.format) {
    case SPA_VIDEO_FORMAT_RGBx:
      format = PixelFormat::kRedFirst;
      drm_format = kDrmXB24;
      break;
    case SPA_VIDEO_FORMAT_BGRx:
      format = PixelFormat::kBlueFirst;
      drm_format = kDrmXR24;
      break;
    case SPA_VIDEO_FORMAT_RGBA:
      format = PixelFormat::kRedFirst;
      drm_format = kDrmAB24;
      break;
    case SPA_VIDEO_FORMAT_BGRA:
      format = PixelFormat::kBlueFirst;
      drm_format = kDrmAR24;
      break;
    default:
      format = PixelFormat::kRedFirst;
      drm_format = kDrmAB24;
      break;
  }
}

// A null buffer means none is ready, and nothing is done; every dequeued buffer is queued back on
// each path below.
void PipeWireCapturer::Impl::OnProcess() {
  pw_buffer* b = api->stream_dequeue_buffer(stream);
  if (!b) return;
  int width, height;
  PixelFormat format;
  uint32_t drm_format;
  {
    // The format is copied under the lock so negotiated() on another thread never sees a
    // half-updated set, and the lock is not held during the copy work.
    std::lock_guard<std::mutex> lock(mu);
    width = this->width;
    height = this->height;
    format = this->format;
    drm_format = this->drm_format;
  }
  // Before a format is known, or for a buffer with no data planes, the buffer goes straight back
  // and no frame is made.
  if (width <= 0 || height <= 0 || !b->buffer || b->buffer->n_datas == 0) {
    api->stream_queue_buffer(stream, b);
    return;
  }
  spa_data& d = b->buffer->datas[0];
  Frame f;
  f.Width = width;
  f.Height = height;
  f.Format = format;
  f.Timestamp = std::chrono::system_clock::now();
  bool have = false;
  // The descriptor is duplicated so the frame owns its own copy once the buffer is handed back to
  // PipeWire; a failed dup falls through to the memory path.
  if (d.type == SPA_DATA_DmaBuf && d.fd >= 0) {
    int fd = ::dup(static_cast<int>(d.fd));
    if (fd < 0) {
      QV_LOG("capture: dup dmabuf fd failed");
    } else {
      auto hw = std::make_shared<HWFrame>();
      hw->DMABufFD = fd;
      // With no chunk, the stride, offset and size are all zero.
      hw->DMABufStride = d.chunk ? static_cast<uint32_t>(d.chunk->stride) : 0;
      hw->DMABufOffset = d.chunk ? d.chunk->offset : 0;
      hw->DMABufSize = d.chunk ? d.chunk->size : 0;
      hw->DRMFormat = drm_format;
      f.HW = std::move(hw);
      have = true;
    }
  }
  // Memory path, used when there is no DMA-BUF or the dup failed; d.data is mapped because the
  // stream connects with PW_STREAM_FLAG_MAP_BUFFERS.
  if (!have && d.data && d.chunk) {
    // All four offered formats are 4 bytes per pixel, so a row of width 1920 is 7680 bytes; a
    // stride of 0 means rows are packed at that size.
    size_t row = static_cast<size_t>(width) * 4;
    size_t stride = d.chunk->stride > 0 ? static_cast<size_t>(d.chunk->stride) : row;
    // The offset is wrapped into the block; a maxsize of 0 uses modulus 1, so offset and avail are
    // both 0 and no rows are copied.
    size_t offset = d.chunk->offset % (d.maxsize ? d.maxsize : 1);
    size_t avail = d.maxsize > offset ? d.maxsize - offset : 0;
    const auto* src = static_cast<const uint8_t*>(d.data) + offset;
    // Example: height 1080, stride and row 7680, avail 7680000; the loop below trims rows until
    // rows times 7680 fits, which leaves 1000 rows.
    size_t rows = static_cast<size_t>(height);
    // A stride shorter than one row cannot hold the pixels, so nothing is copied.
    if (stride < row) rows = 0;
    // Only whole rows that lie inside the mapped block.
    while (rows > 0 && (rows - 1) * stride + row > avail) --rows;
    f.Data.resize(rows * row);
    for (size_t y = 0; y < rows; ++y) std::memcpy(f.Data.data() + y * row, src + y * stride, row);
    // A frame with zero copied rows is not pushed.
    have = rows > 0;
  }
  // The buffer goes back before the push because the frame already holds its own pixels or its own
  // descriptor.
  api->stream_queue_buffer(stream, b);
  if (have) (void)frames->TryPush(std::move(f));  // a full queue drops it (a HW frame closes its copy)
}

// Objects are created as main loop, context, core, then stream, and destroyed in reverse order;
// each failure path destroys only what already exists.
void PipeWireCapturer::Impl::Run(uint32_t node_id) {
  pw_main_loop* main_loop = api->main_loop_new(nullptr);
  if (!main_loop) {
    QV_LOG("capture: pipewire main loop failed");
    return;
  }
  pw_context* context = api->context_new(api->main_loop_get_loop(main_loop), nullptr, 0);
  pw_core* core = context ? api->context_connect(context, nullptr, 0) : nullptr;
  if (!core) {
    QV_LOG("capture: pipewire connect failed");
    if (context) api->context_destroy(context);
    api->main_loop_destroy(main_loop);
    return;
  }
  pw_properties* props =
      api->properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Screen",
                          PW_KEY_NODE_NAME, "quorvane-capture", nullptr);
  stream = api->stream_new(core, "quorvane-capture", props);
  if (!stream) {
    QV_LOG("capture: pipewire stream failed");
    api->core_disconnect(core);
    api->context_destroy(context);
    api->main_loop_destroy(main_loop);
    return;
  }
  // One static table serves every Impl; each callback recovers its Impl from the data pointer,
  // which is `this` as passed to stream_add_listener.
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.param_changed = [](void* data, uint32_t id, const spa_pod* param) {
      static_cast<Impl*>(data)->OnParamChanged(id, param);
    };
    e.process = [](void* data) { static_cast<Impl*>(data)->OnProcess(); };
    return e;
  }();
  api->stream_add_listener(stream, &listener, &events, this);

  // The 1024-byte buffer holds the single EnumFormat object, and params points into it, so it must
  // stay alive through stream_connect.
  uint8_t buf[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof buf);
  spa_rectangle size_def = SPA_RECTANGLE(1920, 1080), size_min = SPA_RECTANGLE(1, 1),
                size_max = SPA_RECTANGLE(7680, 4320);
  spa_fraction rate_def = SPA_FRACTION(30, 1), rate_min = SPA_FRACTION(0, 1), rate_max = SPA_FRACTION(144, 1);
  const spa_pod* params[1];
  // Offers raw video with BGRx as default and BGRx, RGBx and RGBA as choices (the count 4 includes
  // the default), a size of 1x1 to 7680x4320 with default 1920x1080, and a rate of 0 to 144 with
  // default 30.
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(4, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_RGBx,
                             SPA_VIDEO_FORMAT_RGBA),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size_def, &size_min, &size_max),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate_def, &rate_min, &rate_max)));
  // The stream is an input autoconnected to node_id; a negative return skips the loop and goes
  // straight to teardown.
  int rc = api->stream_connect(stream, SPA_DIRECTION_INPUT, node_id,
                               static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                               params, 1);
  if (rc < 0) {
    QV_LOG("capture: pipewire stream connect failed: {}", rc);
  } else {
    bool run;
    {
      // Publishing loop and reading quit under the same lock that Stop takes means a Stop either
      // sets quit first and the loop is skipped, or sees loop and quits it.
      std::lock_guard<std::mutex> lock(mu);
      loop = main_loop;
      run = !quit;
    }
    if (run) api->main_loop_run(main_loop);
    // loop is cleared under the lock before teardown so Stop never calls main_loop_quit on a
    // destroyed loop.
    std::lock_guard<std::mutex> lock(mu);
    loop = nullptr;
  }
  api->stream_destroy(stream);
  stream = nullptr;
  api->core_disconnect(core);
  api->context_destroy(context);
  api->main_loop_destroy(main_loop);
}

PipeWireCapturer::PipeWireCapturer() : frames_(2) {}

// Stop runs before the members are destroyed, so the task is joined while frames_ still exists.
PipeWireCapturer::~PipeWireCapturer() { Stop(); }

base::Result<std::vector<Display>> PipeWireCapturer::Displays() {
  auto out = RunXrandr();
  if (!out.ok()) return DefaultDisplays();
  auto list = ParseConnectedOutputs(*out);
  if (list.empty()) return DefaultDisplays();
  return list;
}

// Runs gdbus through bash with a 30-second limit, capturing stdout for the message and discarding
// stderr; a failed spawn, a timeout, a non-zero exit and a successful call each give an error
// wrapped with "screen capture permission".
base::Error PipeWireCapturer::Start(int /*display*/, int /*fps*/) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (running_) return base::Error("already running");
  }
  base::SpawnOptions o;
  o.argv = {"bash", "-c",
            "gdbus call --session --dest org.freedesktop.portal.Desktop --object-path "
            "/org/freedesktop/portal/desktop --method org.freedesktop.portal.ScreenCast.CreateSession "
            "\"{'session_handle_token': <'quorvane'>}\" 2>/dev/null"};
  o.stdout_mode = base::StdioMode::kPipe;
  o.stderr_mode = base::StdioMode::kNull;
  auto r = base::Run(o, std::chrono::seconds(30));
  base::Error cause;
  if (!r.ok()) {
    cause = base::Errorf("xdg-desktop-portal screencast not available: {} (output: )", r.error().message());
  } else if (r->timed_out || r->exit_code != 0) {
    std::string why = r->timed_out ? "timed out" : fmt::format("exit status {}", r->exit_code);
    cause = base::Errorf("xdg-desktop-portal screencast not available: {} (output: {})", why, r->out);
  } else {
    cause = base::Error("xdg-desktop-portal flow not yet fully implemented");
  }
  return cause.Wrap("screen capture permission");
}

base::Error PipeWireCapturer::StartNode(uint32_t node_id) {
  // mu_ is held for the whole start, so two concurrent calls cannot both pass the running_ check.
  std::lock_guard<std::mutex> lock(mu_);
  if (running_) return base::Error("already running");
  const pw::Api* api = pw::Load();
  if (!api) {
    QV_LOG("capture: libpipewire-0.3.so.0 not found; screen capture disabled");
    return base::Error("libpipewire-0.3.so.0 not found");
  }
  // Joins any earlier thread still held in task_ before task_ is reassigned.
  task_.Join();
  // Shared between the capturer and the thread's lambda, so negotiated() can keep using a copy it
  // took from impl_ while Stop resets impl_.
  auto impl = std::make_shared<Impl>();
  impl->api = api;
  impl->frames = &frames_;
  impl_ = impl;
  running_ = true;
  task_ = base::Thread("pipewire-loop", [impl, node_id] {
    pthread_setname_np(pthread_self(), "pipewire-capture");
    impl->Run(node_id);
  });
  return {};
}

// Copies impl_ under mu_ and then locks only impl->mu, never both at once; it reports zeros before
// StartNode and after Stop.
PipeWireCapturer::Negotiated PipeWireCapturer::negotiated() {
  std::shared_ptr<Impl> impl;
  {
    std::lock_guard<std::mutex> lock(mu_);
    impl = impl_;
  }
  if (!impl) return {};
  std::lock_guard<std::mutex> lock(impl->mu);
  return {impl->width, impl->height, impl->format, impl->drm_format};
}

// Locks mu_ before impl_->mu, the same order negotiated() follows; task_ is moved out under mu_
// and joined after mu_ is released, and impl_ is dropped only after the join.
void PipeWireCapturer::Stop() {
  base::Thread task;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (impl_) {
      std::lock_guard<std::mutex> l(impl_->mu);
      impl_->quit = true;
      if (impl_->loop) impl_->api->main_loop_quit(impl_->loop);
    }
    running_ = false;
    task = std::move(task_);
  }
  task.Join();
  std::lock_guard<std::mutex> lock(mu_);
  impl_.reset();
}

}  // namespace capture
