/*
 * Captures the screen through NvFBC into system memory on a thread of its own, and lists the
 * library's outputs as displays. Displays and Start each load the library, get the function list,
 * open a handle and read its status. Start then chooses an output, stores it in tracked_ under
 * mu_, and hands the handle to Loop, which owns it from then on. Loop opens a capture session,
 * copies each grabbed picture into a Frame pushed to frames_, reopens the session when asked to,
 * and clears running_ as it leaves; Stop sets stop_ and joins the loop.
 */
#include "capture/nvfbc_capturer.h"

#include <pthread.h>

#include <chrono>
#include <cstring>

#include "base/log.h"
#include "capture/nvfbc_glue.h"
#include "capture/xrandr.h"

namespace capture {
namespace {

// A handle destroyed on every path once created.
class Handle {
 public:
  explicit Handle(const NVFBC_API_FUNCTION_LIST& fl) : fl_(fl) {}
  ~Handle() {
    // Destroys only a handle that Create made and Release did not hand away, so each early return
    // in Displays and Start still cleans up.
    if (created_) nvfbc::DestroyHandle(fl_, handle_);
  }
  NVFBCSTATUS Create() {
    NVFBCSTATUS st = nvfbc::CreateHandle(fl_, &handle_);
    created_ = st == NVFBC_SUCCESS;
    return st;
  }
  // Hands the handle over (to the capture loop); no longer destroyed here.
  NVFBC_SESSION_HANDLE Release() {
    created_ = false;
    return handle_;
  }
  NVFBC_SESSION_HANDLE get() const { return handle_; }

 private:
  const NVFBC_API_FUNCTION_LIST& fl_;
  NVFBC_SESSION_HANDLE handle_ = 0;
  bool created_ = false;
};

std::string OutputName(const NVFBC_RANDR_OUTPUT_INFO& o) {
  return std::string(o.name, strnlen(o.name, sizeof o.name));
}

uint32_t OutputCount(const NVFBC_GET_STATUS_PARAMS& st) {
  // Clamps the reported count to the array size (a reported 7 becomes 5), so indexing outputs
  // stays in range.
  return st.dwOutputNum < NVFBC_OUTPUT_MAX ? st.dwOutputNum : NVFBC_OUTPUT_MAX;
}

bool BoxEmpty(const NVFBC_BOX& b) { return b.w == 0 || b.h == 0; }

}  // namespace

NvFBCCapturer::~NvFBCCapturer() { Stop(); }

base::Result<std::vector<Display>> NvFBCCapturer::Displays() {
  if (nvfbc::Load() != 0) return base::Error("nvfbc: library not available");
  NVFBC_API_FUNCTION_LIST fl;
  if (NVFBCSTATUS st = nvfbc::GetFunctions(&fl); st != NVFBC_SUCCESS) {
    return base::Errorf("nvfbc: NvFBCCreateInstance failed: {}", static_cast<int>(st));
  }
  Handle handle(fl);
  if (NVFBCSTATUS st = handle.Create(); st != NVFBC_SUCCESS) {
    return base::Errorf("nvfbc: create handle failed: {}", static_cast<int>(st));
  }
  NVFBC_GET_STATUS_PARAMS status;
  if (NVFBCSTATUS st = nvfbc::GetStatus(fl, handle.get(), &status); st != NVFBC_SUCCESS) {
    return base::Errorf("nvfbc: get status failed: {}", static_cast<int>(st));
  }
  std::vector<Display> list;
  if (status.bXRandRAvailable) {
    for (uint32_t i = 0; i < OutputCount(status); ++i) {
      const auto& o = status.outputs[i];
      Display d;
      d.ID = o.dwId;
      d.Name = OutputName(o);
      auto mode = DetectXrandrMode(d.Name);
      // A mode found through XRandR wins over the tracked box's size; the box still supplies the
      // position.
      if (mode.width > 0 && mode.height > 0) {
        d.Width = mode.width;
        d.Height = mode.height;
      } else {
        d.Width = static_cast<int>(o.trackedBox.w);
        d.Height = static_cast<int>(o.trackedBox.h);
      }
      d.X = static_cast<int>(o.trackedBox.x);
      d.Y = static_cast<int>(o.trackedBox.y);
      list.push_back(std::move(d));
    }
  }
  if (list.empty()) {
    Display d;
    d.Name = "screen";
    d.Width = static_cast<int>(status.screenSize.w);
    d.Height = static_cast<int>(status.screenSize.h);
    list.push_back(std::move(d));
  }
  return list;
}

base::Error NvFBCCapturer::Start(int display, int /*fps*/) {
  std::lock_guard<std::mutex> lock(mu_);
  if (running_) return base::Error("already running");
  if (nvfbc::Load() != 0) return base::Error("nvfbc: failed to load libnvidia-fbc.so.1");
  // Collects a previous loop that cleared running_ by itself before a new one replaces it.
  loop_.Join();  // a loop that ended on its own
  NVFBC_API_FUNCTION_LIST fl;
  if (NVFBCSTATUS st = nvfbc::GetFunctions(&fl); st != NVFBC_SUCCESS) {
    return base::Errorf("nvfbc: NvFBCCreateInstance failed: {}", static_cast<int>(st));
  }
  Handle handle(fl);
  if (NVFBCSTATUS st = handle.Create(); st != NVFBC_SUCCESS) {
    return base::Errorf("nvfbc: create handle failed: {}", static_cast<int>(st));
  }
  NVFBC_GET_STATUS_PARAMS status;
  if (NVFBCSTATUS st = nvfbc::GetStatus(fl, handle.get(), &status); st != NVFBC_SUCCESS) {
    return base::Errorf("nvfbc: get status failed: {}", static_cast<int>(st));
  }
  if (!status.bIsCapturePossible) return base::Error("nvfbc: capture not possible on this system");

  // The requested output when its region is not empty (an index out of range
  // counts as 0), else the first output with a region, else the whole screen.
  Tracked t;
  const NVFBC_RANDR_OUTPUT_INFO* chosen = nullptr;
  uint32_t n = status.bXRandRAvailable ? OutputCount(status) : 0;
  if (n > 0) {
    // Example: with 3 outputs, display 4 or -1 falls back to index 0.
    uint32_t idx = display >= 0 && static_cast<uint32_t>(display) < n ? static_cast<uint32_t>(display) : 0;
    if (!BoxEmpty(status.outputs[idx].trackedBox)) {
      chosen = &status.outputs[idx];
    } else {
      for (uint32_t i = 0; i < n && !chosen; ++i) {
        if (!BoxEmpty(status.outputs[i].trackedBox)) chosen = &status.outputs[i];
      }
    }
  }
  if (chosen) {
    t.output_id = chosen->dwId;
    t.output_name = OutputName(*chosen);
    t.width = static_cast<int>(chosen->trackedBox.w);
    t.height = static_cast<int>(chosen->trackedBox.h);
    auto mode = DetectXrandrMode(t.output_name);
    // A mode size is recorded only when it differs from the tracked box; Loop passes these fields
    // to CreateSession as the frame size.
    if (mode.width > 0 && mode.height > 0 && (mode.width != t.width || mode.height != t.height)) {
      t.mode_width = mode.width;
      t.mode_height = mode.height;
    }
  } else {
    t.output_id = 0;
    t.output_name = "screen";
    t.width = static_cast<int>(status.screenSize.w);
    t.height = static_cast<int>(status.screenSize.h);
  }
  tracked_ = t;
  running_ = true;
  stop_.store(false);
  // From here Loop owns the handle, and Handle's destructor no longer destroys it when Start
  // returns.
  NVFBC_SESSION_HANDLE h = handle.Release();
  // The lambda copies the function list, handle and output, but it also captures this, so the
  // capturer must outlive the thread; the destructor's Stop joins it to ensure that.
  loop_ = base::Thread("nvfbc-capture", [this, fl, h, t] { Loop(fl, h, t); });
  return {};
}

void NvFBCCapturer::Stop() {
  base::Thread loop;
  {
    std::lock_guard<std::mutex> lock(mu_);
    running_ = false;
    stop_.store(true);
    // The thread is moved out under the lock and joined after the lock is released, because Loop
    // takes mu_ as its last step and would otherwise wait forever on a Stop that holds it.
    loop = std::move(loop_);
  }
  loop.Join();
}

NvFBCCapturer::Tracked NvFBCCapturer::tracked() const {
  std::lock_guard<std::mutex> lock(mu_);
  return tracked_;
}

void NvFBCCapturer::Loop(NVFBC_API_FUNCTION_LIST fl, NVFBC_SESSION_HANDLE handle, Tracked t) {
  pthread_setname_np(pthread_self(), "nvfbc-capture");
  // Output id 0 marks the whole-screen fallback chosen in Start.
  NVFBC_TRACKING_TYPE tracking = t.output_id != 0 ? NVFBC_TRACKING_OUTPUT : NVFBC_TRACKING_SCREEN;
  auto width = static_cast<uint32_t>(t.mode_width);
  auto height = static_cast<uint32_t>(t.mode_height);
  void* buffer = nullptr;
  bool have_session = false;
  auto open_session = [&]() -> bool {
    NVFBCSTATUS st = nvfbc::CreateSession(fl, handle, tracking, t.output_id, width, height);
    if (st != NVFBC_SUCCESS) {
      QV_LOG("nvfbc: create capture session failed: {} ({})", static_cast<int>(st), nvfbc::ErrorStr(fl, handle));
      return false;
    }
    have_session = true;
    st = nvfbc::ToSysSetUp(fl, handle, &buffer);
    if (st != NVFBC_SUCCESS) {
      QV_LOG("nvfbc: to-system set-up failed: {} ({})", static_cast<int>(st), nvfbc::ErrorStr(fl, handle));
      return false;
    }
    return true;
  };
  auto close_session = [&] {
    if (have_session) nvfbc::DestroySession(fl, handle);
    have_session = false;
    buffer = nullptr;
  };

  bool ok = open_session();
  // stop_ is read only between grabs, so Stop waits for the grab in progress to return.
  while (ok && !stop_.load()) {
    NVFBC_FRAME_GRAB_INFO info;
    NVFBCSTATUS st = nvfbc::ToSysGrab(fl, handle, &info, 100);
    if (st == NVFBC_ERR_MUST_RECREATE) {
      // The mode changed: a new session, or the loop ends.
      close_session();
      // A failed reopen sets ok to false, which ends the loop.
      ok = open_session();
      continue;
    }
    if (st != NVFBC_SUCCESS) {
      QV_LOG("nvfbc: grab failed: {} ({})", static_cast<int>(st), nvfbc::ErrorStr(fl, handle));
      break;
    }
    if (!buffer || info.dwByteSize == 0) continue;
    Frame f;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    // Copied, so the Frame owns its bytes apart from the session's buffer.
    f.Data.assign(bytes, bytes + info.dwByteSize);
    f.Width = static_cast<int>(info.dwWidth);
    f.Height = static_cast<int>(info.dwHeight);
    f.Timestamp = std::chrono::system_clock::now();
    (void)frames_.TryPush(std::move(f));  // a full queue drops the picture
  }
  close_session();
  // The handle Start released is destroyed here, after the session.
  nvfbc::DestroyHandle(fl, handle);
  std::lock_guard<std::mutex> lock(mu_);
  // Cleared under mu_, so a later Start sees the loop gone and joins it before starting another.
  running_ = false;
}

}  // namespace capture
