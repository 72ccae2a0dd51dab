/*
 * Runs NVIDIA capture and encoding on one Pipe record. PipelineInit creates a CUDA context on the
 * calling thread, opens and configures an NVENC encoder, allocates two NV12 staging buffers and
 * registers both with the encoder. StartCapture then runs CaptureThread, which pushes that same
 * context, creates the NvFBC session and copies each grabbed frame into one of the staging
 * buffers. EncodeStaging, on the init thread, maps the newest complete buffer and encodes it
 * synchronously. pick_mu arbitrates newest, writing and mapped so a copy and an encode never touch
 * the same buffer, and enc_mu serialises encoding, bitrate changes and teardown. The three
 * libraries load once under g_mu and stay loaded.
 */
#include "stream/nvfbc_glue.h"

#include <time.h>

#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "base/dynlib.h"
#include "stream/glue_line.h"

namespace stream::nvfbc {
namespace {

// Filled in a local copy by CudaLoad and published to g_cuda only when the required entry points
// resolve; cuCtxDestroy_v2 is not among them, so users check it before calling.
struct Cuda {
  tcuInit* cuInit = nullptr;
  tcuDeviceGet* cuDeviceGet = nullptr;
  tcuCtxCreate_v2* cuCtxCreate_v2 = nullptr;
  tcuCtxDestroy_v2* cuCtxDestroy_v2 = nullptr;
  tcuCtxPushCurrent_v2* cuCtxPushCurrent_v2 = nullptr;
  tcuCtxPopCurrent_v2* cuCtxPopCurrent_v2 = nullptr;
  tcuMemAlloc_v2* cuMemAlloc_v2 = nullptr;
  tcuMemFree_v2* cuMemFree_v2 = nullptr;
  tcuMemcpyDtoD_v2* cuMemcpyDtoD_v2 = nullptr;
};

// g_mu serialises the three Load functions; once a load succeeds its library handle and entry
// point stay set for the rest of the process.
std::mutex g_mu;
std::unique_ptr<base::Library> g_cuda_lib, g_fbc_lib, g_enc_lib;
Cuda g_cuda;
PNVFBCCREATEINSTANCE g_fbc_create = nullptr;
NVENCSTATUS (*g_enc_create)(NV_ENCODE_API_FUNCTION_LIST*) = nullptr;

// Immediate binding makes unresolved symbols fail at open time; any open error becomes a null
// library, which each caller reports as -1.
std::unique_ptr<base::Library> Open(const char* name) {
  auto lib = base::Library::Open(name, base::Library::Binding::kNow);
  return lib.ok() ? std::move(*lib) : nullptr;
}

// A 600-character message keeps its first 511 characters; with a null err the text is dropped.
void SetErr(std::string* err, std::string text) {
  if (err) *err = text.size() > 511 ? text.substr(0, 511) : std::move(text);
}

// The session's NvFBC parameters, for its first creation and a re-creation.
NVFBCSTATUS CreateSession(Pipe& p) {
  NVFBC_CREATE_CAPTURE_SESSION_PARAMS s{};
  s.dwVersion = NVFBC_CREATE_CAPTURE_SESSION_PARAMS_VER;
  s.eCaptureType = NVFBC_CAPTURE_SHARED_CUDA;
  s.eTrackingType = static_cast<NVFBC_TRACKING_TYPE>(p.tracking_type);
  s.dwOutputId = p.output_id;
  // frameSize is set only when both dimensions are nonzero; with either at 0 it stays zeroed from
  // the value-initialisation above.
  if (p.frame_w && p.frame_h) s.frameSize = {p.frame_w, p.frame_h};
  // The cursor is left out of the frames; the pipeline samples it separately and sends it
  // alongside each picture.
  s.bWithCursor = NVFBC_FALSE;
  s.bDisableAutoModesetRecovery = NVFBC_FALSE;
  s.bRoundFrameSize = NVFBC_FALSE;
  s.dwSamplingRateMs = 1000;
  s.bPushModel = NVFBC_TRUE;
  s.bAllowDirectCapture = NVFBC_FALSE;
  return p.fbc.nvFBCCreateCaptureSession(p.handle, &s);
}

// NV12 matches the staging buffers' size (width x height x 3 / 2) and the format they are
// registered with in PipelineInit.
NVFBCSTATUS SetUpCuda(Pipe& p) {
  NVFBC_TOCUDA_SETUP_PARAMS s{};
  s.dwVersion = NVFBC_TOCUDA_SETUP_PARAMS_VER;
  s.eBufferFormat = NVFBC_BUFFER_FORMAT_NV12;
  return p.fbc.nvFBCToCudaSetUp(p.handle, &s);
}

// Gives an empty string when the entry point is absent or returns null, so callers can format it
// unconditionally.
std::string LastError(Pipe& p) {
  const char* t = p.fbc.nvFBCGetLastErrorStr ? p.fbc.nvFBCGetLastErrorStr(p.handle) : nullptr;
  return t ? t : "";
}

// Keeps the handle, so the must-recreate path can build a new session on it.
void DestroySession(Pipe& p) {
  if (p.handle && p.fbc.nvFBCDestroyCaptureSession) {
    NVFBC_DESTROY_CAPTURE_SESSION_PARAMS d{};
    d.dwVersion = NVFBC_DESTROY_CAPTURE_SESSION_PARAMS_VER;
    p.fbc.nvFBCDestroyCaptureSession(p.handle, &d);
  }
}

// The session goes before the handle; zeroing the handle makes a second call do nothing.
void DestroyHandle(Pipe& p) {
  DestroySession(p);
  if (p.handle && p.fbc.nvFBCDestroyHandle) {
    NVFBC_DESTROY_HANDLE_PARAMS d{};
    d.dwVersion = NVFBC_DESTROY_HANDLE_PARAMS_VER;
    p.fbc.nvFBCDestroyHandle(p.handle, &d);
  }
  p.handle = 0;
}

// Runs on "nvfbc-capture". The CUDA context was created on the init thread, so it is pushed here
// first. Set-up is reported through capture_init_done (1 ready, -1 failed with capture_init_err),
// which the encode loop polls; afterwards the thread grabs until capture_running drops.
void CaptureThread(Pipe& p) {
  // Tears down whatever handle exists, pops the context only when it was pushed, keeps at most 255
  // characters of the reason and stores -1 last, so a reader that sees -1 also sees the reason.
  auto fail = [&](std::string why, bool pushed) {
    DestroyHandle(p);
    if (pushed) {
      CUcontext popped = nullptr;
      g_cuda.cuCtxPopCurrent_v2(&popped);
    }
    p.capture_init_err = why.substr(0, 255);
    p.capture_init_done.store(-1);
  };
  if (g_cuda.cuCtxPushCurrent_v2(p.cuda_ctx) != CUDA_SUCCESS) return fail("cuCtxPushCurrent failed", false);
  // The function list is zeroed and stamped with its version before NvFBCCreateInstance fills it.
  std::memset(&p.fbc, 0, sizeof p.fbc);
  p.fbc.dwVersion = NVFBC_VERSION;
  if (NVFBCSTATUS s = g_fbc_create(&p.fbc); s != NVFBC_SUCCESS) {
    return fail(fmt::format("NvFBCCreateInstance: {}", static_cast<int>(s)), true);
  }
  NVFBC_CREATE_HANDLE_PARAMS h{};
  h.dwVersion = NVFBC_CREATE_HANDLE_PARAMS_VER;
  h.bExternallyManagedContext = NVFBC_FALSE;
  if (NVFBCSTATUS s = p.fbc.nvFBCCreateHandle(&p.handle, &h); s != NVFBC_SUCCESS) {
    p.handle = 0;
    return fail(fmt::format("NVFBC create handle: {}", static_cast<int>(s)), true);
  }
  if (NVFBCSTATUS s = CreateSession(p); s != NVFBC_SUCCESS) {
    std::string why = fmt::format("NVFBC create session: {} ({})", static_cast<int>(s), LastError(p));
    // No session exists yet, so the handle is destroyed directly instead of through DestroyHandle;
    // zeroing it then makes fail's DestroyHandle a no-op.
    if (p.fbc.nvFBCDestroyHandle) {
      NVFBC_DESTROY_HANDLE_PARAMS d{};
      d.dwVersion = NVFBC_DESTROY_HANDLE_PARAMS_VER;
      p.fbc.nvFBCDestroyHandle(p.handle, &d);
    }
    p.handle = 0;
    return fail(why, true);
  }
  if (NVFBCSTATUS s = SetUpCuda(p); s != NVFBC_SUCCESS) {
    return fail(fmt::format("NVFBC ToCuda setup: {} ({})", static_cast<int>(s), LastError(p)), true);
  }
  {
    // copied counts successful copies for this session and bounds the error lines below; it is
    // reset under pick_mu like the other pick state.
    std::lock_guard<std::mutex> lock(p.pick_mu);
    p.copied = 0;
  }
  p.capture_init_done.store(1);

  while (p.capture_running.load()) {
    NVFBC_FRAME_GRAB_INFO info{};
    NVFBC_TOCUDA_GRAB_FRAME_PARAMS g{};
    g.dwVersion = NVFBC_TOCUDA_GRAB_FRAME_PARAMS_VER;
    g.dwFlags = NVFBC_TOCUDA_GRAB_FLAGS_NOFLAGS;
    g.pCUDADeviceBuffer = &p.cuda_ptr;
    g.pFrameGrabInfo = &info;
    // The flag is checked again after each grab, so StopCapture's join waits for at most the grab
    // in progress.
    g.dwTimeoutMs = 100;
    NVFBCSTATUS s = p.fbc.nvFBCToCudaGrabFrame(p.handle, &g);
    // A stop requested during the grab discards that grab's result.
    if (!p.capture_running.load()) break;
    if (s == NVFBC_ERR_MUST_RECREATE) {
      // The display changed under the session (a mode set): make it again
      // with the same parameters.
      GlueLine("nvfbc capture: must recreate");
      DestroySession(p);
      NVFBCSTATUS r = CreateSession(p);
      if (r == NVFBC_SUCCESS) r = SetUpCuda(p);
      if (r != NVFBC_SUCCESS) {
        GlueLine("nvfbc capture: recreate failed: {} ({})", static_cast<int>(r), LastError(p));
        // capture_ended makes the encode loop stop on its next cycle; this thread leaves its loop
        // and tears down below.
        p.capture_ended.store(1);
        break;
      }
      GlueLine("nvfbc capture: session recreated");
      continue;
    }
    // Timeouts and any other grab failure simply retry.
    if (s != NVFBC_SUCCESS) continue;
    int32_t target;
    int32_t copied;
    {
      std::lock_guard<std::mutex> lock(p.pick_mu);
      // With no copy yet the target is 0; otherwise it is the buffer other than newest, unless the
      // encoder has that one mapped. Example: newest 0 and mapped 1 give target 1, flipped to 0,
      // and writing = 0 then makes EncodeStaging read buffer 1.
      target = p.newest < 0 ? 0 : 1 - p.newest;
      if (target == p.mapped) target = 1 - target;  // overwrite the older copy, never the mapped one
      p.writing = target;
      copied = p.copied;
    }
    CUresult c = static_cast<CUresult>(1);  // CUDA_ERROR_INVALID_VALUE
    // A grab smaller than staging_size is not copied; c keeps its error value, so it falls to the
    // logging branch.
    bool short_frame = info.dwByteSize < p.staging_size;
    // The copy runs outside pick_mu so the encoder can pick in the meantime; writing keeps it off
    // this buffer.
    if (!short_frame) c = g_cuda.cuMemcpyDtoD_v2(p.staging[target], p.cuda_ptr, p.staging_size);
    std::lock_guard<std::mutex> lock(p.pick_mu);
    p.writing = -1;
    // newest is set before has_frame under the same lock, so an encoder that sees has_frame finds
    // a valid index.
    if (c == CUDA_SUCCESS) {
      p.newest = target;
      p.copied++;
      p.write_idx.store(1 - target);
      p.has_frame.store(1);
    } else if (copied < 5) {
      if (short_frame) {
        GlueLine("nvfbc capture: frame of {} bytes, {} expected", info.dwByteSize, p.staging_size);
      } else {
        GlueLine("nvfbc capture: cuMemcpyDtoD: {}", static_cast<int>(c));
      }
    }
  }
  // Reached on stop or after a failed recreate: releases session and handle, then pops the context
  // pushed at the start.
  DestroyHandle(p);
  CUcontext popped = nullptr;
  g_cuda.cuCtxPopCurrent_v2(&popped);
}

}  // namespace

// For example, 2 s and 500,000 ns give 2,000,500 µs.
int64_t NowUs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Returns 0 at once when already loaded. On -2 the opened library is dropped and g_cuda keeps its
// earlier contents, because the entry points are gathered in the local c first.
int CudaLoad() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_cuda_lib) return 0;
  auto lib = Open("libcuda.so.1");
  if (!lib) return -1;
  Cuda c;
// Resolves each symbol by its own name into the field of the same name.
#define QV_CUDA_FN(name) c.name = lib->Get<decltype(c.name)>(#name)
  QV_CUDA_FN(cuInit);
  QV_CUDA_FN(cuDeviceGet);
  QV_CUDA_FN(cuCtxCreate_v2);
  QV_CUDA_FN(cuCtxDestroy_v2);
  QV_CUDA_FN(cuCtxPushCurrent_v2);
  QV_CUDA_FN(cuCtxPopCurrent_v2);
  QV_CUDA_FN(cuMemAlloc_v2);
  QV_CUDA_FN(cuMemFree_v2);
  QV_CUDA_FN(cuMemcpyDtoD_v2);
#undef QV_CUDA_FN
  // The capture thread cannot do without the context calls: a library
  // without them counts as absent.
  if (!c.cuInit || !c.cuDeviceGet || !c.cuCtxCreate_v2 || !c.cuMemAlloc_v2 || !c.cuMemFree_v2 ||
      !c.cuMemcpyDtoD_v2 || !c.cuCtxPushCurrent_v2 || !c.cuCtxPopCurrent_v2) {
    return -2;
  }
  g_cuda_lib = std::move(lib);
  g_cuda = c;
  return 0;
}

// Only NvFBCCreateInstance is needed; each capture thread fills its own function list from it.
int NvfbcLoad() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_fbc_lib) return 0;
  auto lib = Open("libnvidia-fbc.so.1");
  if (!lib) return -1;
  auto create = lib->Get<PNVFBCCREATEINSTANCE>("NvFBCCreateInstance");
  if (!create) return -2;
  g_fbc_lib = std::move(lib);
  g_fbc_create = create;
  return 0;
}

// Only NvEncodeAPICreateInstance is needed; PipelineInit fills the Pipe's function list from it.
int NvencLoad() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_enc_lib) return 0;
  auto lib = Open("libnvidia-encode.so.1");
  if (!lib) return -1;
  auto create = lib->Get<decltype(g_enc_create)>("NvEncodeAPICreateInstance");
  if (!create) return -2;
  g_enc_lib = std::move(lib);
  g_enc_create = create;
  return 0;
}

// Short-circuits: when NvFBC does not load, CUDA and NVENC are not tried.
bool ZeroCopyAvailable() { return NvfbcLoad() == 0 && CudaLoad() == 0 && NvencLoad() == 0; }

// Substring match over the whole name: "hevc_nvenc" or "x265" give HEVC, "h264" or "" give H.264.
Codec CodecFor(const std::string& name) {
  for (const char* h : {"hevc", "h265", "265"}) {
    if (name.find(h) != std::string::npos) return Codec::kHEVC;
  }
  return Codec::kH264;
}

GUID CodecGuid(Codec c) { return c == Codec::kHEVC ? NV_ENC_CODEC_HEVC_GUID : NV_ENC_CODEC_H264_GUID; }

int PipelineInit(Pipe& p, const std::string& codec, int width, int height, int fps, int64_t bitrate,
                 int tracking_type, uint32_t output_id, uint32_t frame_w, uint32_t frame_h, std::string* err) {
  // Checked first because fps divides one million and sets the GOP below; nothing has been created
  // yet, so nothing is left to release.
  if (fps < 1) {
    SetErr(err, fmt::format("invalid frame rate {}", fps));
    return -1;
  }
  p.width = width;
  p.height = height;
  // 2. The CUDA context, current on this thread from now on.
  int cr = -1;
  // cr records the failing step: -1 load, -2 cuInit, -3 device 0, -4 context; all of them return
  // -1 with cr in the message. cuCtxCreate leaves the new context current on this thread, which is
  // why EncodeStaging must run here.
  if (CudaLoad() == 0) {
    if (g_cuda.cuInit(0) != CUDA_SUCCESS) {
      cr = -2;
    } else {
      CUdevice dev = 0;
      if (g_cuda.cuDeviceGet(&dev, 0) != CUDA_SUCCESS) {
        cr = -3;
      } else if (g_cuda.cuCtxCreate_v2(&p.cuda_ctx, 0, dev) != CUDA_SUCCESS) {
        p.cuda_ctx = nullptr;
        cr = -4;
      } else {
        cr = 0;
      }
    }
  }
  if (cr != 0) {
    SetErr(err, fmt::format("CUDA init failed: {}", cr));
    return -1;
  }
  // Kept for CreateSession, which the capture thread calls later and again on a recreate.
  p.tracking_type = tracking_type;
  p.output_id = output_id;
  p.frame_w = frame_w;
  p.frame_h = frame_h;
  // A failed load is reported with the same code, -6, as a failing create.
  if (NvencLoad() != 0) {
    SetErr(err, "NvEncodeAPICreateInstance: -1");
    return -6;
  }
  std::memset(&p.nvenc, 0, sizeof p.nvenc);
  p.nvenc.version = NV_ENCODE_API_FUNCTION_LIST_VER;
  if (NVENCSTATUS s = g_enc_create(&p.nvenc); s != NV_ENC_SUCCESS) {
    SetErr(err, fmt::format("NvEncodeAPICreateInstance: {}", static_cast<int>(s)));
    return -6;
  }
  NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS open{};
  open.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
  // The encoder opens on the CUDA context so it can read the device pointers registered below.
  open.deviceType = NV_ENC_DEVICE_TYPE_CUDA;
  open.device = p.cuda_ctx;
  open.apiVersion = NVENCAPI_VERSION;
  if (NVENCSTATUS s = p.nvenc.nvEncOpenEncodeSessionEx(&open, &p.nvenc_encoder); s != NV_ENC_SUCCESS) {
    p.nvenc_encoder = nullptr;
    SetErr(err, fmt::format("nvEncOpenEncodeSessionEx: {}", static_cast<int>(s)));
    return -7;
  }
  p.codec = CodecFor(codec);
  const GUID guid = CodecGuid(p.codec);
  NV_ENC_PRESET_CONFIG preset{};
  preset.version = NV_ENC_PRESET_CONFIG_VER;
  preset.presetCfg.version = NV_ENC_CONFIG_VER;
  // The P1 preset with ultra-low-latency tuning is the starting configuration; the fields below
  // override parts of it.
  if (NVENCSTATUS s = p.nvenc.nvEncGetEncodePresetConfigEx(p.nvenc_encoder, guid, NV_ENC_PRESET_P1_GUID,
                                                             NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY, &preset);
      s != NV_ENC_SUCCESS) {
    SetErr(err, fmt::format("nvEncGetEncodePresetConfigEx: {}", static_cast<int>(s)));
    return -8;
  }
  p.enc_config = preset.presetCfg;
  p.enc_config.version = NV_ENC_CONFIG_VER;
  // GOP and IDR period are two seconds of frames (60 fps gives 120); frameIntervalP 1 leaves no
  // B-frames.
  p.enc_config.gopLength = static_cast<uint32_t>(2 * fps);
  p.enc_config.frameIntervalP = 1;
  auto& rc = p.enc_config.rcParams;
  // Constant bitrate with buffer size and initial delay equal to the bitrate, one second of data:
  // 8,000,000 bps sets all three to 8,000,000. SetBitrate rewrites the same three.
  rc.rateControlMode = NV_ENC_PARAMS_RC_CBR;
  rc.averageBitRate = static_cast<uint32_t>(bitrate);
  rc.vbvBufferSize = static_cast<uint32_t>(bitrate);
  rc.vbvInitialDelay = static_cast<uint32_t>(bitrate);
  rc.zeroReorderDelay = 1;
  rc.enableLookahead = 0;
  rc.lowDelayKeyFrameScale = 1;
  rc.multiPass = NV_ENC_MULTI_PASS_DISABLED;
  if (p.codec == Codec::kHEVC) {
    p.enc_config.encodeCodecConfig.hevcConfig.idrPeriod = static_cast<uint32_t>(2 * fps);
    p.enc_config.encodeCodecConfig.hevcConfig.repeatSPSPPS = 1;
  } else {
    p.enc_config.encodeCodecConfig.h264Config.idrPeriod = static_cast<uint32_t>(2 * fps);
    p.enc_config.encodeCodecConfig.h264Config.repeatSPSPPS = 1;
  }
  // init_params and enc_config stay in the Pipe because SetBitrate reuses them; encodeConfig
  // points into the same record.
  p.init_params = NV_ENC_INITIALIZE_PARAMS{};
  p.init_params.version = NV_ENC_INITIALIZE_PARAMS_VER;
  p.init_params.encodeGUID = guid;
  p.init_params.presetGUID = NV_ENC_PRESET_P1_GUID;
  p.init_params.encodeWidth = p.init_params.darWidth = static_cast<uint32_t>(width);
  p.init_params.encodeHeight = p.init_params.darHeight = static_cast<uint32_t>(height);
  p.init_params.frameRateNum = static_cast<uint32_t>(fps);
  p.init_params.frameRateDen = 1;
  // Synchronous encoding lets EncodeStaging lock the bitstream of the picture it just submitted;
  // enablePTD leaves picture-type decisions to the encoder.
  p.init_params.enableEncodeAsync = 0;
  p.init_params.enablePTD = 1;
  p.init_params.encodeConfig = &p.enc_config;
  p.init_params.tuningInfo = NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY;
  if (NVENCSTATUS s = p.nvenc.nvEncInitializeEncoder(p.nvenc_encoder, &p.init_params); s != NV_ENC_SUCCESS) {
    SetErr(err, fmt::format("nvEncInitializeEncoder: {}", static_cast<int>(s)));
    return -9;
  }
  // A single output buffer is reused for every picture, which is one reason encodes are
  // serialised.
  NV_ENC_CREATE_BITSTREAM_BUFFER bs{};
  bs.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
  if (NVENCSTATUS s = p.nvenc.nvEncCreateBitstreamBuffer(p.nvenc_encoder, &bs); s != NV_ENC_SUCCESS) {
    SetErr(err, fmt::format("nvEncCreateBitstreamBuffer: {}", static_cast<int>(s)));
    return -10;
  }
  p.output_bitstream = bs.bitstreamBuffer;
  // NV12 holds full-size luma plus half-size interleaved chroma: 1920x1080 gives 2,073,600 +
  // 1,036,800 = 3,110,400 bytes.
  p.staging_size = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 3 / 2;
  for (int i = 0; i < 2; i++) {
    CUdeviceptr ptr = 0;
    if (CUresult c = g_cuda.cuMemAlloc_v2(&ptr, p.staging_size); c != CUDA_SUCCESS) {
      // When the second allocation fails the first is freed here; a failure on the first leaves
      // nothing allocated.
      if (i == 1 && p.staging[0]) {
        g_cuda.cuMemFree_v2(p.staging[0]);
        p.staging[0] = 0;
      }
      SetErr(err, fmt::format("cuMemAlloc staging[{}]: {}", i, static_cast<int>(c)));
      return -11;
    }
    p.staging[i] = ptr;
  }
  p.write_idx.store(0);
  p.has_frame.store(0);
  for (int i = 0; i < 2; i++) {
    NV_ENC_REGISTER_RESOURCE r{};
    r.version = NV_ENC_REGISTER_RESOURCE_VER;
    r.resourceType = NV_ENC_INPUT_RESOURCE_TYPE_CUDADEVICEPTR;
    r.width = static_cast<uint32_t>(width);
    r.height = static_cast<uint32_t>(height);
    // Pitch equals width, so rows are packed with no padding, matching the contiguous byte count
    // the capture thread copies.
    r.pitch = static_cast<uint32_t>(width);
    r.resourceToRegister = reinterpret_cast<void*>(p.staging[i]);
    r.bufferFormat = NV_ENC_BUFFER_FORMAT_NV12;
    r.bufferUsage = NV_ENC_INPUT_IMAGE;
    if (NVENCSTATUS s = p.nvenc.nvEncRegisterResource(p.nvenc_encoder, &r); s != NV_ENC_SUCCESS) {
      SetErr(err, fmt::format("nvEncRegisterResource staging[{}]: {}", i, static_cast<int>(s)));
      return -12;
    }
    // resource_registered tells PipelineClose what to unregister; a failure on the second leaves
    // the first registered for it.
    p.registered_resource[i] = r.registeredResource;
    p.resource_registered[i] = 1;
  }
  // Integer division: 60 fps gives 16,666 µs.
  p.frame_interval_us = 1000000 / fps;
  return 0;
}

// capture_running is set before the thread exists so its first loop check passes; when
// base::Thread throws, the flag is cleared and -1 returned.
int StartCapture(Pipe& p) {
  p.capture_running.store(1);
  try {
    p.capture_thread = base::Thread("nvfbc-capture", [&p] { CaptureThread(p); });
  } catch (const std::exception&) {
    p.capture_running.store(0);
    return -1;
  }
  return 0;
}

// The join returns after the loop sees the flag and has destroyed the session and handle and
// popped the context.
void StopCapture(Pipe& p) {
  p.capture_running.store(0);
  p.capture_thread.Join();
}

// Must run on the thread where PipelineInit made the CUDA context current. Returns 1 without
// taking enc_mu while nothing has been copied.
int EncodeStaging(Pipe& p, std::vector<uint8_t>* out, bool* key, std::string* err) {
  out->clear();
  *key = false;
  if (err) err->clear();
  if (!p.has_frame.load()) return 1;
  std::lock_guard<std::mutex> enc(p.enc_mu);
  const int64_t start = NowUs();
  int32_t r;
  {
    // The newest complete buffer is chosen and marked mapped under pick_mu, so the capture thread
    // writes the other one; newest 1 with writing 1 gives r = 0.
    std::lock_guard<std::mutex> lock(p.pick_mu);
    r = p.newest;
    if (r == p.writing) r = 1 - r;  // being overwritten: the other copy is the newest complete one
    p.mapped = r;
  }
  // Releases the claim; it runs after unmapping and on a map failure.
  auto unpick = [&] {
    std::lock_guard<std::mutex> lock(p.pick_mu);
    p.mapped = -1;
  };
  NV_ENC_MAP_INPUT_RESOURCE map{};
  map.version = NV_ENC_MAP_INPUT_RESOURCE_VER;
  map.registeredResource = p.registered_resource[r];
  if (NVENCSTATUS s = p.nvenc.nvEncMapInputResource(p.nvenc_encoder, &map); s != NV_ENC_SUCCESS) {
    unpick();
    SetErr(err, fmt::format("nvEncMapInputResource: {} idx={}", static_cast<int>(s), r));
    return -11;
  }
  NV_ENC_PIC_PARAMS pic{};
  pic.version = NV_ENC_PIC_PARAMS_VER;
  pic.inputWidth = static_cast<uint32_t>(p.width);
  pic.inputHeight = static_cast<uint32_t>(p.height);
  pic.inputPitch = static_cast<uint32_t>(p.width);
  pic.inputBuffer = map.mappedResource;
  pic.bufferFmt = map.mappedBufferFmt;
  pic.outputBitstream = p.output_bitstream;
  pic.pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
  // pts counts submitted pictures from 0.
  pic.inputTimeStamp = static_cast<uint64_t>(p.pts++);
  // exchange clears the request, so one ForceKeyframe yields one IDR, sent with its parameter
  // sets.
  if (p.force_keyframe.exchange(0)) {
    pic.encodePicFlags = NV_ENC_PIC_FLAG_FORCEIDR | NV_ENC_PIC_FLAG_OUTPUT_SPSPPS;
  }
  NVENCSTATUS es = p.nvenc.nvEncEncodePicture(p.nvenc_encoder, &pic);
  // The input is unmapped and released before the encode result is checked, so the buffer is freed
  // either way.
  p.nvenc.nvEncUnmapInputResource(p.nvenc_encoder, map.mappedResource);
  unpick();
  if (es != NV_ENC_SUCCESS) {
    SetErr(err, fmt::format("nvEncEncodePicture: {}", static_cast<int>(es)));
    return -12;
  }
  NV_ENC_LOCK_BITSTREAM lock{};
  lock.version = NV_ENC_LOCK_BITSTREAM_VER;
  lock.outputBitstream = p.output_bitstream;
  lock.doNotWait = 0;
  // doNotWait 0 blocks until the picture is in the buffer; the bytes are copied out before the
  // unlock because the next call reuses the buffer.
  if (NVENCSTATUS s = p.nvenc.nvEncLockBitstream(p.nvenc_encoder, &lock); s != NV_ENC_SUCCESS) {
    SetErr(err, fmt::format("nvEncLockBitstream: {}", static_cast<int>(s)));
    return -13;
  }
  const auto* bytes = static_cast<const uint8_t*>(lock.bitstreamBufferPtr);
  out->assign(bytes, bytes + lock.bitstreamSizeInBytes);
  *key = lock.pictureType == NV_ENC_PIC_TYPE_IDR || lock.pictureType == NV_ENC_PIC_TYPE_I;
  p.nvenc.nvEncUnlockBitstream(p.nvenc_encoder, p.output_bitstream);
  // The time covers mapping, encoding, locking and copying.
  p.last_enc_us = NowUs() - start;
  return 0;
}

void ForceKeyframe(Pipe& p) { p.force_keyframe.store(1); }

// Holding enc_mu keeps a reconfiguration out of the span between an encode and its bitstream lock.
// Only the three rate values change; the stored init parameters are sent again with them.
int SetBitrate(Pipe& p, int64_t bits_per_second) {
  std::lock_guard<std::mutex> enc(p.enc_mu);
  if (!p.nvenc_encoder) return 0;
  auto& rc = p.enc_config.rcParams;
  rc.averageBitRate = rc.vbvBufferSize = rc.vbvInitialDelay = static_cast<uint32_t>(bits_per_second);
  NV_ENC_RECONFIGURE_PARAMS re{};
  re.version = NV_ENC_RECONFIGURE_PARAMS_VER;
  re.reInitEncodeParams = p.init_params;
  re.reInitEncodeParams.encodeConfig = &p.enc_config;
  re.resetEncoder = 0;
  re.forceIDR = 0;
  return p.nvenc.nvEncReconfigureEncoder(p.nvenc_encoder, &re);
}

// Capture stops first so nothing copies into buffers about to be freed; enc_mu keeps out
// EncodeStaging and SetBitrate. The EOS picture flushes the encoder before its resources are
// unregistered and it is destroyed; the staging buffers are freed after that and the context last.
// Each step checks its own field, so a record left by a failed PipelineInit is released as far as
// it got, and a second call does nothing.
void PipelineClose(Pipe& p) {
  if (p.capture_running.load() || p.capture_thread.Joinable()) StopCapture(p);
  std::lock_guard<std::mutex> enc(p.enc_mu);
  if (p.nvenc_encoder) {
    NV_ENC_PIC_PARAMS eos{};
    eos.version = NV_ENC_PIC_PARAMS_VER;
    eos.encodePicFlags = NV_ENC_PIC_FLAG_EOS;
    p.nvenc.nvEncEncodePicture(p.nvenc_encoder, &eos);
    for (int i = 0; i < 2; i++) {
      if (p.resource_registered[i]) {
        p.nvenc.nvEncUnregisterResource(p.nvenc_encoder, p.registered_resource[i]);
        p.resource_registered[i] = 0;
        p.registered_resource[i] = nullptr;
      }
    }
    if (p.output_bitstream) p.nvenc.nvEncDestroyBitstreamBuffer(p.nvenc_encoder, p.output_bitstream);
    p.output_bitstream = nullptr;
    p.nvenc.nvEncDestroyEncoder(p.nvenc_encoder);
    p.nvenc_encoder = nullptr;
  }
  for (auto& s : p.staging) {
    // cuMemFree_v2 is checked because CUDA may never have loaded, as when PipelineInit rejected
    // the frame rate.
    if (s && g_cuda.cuMemFree_v2) g_cuda.cuMemFree_v2(s);
    s = 0;
  }
  if (p.cuda_ctx && g_cuda.cuCtxDestroy_v2) g_cuda.cuCtxDestroy_v2(p.cuda_ctx);
  p.cuda_ctx = nullptr;
}

}  // namespace stream::nvfbc
