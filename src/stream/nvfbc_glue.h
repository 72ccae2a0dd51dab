// The NVIDIA back-end's native half: NvFBC captures the X screen straight
// into CUDA memory as NV12, a capture thread copies each frame device to
// device into a staging buffer, and NVENC encodes the newest staging buffer
// as H.264 or HEVC, reading it as a registered CUDA resource. No pixel passes
// through host memory; only the coded picture is copied out.
//
// libnvidia-fbc.so.1, libcuda.so.1 and libnvidia-encode.so.1 are loaded once
// per process, by name, with immediate binding. NVENC is spoken at API 11.1
// (the declarations of Debian's nv-codec-headers); drivers that speak 12.x
// accept it. Results are 0 for success and a negative code per failing step;
// the capture thread's lines go straight to standard error.
#pragma once

#include <ffnvcodec/dynlink_cuda.h>
#include <ffnvcodec/nvEncodeAPI.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/thread.h"
#include "capture/nvfbc_api.h"

namespace stream::nvfbc {

enum class Codec { kH264, kHEVC };

// One running pipeline. Made empty by its owner, initialised by PipelineInit
// on the encode loop's thread (where its CUDA context is current), released
// by PipelineClose.
struct Pipe {
  NVFBC_API_FUNCTION_LIST fbc{};
  NVFBC_SESSION_HANDLE handle = 0;
  CUcontext cuda_ctx = nullptr;
  NV_ENCODE_API_FUNCTION_LIST nvenc{};
  void* nvenc_encoder = nullptr;
  NV_ENC_REGISTERED_PTR registered_resource[2] = {nullptr, nullptr};
  NV_ENC_OUTPUT_PTR output_bitstream = nullptr;
  NV_ENC_INITIALIZE_PARAMS init_params{};
  NV_ENC_CONFIG enc_config{};
  int64_t pts = 0;
  int32_t width = 0;
  int32_t height = 0;
  CUdeviceptr cuda_ptr = 0;  // NvFBC's newest frame, written by every grab
  std::atomic<int32_t> force_keyframe{0};
  CUdeviceptr staging[2] = {0, 0};
  std::atomic<int32_t> write_idx{0};  // the buffer the next copy goes to
  std::atomic<int32_t> has_frame{0};
  uint64_t staging_size = 0;  // width x height x 3 / 2
  int32_t resource_registered[2] = {0, 0};
  base::Thread capture_thread;
  std::atomic<int32_t> capture_running{0};
  std::atomic<int32_t> capture_init_done{0};  // 0 setting up, 1 ready, -1 failed
  std::atomic<int32_t> capture_ended{0};      // the session could not be made again
  std::string capture_init_err;
  int32_t tracking_type = NVFBC_TRACKING_DEFAULT;
  uint32_t output_id = 0;
  uint32_t frame_w = 0;
  uint32_t frame_h = 0;
  int64_t last_enc_us = 0;
  int64_t frame_interval_us = 0;
  Codec codec = Codec::kH264;

  // Which staging buffer holds what. The capture thread never writes the
  // buffer the encoder has mapped, and the encoder reads the newest copy
  // that is complete.
  std::mutex pick_mu;
  int32_t newest = -1;   // the newest complete copy
  int32_t writing = -1;  // the copy in progress
  int32_t mapped = -1;   // the buffer the encoder reads
  int32_t copied = 0;    // frames copied in this capture session
  // Encode and reconfiguration are serialised.
  std::mutex enc_mu;
};

// Microseconds on the monotonic clock.
int64_t NowUs();

// 0; -1 the library does not open; -2 a required entry point is missing
// (for CUDA also cuCtxPushCurrent_v2 and cuCtxPopCurrent_v2).
int CudaLoad();
int NvfbcLoad();
int NvencLoad();
// All three load, tried in that order.
bool ZeroCopyAvailable();

// "hevc", "h265", "265" anywhere in the name: HEVC; anything else H.264.
Codec CodecFor(const std::string& name);
GUID CodecGuid(Codec c);

// Creates the CUDA context (current on the calling thread) and the encoder:
// 0, or -1, -6 .. -12 with the reason in `err`. A failure leaves what was
// created in the record for PipelineClose.
int PipelineInit(Pipe& p, const std::string& codec, int width, int height, int fps, int64_t bitrate,
                 int tracking_type, uint32_t output_id, uint32_t frame_w, uint32_t frame_h, std::string* err);

// The capture thread ("nvfbc-capture"): 0, or -1 when it cannot start.
int StartCapture(Pipe& p);
// Asks the capture thread to end and joins it.
void StopCapture(Pipe& p);

// Encodes the newest staging buffer: 1 no frame captured yet; 0 (the picture
// in `out`, `key` for an IDR or I picture); -11 map, -12 encode, -13 lock
// with the reason in `err`.
int EncodeStaging(Pipe& p, std::vector<uint8_t>* out, bool* key, std::string* err);

void ForceKeyframe(Pipe& p);
// The three rate values, reconfigured without reset or IDR: NVENC's status;
// 0 and nothing done without an encoder.
int SetBitrate(Pipe& p, int64_t bits_per_second);

// Releases everything that exists, in order: capture thread, encoder,
// staging buffers, CUDA context.
void PipelineClose(Pipe& p);

}  // namespace stream::nvfbc
