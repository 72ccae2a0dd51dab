// The VA-API encoder: a captured framebuffer, handed over as a dmabuf, is
// wrapped as a VA surface, converted by the GPU's video processor into an
// NV12 surface of the encoder's pool and encoded as H.264 (with the host's own
// parameter sets in front of every key frame), HEVC or AV1. libva and
// libva-drm are loaded once per process, by name, with immediate binding.
//
// Results are 0 for success and a negative code per failing step. Every
// function runs on the back-end's loop thread except SetBitrate and
// ForceKeyframe, which store one word the loop reads at its next frame. The
// glue's own lines go straight to standard error.
#pragma once

#include <va/va.h>

#include <cstdint>
#include <string>
#include <vector>

#include "stream/vaapi_record.h"

namespace stream::vaapi {

// 0; -1 libva does not open; -2 libva-drm does not open; -3 a required
// function is missing. Once loaded it stays; after a failure nothing stays
// loaded and a later call tries again.
int Load();

// 1 when the driver offers the entry point for the profile.
int CheckProfile(VADisplay display, VAProfile profile, VAEntrypoint entrypoint);
// One name of the client's list, matched by substring ("av1"; "hevc", "h265",
// "265"; "h264", "264", "avc"), the low-power entry point first. 0 or -1.
int ResolveCodec(VADisplay display, const std::string& codec, VAProfile* profile, VAEntrypoint* entrypoint,
                 int32_t* codec_id);

// Opens the render node and the encoder: 0, or -1 .. -8 with the reason in
// `err` and the record left empty, so the next codec can be tried on it.
int Init(Encoder& e, const std::string& render_node, int width, int height, const std::string& codec,
         int64_t bitrate, int fps, std::string* err);

// The RGB to NV12 converter on the encoder's pool.
int VppInit(Encoder& e);
int VppConvert(Encoder& e, VASurfaceID source, VASurfaceID target);
void VppClose(Encoder& e);

// A dmabuf as a VA surface of the encoder's size; 0 with the VA status on
// failure. The caller destroys the surface after the encode.
VASurfaceID ImportDmabuf(Encoder& e, int fd, uint32_t pitch, uint32_t drm_format, uint64_t modifier,
                         VAStatus* status);

// The rate-control, HRD and frame-rate buffers of a picture.
int SubmitRcParams(Encoder& e);

// One picture from `input`: 0 (the coded bytes in `out`, possibly none), -1
// begin, -10 end, -11 sync, -12 map, -20 conversion. A failed picture makes
// the next one a key frame.
int EncodeSurface(Encoder& e, VASurfaceID input, std::vector<uint8_t>* out, bool* key);

void SetBitrate(Encoder& e, int64_t bits_per_second);
void ForceKeyframe(Encoder& e);
// Releases everything; nothing on an empty record.
void Close(Encoder& e);
void DestroySurfaces(VADisplay display, VASurfaceID* surfaces, int count);

// Where the first coded picture of the process is dumped for diagnosis; ""
// (the default) writes no file.
void SetDumpFolder(const std::string& folder);

}  // namespace stream::vaapi
