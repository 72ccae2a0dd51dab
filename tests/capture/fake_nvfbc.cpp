// A stand-in for libnvidia-fbc.so.1 that behaves like a small driver. It reads
// its scenario on every call from the file named by QV_FAKE_NVFBC, one item a
// line:
//   screen W H                 the X screen's size
//   xrandr 0|1                 XRandR available
//   possible 0|1               capture possible
//   output ID NAME X Y W H     an output and its tracked box (up to 5)
//   fail STEP STATUS [AFTER]   STEP (CreateInstance, CreateHandle, GetStatus,
//                              CreateCaptureSession, ToSysSetUp, ToSysGrabFrame,
//                              ToCudaSetUp, ToCudaGrabFrame)
//                              answers STATUS, after AFTER calls that succeed
//                              (counted per handle)
//   grabs R...                 grab results in turn (ok, recreate, fail);
//                              "ok" once they are used up
// Every call is appended with its version word to the file named by
// QV_FAKE_NVFBC_RECORD. A wrong version word gets NVFBC_ERR_API_VERSION.
// The CUDA capture's device memory is host memory: every grab points the
// caller at an NV12 picture n of the session's frame size (luma
// (x + y + 8n) mod 256, chroma 128), n counting the grabs that succeeded.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/nvfbc_api.h"

namespace {

// One output as a scenario line gives it; the box is copied unchanged into the trackedBox that
// GetStatus reports.
struct Output {
  uint32_t id = 0;
  std::string name;
  NVFBC_BOX box{};
};

// Fields the scenario file doesn't set keep these defaults, so an absent or empty file gives a
// 1920x1080 screen with XRandR, capture possible, no outputs, no failures and every grab ok.
struct Scenario {
  uint32_t screen_w = 1920, screen_h = 1080;
  bool xrandr = true;
  bool possible = true;
  std::vector<Output> outputs;
  std::map<std::string, std::pair<int, int>> fail;  // status, calls that succeed first
  std::vector<std::string> grabs;
};

// mu guards every global below; each entry point takes it first, so calls from several threads are
// handled one at a time.
std::mutex mu;
// Incremented before use, so handles are numbered 1, 2, ... for as long as the library is loaded;
// CreateHandle's reset does not touch it.
uint64_t next_handle = 0;
// Position in the scenario's grabs list; it advances on every grab that passes the version and
// failure checks, including the ones that answer recreate or fail.
size_t grab_index = 0;
uint32_t frame_counter = 0;
// Set by CreateCaptureSession and read by the set-up and grab calls to size and fill the buffer.
NVFBC_SIZE frame_size{};
uint32_t tracked_output = 0;
// Picture memory shared by both capture kinds; each set-up call reallocates it, so a pointer
// handed out earlier stops being valid.
std::vector<uint8_t> buffer;
std::map<std::string, int> calls;  // per step, since the last handle was created

// Re-read on every call, so a test may rewrite the file between calls; unknown keys are ignored, a
// second fail line for the same step replaces the first, and several grabs lines append to one
// list.
Scenario Load() {
  Scenario s;
  const char* path = std::getenv("QV_FAKE_NVFBC");
  // Without the variable the defaults apply.
  if (!path) return s;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string key;
    f >> key;
    if (key == "screen") {
      f >> s.screen_w >> s.screen_h;
    } else if (key == "xrandr") {
      f >> s.xrandr;
    } else if (key == "possible") {
      f >> s.possible;
    } else if (key == "output") {
      Output o;
      f >> o.id >> o.name >> o.box.x >> o.box.y >> o.box.w >> o.box.h;
      s.outputs.push_back(o);
    } else if (key == "fail") {
      std::string step;
      int status = 0, after = 0;
      f >> step >> status;
      // A missing AFTER means the step fails from its first call on.
      if (!(f >> after)) after = 0;
      s.fail[step] = {status, after};
    } else if (key == "grabs") {
      for (std::string g; f >> g;) s.grabs.push_back(g);
    }
  }
  return s;
}

// The file is opened in append mode for each line, so the record keeps growing across handles;
// without the variable nothing is written.
void Record(const std::string& line) {
  const char* path = std::getenv("QV_FAKE_NVFBC_RECORD");
  if (!path) return;
  std::ofstream(path, std::ios::app) << line << "\n";
}

// Eight hex digits after 0x make ten characters, which fit the buffer with the terminator.
std::string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

// Returns 0 for success or else the scripted status. The count is incremented before the check:
// with "fail CreateCaptureSession 2 1" the first call sees n=1 <= 1 and succeeds, and the second
// sees n=2 and returns 2.
int Failure(const Scenario& s, const char* step) {
  int n = ++calls[step];
  auto it = s.fail.find(step);
  if (it == s.fail.end() || n <= it->second.second) return 0;
  return it->second.first;
}

const char* LastError(NVFBC_SESSION_HANDLE) { return "fake driver error"; }

NVFBCSTATUS CreateHandle(NVFBC_SESSION_HANDLE* h, NVFBC_CREATE_HANDLE_PARAMS* p) {
  std::lock_guard<std::mutex> lock(mu);
  Record("CreateHandle " + Hex(p->dwVersion));
  if (p->dwVersion != NVFBC_CREATE_HANDLE_PARAMS_VER) return NVFBC_ERR_API_VERSION;
  // The failure check comes before a handle is issued, so a failed CreateHandle leaves nothing to
  // destroy.
  Scenario s = Load();
  if (int st = Failure(s, "CreateHandle")) return static_cast<NVFBCSTATUS>(st);
  *h = ++next_handle;
  grab_index = 0;
  frame_counter = 0;
  // Clearing after the check makes every step's count start over for the new handle,
  // CreateHandle's own count included, together with the grab script and the frame numbering.
  calls.clear();
  // Tests pair this "handle N" line with DestroyHandle's record.
  Record("handle " + std::to_string(*h));
  return NVFBC_SUCCESS;
}

NVFBCSTATUS DestroyHandle(NVFBC_SESSION_HANDLE h, NVFBC_DESTROY_HANDLE_PARAMS* p) {
  std::lock_guard<std::mutex> lock(mu);
  // The handle id goes into the record so each destroy can be matched to the create that issued
  // it.
  Record("DestroyHandle " + Hex(p->dwVersion) + " handle " + std::to_string(h));
  if (p->dwVersion != NVFBC_DESTROY_HANDLE_PARAMS_VER) return NVFBC_ERR_API_VERSION;
  return NVFBC_SUCCESS;
}

NVFBCSTATUS GetStatus(NVFBC_SESSION_HANDLE, NVFBC_GET_STATUS_PARAMS* p) {
  std::lock_guard<std::mutex> lock(mu);
  Record("GetStatus " + Hex(p->dwVersion));
  if (p->dwVersion != NVFBC_GET_STATUS_PARAMS_VER) return NVFBC_ERR_API_VERSION;
  Scenario s = Load();
  if (int st = Failure(s, "GetStatus")) return static_cast<NVFBCSTATUS>(st);
  p->bIsCapturePossible = s.possible ? NVFBC_TRUE : NVFBC_FALSE;
  p->screenSize = NVFBC_SIZE{s.screen_w, s.screen_h};
  p->bXRandRAvailable = s.xrandr ? NVFBC_TRUE : NVFBC_FALSE;
  uint32_t n = 0;
  for (const auto& o : s.outputs) {
    // Outputs past NVFBC_OUTPUT_MAX are not copied into the fixed array.
    if (n == NVFBC_OUTPUT_MAX) break;
    p->outputs[n].dwId = o.id;
    // snprintf cuts a long name to the field's size and always terminates it.
    std::snprintf(p->outputs[n].name, sizeof p->outputs[n].name, "%s", o.name.c_str());
    p->outputs[n].trackedBox = o.box;
    ++n;
  }
  p->dwOutputNum = static_cast<uint32_t>(s.outputs.size());
  return NVFBC_SUCCESS;
}

NVFBCSTATUS CreateCaptureSession(NVFBC_SESSION_HANDLE, NVFBC_CREATE_CAPTURE_SESSION_PARAMS* p) {
  std::lock_guard<std::mutex> lock(mu);
  // The call is recorded before the version check, so a call with a wrong version word still shows
  // up in the record.
  Record("CreateCaptureSession " + Hex(p->dwVersion) + " type " + std::to_string(p->eCaptureType) + " tracking " +
         std::to_string(p->eTrackingType) + " output " + std::to_string(p->dwOutputId) + " frame " +
         std::to_string(p->frameSize.w) + "x" + std::to_string(p->frameSize.h) + " cursor " +
         std::to_string(p->bWithCursor) + " push " + std::to_string(p->bPushModel) + " direct " +
         std::to_string(p->bAllowDirectCapture));
  if (p->dwVersion != NVFBC_CREATE_CAPTURE_SESSION_PARAMS_VER) return NVFBC_ERR_API_VERSION;
  Scenario s = Load();
  if (int st = Failure(s, "CreateCaptureSession")) return static_cast<NVFBCSTATUS>(st);
  frame_size = p->frameSize;
  tracked_output = p->dwOutputId;
  // A zero frame size leaves the choice to the driver: the screen size, or the tracked output's
  // box when its id matches. With kTwoOutputs and output 442 that gives 1920x1080.
  if (frame_size.w == 0 || frame_size.h == 0) {
    frame_size = NVFBC_SIZE{s.screen_w, s.screen_h};
    for (const auto& o : s.outputs) {
      if (o.id == tracked_output) frame_size = NVFBC_SIZE{o.box.w, o.box.h};
    }
  }
  return NVFBC_SUCCESS;
}

NVFBCSTATUS DestroyCaptureSession(NVFBC_SESSION_HANDLE, NVFBC_DESTROY_CAPTURE_SESSION_PARAMS* p) {
  std::lock_guard<std::mutex> lock(mu);
  Record("DestroyCaptureSession " + Hex(p->dwVersion));
  if (p->dwVersion != NVFBC_DESTROY_CAPTURE_SESSION_PARAMS_VER) return NVFBC_ERR_API_VERSION;
  return NVFBC_SUCCESS;
}

NVFBCSTATUS ToSysSetUp(NVFBC_SESSION_HANDLE, NVFBC_TOSYS_SETUP_PARAMS* p) {
  std::lock_guard<std::mutex> lock(mu);
  Record("ToSysSetUp " + Hex(p->dwVersion) + " format " + std::to_string(p->eBufferFormat));
  if (p->dwVersion != NVFBC_TOSYS_SETUP_PARAMS_VER) return NVFBC_ERR_API_VERSION;
  Scenario s = Load();
  if (int st = Failure(s, "ToSysSetUp")) return static_cast<NVFBCSTATUS>(st);
  // Room for one NV12 picture, w*h*3/2 bytes, plus 16 spare; a 64x32 session gets 3072 + 16 = 3088
  // zeroed bytes.
  buffer.assign(static_cast<size_t>(frame_size.w) * frame_size.h * 3 / 2 + 16, 0);
  *p->ppBuffer = buffer.data();
  return NVFBC_SUCCESS;
}

NVFBCSTATUS ToSysGrabFrame(NVFBC_SESSION_HANDLE, NVFBC_TOSYS_GRAB_FRAME_PARAMS* p) {
  {
    // The lock is held only inside this block, so the 2 ms sleep after it doesn't hold up other
    // calls.
    std::lock_guard<std::mutex> lock(mu);
    Record("ToSysGrabFrame " + Hex(p->dwVersion) + " flags " + std::to_string(p->dwFlags) + " timeout " +
           std::to_string(p->dwTimeoutMs));
    if (p->dwVersion != NVFBC_TOSYS_GRAB_FRAME_PARAMS_VER) return NVFBC_ERR_API_VERSION;
    Scenario s = Load();
    if (int st = Failure(s, "ToSysGrabFrame")) return static_cast<NVFBCSTATUS>(st);
    // Once the script runs out, every grab is "ok".
    std::string result = grab_index < s.grabs.size() ? s.grabs[grab_index] : "ok";
    ++grab_index;
    // A recreate or fail result has still used up a script entry and leaves frame_counter
    // unchanged.
    if (result == "recreate") return NVFBC_ERR_MUST_RECREATE;
    if (result == "fail") return NVFBC_ERR_INTERNAL;
    ++frame_counter;
    size_t bytes = static_cast<size_t>(frame_size.w) * frame_size.h * 3 / 2;
    // Every byte of the picture is the low byte of frame_counter, so two successful grabs in a row
    // differ by exactly 1 in each byte.
    std::memset(buffer.data(), static_cast<int>(frame_counter & 0xff), bytes);
    p->pFrameGrabInfo->dwWidth = frame_size.w;
    p->pFrameGrabInfo->dwHeight = frame_size.h;
    p->pFrameGrabInfo->dwByteSize = static_cast<uint32_t>(bytes);
    p->pFrameGrabInfo->dwCurrentFrame = frame_counter;
    p->pFrameGrabInfo->bIsNewFrame = NVFBC_TRUE;
  }
  // A new picture every few milliseconds, as a display pushes them.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return NVFBC_SUCCESS;
}

NVFBCSTATUS ToCudaSetUp(NVFBC_SESSION_HANDLE, NVFBC_TOCUDA_SETUP_PARAMS* p) {
  std::lock_guard<std::mutex> lock(mu);
  Record("ToCudaSetUp " + Hex(p->dwVersion) + " format " + std::to_string(p->eBufferFormat));
  if (p->dwVersion != NVFBC_TOCUDA_SETUP_PARAMS_VER) return NVFBC_ERR_API_VERSION;
  Scenario s = Load();
  if (int st = Failure(s, "ToCudaSetUp")) return static_cast<NVFBCSTATUS>(st);
  // Unlike ToSysSetUp, exactly one NV12 picture with no spare bytes.
  buffer.assign(static_cast<size_t>(frame_size.w) * frame_size.h * 3 / 2, 0);
  return NVFBC_SUCCESS;
}

NVFBCSTATUS ToCudaGrabFrame(NVFBC_SESSION_HANDLE, NVFBC_TOCUDA_GRAB_FRAME_PARAMS* p) {
  {
    std::lock_guard<std::mutex> lock(mu);
    Record("ToCudaGrabFrame " + Hex(p->dwVersion) + " flags " + std::to_string(p->dwFlags) + " timeout " +
           std::to_string(p->dwTimeoutMs));
    if (p->dwVersion != NVFBC_TOCUDA_GRAB_FRAME_PARAMS_VER) return NVFBC_ERR_API_VERSION;
    Scenario s = Load();
    if (int st = Failure(s, "ToCudaGrabFrame")) return static_cast<NVFBCSTATUS>(st);
    std::string result = grab_index < s.grabs.size() ? s.grabs[grab_index] : "ok";
    ++grab_index;
    if (result == "recreate") return NVFBC_ERR_MUST_RECREATE;
    if (result == "fail") return NVFBC_ERR_INTERNAL;
    ++frame_counter;
    // The pointer written to pCUDADeviceBuffer below is the host address of buffer as a 64-bit
    // value; it stays valid only until the next set-up call.
    const uint32_t w = frame_size.w, h = frame_size.h;
    for (uint32_t y = 0; y < h; y++) {
      // The uint8_t cast makes luma wrap modulo 256; on the second grab, for example, (0,0) gets
      // 16 and (1,0) gets 17.
      for (uint32_t x = 0; x < w; x++) buffer[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(x + y + 8 * frame_counter);
    }
    // The chroma half, the w*h/2 bytes after the luma plane, is a flat 128.
    std::memset(buffer.data() + static_cast<size_t>(w) * h, 128, static_cast<size_t>(w) * h / 2);
    *static_cast<uint64_t*>(p->pCUDADeviceBuffer) = reinterpret_cast<uint64_t>(buffer.data());
    p->pFrameGrabInfo->dwWidth = w;
    p->pFrameGrabInfo->dwHeight = h;
    // ToCudaSetUp sized the buffer to exactly w*h*3/2, so buffer.size() is the picture's byte
    // count.
    p->pFrameGrabInfo->dwByteSize = static_cast<uint32_t>(buffer.size());
    p->pFrameGrabInfo->dwCurrentFrame = frame_counter;
    p->pFrameGrabInfo->bIsNewFrame = NVFBC_TRUE;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return NVFBC_SUCCESS;
}

}  // namespace

// C linkage and default visibility let the entry point be found by its plain name in the shared
// library; the function table is filled only after the version and failure checks pass.
extern "C" __attribute__((visibility("default"))) NVFBCSTATUS NvFBCCreateInstance(NVFBC_API_FUNCTION_LIST* fl) {
  std::lock_guard<std::mutex> lock(mu);
  // Unlike every other call, this version word is recorded in decimal.
  Record("CreateInstance " + std::to_string(fl->dwVersion));
  if (fl->dwVersion != NVFBC_VERSION) return NVFBC_ERR_API_VERSION;
  Scenario s = Load();
  if (int st = Failure(s, "CreateInstance")) return static_cast<NVFBCSTATUS>(st);
  fl->nvFBCGetLastErrorStr = LastError;
  fl->nvFBCCreateHandle = CreateHandle;
  fl->nvFBCDestroyHandle = DestroyHandle;
  fl->nvFBCGetStatus = GetStatus;
  fl->nvFBCCreateCaptureSession = CreateCaptureSession;
  fl->nvFBCDestroyCaptureSession = DestroyCaptureSession;
  fl->nvFBCToSysSetUp = ToSysSetUp;
  fl->nvFBCToSysGrabFrame = ToSysGrabFrame;
  fl->nvFBCToCudaSetUp = ToCudaSetUp;
  fl->nvFBCToCudaGrabFrame = ToCudaGrabFrame;
  return NVFBC_SUCCESS;
}
