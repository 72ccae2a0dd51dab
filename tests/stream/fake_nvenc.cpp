// A stand-in for libnvidia-encode.so.1 (NVENC API 11.1): a tiny encoder that
// refuses a wrong version word, records every parameter record and call, and
// codes the mapped staging buffer (host memory here, NV12 with pitch = width)
// with the test's I_PCM writer: an IDR picture with SPS and PPS on FORCEIDR
// or every gopLength pictures, a non-IDR I picture otherwise. For HEVC it
// hands out the access units the test gave it, in turn. A call may be made
// to fail, and the encode may be held until the test releases it
// (qv_fake_nvenc_*, found with dlsym). For benchmarks it can hand out
// pictures of a given size without coding anything. Built with QV_FAKE_NVENC_NO_ENTRY it
// lacks NvEncodeAPICreateInstance.
#include <ffnvcodec/nvEncodeAPI.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/h264_ipcm.h"

namespace {

// The handle returned for a registration keeps a copy of its record. Map and Encode can then find
// the staging buffer and its format from the handle alone.
struct Registered {
  NV_ENC_REGISTER_RESOURCE params;
};

// Encode fills data and type. Lock hands out a pointer into data, which stays valid until the next
// Encode into the same buffer or its destruction.
struct Bitstream {
  std::string data;
  NV_ENC_PIC_TYPE type = NV_ENC_PIC_TYPE_P;
};

// Every entry point shares this under mu. Encode uses cv for the hold; qv_fake_nvenc_hold wakes
// it.
struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> counts;
  std::map<std::string, int> fail;
  std::vector<std::string> calls;
  NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS open{};
  NV_ENC_INITIALIZE_PARAMS init{};
  NV_ENC_CONFIG config{};
  NV_ENC_RECONFIGURE_PARAMS reconfigure{};
  NV_ENC_CONFIG reconfigure_config{};
  // registered and pictures grow with each accepted call, and only qv_fake_nvenc_reset clears
  // them.
  std::vector<NV_ENC_REGISTER_RESOURCE> registered;
  std::vector<NV_ENC_PIC_PARAMS> pictures;
  std::vector<void*> mapped_buffers;  // the staging buffer of every map, in order
  GUID preset_codec{};
  GUID preset_guid{};
  int preset_tuning = 0;
  // Initialize creates the writer at the encode size. Until then, Encode returns
  // NV_ENC_ERR_INVALID_PARAM for every picture other than end-of-stream.
  std::unique_ptr<testsupport::IPCMWriter> writer;
  // This counts pictures since the last IDR, with the IDR itself as 1; 0 forces the next picture
  // to be an IDR.
  uint32_t since_idr = 0;
  std::vector<std::string> hevc_units;
  // This indexes hevc_units modulo its size, so the given units repeat in order.
  size_t hevc_next = 0;
  size_t coded_size = 0;  // when set: pictures of this many bytes, nothing coded
  bool hold = false;
  // This counts every encode that met the hold, including ones already released.
  int held = 0;
  int encoders = 0;
} g;

// Every session gets this same address, so the entry points ignore the encoder handle.
int token;  // the address of every handle the fake gives out

// With QV_FAKE_NV_COUNTS set (a folder), what is held is written to its
// "nvenc" file after every creation and release (not per picture).
void Publish() {
  // Every caller holds g.mu. bitstreams, registrations and mapped are running balances in counts,
  // so qv_fake_nvenc_reset zeroes them even while resources are still out.
  const char* dir = std::getenv("QV_FAKE_NV_COUNTS");
  if (dir == nullptr || *dir == '\0') return;
  FILE* f = std::fopen((std::string(dir) + "/nvenc").c_str(), "w");
  if (f == nullptr) return;
  std::fprintf(f, "encoders %d bitstreams %d registrations %d mapped %d\n", g.encoders, g.counts["bitstreams"],
               g.counts["registrations"], g.counts["mapped"]);
  std::fclose(f);
}

// The call is counted and logged before its version word is checked, so a refused call still shows
// in counts and calls. Release entry points pass 0 and 0, so the version check never refuses them.
// A configured failure applies only once the version matched.
NVENCSTATUS Enter(const char* call, uint32_t version, uint32_t want) {
  g.counts[call]++;
  g.calls.push_back(call);
  if (version != want) return NV_ENC_ERR_INVALID_VERSION;
  auto it = g.fail.find(call);
  return it == g.fail.end() ? NV_ENC_SUCCESS : static_cast<NVENCSTATUS>(it->second);
}

// Reads NV12 with pitch equal to width: w*h luma bytes, then one interleaved U,V pair per 2x2
// block. A 4x2 picture, for example, has 8 luma bytes and then 2 pairs.
testsupport::YUVPicture FromNV12(const uint8_t* p, int w, int h) {
  testsupport::YUVPicture pic;
  pic.width = w;
  pic.height = h;
  pic.y.assign(p, p + static_cast<size_t>(w) * h);
  const uint8_t* uv = p + static_cast<size_t>(w) * h;
  for (int i = 0; i < w * h / 4; i++) {
    pic.u.push_back(uv[2 * i]);
    pic.v.push_back(uv[2 * i + 1]);
  }
  return pic;
}

NVENCSTATUS OpenSession(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS* p, void** enc) {
  std::lock_guard<std::mutex> lock(g.mu);
  if (auto s = Enter("nvEncOpenEncodeSessionEx", p->version, NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER)) return s;
  // Besides the record's version word, the requested API version must equal the header's exactly.
  if (p->apiVersion != NVENCAPI_VERSION) return NV_ENC_ERR_INVALID_VERSION;
  g.open = *p;
  g.encoders++;
  *enc = &token;
  Publish();
  return NV_ENC_SUCCESS;
}
// Records the codec, preset and tuning asked for, which qv_fake_nvenc_preset returns. The same
// fixed values are written below, whatever was asked.
NVENCSTATUS GetPreset(void*, GUID codec, GUID preset, NV_ENC_TUNING_INFO tuning, NV_ENC_PRESET_CONFIG* c) {
  std::lock_guard<std::mutex> lock(g.mu);
  if (auto s = Enter("nvEncGetEncodePresetConfigEx", c->version, NV_ENC_PRESET_CONFIG_VER)) return s;
  if (c->presetCfg.version != NV_ENC_CONFIG_VER) return NV_ENC_ERR_INVALID_VERSION;
  g.preset_codec = codec;
  g.preset_guid = preset;
  g.preset_tuning = tuning;
  // What a driver's P1 preset might say; the host keeps maxBitRate.
  c->presetCfg.gopLength = 250;
  c->presetCfg.frameIntervalP = 3;
  c->presetCfg.rcParams.rateControlMode = NV_ENC_PARAMS_RC_VBR;
  c->presetCfg.rcParams.maxBitRate = 12345678;
  c->presetCfg.rcParams.enableLookahead = 1;
  c->presetCfg.rcParams.multiPass = NV_ENC_TWO_PASS_FULL_RESOLUTION;
  c->presetCfg.encodeCodecConfig.h264Config.level = 51;
  return NV_ENC_SUCCESS;
}
NVENCSTATUS Initialize(void*, NV_ENC_INITIALIZE_PARAMS* p) {
  std::lock_guard<std::mutex> lock(g.mu);
  if (auto s = Enter("nvEncInitializeEncoder", p->version, NV_ENC_INITIALIZE_PARAMS_VER)) return s;
  // The config is copied here, so Encode's gopLength is the one given at initialize; Reconfigure
  // does not change it.
  if (!p->encodeConfig || p->encodeConfig->version != NV_ENC_CONFIG_VER) return NV_ENC_ERR_INVALID_VERSION;
  g.init = *p;
  g.config = *p->encodeConfig;
  g.writer = std::make_unique<testsupport::IPCMWriter>(static_cast<int>(p->encodeWidth),
                                                       static_cast<int>(p->encodeHeight));
  // Zeroing since_idr makes the first picture after initialize an IDR.
  g.since_idr = 0;
  return NV_ENC_SUCCESS;
}
NVENCSTATUS CreateBitstream(void*, NV_ENC_CREATE_BITSTREAM_BUFFER* b) {
  std::lock_guard<std::mutex> lock(g.mu);
  if (auto s = Enter("nvEncCreateBitstreamBuffer", b->version, NV_ENC_CREATE_BITSTREAM_BUFFER_VER)) return s;
  // The buffer lives on the heap until DestroyBitstream deletes it.
  b->bitstreamBuffer = new Bitstream();
  g.counts["bitstreams"]++;
  Publish();
  return NV_ENC_SUCCESS;
}
NVENCSTATUS DestroyBitstream(void*, NV_ENC_OUTPUT_PTR b) {
  std::lock_guard<std::mutex> lock(g.mu);
  Enter("nvEncDestroyBitstreamBuffer", 0, 0);
  delete static_cast<Bitstream*>(b);
  g.counts["bitstreams"]--;
  Publish();
  return NV_ENC_SUCCESS;
}
NVENCSTATUS Register(void*, NV_ENC_REGISTER_RESOURCE* r) {
  std::lock_guard<std::mutex> lock(g.mu);
  if (auto s = Enter("nvEncRegisterResource", r->version, NV_ENC_REGISTER_RESOURCE_VER)) return s;
  // The index is the number of successful registrations so far. It grows only on success, so a
  // failed attempt leaves the same index for the retry.
  std::string nth = "nvEncRegisterResource#" + std::to_string(g.registered.size());
  if (auto it = g.fail.find(nth); it != g.fail.end()) return static_cast<NVENCSTATUS>(it->second);
  g.registered.push_back(*r);
  r->registeredResource = new Registered{*r};
  g.counts["registrations"]++;
  Publish();
  return NV_ENC_SUCCESS;
}
NVENCSTATUS Unregister(void*, NV_ENC_REGISTERED_PTR r) {
  std::lock_guard<std::mutex> lock(g.mu);
  Enter("nvEncUnregisterResource", 0, 0);
  delete static_cast<Registered*>(r);
  g.counts["registrations"]--;
  Publish();
  return NV_ENC_SUCCESS;
}
NVENCSTATUS Map(void*, NV_ENC_MAP_INPUT_RESOURCE* m) {
  std::lock_guard<std::mutex> lock(g.mu);
  if (auto s = Enter("nvEncMapInputResource", m->version, NV_ENC_MAP_INPUT_RESOURCE_VER)) return s;
  auto* r = static_cast<Registered*>(m->registeredResource);
  // The mapped handle is the registration itself, so Encode can read its inputBuffer back as a
  // Registered.
  m->mappedResource = r;
  m->mappedBufferFmt = r->params.bufferFormat;
  g.mapped_buffers.push_back(r->params.resourceToRegister);
  g.counts["mapped"]++;
  return NV_ENC_SUCCESS;
}
NVENCSTATUS Unmap(void*, NV_ENC_INPUT_PTR) {
  std::lock_guard<std::mutex> lock(g.mu);
  Enter("nvEncUnmapInputResource", 0, 0);
  // "mapped" falls on every unmap, whichever resource is passed.
  g.counts["mapped"]--;
  return NV_ENC_SUCCESS;
}
NVENCSTATUS Encode(void*, NV_ENC_PIC_PARAMS* p) {
  std::unique_lock<std::mutex> lock(g.mu);
  if (auto s = Enter("nvEncEncodePicture", p->version, NV_ENC_PIC_PARAMS_VER)) return s;
  g.pictures.push_back(*p);
  // An end-of-stream picture is recorded and counted, but codes nothing and never waits on the
  // hold.
  if (p->encodePicFlags & NV_ENC_PIC_FLAG_EOS) {
    g.counts["eos"]++;
    return NV_ENC_SUCCESS;
  }
  // held is raised and notified before waiting, so a test can see the encode arrive. The wait
  // releases mu, so other calls, and the release of the hold, can proceed.
  if (g.hold) {
    g.held++;
    g.cv.notify_all();
    g.cv.wait(lock, [] { return !g.hold; });
  }
  auto* b = static_cast<Bitstream*>(p->outputBitstream);
  auto* r = static_cast<Registered*>(p->inputBuffer);
  if (!b || !r || !g.writer) return NV_ENC_ERR_INVALID_PARAM;
  // With gopLength 30, picture 1 is IDR (since_idr becomes 1) and pictures 2 to 30 are not
  // (since_idr reaches 30). Picture 31 sees 30 >= 30 and is IDR again. With gopLength 0, only the
  // first or a forced picture is IDR.
  bool idr = (p->encodePicFlags & NV_ENC_PIC_FLAG_FORCEIDR) || g.since_idr == 0 ||
             (g.config.gopLength && g.since_idr >= g.config.gopLength);
  g.since_idr = idr ? 1 : g.since_idr + 1;
  b->type = idr ? NV_ENC_PIC_TYPE_IDR : NV_ENC_PIC_TYPE_P;
  // When coded_size is set, the picture type is still chosen above, but the data is just that many
  // filler bytes.
  if (g.coded_size) {
    b->data.assign(g.coded_size, '\x5a');
    return NV_ENC_SUCCESS;
  }
  // HEVC is recognised by the first GUID field alone. Given units are handed out in turn; with
  // none, a fixed six-byte unit is used.
  if (g.init.encodeGUID.Data1 == NV_ENC_CODEC_HEVC_GUID.Data1) {
    b->data = g.hevc_units.empty() ? std::string("\0\0\0\1\x26\x01", 6) : g.hevc_units[g.hevc_next++ % g.hevc_units.size()];
    return NV_ENC_SUCCESS;
  }
  // The registered buffer is read as host NV12 at the picture's input size, not at the size given
  // to Initialize.
  auto pic = FromNV12(static_cast<const uint8_t*>(r->params.resourceToRegister), static_cast<int>(p->inputWidth),
                      static_cast<int>(p->inputHeight));
  b->data = idr ? g.writer->KeyPicture(pic) : g.writer->IntraPicture(pic);
  return NV_ENC_SUCCESS;
}
NVENCSTATUS Lock(void*, NV_ENC_LOCK_BITSTREAM* l) {
  std::lock_guard<std::mutex> lock(g.mu);
  if (auto s = Enter("nvEncLockBitstream", l->version, NV_ENC_LOCK_BITSTREAM_VER)) return s;
  auto* b = static_cast<Bitstream*>(l->outputBitstream);
  // The pointer aims into the Bitstream's string, so the host must not use it after another Encode
  // into that buffer.
  l->bitstreamBufferPtr = b->data.data();
  l->bitstreamSizeInBytes = static_cast<uint32_t>(b->data.size());
  l->pictureType = b->type;
  return NV_ENC_SUCCESS;
}
NVENCSTATUS Unlock(void*, NV_ENC_OUTPUT_PTR) {
  std::lock_guard<std::mutex> lock(g.mu);
  Enter("nvEncUnlockBitstream", 0, 0);
  return NV_ENC_SUCCESS;
}
NVENCSTATUS Reconfigure(void*, NV_ENC_RECONFIGURE_PARAMS* p) {
  std::lock_guard<std::mutex> lock(g.mu);
  if (auto s = Enter("nvEncReconfigureEncoder", p->version, NV_ENC_RECONFIGURE_PARAMS_VER)) return s;
  // The record's config pointer belongs to the host, so the config it points to is copied
  // separately when present.
  g.reconfigure = *p;
  if (p->reInitEncodeParams.encodeConfig) g.reconfigure_config = *p->reInitEncodeParams.encodeConfig;
  return NV_ENC_SUCCESS;
}
NVENCSTATUS Destroy(void*) {
  std::lock_guard<std::mutex> lock(g.mu);
  Enter("nvEncDestroyEncoder", 0, 0);
  g.encoders--;
  Publish();
  return NV_ENC_SUCCESS;
}

}  // namespace

extern "C" {

// ---- the test's handle on the fake ----
int qv_fake_nvenc_count(const char* what) {
  std::lock_guard<std::mutex> lock(g.mu);
  std::string w = what;
  if (w == "encoders") return g.encoders;
  if (w == "pictures") return static_cast<int>(g.pictures.size());
  if (w == "held") return g.held;
  return g.counts[w];
}
// A status of 0 clears the failure, because 0 is success.
void qv_fake_nvenc_fail(const char* call, int status) {
  std::lock_guard<std::mutex> lock(g.mu);
  if (status == 0) {
    g.fail.erase(call);
  } else {
    g.fail[call] = status;
  }
}
// The session count, the initialize and reconfigure records, the writer, since_idr, coded_size and
// the hold flag all survive a reset.
void qv_fake_nvenc_reset() {
  std::lock_guard<std::mutex> lock(g.mu);
  g.counts.clear();
  g.fail.clear();
  g.calls.clear();
  g.registered.clear();
  g.pictures.clear();
  g.mapped_buffers.clear();
  g.hevc_units.clear();
  g.hevc_next = 0;
  g.held = 0;
}
void qv_fake_nvenc_hold(int on) {
  std::lock_guard<std::mutex> lock(g.mu);
  g.hold = on != 0;
  g.cv.notify_all();
}
void qv_fake_nvenc_coded_size(size_t n) {
  std::lock_guard<std::mutex> lock(g.mu);
  g.coded_size = n;
}
void qv_fake_nvenc_hevc_unit(const void* data, size_t n) {
  std::lock_guard<std::mutex> lock(g.mu);
  g.hevc_units.emplace_back(static_cast<const char*>(data), n);
}
// Copies of what the host passed (the pointers inside stay the host's).
void qv_fake_nvenc_records(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS* open, NV_ENC_INITIALIZE_PARAMS* init,
                           NV_ENC_CONFIG* config, NV_ENC_RECONFIGURE_PARAMS* re, NV_ENC_CONFIG* re_config) {
  std::lock_guard<std::mutex> lock(g.mu);
  if (open) *open = g.open;
  if (init) *init = g.init;
  if (config) *config = g.config;
  if (re) *re = g.reconfigure;
  if (re_config) *re_config = g.reconfigure_config;
}
void qv_fake_nvenc_preset(GUID* codec, GUID* preset, int* tuning) {
  std::lock_guard<std::mutex> lock(g.mu);
  *codec = g.preset_codec;
  *preset = g.preset_guid;
  *tuning = g.preset_tuning;
}
int qv_fake_nvenc_registered(int i, NV_ENC_REGISTER_RESOURCE* out) {
  std::lock_guard<std::mutex> lock(g.mu);
  if (i < 0 || static_cast<size_t>(i) >= g.registered.size()) return 0;
  *out = g.registered[static_cast<size_t>(i)];
  return 1;
}
// Like the other index accessors, this returns 0 for an index out of range and leaves out
// untouched.
int qv_fake_nvenc_picture(int i, NV_ENC_PIC_PARAMS* out) {
  std::lock_guard<std::mutex> lock(g.mu);
  if (i < 0 || static_cast<size_t>(i) >= g.pictures.size()) return 0;
  *out = g.pictures[static_cast<size_t>(i)];
  return 1;
}
void* qv_fake_nvenc_mapped(int i) {
  std::lock_guard<std::mutex> lock(g.mu);
  if (i < 0 || static_cast<size_t>(i) >= g.mapped_buffers.size()) return nullptr;
  return g.mapped_buffers[static_cast<size_t>(i)];
}

#ifndef QV_FAKE_NVENC_NO_ENTRY
// Only these fourteen entry points are filled in. The table's other members stay as the host
// passed them.
NVENCSTATUS NvEncodeAPICreateInstance(NV_ENCODE_API_FUNCTION_LIST* list) {
  std::lock_guard<std::mutex> lock(g.mu);
  if (auto s = Enter("NvEncodeAPICreateInstance", list->version, NV_ENCODE_API_FUNCTION_LIST_VER)) return s;
  list->nvEncOpenEncodeSessionEx = OpenSession;
  list->nvEncGetEncodePresetConfigEx = GetPreset;
  list->nvEncInitializeEncoder = Initialize;
  list->nvEncCreateBitstreamBuffer = CreateBitstream;
  list->nvEncDestroyBitstreamBuffer = DestroyBitstream;
  list->nvEncRegisterResource = Register;
  list->nvEncUnregisterResource = Unregister;
  list->nvEncMapInputResource = Map;
  list->nvEncUnmapInputResource = Unmap;
  list->nvEncEncodePicture = Encode;
  list->nvEncLockBitstream = Lock;
  list->nvEncUnlockBitstream = Unlock;
  list->nvEncReconfigureEncoder = Reconfigure;
  list->nvEncDestroyEncoder = Destroy;
  return NV_ENC_SUCCESS;
}
#endif

}  // extern "C"
