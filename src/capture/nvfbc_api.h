// The part of NVIDIA's frame-buffer capture interface (NvFBC 1.7) that this
// program calls, declared by hand. The layouts are NVIDIA's on x86-64; the
// sizes are pinned below so a slip in a declaration fails the build.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

using NVFBC_SESSION_HANDLE = uint64_t;

// Fixed 32-bit status codes; the capture loop prints them as integers and reacts to
// NVFBC_ERR_MUST_RECREATE by reopening its session.
enum NVFBCSTATUS : int32_t {
  NVFBC_SUCCESS = 0,
  NVFBC_ERR_API_VERSION = 1,
  NVFBC_ERR_INTERNAL = 2,
  NVFBC_ERR_INVALID_PARAM = 3,
  NVFBC_ERR_INVALID_PTR = 4,
  NVFBC_ERR_INVALID_HANDLE = 5,
  NVFBC_ERR_MAX_CLIENTS = 6,
  NVFBC_ERR_UNSUPPORTED = 7,
  NVFBC_ERR_OUT_OF_MEMORY = 8,
  NVFBC_ERR_BAD_REQUEST = 9,
  NVFBC_ERR_X = 10,
  NVFBC_ERR_GLX = 11,
  NVFBC_ERR_GL = 12,
  NVFBC_ERR_CUDA = 13,
  NVFBC_ERR_ENCODER = 14,
  NVFBC_ERR_CONTEXT = 15,
  NVFBC_ERR_MUST_RECREATE = 16,
  NVFBC_ERR_VULKAN = 17,
};

// A 4-byte boolean rather than C++ bool, which is why each flag field below counts 4 bytes in the
// size checks.
enum NVFBC_BOOL : int32_t { NVFBC_FALSE = 0, NVFBC_TRUE = 1 };

// Each enum is pinned to int32_t, so its fields keep the 4-byte width that the layouts below
// assume.
enum NVFBC_CAPTURE_TYPE : int32_t {
  NVFBC_CAPTURE_TO_SYS = 0,
  NVFBC_CAPTURE_SHARED_CUDA = 1,
  NVFBC_CAPTURE_TO_GL = 3,
};

enum NVFBC_TRACKING_TYPE : int32_t {
  NVFBC_TRACKING_DEFAULT = 0,
  NVFBC_TRACKING_OUTPUT = 1,
  NVFBC_TRACKING_SCREEN = 2,
};

enum NVFBC_BUFFER_FORMAT : int32_t {
  NVFBC_BUFFER_FORMAT_ARGB = 0,
  NVFBC_BUFFER_FORMAT_RGB = 1,
  NVFBC_BUFFER_FORMAT_NV12 = 2,
  NVFBC_BUFFER_FORMAT_YUV444P = 3,
  NVFBC_BUFFER_FORMAT_RGBA = 4,
  NVFBC_BUFFER_FORMAT_BGRA = 5,
};

// Grab flags of the system-memory capture.
constexpr uint32_t NVFBC_TOSYS_GRAB_FLAGS_NOFLAGS = 0;
// Single bits, so several flags can be OR-ed into one dwFlags word.
constexpr uint32_t NVFBC_TOSYS_GRAB_FLAGS_NOWAIT = 1 << 0;
constexpr uint32_t NVFBC_TOSYS_GRAB_FLAGS_FORCE_REFRESH = 1 << 1;
constexpr uint32_t NVFBC_TOSYS_GRAB_FLAGS_NOWAIT_IF_NEW_FRAME_READY = 1 << 2;

// Interface version 1.7, passed in the function list.
constexpr uint32_t NVFBC_VERSION_MAJOR = 1;
constexpr uint32_t NVFBC_VERSION_MINOR = 7;
constexpr uint32_t NVFBC_VERSION = NVFBC_VERSION_MINOR | (NVFBC_VERSION_MAJOR << 8);  // 263

// A structure's version word: its size, its own version, and the interface
// version's low byte (7) in the top byte.
constexpr uint32_t NvFBCStructVersion(size_t size, uint32_t version) {
  // Worked example for the create-handle structure: size 40 is 0x28, version 2 shifted by 16 is
  // 0x00020000, and 263 shifted by 24 keeps only its low byte 7 in 32 bits, which is 0x07000000.
  // Together they give 0x07020028, the value checked below.
  return static_cast<uint32_t>(size) | (version << 16) | (NVFBC_VERSION << 24);
}

constexpr uint32_t NVFBC_OUTPUT_NAME_LEN = 128;
// The outputs array holds at most this many entries; the capturer clamps dwOutputNum to it before
// indexing.
constexpr uint32_t NVFBC_OUTPUT_MAX = 5;

struct NVFBC_BOX {
  uint32_t x, y, w, h;
};

struct NVFBC_SIZE {
  uint32_t w, h;
};

// 148 bytes: a 4-byte id, the 128-byte name, and then four 4-byte box fields starting at offset
// 132.
struct NVFBC_RANDR_OUTPUT_INFO {
  uint32_t dwId;
  // The capturer reads this name with strnlen bounded to 128, so a name that fills the whole array
  // is still read without running past it.
  char name[NVFBC_OUTPUT_NAME_LEN];
  NVFBC_BOX trackedBox;
};

// 40 bytes on x86-64: the version, 4 bytes of padding, the pointer at 8, the size and flag at 16
// and 20, and then the two pointers at 24 and 32.
struct NVFBC_CREATE_HANDLE_PARAMS {
  uint32_t dwVersion;
  const void* privateData;
  uint32_t privateDataSize;
  NVFBC_BOOL bExternallyManagedContext;
  void* glxCtx;
  void* glxFBConfig;
};

struct NVFBC_DESTROY_HANDLE_PARAMS {
  uint32_t dwVersion;
};

// outputs starts at 28 and runs 5 × 148 = 740 bytes to 768, where dwOutputNum sits; the last two
// words end the structure at 780.
struct NVFBC_GET_STATUS_PARAMS {
  uint32_t dwVersion;
  NVFBC_BOOL bIsCapturePossible;
  NVFBC_BOOL bCurrentlyCapturing;
  NVFBC_BOOL bCanCreateNow;
  NVFBC_SIZE screenSize;
  NVFBC_BOOL bXRandRAvailable;
  NVFBC_RANDR_OUTPUT_INFO outputs[NVFBC_OUTPUT_MAX];
  uint32_t dwOutputNum;
  uint32_t dwNvFBCVersion;
  NVFBC_BOOL bInModeset;
};

// Four 4-byte words (16 bytes), then the 16-byte box, the 8-byte size and six 4-byte words: 16 +
// 16 + 8 + 24 = 64.
struct NVFBC_CREATE_CAPTURE_SESSION_PARAMS {
  uint32_t dwVersion;
  NVFBC_CAPTURE_TYPE eCaptureType;
  NVFBC_TRACKING_TYPE eTrackingType;
  uint32_t dwOutputId;
  NVFBC_BOX captureBox;
  NVFBC_SIZE frameSize;
  NVFBC_BOOL bWithCursor;
  NVFBC_BOOL bDisableAutoModesetRecovery;
  NVFBC_BOOL bRoundFrameSize;
  uint32_t dwSamplingRateMs;
  NVFBC_BOOL bPushModel;
  NVFBC_BOOL bAllowDirectCapture;
};

struct NVFBC_DESTROY_CAPTURE_SESSION_PARAMS {
  uint32_t dwVersion;
};

// The pointers force 8-byte alignment: version and format fill 0–7, ppBuffer 8–15, bWithDiffMap
// plus padding 16–23, ppDiffMap 24–31, and the factor and size 32–43, padded to 48.
struct NVFBC_TOSYS_SETUP_PARAMS {
  uint32_t dwVersion;
  NVFBC_BUFFER_FORMAT eBufferFormat;
  // The capture loop hands its own buffer pointer to ToSysSetUp and copies every grabbed picture
  // out of the memory it points to.
  void** ppBuffer;
  NVFBC_BOOL bWithDiffMap;
  void** ppDiffMap;
  uint32_t dwDiffMapScalingFactor;
  NVFBC_SIZE diffMapSize;
};

// 48 bytes: four words fill 0–15, a flag ends at 20, 4 bytes of padding put the 64-bit timestamp
// at 24, and three words end at 44, padded to 48.
struct NVFBC_FRAME_GRAB_INFO {
  uint32_t dwWidth;
  uint32_t dwHeight;
  uint32_t dwByteSize;
  uint32_t dwCurrentFrame;
  NVFBC_BOOL bIsNewFrame;
  uint64_t ulTimestampUs;
  uint32_t dwMissedFrames;
  NVFBC_BOOL bRequiredPostProcessing;
  NVFBC_BOOL bDirectCapture;
};

// Version and flags fill 0–7, the info pointer sits at 8 and the timeout at 16, and the whole is
// padded to 24.
struct NVFBC_TOSYS_GRAB_FRAME_PARAMS {
  uint32_t dwVersion;
  uint32_t dwFlags;
  NVFBC_FRAME_GRAB_INFO* pFrameGrabInfo;
  uint32_t dwTimeoutMs;
};

// The CUDA capture: frames land in a CUDA device buffer of NvFBC's own, whose
// address each grab writes into *pCUDADeviceBuffer.
constexpr uint32_t NVFBC_TOCUDA_GRAB_FLAGS_NOFLAGS = 0;
constexpr uint32_t NVFBC_TOCUDA_GRAB_FLAGS_NOWAIT = 1 << 0;
constexpr uint32_t NVFBC_TOCUDA_GRAB_FLAGS_FORCE_REFRESH = 1 << 1;
constexpr uint32_t NVFBC_TOCUDA_GRAB_FLAGS_NOWAIT_IF_NEW_FRAME_READY = 1 << 2;

struct NVFBC_TOCUDA_SETUP_PARAMS {
  uint32_t dwVersion;
  NVFBC_BUFFER_FORMAT eBufferFormat;
};

// Like the system-memory grab, but the device-buffer pointer added at 8 moves the info pointer to
// 16 and the timeout to 24, for 32 bytes.
struct NVFBC_TOCUDA_GRAB_FRAME_PARAMS {
  uint32_t dwVersion;
  uint32_t dwFlags;
  void* pCUDADeviceBuffer;
  NVFBC_FRAME_GRAB_INFO* pFrameGrabInfo;
  uint32_t dwTimeoutMs;
};

using PNVFBCGETLASTERRORSTR = const char* (*)(NVFBC_SESSION_HANDLE);
using PNVFBCCREATEHANDLE = NVFBCSTATUS (*)(NVFBC_SESSION_HANDLE*, NVFBC_CREATE_HANDLE_PARAMS*);
using PNVFBCDESTROYHANDLE = NVFBCSTATUS (*)(NVFBC_SESSION_HANDLE, NVFBC_DESTROY_HANDLE_PARAMS*);
using PNVFBCGETSTATUS = NVFBCSTATUS (*)(NVFBC_SESSION_HANDLE, NVFBC_GET_STATUS_PARAMS*);
using PNVFBCCREATECAPTURESESSION = NVFBCSTATUS (*)(NVFBC_SESSION_HANDLE, NVFBC_CREATE_CAPTURE_SESSION_PARAMS*);
using PNVFBCDESTROYCAPTURESESSION = NVFBCSTATUS (*)(NVFBC_SESSION_HANDLE, NVFBC_DESTROY_CAPTURE_SESSION_PARAMS*);
using PNVFBCTOSYSSETUP = NVFBCSTATUS (*)(NVFBC_SESSION_HANDLE, NVFBC_TOSYS_SETUP_PARAMS*);
using PNVFBCTOSYSGRABFRAME = NVFBCSTATUS (*)(NVFBC_SESSION_HANDLE, NVFBC_TOSYS_GRAB_FRAME_PARAMS*);
using PNVFBCTOCUDASETUP = NVFBCSTATUS (*)(NVFBC_SESSION_HANDLE, NVFBC_TOCUDA_SETUP_PARAMS*);
using PNVFBCTOCUDAGRABFRAME = NVFBCSTATUS (*)(NVFBC_SESSION_HANDLE, NVFBC_TOCUDA_GRAB_FRAME_PARAMS*);

// The entry points, in NVIDIA's order from offset 8. The slots after
// ToCudaGrabFrame (OpenGL capture, context binding, reserved) are not called
// here.
struct NVFBC_API_FUNCTION_LIST {
  // Only 4 bytes wide, so 4 bytes of padding put the first entry point at offset 8.
  uint32_t dwVersion;
  PNVFBCGETLASTERRORSTR nvFBCGetLastErrorStr;
  PNVFBCCREATEHANDLE nvFBCCreateHandle;
  PNVFBCDESTROYHANDLE nvFBCDestroyHandle;
  PNVFBCGETSTATUS nvFBCGetStatus;
  PNVFBCCREATECAPTURESESSION nvFBCCreateCaptureSession;
  PNVFBCDESTROYCAPTURESESSION nvFBCDestroyCaptureSession;
  PNVFBCTOSYSSETUP nvFBCToSysSetUp;
  PNVFBCTOSYSGRABFRAME nvFBCToSysGrabFrame;
  PNVFBCTOCUDASETUP nvFBCToCudaSetUp;
  // Entry points sit 8 bytes apart from offset 8, so this tenth one lands at 8 + 9 × 8 = 80, and
  // ToSysGrabFrame, the eighth, lands at 64.
  PNVFBCTOCUDAGRABFRAME nvFBCToCudaGrabFrame;
  // 88 bytes of version and entries plus these 88 reserved bytes give the 176 that the size check
  // pins.
  void* reserved[11];
};

using PNVFBCCREATEINSTANCE = NVFBCSTATUS (*)(NVFBC_API_FUNCTION_LIST*);

}  // extern "C"

// A failing check means a declaration no longer has the layout the library reads and writes; calls
// made with it would touch the wrong bytes.
static_assert(sizeof(NVFBC_API_FUNCTION_LIST) == 176);
static_assert(offsetof(NVFBC_API_FUNCTION_LIST, nvFBCGetLastErrorStr) == 8);
static_assert(offsetof(NVFBC_API_FUNCTION_LIST, nvFBCToSysGrabFrame) == 64);
static_assert(sizeof(NVFBC_CREATE_HANDLE_PARAMS) == 40);
static_assert(sizeof(NVFBC_DESTROY_HANDLE_PARAMS) == 4);
static_assert(sizeof(NVFBC_RANDR_OUTPUT_INFO) == 148);
static_assert(offsetof(NVFBC_RANDR_OUTPUT_INFO, name) == 4);
static_assert(offsetof(NVFBC_RANDR_OUTPUT_INFO, trackedBox) == 132);
// Traced under the structure's declaration: 28 + 740 = 768, then three 4-byte words bring it to
// 780.
static_assert(sizeof(NVFBC_GET_STATUS_PARAMS) == 780);
static_assert(offsetof(NVFBC_GET_STATUS_PARAMS, bIsCapturePossible) == 4);
static_assert(offsetof(NVFBC_GET_STATUS_PARAMS, screenSize) == 16);
static_assert(offsetof(NVFBC_GET_STATUS_PARAMS, bXRandRAvailable) == 24);
static_assert(offsetof(NVFBC_GET_STATUS_PARAMS, outputs) == 28);
static_assert(offsetof(NVFBC_GET_STATUS_PARAMS, dwOutputNum) == 768);
static_assert(sizeof(NVFBC_CREATE_CAPTURE_SESSION_PARAMS) == 64);
static_assert(sizeof(NVFBC_DESTROY_CAPTURE_SESSION_PARAMS) == 4);
static_assert(sizeof(NVFBC_TOSYS_SETUP_PARAMS) == 48);
static_assert(sizeof(NVFBC_TOSYS_GRAB_FRAME_PARAMS) == 24);
static_assert(offsetof(NVFBC_API_FUNCTION_LIST, nvFBCToCudaSetUp) == 72);
static_assert(offsetof(NVFBC_API_FUNCTION_LIST, nvFBCToCudaGrabFrame) == 80);
static_assert(sizeof(NVFBC_TOCUDA_SETUP_PARAMS) == 8);
static_assert(sizeof(NVFBC_TOCUDA_GRAB_FRAME_PARAMS) == 32);
static_assert(offsetof(NVFBC_TOCUDA_GRAB_FRAME_PARAMS, pCUDADeviceBuffer) == 8);
static_assert(offsetof(NVFBC_TOCUDA_GRAB_FRAME_PARAMS, pFrameGrabInfo) == 16);
static_assert(offsetof(NVFBC_TOCUDA_GRAB_FRAME_PARAMS, dwTimeoutMs) == 24);
static_assert(sizeof(NVFBC_FRAME_GRAB_INFO) == 48);
static_assert(offsetof(NVFBC_FRAME_GRAB_INFO, dwByteSize) == 8);
// These values cross the C boundary as plain integers, so pinning them catches a renumbering at
// build time.
static_assert(NVFBC_CAPTURE_SHARED_CUDA == 1);
static_assert(NVFBC_TRACKING_DEFAULT == 0 && NVFBC_TRACKING_OUTPUT == 1);
static_assert(NVFBC_BUFFER_FORMAT_NV12 == 2);
static_assert(NVFBC_ERR_MUST_RECREATE == 16);

// The version words of the structures this program passes.
constexpr uint32_t NVFBC_CREATE_HANDLE_PARAMS_VER = NvFBCStructVersion(sizeof(NVFBC_CREATE_HANDLE_PARAMS), 2);
// Each version word is built from its structure's own size, so a layout change alters the word and
// trips the matching check below.
constexpr uint32_t NVFBC_DESTROY_HANDLE_PARAMS_VER = NvFBCStructVersion(sizeof(NVFBC_DESTROY_HANDLE_PARAMS), 1);
constexpr uint32_t NVFBC_GET_STATUS_PARAMS_VER = NvFBCStructVersion(sizeof(NVFBC_GET_STATUS_PARAMS), 2);
constexpr uint32_t NVFBC_CREATE_CAPTURE_SESSION_PARAMS_VER =
    NvFBCStructVersion(sizeof(NVFBC_CREATE_CAPTURE_SESSION_PARAMS), 6);
constexpr uint32_t NVFBC_DESTROY_CAPTURE_SESSION_PARAMS_VER =
    NvFBCStructVersion(sizeof(NVFBC_DESTROY_CAPTURE_SESSION_PARAMS), 1);
constexpr uint32_t NVFBC_TOSYS_SETUP_PARAMS_VER = NvFBCStructVersion(sizeof(NVFBC_TOSYS_SETUP_PARAMS), 3);
constexpr uint32_t NVFBC_TOSYS_GRAB_FRAME_PARAMS_VER = NvFBCStructVersion(sizeof(NVFBC_TOSYS_GRAB_FRAME_PARAMS), 2);
constexpr uint32_t NVFBC_TOCUDA_SETUP_PARAMS_VER = NvFBCStructVersion(sizeof(NVFBC_TOCUDA_SETUP_PARAMS), 1);
constexpr uint32_t NVFBC_TOCUDA_GRAB_FRAME_PARAMS_VER =
    NvFBCStructVersion(sizeof(NVFBC_TOCUDA_GRAB_FRAME_PARAMS), 2);

static_assert(NVFBC_VERSION == 263);
static_assert(NVFBC_CREATE_HANDLE_PARAMS_VER == 0x07020028);
static_assert(NVFBC_DESTROY_HANDLE_PARAMS_VER == 0x07010004);
// 780 is 0x30C, and version 2 with the top byte 7 gives 0x0702030C.
static_assert(NVFBC_GET_STATUS_PARAMS_VER == 0x0702030C);
static_assert(NVFBC_CREATE_CAPTURE_SESSION_PARAMS_VER == 0x07060040);
static_assert(NVFBC_DESTROY_CAPTURE_SESSION_PARAMS_VER == 0x07010004);
static_assert(NVFBC_TOSYS_SETUP_PARAMS_VER == 0x07030030);
static_assert(NVFBC_TOSYS_GRAB_FRAME_PARAMS_VER == 0x07020018);
// 8 bytes, version 1 and the top byte 7 give 0x07010008.
static_assert(NVFBC_TOCUDA_SETUP_PARAMS_VER == 0x07010008);
static_assert(NVFBC_TOCUDA_GRAB_FRAME_PARAMS_VER == 0x07020020);
