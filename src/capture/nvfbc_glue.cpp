/*
 * Loads libnvidia-fbc.so.1 once and wraps each NvFBC call in a helper that zero-fills its
 * parameter structure, stamps its version and forwards it. Load must succeed before GetFunctions
 * can fill the function list. Every other helper takes that list and returns NVFBC_ERR_INVALID_PTR
 * when the entry it needs is null. The library handle and the NvFBCCreateInstance pointer are
 * file-level state shared by all callers and guarded by one mutex.
 */
#include "capture/nvfbc_glue.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "base/dynlib.h"

namespace capture::nvfbc {
namespace {

// Guards lib and create_instance; GetFunctions takes it only to copy the pointer.
std::mutex mu;
// Holds the library open so create_instance stays callable; nothing here ever resets it.
std::unique_ptr<base::Library> lib;
PNVFBCCREATEINSTANCE create_instance = nullptr;

}  // namespace

int Load() {
  std::lock_guard<std::mutex> lock(mu);
  // A non-null pointer marks an earlier success, so repeat calls return 0 without reopening; a
  // failed attempt leaves it null, so the next call tries again.
  if (create_instance) return 0;
  auto l = base::Library::Open("libnvidia-fbc.so.1", base::Library::Binding::kNow);
  if (!l.ok()) return -1;
  auto fn = (*l)->Get<PNVFBCCREATEINSTANCE>("NvFBCCreateInstance");
  if (!fn) return -2;  // the library closes with l
  // The handle moves into lib only on success, so it lives as long as the pointer taken from it.
  lib = std::move(*l);
  create_instance = fn;
  return 0;
}

bool Available() { return Load() == 0; }

NVFBCSTATUS GetFunctions(NVFBC_API_FUNCTION_LIST* fl) {
  // Zeroing first means any entry NvFBC leaves unfilled stays null, which is what every helper
  // below tests before calling.
  std::memset(fl, 0, sizeof *fl);
  fl->dwVersion = NVFBC_VERSION;
  PNVFBCCREATEINSTANCE fn;
  {
    std::lock_guard<std::mutex> lock(mu);
    fn = create_instance;
  }
  // The pointer is copied under the lock and called outside it; calling this before a successful
  // Load gives NVFBC_ERR_INTERNAL.
  if (!fn) return NVFBC_ERR_INTERNAL;
  return fn(fl);
}

NVFBCSTATUS CreateHandle(const NVFBC_API_FUNCTION_LIST& fl, NVFBC_SESSION_HANDLE* handle) {
  if (!fl.nvFBCCreateHandle) return NVFBC_ERR_INVALID_PTR;
  NVFBC_CREATE_HANDLE_PARAMS p;
  std::memset(&p, 0, sizeof p);
  p.dwVersion = NVFBC_CREATE_HANDLE_PARAMS_VER;  // NvFBC manages its own OpenGL context
  return fl.nvFBCCreateHandle(handle, &p);
}

NVFBCSTATUS DestroyHandle(const NVFBC_API_FUNCTION_LIST& fl, NVFBC_SESSION_HANDLE handle) {
  if (!fl.nvFBCDestroyHandle) return NVFBC_ERR_INVALID_PTR;
  NVFBC_DESTROY_HANDLE_PARAMS p;
  std::memset(&p, 0, sizeof p);
  p.dwVersion = NVFBC_DESTROY_HANDLE_PARAMS_VER;
  return fl.nvFBCDestroyHandle(handle, &p);
}

NVFBCSTATUS GetStatus(const NVFBC_API_FUNCTION_LIST& fl, NVFBC_SESSION_HANDLE handle,
                      NVFBC_GET_STATUS_PARAMS* status) {
  std::memset(status, 0, sizeof *status);
  status->dwVersion = NVFBC_GET_STATUS_PARAMS_VER;
  // The record is reset and versioned before this check, so the caller's record is cleared even
  // when the entry is missing.
  if (!fl.nvFBCGetStatus) return NVFBC_ERR_INVALID_PTR;
  return fl.nvFBCGetStatus(handle, status);
}

NVFBCSTATUS CreateSession(const NVFBC_API_FUNCTION_LIST& fl, NVFBC_SESSION_HANDLE handle,
                          NVFBC_TRACKING_TYPE tracking, uint32_t output_id, uint32_t width, uint32_t height) {
  if (!fl.nvFBCCreateCaptureSession) return NVFBC_ERR_INVALID_PTR;
  NVFBC_CREATE_CAPTURE_SESSION_PARAMS p;
  std::memset(&p, 0, sizeof p);
  p.dwVersion = NVFBC_CREATE_CAPTURE_SESSION_PARAMS_VER;
  p.eCaptureType = NVFBC_CAPTURE_TO_SYS;
  p.eTrackingType = tracking;
  p.dwOutputId = output_id;
  p.bWithCursor = NVFBC_TRUE;
  p.bPushModel = NVFBC_TRUE;
  p.bAllowDirectCapture = NVFBC_TRUE;
  // frameSize stays zero unless both numbers are positive; 1920 by 0, for example, leaves it
  // unset.
  if (width > 0 && height > 0) p.frameSize = NVFBC_SIZE{width, height};
  return fl.nvFBCCreateCaptureSession(handle, &p);
}

NVFBCSTATUS DestroySession(const NVFBC_API_FUNCTION_LIST& fl, NVFBC_SESSION_HANDLE handle) {
  if (!fl.nvFBCDestroyCaptureSession) return NVFBC_ERR_INVALID_PTR;
  NVFBC_DESTROY_CAPTURE_SESSION_PARAMS p;
  std::memset(&p, 0, sizeof p);
  p.dwVersion = NVFBC_DESTROY_CAPTURE_SESSION_PARAMS_VER;
  return fl.nvFBCDestroyCaptureSession(handle, &p);
}

NVFBCSTATUS ToSysSetUp(const NVFBC_API_FUNCTION_LIST& fl, NVFBC_SESSION_HANDLE handle, void** buffer) {
  if (!fl.nvFBCToSysSetUp) return NVFBC_ERR_INVALID_PTR;
  NVFBC_TOSYS_SETUP_PARAMS p;
  std::memset(&p, 0, sizeof p);
  p.dwVersion = NVFBC_TOSYS_SETUP_PARAMS_VER;
  p.eBufferFormat = NVFBC_BUFFER_FORMAT_NV12;
  p.ppBuffer = buffer;
  return fl.nvFBCToSysSetUp(handle, &p);
}

NVFBCSTATUS ToSysGrab(const NVFBC_API_FUNCTION_LIST& fl, NVFBC_SESSION_HANDLE handle, NVFBC_FRAME_GRAB_INFO* info,
                      uint32_t timeout_ms) {
  if (!fl.nvFBCToSysGrabFrame) return NVFBC_ERR_INVALID_PTR;
  NVFBC_TOSYS_GRAB_FRAME_PARAMS p;
  std::memset(&p, 0, sizeof p);
  // The caller's info is cleared on every call, before NvFBC sees it, and it is what
  // pFrameGrabInfo points at.
  std::memset(info, 0, sizeof *info);
  p.dwVersion = NVFBC_TOSYS_GRAB_FRAME_PARAMS_VER;
  p.dwFlags = NVFBC_TOSYS_GRAB_FLAGS_NOWAIT_IF_NEW_FRAME_READY;
  p.pFrameGrabInfo = info;
  p.dwTimeoutMs = timeout_ms;
  return fl.nvFBCToSysGrabFrame(handle, &p);
}

std::string ErrorStr(const NVFBC_API_FUNCTION_LIST& fl, NVFBC_SESSION_HANDLE handle) {
  // Gives an empty string when the entry is missing or NvFBC returns null; otherwise the text is
  // copied into the result.
  if (!fl.nvFBCGetLastErrorStr) return {};
  const char* s = fl.nvFBCGetLastErrorStr(handle);
  return s ? s : "";
}

}  // namespace capture::nvfbc
