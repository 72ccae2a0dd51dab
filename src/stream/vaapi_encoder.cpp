/*
 * Drives VA-API hardware encoding on a DRM render node through function pointers resolved at run
 * time. Load fills the shared table `g_fn` once and must succeed before Init, which opens the
 * node, chooses a profile and entry point for the requested codec, and builds the config, four
 * surfaces, a context, a coded buffer and, when the driver accepts it, a video-processing context.
 * EncodeSurface converts an imported surface into the next encoder surface in turn, submits
 * rate-control and codec parameters, waits for the picture and copies the coded segments out.
 * SetBitrate and ForceKeyframe write through std::atomic_ref, and the encoding side reads the
 * keyframe flag the same way; Close releases everything in reverse order.
 */
#include "stream/vaapi_encoder.h"

#include <fcntl.h>
#include <unistd.h>
#include <va/va_drmcommon.h>
#include <va/va_vpp.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/dynlib.h"
#include "stream/glue_line.h"
#include "stream/vaapi_params.h"

namespace stream::vaapi {
namespace {

// The VA functions, resolved once.
struct Table {
  // Entries stay null until Load succeeds; Load requires all of them except the vaDestroy
  // functions, vaGetConfigAttributes and vaErrorStr.
  VADisplay (*vaGetDisplayDRM)(int) = nullptr;
  VAStatus (*vaInitialize)(VADisplay, int*, int*) = nullptr;
  VAStatus (*vaTerminate)(VADisplay) = nullptr;
  VAStatus (*vaCreateConfig)(VADisplay, VAProfile, VAEntrypoint, VAConfigAttrib*, int, VAConfigID*) = nullptr;
  VAStatus (*vaDestroyConfig)(VADisplay, VAConfigID) = nullptr;
  VAStatus (*vaCreateContext)(VADisplay, VAConfigID, int, int, int, VASurfaceID*, int, VAContextID*) = nullptr;
  VAStatus (*vaDestroyContext)(VADisplay, VAContextID) = nullptr;
  VAStatus (*vaCreateSurfaces)(VADisplay, unsigned int, unsigned int, unsigned int, VASurfaceID*, unsigned int,
                               VASurfaceAttrib*, unsigned int) = nullptr;
  VAStatus (*vaDestroySurfaces)(VADisplay, VASurfaceID*, int) = nullptr;
  VAStatus (*vaCreateBuffer)(VADisplay, VAContextID, VABufferType, unsigned int, unsigned int, void*,
                             VABufferID*) = nullptr;
  VAStatus (*vaDestroyBuffer)(VADisplay, VABufferID) = nullptr;
  VAStatus (*vaBeginPicture)(VADisplay, VAContextID, VASurfaceID) = nullptr;
  VAStatus (*vaRenderPicture)(VADisplay, VAContextID, VABufferID*, int) = nullptr;
  VAStatus (*vaEndPicture)(VADisplay, VAContextID) = nullptr;
  VAStatus (*vaSyncSurface)(VADisplay, VASurfaceID) = nullptr;
  VAStatus (*vaMapBuffer)(VADisplay, VABufferID, void**) = nullptr;
  VAStatus (*vaUnmapBuffer)(VADisplay, VABufferID) = nullptr;
  VAStatus (*vaQueryConfigProfiles)(VADisplay, VAProfile*, int*) = nullptr;
  VAStatus (*vaQueryConfigEntrypoints)(VADisplay, VAProfile, VAEntrypoint*, int*) = nullptr;
  VAStatus (*vaGetConfigAttributes)(VADisplay, VAProfile, VAEntrypoint, VAConfigAttrib*, int) = nullptr;
  const char* (*vaErrorStr)(VAStatus) = nullptr;
};

// `g_load_mu` serializes Load; `g_loaded` is set only after `g_fn` and both libraries are stored.
std::mutex g_load_mu;
std::unique_ptr<base::Library> g_va;
std::unique_ptr<base::Library> g_va_drm;
Table g_fn;
std::atomic<bool> g_loaded{false};
// `g_dumps` counts diagnosed pictures and Diagnose stops after three; `g_dump_folder` is guarded
// by `g_dump_mu`.
std::atomic<int> g_dumps{0};
std::mutex g_dump_mu;
std::string g_dump_folder;

// One line of the glue, straight to standard error.
template <typename... Args>
void Line(fmt::format_string<Args...> f, Args&&... args) {
  GlueLine(f, std::forward<Args>(args)...);
}

// Tries the versioned name first, then the plain one; kNow binding resolves all symbols at open.
// Returns null when neither opens.
std::unique_ptr<base::Library> OpenFirst(const char* a, const char* b) {
  auto lib = base::Library::Open(a, base::Library::Binding::kNow);
  if (lib.ok()) return std::move(*lib);
  lib = base::Library::Open(b, base::Library::Binding::kNow);
  if (lib.ok()) return std::move(*lib);
  return nullptr;
}

// Used only in log lines; an unknown id prints "?".
const char* CodecName(int32_t id) {
  switch (id) {
    case kH264:
      return "h264";
    case kHEVC:
      return "hevc";
    case kAV1:
      return "av1";
  }
  return "?";
}

const char* EntrypointName(VAEntrypoint ep) {
  if (ep == VAEntrypointEncSlice) return "EncSlice";
  if (ep == VAEntrypointEncSliceLP) return "EncSliceLP";
  return "?";
}

// Gives "?" before Load has resolved vaErrorStr or when it returns null.
std::string ErrorText(VAStatus s) {
  if (!g_fn.vaErrorStr) return "?";
  const char* t = g_fn.vaErrorStr(s);
  return t ? t : "?";
}

// A null `err` discards the text; longer texts are cut to 511 characters, so 600 characters become
// 511.
void SetErr(std::string* err, std::string text) {
  if (!err) return;
  if (text.size() > 511) text.resize(511);
  *err = std::move(text);
}

// exchange(0) reads and clears the request in one step, so a ForceKeyframe arriving during an
// encode is kept for the next picture instead of being lost.
int32_t LoadForce(Encoder& e) { return std::atomic_ref<int32_t>(e.force_keyframe).exchange(0); }
int64_t LoadBitrate(Encoder& e) { return CurrentBitrate(e); }

// Creates, renders and destroys one parameter buffer; when creation fails the buffer is skipped
// with no error reported.
void Submit(Encoder& e, VABufferType type, void* data, unsigned size) {
  VABufferID buf = 0;
  if (g_fn.vaCreateBuffer(e.display, e.context, type, size, 1, data, &buf) != VA_STATUS_SUCCESS) return;
  g_fn.vaRenderPicture(e.display, e.context, &buf, 1);
  g_fn.vaDestroyBuffer(e.display, buf);
}

// Each codec sends sequence, picture and slice parameters (AV1 a tile group instead of the slice),
// built by its helper for surface `cur`; an unknown codec_id sends none.
void SubmitCodecParams(Encoder& e, VASurfaceID cur, bool key) {
  switch (e.codec_id) {
    case kH264: {
      auto p = H264Buffers(e, cur, key);
      Submit(e, VAEncSequenceParameterBufferType, &p.seq, sizeof p.seq);
      Submit(e, VAEncPictureParameterBufferType, &p.pic, sizeof p.pic);
      Submit(e, VAEncSliceParameterBufferType, &p.slice, sizeof p.slice);
      break;
    }
    case kHEVC: {
      auto p = HEVCBuffers(e, cur, key);
      Submit(e, VAEncSequenceParameterBufferType, &p.seq, sizeof p.seq);
      Submit(e, VAEncPictureParameterBufferType, &p.pic, sizeof p.pic);
      Submit(e, VAEncSliceParameterBufferType, &p.slice, sizeof p.slice);
      break;
    }
    case kAV1: {
      auto p = AV1Buffers(e, cur, key);
      Submit(e, VAEncSequenceParameterBufferType, &p.seq, sizeof p.seq);
      Submit(e, VAEncPictureParameterBufferType, &p.pic, sizeof p.pic);
      Submit(e, VAEncSliceParameterBufferType, &p.tile_group, sizeof p.tile_group);
      break;
    }
  }
}

// A file of the dump folder, created for this process only.
void WriteDump(const std::string& name, const uint8_t* data, size_t n) {
  // The folder is copied under `g_dump_mu` so the file is written unlocked. O_EXCL makes the open
  // fail when the file exists and O_NOFOLLOW when it is a symbolic link, so each name is written
  // at most once per process id; name "idr" in process 1234 gives "vaapi_idr_1234.h264". Short
  // writes go on from `off`; an error or a zero-byte write stops.
  std::string folder;
  {
    std::lock_guard<std::mutex> lock(g_dump_mu);
    folder = g_dump_folder;
  }
  if (folder.empty()) return;
  std::string path = folder + "/" + fmt::format("vaapi_{}_{}.h264", name, ::getpid());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  size_t off = 0;
  while (off < n) {
    ssize_t w = ::write(fd, data + off, n - off);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  ::close(fd);
}

// Logs the first 64 bytes of each of the first three non-empty pictures. With the first it also
// dumps the whole picture as "idr" and, from the third four-byte start code on, the rest as "raw":
// start codes at 0, 30 and 55 give a dump from byte 55.
void Diagnose(const Encoder& e, const std::vector<uint8_t>& out, bool key) {
  int n = g_dumps.load();
  if (n >= 3 || out.empty()) return;
  std::string line = fmt::format("vaapi_enc: frame {} size={} key={} hex: ", e.frame_num, out.size(), key ? 1 : 0);
  for (size_t i = 0; i < std::min<size_t>(64, out.size()); i++) line += fmt::format("{:02x} ", out[i]);
  Line("{}", line);
  if (n == 0) {
    WriteDump("idr", out.data(), out.size());
    int starts = 0;
    for (size_t i = 0; i + 3 < out.size(); i++) {
      if (out[i] == 0 && out[i + 1] == 0 && out[i + 2] == 0 && out[i + 3] == 1 && ++starts == 3) {
        if (i > 0) WriteDump("raw", out.data() + i, out.size() - i);
        break;
      }
    }
  }
  g_dumps.fetch_add(1);
}

}  // namespace

// Returns 0 when loaded now or before, -1 without libva, -2 without libva-drm, -3 when a required
// function is missing. The table is filled in a local and copied into `g_fn` only on success, so a
// failed attempt leaves the globals untouched and a later call can try again.
int Load() {
  std::lock_guard<std::mutex> lock(g_load_mu);
  if (g_loaded) return 0;
  auto va = OpenFirst("libva.so.2", "libva.so");
  if (!va) return -1;
  auto drm = OpenFirst("libva-drm.so.2", "libva-drm.so");
  if (!drm) return -2;
  Table t;
  t.vaGetDisplayDRM = drm->Get<decltype(t.vaGetDisplayDRM)>("vaGetDisplayDRM");
#define QV_VA_FN(name) t.name = va->Get<decltype(t.name)>(#name)
  QV_VA_FN(vaInitialize);
  QV_VA_FN(vaTerminate);
  QV_VA_FN(vaCreateConfig);
  QV_VA_FN(vaDestroyConfig);
  QV_VA_FN(vaCreateContext);
  QV_VA_FN(vaDestroyContext);
  QV_VA_FN(vaCreateSurfaces);
  QV_VA_FN(vaDestroySurfaces);
  QV_VA_FN(vaCreateBuffer);
  QV_VA_FN(vaDestroyBuffer);
  QV_VA_FN(vaBeginPicture);
  QV_VA_FN(vaRenderPicture);
  QV_VA_FN(vaEndPicture);
  QV_VA_FN(vaSyncSurface);
  QV_VA_FN(vaMapBuffer);
  QV_VA_FN(vaUnmapBuffer);
  QV_VA_FN(vaQueryConfigProfiles);
  QV_VA_FN(vaQueryConfigEntrypoints);
  QV_VA_FN(vaGetConfigAttributes);
  QV_VA_FN(vaErrorStr);
#undef QV_VA_FN
  if (!t.vaGetDisplayDRM || !t.vaInitialize || !t.vaTerminate || !t.vaCreateConfig || !t.vaCreateContext ||
      !t.vaCreateSurfaces || !t.vaCreateBuffer || !t.vaBeginPicture || !t.vaRenderPicture || !t.vaEndPicture ||
      !t.vaSyncSurface || !t.vaMapBuffer || !t.vaUnmapBuffer || !t.vaQueryConfigProfiles ||
      !t.vaQueryConfigEntrypoints) {
    return -3;  // both libraries close here
  }
  g_va = std::move(va);
  g_va_drm = std::move(drm);
  g_fn = t;
  g_loaded = true;
  return 0;
}

// Returns 1 when the driver lists `entrypoint` for `profile`, 0 otherwise or when the query fails;
// at most 32 entries are examined.
int CheckProfile(VADisplay display, VAProfile profile, VAEntrypoint entrypoint) {
  VAEntrypoint list[32];
  int n = 0;
  if (g_fn.vaQueryConfigEntrypoints(display, profile, list, &n) != VA_STATUS_SUCCESS) return 0;
  for (int i = 0; i < n && i < 32; i++) {
    if (list[i] == entrypoint) return 1;
  }
  return 0;
}

// Matches substrings of the whole list, checking AV1 first, then HEVC, then H.264, so "h264,av1"
// selects AV1 whatever its position. For each candidate profile the low-power entry point is tried
// before the full one, and H.264 falls back from High to Main to Constrained Baseline. A codec the
// driver cannot encode gives -1 without trying another codec.
int ResolveCodec(VADisplay display, const std::string& codec, VAProfile* profile, VAEntrypoint* entrypoint,
                 int32_t* codec_id) {
  auto has = [&](const char* s) { return codec.find(s) != std::string::npos; };
  std::vector<VAProfile> profiles;
  int32_t id = kH264;
  if (has("av1")) {
    profiles = {VAProfileAV1Profile0};
    id = kAV1;
  } else if (has("hevc") || has("h265") || has("265")) {
    profiles = {VAProfileHEVCMain};
    id = kHEVC;
  } else if (has("h264") || has("264") || has("avc")) {
    profiles = {VAProfileH264High, VAProfileH264Main, VAProfileH264ConstrainedBaseline};
  } else {
    return -1;
  }
  for (VAProfile p : profiles) {
    for (VAEntrypoint ep : {VAEntrypointEncSliceLP, VAEntrypointEncSlice}) {
      if (CheckProfile(display, p, ep)) {
        *profile = p;
        *entrypoint = ep;
        *codec_id = id;
        return 0;
      }
    }
  }
  return -1;
}

int Init(Encoder& e, const std::string& render_node, int width, int height, const std::string& codec,
         int64_t bitrate, int fps, std::string* err) {
  // The record is reset first and every failure path resets it again, so on error the caller holds
  // no stale handles.
  e = Encoder{};
  e.width = width;
  e.height = height;
  e.fps = fps;
  e.bitrate = bitrate;
  // A periodic key frame every two seconds of pictures: at 60 fps, every 120th.
  e.idr_period = 2 * fps;
  int fd = ::open(render_node.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    SetErr(err, fmt::format("open {}: {}", render_node, std::strerror(errno)));
    e = Encoder{};
    return -1;
  }
  VADisplay display = g_fn.vaGetDisplayDRM(fd);
  if (!display) {
    ::close(fd);
    SetErr(err, "vaGetDisplayDRM failed");
    e = Encoder{};
    return -2;
  }
  int major = 0, minor = 0;
  VAStatus st = g_fn.vaInitialize(display, &major, &minor);
  if (st != VA_STATUS_SUCCESS) {
    ::close(fd);
    SetErr(err, fmt::format("vaInitialize: {} ({})", st, ErrorText(st)));
    e = Encoder{};
    return -3;
  }
  Line("vaapi: VA {}.{} on {}", major, minor, render_node);
  VAProfile profile{};
  VAEntrypoint ep{};
  int32_t id = 0;
  // Undoes what this attempt created, newest first, and empties the record.
  auto fail = [&](int code, std::string text, VAConfigID config, VASurfaceID* surfaces, VAContextID context) {
    if (context && g_fn.vaDestroyContext) g_fn.vaDestroyContext(display, context);
    if (surfaces && g_fn.vaDestroySurfaces) g_fn.vaDestroySurfaces(display, surfaces, 4);
    if (config && g_fn.vaDestroyConfig) g_fn.vaDestroyConfig(display, config);
    g_fn.vaTerminate(display);
    ::close(fd);
    SetErr(err, std::move(text));
    e = Encoder{};
    return code;
  };
  if (ResolveCodec(display, codec, &profile, &ep, &id) != 0) {
    return fail(-4, fmt::format("no VA-API encoder for {}", codec), 0, nullptr, 0);
  }
  Line("vaapi: using {} profile={} ep={}", CodecName(id), static_cast<int>(profile), EntrypointName(ep));
  // The packed-header capabilities are only logged; nothing below uses them.
  if (g_fn.vaGetConfigAttributes) {
    VAConfigAttrib packed{VAConfigAttribEncPackedHeaders, 0};
    g_fn.vaGetConfigAttributes(display, profile, ep, &packed, 1);
    Line("vaapi: packed header caps: 0x{:x}", packed.value);
  }
  VAConfigAttrib rt{VAConfigAttribRTFormat, VA_RT_FORMAT_YUV420};
  VAConfigID config = 0;
  st = g_fn.vaCreateConfig(display, profile, ep, &rt, 1, &config);
  if (st != VA_STATUS_SUCCESS) return fail(-5, fmt::format("vaCreateConfig: {}", st), 0, nullptr, 0);
  // These four surfaces are the targets EncodeSurface cycles through; Close and `fail` release all
  // four.
  VASurfaceID surfaces[4] = {0, 0, 0, 0};
  st = g_fn.vaCreateSurfaces(display, VA_RT_FORMAT_YUV420, static_cast<unsigned>(width),
                             static_cast<unsigned>(height), surfaces, 4, nullptr, 0);
  if (st != VA_STATUS_SUCCESS) return fail(-6, fmt::format("vaCreateSurfaces: {}", st), config, nullptr, 0);
  VAContextID context = 0;
  st = g_fn.vaCreateContext(display, config, width, height, 0, surfaces, 4, &context);
  if (st != VA_STATUS_SUCCESS) return fail(-7, fmt::format("vaCreateContext: {}", st), config, surfaces, 0);
  VABufferID coded = 0;
  // One and a half bytes per pixel, computed in 64 bits: 1920x1080 gives 3,110,400 bytes.
  st = g_fn.vaCreateBuffer(display, context, VAEncCodedBufferType,
                           static_cast<unsigned>(static_cast<int64_t>(width) * height * 3 / 2), 1, nullptr, &coded);
  if (st != VA_STATUS_SUCCESS) return fail(-8, fmt::format("vaCreateBuffer coded: {}", st), config, surfaces, context);
  e.display = display;
  e.drm_fd = fd;
  e.config = config;
  e.context = context;
  for (int i = 0; i < 4; i++) e.surfaces[i] = surfaces[i];
  e.num_surfaces = 4;
  e.coded_buf = coded;
  e.codec_id = id;
  e.profile = profile;
  e.entrypoint = ep;
  Line("vaapi_enc: init ok {}x{} {} bitrate={}", width, height, codec, bitrate);
  // A failed VPP set-up only logs a warning; Init still returns 0 with `vpp_initialized` left 0,
  // and EncodeSurface then skips conversion.
  if (VppInit(e) != 0) Line("vaapi_enc: WARNING: VPP init failed, RGB input will not work");
  return 0;
}

// Creates a video-processing config and a context bound to the encoder's own surfaces so
// conversions can write into them. On context failure the config is destroyed; on success
// `vpp_initialized` gates conversion in EncodeSurface and VppClose.
int VppInit(Encoder& e) {
  VAConfigID config = 0;
  VAStatus st = g_fn.vaCreateConfig(e.display, VAProfileNone, VAEntrypointVideoProc, nullptr, 0, &config);
  if (st != VA_STATUS_SUCCESS) {
    Line("vaapi_vpp: create config failed: {}", st);
    return -1;
  }
  VAContextID context = 0;
  st = g_fn.vaCreateContext(e.display, config, e.width, e.height, 0, e.surfaces, e.num_surfaces, &context);
  if (st != VA_STATUS_SUCCESS) {
    Line("vaapi_vpp: create context failed: {}", st);
    if (g_fn.vaDestroyConfig) g_fn.vaDestroyConfig(e.display, config);
    return -2;
  }
  e.vpp_config = config;
  e.vpp_context = context;
  e.vpp_initialized = 1;
  Line("vaapi_vpp: init ok (RGB\u2192NV12 conversion)");
  return 0;
}

// Renders `source` into `target` through the processing context, then waits on `target` so the
// encoder reads a finished picture. Each failing step has its own negative code, and a picture
// begun is ended before returning.
int VppConvert(Encoder& e, VASurfaceID source, VASurfaceID target) {
  VAStatus st = g_fn.vaBeginPicture(e.display, e.vpp_context, target);
  if (st != VA_STATUS_SUCCESS) {
    Line("vaapi_vpp: begin_picture failed: {}", st);
    return -1;
  }
  VAProcPipelineParameterBuffer params;
  std::memset(&params, 0, sizeof params);
  params.surface = source;
  params.output_background_color = 0xFF000000;
  VABufferID buf = 0;
  if (g_fn.vaCreateBuffer(e.display, e.vpp_context, VAProcPipelineParameterBufferType, sizeof params, 1, &params,
                          &buf) != VA_STATUS_SUCCESS) {
    g_fn.vaEndPicture(e.display, e.vpp_context);
    return -2;
  }
  st = g_fn.vaRenderPicture(e.display, e.vpp_context, &buf, 1);
  if (g_fn.vaDestroyBuffer) g_fn.vaDestroyBuffer(e.display, buf);
  if (st != VA_STATUS_SUCCESS) {
    g_fn.vaEndPicture(e.display, e.vpp_context);
    return -3;
  }
  if (g_fn.vaEndPicture(e.display, e.vpp_context) != VA_STATUS_SUCCESS) return -4;
  if (g_fn.vaSyncSurface(e.display, target) != VA_STATUS_SUCCESS) return -5;
  return 0;
}

// The fields are zeroed, so a second call, or Close after this one, does nothing more here.
void VppClose(Encoder& e) {
  if (!e.vpp_initialized) return;
  if (e.vpp_context && g_fn.vaDestroyContext) g_fn.vaDestroyContext(e.display, e.vpp_context);
  if (e.vpp_config && g_fn.vaDestroyConfig) g_fn.vaDestroyConfig(e.display, e.vpp_config);
  e.vpp_context = 0;
  e.vpp_config = 0;
  e.vpp_initialized = 0;
}

// Maps the DRM format to a VA fourcc and render-target format; an unknown format is logged and
// tried as BGRX. The size comes from seeking to the end of `fd`; if that gives 0 or fails, height
// times pitch is used, e.g. 1080 x 7680 = 8,294,400. The surface is described as one object with
// one plane at offset 0; on failure it returns 0 with the VA status in `status`.
VASurfaceID ImportDmabuf(Encoder& e, int fd, uint32_t pitch, uint32_t drm_format, uint64_t modifier,
                         VAStatus* status) {
  *status = VA_STATUS_SUCCESS;
  uint32_t fourcc = VA_FOURCC_BGRX;
  uint32_t rt = VA_RT_FORMAT_RGB32;
  switch (drm_format) {
    case 0x34325258:  // XR24
      break;
    case 0x34325241:  // AR24
      fourcc = VA_FOURCC_BGRA;
      break;
    case 0x34324258:  // XB24
      fourcc = VA_FOURCC_RGBX;
      break;
    case 0x34324241:  // AB24
      fourcc = VA_FOURCC_RGBA;
      break;
    case 0x3231564E:  // NV12
      fourcc = VA_FOURCC_NV12;
      rt = VA_RT_FORMAT_YUV420;
      break;
    default:
      Line("vaapi: unknown DRM format 0x{:08X}, trying BGRX", drm_format);
  }
  off_t end = ::lseek(fd, 0, SEEK_END);
  ::lseek(fd, 0, SEEK_SET);
  uint32_t size = end > 0 ? static_cast<uint32_t>(end) : static_cast<uint32_t>(e.height) * pitch;
  VADRMPRIMESurfaceDescriptor desc;
  std::memset(&desc, 0, sizeof desc);
  desc.fourcc = fourcc;
  desc.width = static_cast<uint32_t>(e.width);
  desc.height = static_cast<uint32_t>(e.height);
  desc.num_objects = 1;
  desc.objects[0].fd = fd;
  desc.objects[0].size = size;
  desc.objects[0].drm_format_modifier = modifier;
  desc.num_layers = 1;
  desc.layers[0].drm_format = drm_format;
  desc.layers[0].num_planes = 1;
  desc.layers[0].object_index[0] = 0;
  desc.layers[0].offset[0] = 0;
  desc.layers[0].pitch[0] = pitch;
  VASurfaceAttrib attrs[2];
  std::memset(attrs, 0, sizeof attrs);
  attrs[0].type = VASurfaceAttribMemoryType;
  attrs[0].flags = VA_SURFACE_ATTRIB_SETTABLE;
  attrs[0].value.type = VAGenericValueTypeInteger;
  attrs[0].value.value.i = VA_SURFACE_ATTRIB_MEM_TYPE_DRM_PRIME_2;
  attrs[1].type = VASurfaceAttribExternalBufferDescriptor;
  attrs[1].flags = VA_SURFACE_ATTRIB_SETTABLE;
  attrs[1].value.type = VAGenericValueTypePointer;
  attrs[1].value.value.p = &desc;
  VASurfaceID surface = 0;
  VAStatus st = g_fn.vaCreateSurfaces(e.display, rt, static_cast<unsigned>(e.width), static_cast<unsigned>(e.height),
                                      &surface, 1, attrs, 2);
  if (st != VA_STATUS_SUCCESS) {
    Line("vaapi_import: create_surfaces failed: {}", st);
    *status = st;
    return 0;
  }
  return surface;
}

namespace {

// A misc parameter buffer: the 4-byte type header, then the body.
template <typename T>
std::vector<uint8_t> Misc(VAEncMiscParameterType type, const T& body) {
  // The 32-bit type, then the body bytes, so the buffer is 4 + sizeof(T) bytes long.
  std::vector<uint8_t> b(sizeof(uint32_t) + sizeof(T));
  auto t = static_cast<uint32_t>(type);
  std::memcpy(b.data(), &t, sizeof t);
  std::memcpy(b.data() + sizeof t, &body, sizeof body);
  return b;
}

}  // namespace

// The bitrate is read anew on each call, so a SetBitrate takes effect from the next picture.
// Rate-control failures return -1 or -2 before HRD is sent, an HRD buffer that cannot be created
// returns -3, and the frame-rate step never fails the call; EncodeSurface ignores the result.
int SubmitRcParams(Encoder& e) {
  const int64_t bitrate = LoadBitrate(e);
  VAEncMiscParameterRateControl rc;
  std::memset(&rc, 0, sizeof rc);
  rc.bits_per_second = static_cast<uint32_t>(bitrate);
  rc.target_percentage = 95;
  rc.window_size = 1000;
  rc.rc_flags.bits.disable_frame_skip = 1;
  auto data = Misc(VAEncMiscParameterTypeRateControl, rc);
  VABufferID buf = 0;
  if (g_fn.vaCreateBuffer(e.display, e.context, VAEncMiscParameterBufferType, static_cast<unsigned>(data.size()), 1,
                          data.data(), &buf) != VA_STATUS_SUCCESS) {
    return -1;
  }
  VAStatus st = g_fn.vaRenderPicture(e.display, e.context, &buf, 1);
  if (g_fn.vaDestroyBuffer) g_fn.vaDestroyBuffer(e.display, buf);
  if (st != VA_STATUS_SUCCESS) return -2;

  VAEncMiscParameterHRD hrd;
  std::memset(&hrd, 0, sizeof hrd);
  // One second of bits, starting half full: 3,000,000 bit/s gives a size of 3,000,000 and a
  // fullness of 1,500,000.
  hrd.initial_buffer_fullness = static_cast<uint32_t>(bitrate / 2);
  hrd.buffer_size = static_cast<uint32_t>(bitrate);
  data = Misc(VAEncMiscParameterTypeHRD, hrd);
  if (g_fn.vaCreateBuffer(e.display, e.context, VAEncMiscParameterBufferType, static_cast<unsigned>(data.size()), 1,
                          data.data(), &buf) != VA_STATUS_SUCCESS) {
    return -3;
  }
  g_fn.vaRenderPicture(e.display, e.context, &buf, 1);
  if (g_fn.vaDestroyBuffer) g_fn.vaDestroyBuffer(e.display, buf);

  VAEncMiscParameterFrameRate fr;
  std::memset(&fr, 0, sizeof fr);
  // The frame rate goes in the low 16 bits and 1 in the high 16: 60 fps gives 0x1003C.
  fr.framerate = static_cast<uint32_t>(e.fps) | (1u << 16);
  data = Misc(VAEncMiscParameterTypeFrameRate, fr);
  if (g_fn.vaCreateBuffer(e.display, e.context, VAEncMiscParameterBufferType, static_cast<unsigned>(data.size()), 1,
                          data.data(), &buf) == VA_STATUS_SUCCESS) {
    g_fn.vaRenderPicture(e.display, e.context, &buf, 1);
    if (g_fn.vaDestroyBuffer) g_fn.vaDestroyBuffer(e.display, buf);
  }
  return 0;
}

// A successful call leaves at most one picture in `out`, empty when the driver returns no bytes;
// `frame_num` advances either way.
int EncodeSurface(Encoder& e, VASurfaceID input, std::vector<uint8_t>* out, bool* key_out) {
  out->clear();
  *key_out = false;
  // Frame 0 is always a key frame; at 60 fps the periodic ones fall on 0, 120 and 240. An
  // `idr_period` below 1 (fps 0) turns periodic keys off and avoids a modulo by zero.
  bool key = LoadForce(e) != 0 || (e.idr_period >= 1 && e.frame_num % e.idr_period == 0);
  // A picture that fails leaves the client's decoder without a reference:
  // the next one starts over.
  auto failed = [&](int code) {
    std::atomic_ref<int32_t>(e.force_keyframe).store(1);
    return code;
  };
  // Targets rotate through the surfaces: with four, index 3 is followed by 0.
  VASurfaceID target = e.surfaces[e.cur_surface];
  e.cur_surface = (e.cur_surface + 1) % e.num_surfaces;
  if (e.vpp_initialized) {
    int rc = VppConvert(e, input, target);
    if (rc != 0) {
      Line("vaapi_vpp: convert failed: {}", rc);
      return failed(-20);
    }
  }
  if (e.codec_id == kH264) {
    // The since-IDR counter is reset before this picture's parameter buffers are built.
    if (key) e.h264_since_idr = 0;
  }
  if (g_fn.vaBeginPicture(e.display, e.context, target) != VA_STATUS_SUCCESS) return failed(-1);
  (void)SubmitRcParams(e);
  SubmitCodecParams(e, target, key);
  if (g_fn.vaEndPicture(e.display, e.context) != VA_STATUS_SUCCESS) return failed(-10);
  if (g_fn.vaSyncSurface(e.display, target) != VA_STATUS_SUCCESS) return failed(-11);
  void* mapped = nullptr;
  if (g_fn.vaMapBuffer(e.display, e.coded_buf, &mapped) != VA_STATUS_SUCCESS) return failed(-12);
  // A first pass sums the segment sizes to reserve the output, and a second copies them.
  size_t total = 0;
  for (auto* seg = static_cast<VACodedBufferSegment*>(mapped); seg;
       seg = static_cast<VACodedBufferSegment*>(seg->next)) {
    total += seg->size;
  }
  if (total > 0) {
    std::vector<uint8_t> prefix;
    // H.264 key frames get SPS and PPS, each after a four-byte start code, ahead of the coded
    // data; a builder returning 0 leaves its part out.
    if (e.codec_id == kH264 && key) {
      uint8_t ps[256];
      static const uint8_t kStart[4] = {0, 0, 0, 1};
      size_t n = BuildSPS(e, ps, sizeof ps);
      if (n > 0) {
        prefix.insert(prefix.end(), kStart, kStart + 4);
        prefix.insert(prefix.end(), ps, ps + n);
      }
      n = BuildPPS(e, ps, sizeof ps);
      if (n > 0) {
        prefix.insert(prefix.end(), kStart, kStart + 4);
        prefix.insert(prefix.end(), ps, ps + n);
      }
    }
    out->reserve(prefix.size() + total);
    out->assign(prefix.begin(), prefix.end());
    for (auto* seg = static_cast<VACodedBufferSegment*>(mapped); seg;
         seg = static_cast<VACodedBufferSegment*>(seg->next)) {
      const auto* p = static_cast<const uint8_t*>(seg->buf);
      out->insert(out->end(), p, p + seg->size);
    }
    *key_out = key;
    // Scans only the coded data after the prefix for four-byte start codes; a header byte whose
    // low five bits are 0 is rewritten to a key or non-key value and logged. `total >= 4` keeps
    // `total - 4` from wrapping below zero.
    if (e.codec_id == kH264) {
      uint8_t* data = out->data() + prefix.size();
      size_t i = 0;
      while (total >= 4 && i < total - 4) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1) {
          uint8_t old = data[i + 4];
          if ((old & 0x1f) == 0) {
            data[i + 4] = key ? 0x65 : 0x41;
            Line("vaapi_enc: patched NAL 0x{:02x} -> 0x{:02x} at offset {}", old, data[i + 4], prefix.size() + i + 4);
          }
          i += 5;
        } else {
          i += 1;
        }
      }
    }
    Diagnose(e, *out, key);
  }
  // The copy above reads the mapped segments, so the unmap comes after it.
  g_fn.vaUnmapBuffer(e.display, e.coded_buf);
  // Counters advance only here; the failure returns above leave `frame_num` unchanged, so the next
  // attempt makes the same periodic key decision.
  e.frame_num += 1;
  if (e.codec_id == kH264) {
    if (key) e.h264_idr_count += 1;
    e.h264_since_idr += 1;
  }
  return 0;
}

// Stored atomically and read for the rate-control parameters of the next picture.
void SetBitrate(Encoder& e, int64_t bits_per_second) { std::atomic_ref<int64_t>(e.bitrate).store(bits_per_second); }

void ForceKeyframe(Encoder& e) { std::atomic_ref<int32_t>(e.force_keyframe).store(1); }

// A record without a display, never initialized or already closed, is skipped. Handles are
// released in reverse order of creation, then the display is terminated and the node closed; the
// reset makes a repeated Close do nothing.
void Close(Encoder& e) {
  if (!e.display) return;
  VppClose(e);
  if (e.coded_buf && g_fn.vaDestroyBuffer) g_fn.vaDestroyBuffer(e.display, e.coded_buf);
  if (e.context && g_fn.vaDestroyContext) g_fn.vaDestroyContext(e.display, e.context);
  if (e.num_surfaces > 0 && g_fn.vaDestroySurfaces) g_fn.vaDestroySurfaces(e.display, e.surfaces, e.num_surfaces);
  if (e.config && g_fn.vaDestroyConfig) g_fn.vaDestroyConfig(e.display, e.config);
  g_fn.vaTerminate(e.display);
  if (e.drm_fd >= 0) ::close(e.drm_fd);
  e = Encoder{};
}

// Releases surfaces such as those from ImportDmabuf; nothing happens when vaDestroySurfaces was
// not resolved.
void DestroySurfaces(VADisplay display, VASurfaceID* surfaces, int count) {
  if (g_fn.vaDestroySurfaces) g_fn.vaDestroySurfaces(display, surfaces, count);
}

// Applies to the next dump; an empty folder turns dumping off.
void SetDumpFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(g_dump_mu);
  g_dump_folder = folder;
}

}  // namespace stream::vaapi
