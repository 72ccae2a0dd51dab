// The calls into NvFBC: libnvidia-fbc.so.1 loaded by name (immediate
// binding, once, and kept), its function list, and one helper per call with
// its parameter structure filled in.
#pragma once

#include <string>

#include "capture/nvfbc_api.h"

namespace capture::nvfbc {

// 0 when loaded (at once when already loaded); -1 the library does not open;
// -2 it lacks NvFBCCreateInstance (it is closed again).
int Load();
bool Available();

// A zero-filled function list of interface version 1.7, filled by NvFBC.
NVFBCSTATUS GetFunctions(NVFBC_API_FUNCTION_LIST* fl);
NVFBCSTATUS CreateHandle(const NVFBC_API_FUNCTION_LIST& fl, NVFBC_SESSION_HANDLE* handle);
NVFBCSTATUS DestroyHandle(const NVFBC_API_FUNCTION_LIST& fl, NVFBC_SESSION_HANDLE handle);
// Zero-fills the record and sets its version.
NVFBCSTATUS GetStatus(const NVFBC_API_FUNCTION_LIST& fl, NVFBC_SESSION_HANDLE handle,
                      NVFBC_GET_STATUS_PARAMS* status);
// A capture session to system memory: cursor composited, push model, direct
// capture allowed; the frame size when both numbers are set.
NVFBCSTATUS CreateSession(const NVFBC_API_FUNCTION_LIST& fl, NVFBC_SESSION_HANDLE handle,
                          NVFBC_TRACKING_TYPE tracking, uint32_t output_id, uint32_t width, uint32_t height);
NVFBCSTATUS DestroySession(const NVFBC_API_FUNCTION_LIST& fl, NVFBC_SESSION_HANDLE handle);
// NV12 into a buffer NvFBC owns; its address lands in *buffer.
NVFBCSTATUS ToSysSetUp(const NVFBC_API_FUNCTION_LIST& fl, NVFBC_SESSION_HANDLE handle, void** buffer);
NVFBCSTATUS ToSysGrab(const NVFBC_API_FUNCTION_LIST& fl, NVFBC_SESSION_HANDLE handle, NVFBC_FRAME_GRAB_INFO* info,
                      uint32_t timeout_ms);
std::string ErrorStr(const NVFBC_API_FUNCTION_LIST& fl, NVFBC_SESSION_HANDLE handle);

}  // namespace capture::nvfbc
