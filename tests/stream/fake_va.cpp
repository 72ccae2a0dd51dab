// A stand-in for libva.so.2: a tiny driver that records what the encoder
// gives it. Profiles and entry points on offer, failures of named calls and
// the NAL header of its slices are set by the test through the qv_fake_va_*
// functions (found with dlsym in the test's own process). Its coded pictures
// are real H.264: one slice of I_PCM macroblocks holding the target surface's
// picture, with frame_num, picture order count and IDR taken from the picture
// buffer. The video processor fills a target with TestPicture(w, h, n), n
// counting conversions; for benchmarks the coded pictures can instead be one
// NAL unit of a given size. Built without vaSyncSurface (QV_FAKE_NO_SYNC) it is
// the variant that lacks a required function.
#include <va/va.h>
#include <va/va_enc_h264.h>
#include <va/va_drmcommon.h>
#include <va/va_vpp.h>

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/h264_ipcm.h"

namespace {

// A buffer as the fake holds it: bytes are copied in at creation for every type except coded
// buffers, which stay empty until Encode fills them, and segment is what vaMapBuffer hands back,
// pointing into data.
struct Buffer {
  VABufferType type;
  std::vector<uint8_t> data;
  // Rebuilt on every vaMapBuffer, so its size and pointer match data as it is at that moment.
  VACodedBufferSegment segment;
};

// State of one context between vaBeginPicture and vaEndPicture; vpp marks a context made from a
// VideoProc config, which chooses the failure names that apply and whether vaEndPicture converts
// or encodes.
struct Context {
  VAConfigID config;
  int width, height;
  bool vpp;
  // Set by vaBeginPicture: the source picture for an encode context, the surface painted by a vpp
  // context.
  VASurfaceID target = 0;
  std::vector<Buffer> rendered;  // copies: the encoder destroys each buffer right after rendering it
};

// All of the fake's state lives in this one global; every function that touches it takes mu first.
struct State {
  std::mutex mu;
  // Live-object counters: each create adds one, each destroy of a known id takes one away, and a
  // destroy of an unknown id adds to bad_destroy instead; initialize and terminate only ever count
  // up.
  std::map<std::string, int> counts;
  // Some keys carry a suffix such as ":vpp", ":coded" or ":import", so one variant of a call can
  // fail while the other still succeeds.
  std::map<std::string, int> fail;  // call -> status
  // Offered (profile, entrypoint) pairs as ints, consulted only while offers_set is true;
  // otherwise every pair counts as offered.
  std::set<std::pair<int, int>> offers;
  bool offers_set = false;
  // Taken from the most recent vaCreateSurfaces call that had attributes.
  uint32_t import_fourcc = 0, import_rt = 0, import_size = 0;
  std::map<VAConfigID, std::pair<VAProfile, VAEntrypoint>> configs;
  std::map<VAContextID, Context> contexts;
  std::map<VASurfaceID, testsupport::YUVPicture> surfaces;
  std::map<VABufferID, Buffer> buffers;
  std::vector<Buffer> recorded;  // every rendered buffer, in order
  // One counter shared by configs, surfaces, contexts and buffers, so no two objects of any kind
  // get the same id, and since it starts at 1 no id is ever 0.
  uint32_t next_id = 1;
  // Counts vaEndPicture calls on vpp contexts; conversion n paints its target with TestPicture(w,
  // h, n), n being the count before the increment, so the first conversion uses 0.
  int conversions = 0;
  // The byte written right after the start code of each coded picture.
  int nal_header = 0x00;
  size_t coded_size = 0;  // when set: coded pictures of this size, no picture inside
  // vaSyncSurface picks its failure name from this, not from the surface it is given.
  bool last_end_vpp = false;
} g;

// The status injected for call, or success when none is set; the caller already holds mu.
int Fail(const char* call) {
  auto it = g.fail.find(call);
  return it == g.fail.end() ? VA_STATUS_SUCCESS : it->second;
}

// With no offers set, every pair is offered; after qv_fake_va_offer(-1, ...) alone, offers_set is
// true but the set is empty, so nothing is offered.
bool Offered(VAProfile p, VAEntrypoint ep) {
  if (!g.offers_set) return true;
  return g.offers.count({static_cast<int>(p), static_cast<int>(ep)}) != 0;
}

// The coded picture of an encode context: one slice from the target.
void Encode(Context& c) {
  // The loop keeps overwriting, so the last picture and slice parameter buffers of the exact
  // struct size win; buffers of any other size are ignored.
  const VAEncPictureParameterBufferH264* pic = nullptr;
  const VAEncSliceParameterBufferH264* slice = nullptr;
  for (const Buffer& b : c.rendered) {
    if (b.type == VAEncPictureParameterBufferType && b.data.size() == sizeof(VAEncPictureParameterBufferH264)) {
      pic = reinterpret_cast<const VAEncPictureParameterBufferH264*>(b.data.data());
    }
    if (b.type == VAEncSliceParameterBufferType && b.data.size() == sizeof(VAEncSliceParameterBufferH264)) {
      slice = reinterpret_cast<const VAEncSliceParameterBufferH264*>(b.data.data());
    }
  }
  // Without picture parameters there is no coded buffer to fill, so it keeps whatever it held
  // before.
  if (!pic) return;
  auto coded = g.buffers.find(pic->coded_buf);
  if (coded == g.buffers.end()) return;
  // Filler mode applies for coded_size 5 or more; for example 8 gives 00 00 00 01, the header
  // byte, then 5a 5a 5a. Smaller values make a real I_PCM slice.
  if (g.coded_size >= 5) {
    // One NAL unit of filler bytes that hold no start code.
    auto& d = coded->second.data;
    d.assign(g.coded_size, 0x5a);
    d[0] = d[1] = d[2] = 0;
    d[3] = 1;
    d[4] = static_cast<uint8_t>(g.nal_header);
    return;
  }
  // A copy of the target surface; operator[] adds an empty entry for an unknown id, and a surface
  // that was never converted into also has empty planes, so both fall back to TestPicture 0 at the
  // context size.
  testsupport::YUVPicture picture = g.surfaces[c.target];
  if (picture.y.empty()) picture = testsupport::TestPicture(c.width, c.height, 0);
  bool idr = pic->pic_fields.bits.idr_pic_flag;
  // Only the low 4 bits of the POC are passed on (TopFieldOrderCnt 18 gives 2), and idr_pic_id is
  // 0 when no slice buffer was rendered.
  std::string s = testsupport::IPCMSlice(picture, idr, pic->frame_num, pic->CurrPic.TopFieldOrderCnt & 15,
                                         slice ? slice->idr_pic_id : 0, static_cast<uint8_t>(g.nal_header));
  // Replaces the coded buffer's bytes; the encoder reads them back through vaMapBuffer.
  coded->second.data.assign(s.begin(), s.end());
}

}  // namespace

extern "C" {

// ---- the test's handle on the fake ----
int qv_fake_va_count(const char* what) {
  std::lock_guard<std::mutex> lock(g.mu);
  // operator[] makes an unknown name read 0.
  return g.counts[what];
}
void qv_fake_va_fail(const char* call, int status) {
  std::lock_guard<std::mutex> lock(g.mu);
  // Status 0 removes the injection, so the call succeeds again.
  if (status == 0) {
    g.fail.erase(call);
  } else {
    g.fail[call] = status;
  }
}
void qv_fake_va_offer(int profile, int entrypoint) {
  std::lock_guard<std::mutex> lock(g.mu);
  g.offers_set = true;
  // A negative profile only switches to the restricted list and adds no pair.
  if (profile >= 0) g.offers.insert({profile, entrypoint});
}
void qv_fake_va_offer_all() {
  std::lock_guard<std::mutex> lock(g.mu);
  g.offers_set = false;
  g.offers.clear();
}
void qv_fake_va_nal_header(int header) {
  std::lock_guard<std::mutex> lock(g.mu);
  g.nal_header = header;
}
// Size of rendered buffer `index` (type and a pointer to a copy of its
// bytes), -1 past the end.
void qv_fake_va_coded_size(size_t n) {
  // Values below 5, 0 included, keep the coded pictures as real I_PCM slices; see Encode.
  std::lock_guard<std::mutex> lock(g.mu);
  g.coded_size = n;
}
// Returns the byte count of recorded buffer index and fills in its type and a pointer to the
// fake's own copy, which qv_fake_va_clear_rendered frees.
int qv_fake_va_rendered(int index, int* type, const void** data) {
  std::lock_guard<std::mutex> lock(g.mu);
  if (index < 0 || index >= static_cast<int>(g.recorded.size())) return -1;
  *type = g.recorded[static_cast<size_t>(index)].type;
  *data = g.recorded[static_cast<size_t>(index)].data.data();
  return static_cast<int>(g.recorded[static_cast<size_t>(index)].data.size());
}
void qv_fake_va_clear_rendered() {
  std::lock_guard<std::mutex> lock(g.mu);
  // Only the test's record is cleared; each context's render list stays as it is.
  g.recorded.clear();
}
void qv_fake_va_last_import(uint32_t* fourcc, uint32_t* rt, uint32_t* size) {
  std::lock_guard<std::mutex> lock(g.mu);
  *fourcc = g.import_fourcc;
  *rt = g.import_rt;
  *size = g.import_size;
}
int qv_fake_va_conversions() {
  std::lock_guard<std::mutex> lock(g.mu);
  return g.conversions;
}

// ---- libva ----
VAStatus vaInitialize(VADisplay, int* major, int* minor) {
  std::lock_guard<std::mutex> lock(g.mu);
  // The failure check comes before counting, so a failed initialize needs no terminate to balance
  // it.
  if (int s = Fail("vaInitialize")) return s;
  g.counts["initialize"]++;
  *major = 1;
  *minor = 17;
  return VA_STATUS_SUCCESS;
}
VAStatus vaTerminate(VADisplay) {
  std::lock_guard<std::mutex> lock(g.mu);
  g.counts["terminate"]++;
  return VA_STATUS_SUCCESS;
}
const char* vaErrorStr(VAStatus s) { return s == VA_STATUS_SUCCESS ? "success" : "fake failure"; }

// Lists no profiles at all; what is on offer shows only through vaQueryConfigEntrypoints for each
// profile.
VAStatus vaQueryConfigProfiles(VADisplay, VAProfile*, int* n) {
  *n = 0;
  return VA_STATUS_SUCCESS;
}
VAStatus vaQueryConfigEntrypoints(VADisplay, VAProfile profile, VAEntrypoint* list, int* n) {
  std::lock_guard<std::mutex> lock(g.mu);
  g.counts["query_entrypoints"]++;
  *n = 0;
  // Low-power encode comes first in the list, then normal encode, then VideoProc; list needs room
  // for all three.
  for (VAEntrypoint ep : {VAEntrypointEncSliceLP, VAEntrypointEncSlice, VAEntrypointVideoProc}) {
    if (Offered(profile, ep)) list[(*n)++] = ep;
  }
  return VA_STATUS_SUCCESS;
}
VAStatus vaGetConfigAttributes(VADisplay, VAProfile, VAEntrypoint, VAConfigAttrib* attrs, int n) {
  // Whatever is asked for, packed headers report a fixed mask and every other attribute reads 0.
  for (int i = 0; i < n; i++) attrs[i].value = attrs[i].type == VAConfigAttribEncPackedHeaders ? 0xd : 0;
  return VA_STATUS_SUCCESS;
}
VAStatus vaCreateConfig(VADisplay, VAProfile profile, VAEntrypoint ep, VAConfigAttrib*, int, VAConfigID* id) {
  std::lock_guard<std::mutex> lock(g.mu);
  // VideoProc configs and encode configs fail under separate names.
  if (int s = Fail(ep == VAEntrypointVideoProc ? "vaCreateConfig:vpp" : "vaCreateConfig")) return s;
  *id = g.next_id++;
  g.configs[*id] = {profile, ep};
  g.counts["config"]++;
  return VA_STATUS_SUCCESS;
}
VAStatus vaDestroyConfig(VADisplay, VAConfigID id) {
  std::lock_guard<std::mutex> lock(g.mu);
  // Destroying an unknown or already destroyed id still returns success and is only counted.
  if (g.configs.erase(id)) g.counts["config"]--;
  else g.counts["bad_destroy"]++;
  return VA_STATUS_SUCCESS;
}
VAStatus vaCreateSurfaces(VADisplay, unsigned int rt, unsigned int w, unsigned int h, VASurfaceID* out, unsigned int n,
                          VASurfaceAttrib* attrs, unsigned int nattrs) {
  std::lock_guard<std::mutex> lock(g.mu);
  // Any attribute at all makes the call an import, with its own failure name.
  if (int s = Fail(nattrs > 0 ? "vaCreateSurfaces:import" : "vaCreateSurfaces")) return s;
  for (unsigned i = 0; i < n; i++) {
    out[i] = g.next_id++;
    // Surfaces start with their size but empty planes; Encode falls back to TestPicture 0 for
    // them.
    g.surfaces[out[i]] = testsupport::YUVPicture{static_cast<int>(w), static_cast<int>(h), {}, {}, {}};
    g.counts["surface"]++;
  }
  if (nattrs > 0) {
    g.counts["imported"]++;
    g.import_rt = rt;
    for (unsigned i = 0; i < nattrs; i++) {
      if (attrs[i].type == VASurfaceAttribExternalBufferDescriptor) {
        // value.p is taken as a DRM PRIME descriptor; only its fourcc and the first object's size
        // are kept.
        auto* d = static_cast<VADRMPRIMESurfaceDescriptor*>(attrs[i].value.value.p);
        g.import_fourcc = d->fourcc;
        g.import_size = d->objects[0].size;
      }
    }
  }
  return VA_STATUS_SUCCESS;
}
VAStatus vaDestroySurfaces(VADisplay, VASurfaceID* s, int n) {
  std::lock_guard<std::mutex> lock(g.mu);
  for (int i = 0; i < n; i++) {
    if (g.surfaces.erase(s[i])) g.counts["surface"]--;
    else g.counts["bad_destroy"]++;
  }
  return VA_STATUS_SUCCESS;
}
VAStatus vaCreateContext(VADisplay, VAConfigID config, int w, int h, int, VASurfaceID*, int, VAContextID* id) {
  std::lock_guard<std::mutex> lock(g.mu);
  // A config id that isn't known yields an encode context.
  bool vpp = g.configs.count(config) && g.configs[config].second == VAEntrypointVideoProc;
  if (int s = Fail(vpp ? "vaCreateContext:vpp" : "vaCreateContext")) return s;
  *id = g.next_id++;
  g.contexts[*id] = Context{config, w, h, vpp};
  g.counts["context"]++;
  return VA_STATUS_SUCCESS;
}
VAStatus vaDestroyContext(VADisplay, VAContextID id) {
  std::lock_guard<std::mutex> lock(g.mu);
  if (g.contexts.erase(id)) g.counts["context"]--;
  else g.counts["bad_destroy"]++;
  return VA_STATUS_SUCCESS;
}
VAStatus vaCreateBuffer(VADisplay, VAContextID, VABufferType type, unsigned int size, unsigned int n, void* data,
                        VABufferID* id) {
  std::lock_guard<std::mutex> lock(g.mu);
  // Coded buffers fail under their own name, so parameter buffers can still be created.
  if (int s = Fail(type == VAEncCodedBufferType ? "vaCreateBuffer:coded" : "vaCreateBuffer")) return s;
  *id = g.next_id++;
  Buffer b;
  b.type = type;
  // Coded buffers stay empty, and so do buffers created without data; others copy size * n bytes.
  if (type != VAEncCodedBufferType && data) {
    b.data.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + static_cast<size_t>(size) * n);
  }
  g.buffers[*id] = std::move(b);
  g.counts["buffer"]++;
  return VA_STATUS_SUCCESS;
}
VAStatus vaDestroyBuffer(VADisplay, VABufferID id) {
  std::lock_guard<std::mutex> lock(g.mu);
  if (g.buffers.erase(id)) g.counts["buffer"]--;
  else g.counts["bad_destroy"]++;
  return VA_STATUS_SUCCESS;
}
VAStatus vaBeginPicture(VADisplay, VAContextID ctx, VASurfaceID target) {
  std::lock_guard<std::mutex> lock(g.mu);
  if (int s = Fail(g.contexts[ctx].vpp ? "vaBeginPicture:vpp" : "vaBeginPicture")) return s;
  g.contexts[ctx].target = target;
  // Starting a picture empties the render list, so Encode sees only this picture's buffers.
  g.contexts[ctx].rendered.clear();
  return VA_STATUS_SUCCESS;
}
VAStatus vaRenderPicture(VADisplay, VAContextID ctx, VABufferID* ids, int n) {
  std::lock_guard<std::mutex> lock(g.mu);
  for (int i = 0; i < n; i++) {
    auto it = g.buffers.find(ids[i]);
    // Unknown ids are skipped; each known buffer is copied into both the context's list and the
    // test's record, so a later vaDestroyBuffer affects neither.
    if (it == g.buffers.end()) continue;
    g.contexts[ctx].rendered.push_back(it->second);
    g.recorded.push_back(it->second);
  }
  return VA_STATUS_SUCCESS;
}
VAStatus vaEndPicture(VADisplay, VAContextID ctx) {
  std::lock_guard<std::mutex> lock(g.mu);
  Context& c = g.contexts[ctx];
  // The failure check comes first, so a failing call leaves the target surface and the coded
  // buffer untouched.
  if (int s = Fail(c.vpp ? "vaEndPicture:vpp" : "vaEndPicture")) return s;
  g.last_end_vpp = c.vpp;
  if (c.vpp) {
    // A conversion ignores what was rendered and paints the target with the next numbered
    // TestPicture at the context size.
    g.surfaces[c.target] = testsupport::TestPicture(c.width, c.height, g.conversions++);
  } else {
    Encode(c);
  }
  return VA_STATUS_SUCCESS;
}
#ifndef QV_FAKE_NO_SYNC
VAStatus vaSyncSurface(VADisplay, VASurfaceID) {
  std::lock_guard<std::mutex> lock(g.mu);
  // Returns the injected status for the last kind of picture ended, or success.
  return Fail(g.last_end_vpp ? "vaSyncSurface:vpp" : "vaSyncSurface");
}
#endif
VAStatus vaMapBuffer(VADisplay, VABufferID id, void** out) {
  std::lock_guard<std::mutex> lock(g.mu);
  if (int s = Fail("vaMapBuffer")) return s;
  auto it = g.buffers.find(id);
  if (it == g.buffers.end()) return VA_STATUS_ERROR_INVALID_BUFFER;
  auto& b = it->second;
  // The segment is zeroed on each map; its size is that of data, which is 0 for a coded buffer
  // Encode never filled.
  std::memset(&b.segment, 0, sizeof b.segment);
  b.segment.size = static_cast<uint32_t>(b.data.size());
  b.segment.buf = b.data.data();
  *out = &b.segment;
  return VA_STATUS_SUCCESS;
}
// Mapping hands out a pointer into the buffer itself, so there is nothing to undo.
VAStatus vaUnmapBuffer(VADisplay, VABufferID) { return VA_STATUS_SUCCESS; }

}  // extern "C"
