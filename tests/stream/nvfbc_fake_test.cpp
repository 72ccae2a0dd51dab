// The NVIDIA back-end against the stand-in libcuda, libnvidia-encode and
// libnvidia-fbc (first on the library path of this test process): the
// glue's initialisation, encode, bitrate change and close as the fakes record
// them, the capture thread, and the loop on the fake clock decoded by ffmpeg.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/thread.h"
#include "stream/nvfbc_glue.h"
#include "stream/nvfbc_pipeline.h"
#include "stream/pipeline.h"
#include "support/ffmpeg.h"
#include "support/h264_ipcm.h"
#include "support/temp_dir.h"
#include "support/threads.h"

namespace {

namespace fs = std::filesystem;
namespace nv = stream::nvfbc;
using namespace std::chrono_literals;

// Looks a symbol up in a library that is already loaded. RTLD_NOLOAD makes dlopen return null
// instead of loading a second copy, so a lookup made before the glue has loaded the libraries
// yields null rather than a fresh, unrelated instance.
template <typename F>
F Sym(const char* lib, const char* name) {
  void* h = ::dlopen(lib, RTLD_NOW | RTLD_NOLOAD);
  return h ? reinterpret_cast<F>(::dlsym(h, name)) : nullptr;
}

// The stand-ins' own functions.
struct Fakes {
  // Reads one of the fake libcuda's counters by name: live "allocations" and "contexts", "pushed"
  // contexts, or how often a call such as "cuMemcpyDtoD_v2" ran.
  int (*cuda_count)(const char*);
  // Makes the named call return the given status, and status 0 clears it again. A "#n" suffix, as
  // in "cuMemAlloc_v2#1", aims the failure at one call of several.
  void (*cuda_fail)(const char*, int);
  void (*cuda_reset)();
  int (*enc_count)(const char*);
  void (*enc_fail)(const char*, int);
  void (*enc_reset)();
  // With 1, the fake encoder parks inside an encode (its "held" counter shows it waiting) until it
  // is called with 0.
  void (*enc_hold)(int);
  // Copies out the last open, initialise, preset-config, reconfigure and reconfigured-config
  // records. A null pointer skips that record, as the calls below rely on.
  void (*enc_records)(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS*, NV_ENC_INITIALIZE_PARAMS*, NV_ENC_CONFIG*,
                      NV_ENC_RECONFIGURE_PARAMS*, NV_ENC_CONFIG*);
  // The codec GUID, preset GUID and tuning that the glue passed to the preset query.
  void (*enc_preset)(GUID*, GUID*, int*);
  // Fills the i-th registration and returns nonzero only if there was one.
  int (*enc_registered)(int, NV_ENC_REGISTER_RESOURCE*);
  // The i-th submitted picture's parameters, counted from 0 since the last reset.
  int (*enc_picture)(int, NV_ENC_PIC_PARAMS*);
  // The device pointer handed out by the i-th input mapping.
  void* (*enc_mapped)(int);

  // The lookup runs once per process, because a function-local static is initialised only once.
  // ZeroCopyAvailable comes first because it loads the libraries that the RTLD_NOLOAD lookups
  // need. EXPECT is used rather than ASSERT because gtest's ASSERT macros only compile in
  // functions returning void, and this lambda returns Fakes.
  static Fakes& Get() {
    static Fakes f = [] {
      Fakes x{};
      EXPECT_TRUE(nv::ZeroCopyAvailable());
      const char* cu = "libcuda.so.1";
      const char* en = "libnvidia-encode.so.1";
      x.cuda_count = Sym<decltype(x.cuda_count)>(cu, "qv_fake_cuda_count");
      x.cuda_fail = Sym<decltype(x.cuda_fail)>(cu, "qv_fake_cuda_fail");
      x.cuda_reset = Sym<decltype(x.cuda_reset)>(cu, "qv_fake_cuda_reset");
      x.enc_count = Sym<decltype(x.enc_count)>(en, "qv_fake_nvenc_count");
      x.enc_fail = Sym<decltype(x.enc_fail)>(en, "qv_fake_nvenc_fail");
      x.enc_reset = Sym<decltype(x.enc_reset)>(en, "qv_fake_nvenc_reset");
      x.enc_hold = Sym<decltype(x.enc_hold)>(en, "qv_fake_nvenc_hold");
      x.enc_records = Sym<decltype(x.enc_records)>(en, "qv_fake_nvenc_records");
      x.enc_preset = Sym<decltype(x.enc_preset)>(en, "qv_fake_nvenc_preset");
      x.enc_registered = Sym<decltype(x.enc_registered)>(en, "qv_fake_nvenc_registered");
      x.enc_picture = Sym<decltype(x.enc_picture)>(en, "qv_fake_nvenc_picture");
      x.enc_mapped = Sym<decltype(x.enc_mapped)>(en, "qv_fake_nvenc_mapped");
      // The counter functions only exist in the fake libraries. SetUp asserts on them again, so
      // each test stops early if the real driver libraries were loaded.
      EXPECT_NE(x.cuda_count, nullptr) << "not the stand-in libcuda";
      EXPECT_NE(x.enc_count, nullptr) << "not the stand-in libnvidia-encode";
      return x;
    }();
    return f;
  }
  // Every resource the glue took must have been handed back. There must be no live CUDA allocation
  // or context, no encoder, bitstream buffer, registration or mapping, and no release that the
  // fakes counted as bad.
  void ExpectBalanced() {
    EXPECT_EQ(cuda_count("allocations"), 0);
    EXPECT_EQ(cuda_count("contexts"), 0);
    EXPECT_EQ(cuda_count("bad_free"), 0);
    EXPECT_EQ(cuda_count("bad_destroy"), 0);
    EXPECT_EQ(enc_count("encoders"), 0);
    EXPECT_EQ(enc_count("bitstreams"), 0);
    EXPECT_EQ(enc_count("registrations"), 0);
    EXPECT_EQ(enc_count("mapped"), 0);
  }
};

// The fake libraries and their counters belong to the process and outlive each test, so every test
// begins by resetting them and writing an empty NvFBC scenario.
class NvFake : public ::testing::Test {
 protected:
  // Constructed before SetUp runs, and it holds the scenario and record files for this test alone.
  testsupport::TempDir tmp_{"qv-nv"};
  void SetUp() override {
    f_ = &Fakes::Get();
    ASSERT_NE(f_->cuda_count, nullptr);
    ASSERT_NE(f_->enc_count, nullptr);
    // Clears the counts, the injected failures and any hold left over by an earlier test, so that
    // ExpectBalanced and the per-call counts start from zero.
    f_->cuda_reset();
    f_->enc_reset();
    f_->enc_hold(0);
    dir_ = tmp_.path();
    // The fake NvFBC reads its scenario file on every call, so a test can call Scenario again
    // later and the change takes effect without a restart.
    Scenario("");
  }
  void TearDown() override {
    // PipelineClose works on a pipe in any state: never initialised, half built after a failed
    // init, or already closed. It runs before the balance check so the capture thread's and the
    // encoder's resources are gone by then.
    nv::PipelineClose(pipe_);
    f_->ExpectBalanced();
    ::unsetenv("QV_FAKE_NVFBC");
    ::unsetenv("QV_FAKE_NVFBC_RECORD");
    // The log sinks installed by tests capture locals or the fixture. Leaving one set would let
    // later logging reach objects that no longer exist.
    base::SetLogSink(nullptr);
  }
  // The stand-in NvFBC's scenario (read on every call) and its call record.
  void Scenario(const std::string& text) {
    // The temporary stream is flushed and closed at the end of this full expression, so the file
    // is complete before the environment points the fake at it.
    std::ofstream(dir_ / "nvfbc") << text;
    ::setenv("QV_FAKE_NVFBC", (dir_ / "nvfbc").c_str(), 1);
    ::setenv("QV_FAKE_NVFBC_RECORD", (dir_ / "record").c_str(), 1);
  }
  // Reads the whole call record. If the file does not exist, the stream fails and the result is an
  // empty string.
  std::string Record() {
    std::ifstream in(dir_ / "record");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Opens the glue at w×h, 60 fps and 3,000,000 bit/s, with default tracking and output 0,
  // capturing at the encode size. It returns the glue's code, which is 0 on success and a
  // step-specific negative number on failure, as tabled further down.
  int Init(const std::string& codec, int w = 64, int h = 48, std::string* err = nullptr) {
    std::string local;
    return nv::PipelineInit(pipe_, codec, w, h, 60, 3000000, NVFBC_TRACKING_DEFAULT, 0, static_cast<uint32_t>(w),
                            static_cast<uint32_t>(h), err ? err : &local);
  }
  // Starts the capture thread and waits for its first copied frame.
  void Capture() {
    // The capture thread sets capture_init_done to 1 once its set-up succeeds, or to -1 on failure
    // with capture_init_err filled in. Only after that does has_frame turn true on the first
    // copied frame. Each wait polls for about five seconds.
    ASSERT_EQ(nv::StartCapture(pipe_), 0);
    for (int i = 0; i < 5000 && pipe_.capture_init_done.load() == 0; i++) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(pipe_.capture_init_done.load(), 1) << pipe_.capture_init_err;
    for (int i = 0; i < 5000 && !pipe_.has_frame.load(); i++) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(pipe_.has_frame.load());
  }

  Fakes* f_ = nullptr;
  fs::path dir_;
  nv::Pipe pipe_;
};

// Checks the open, preset, config, initialise and register records for each codec at 1920×1080 and
// 60 fps. Only rate, GOP, latency and SPS/PPS fields are overridden, while other preset fields
// such as maxBitRate and the H.264 level keep the fake preset's values.
TEST_F(NvFake, InitAt1080p60) {
  struct Case {
    const char* codec;
    GUID guid;
  } cases[] = {{"h264", NV_ENC_CODEC_H264_GUID}, {"hevc", NV_ENC_CODEC_HEVC_GUID}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codec);
    std::string err;
    ASSERT_EQ(Init(c.codec, 1920, 1080, &err), 0) << err;
    NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS open{};
    NV_ENC_INITIALIZE_PARAMS init{};
    NV_ENC_CONFIG cfg{};
    f_->enc_records(&open, &init, &cfg, nullptr, nullptr);
    EXPECT_EQ(open.deviceType, NV_ENC_DEVICE_TYPE_CUDA);
    EXPECT_EQ(open.device, pipe_.cuda_ctx);
    EXPECT_EQ(open.apiVersion, static_cast<uint32_t>(NVENCAPI_VERSION));
    GUID codec{}, preset{};
    int tuning = 0;
    f_->enc_preset(&codec, &preset, &tuning);
    EXPECT_EQ(std::memcmp(&codec, &c.guid, sizeof codec), 0);
    EXPECT_EQ(std::memcmp(&preset, &NV_ENC_PRESET_P1_GUID, sizeof preset), 0);
    EXPECT_EQ(tuning, NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY);
    // A GOP and IDR period of 120 pictures is two seconds at 60 fps, with one picture between P
    // references and so no B pictures.
    EXPECT_EQ(cfg.gopLength, 120u);
    EXPECT_EQ(cfg.frameIntervalP, 1);
    EXPECT_EQ(cfg.rcParams.rateControlMode, NV_ENC_PARAMS_RC_CBR);
    EXPECT_EQ(cfg.rcParams.averageBitRate, 3000000u);
    EXPECT_EQ(cfg.rcParams.vbvBufferSize, 3000000u);
    EXPECT_EQ(cfg.rcParams.vbvInitialDelay, 3000000u);
    EXPECT_EQ(cfg.rcParams.maxBitRate, 12345678u) << "the preset's value is kept";
    EXPECT_EQ(cfg.rcParams.zeroReorderDelay, 1u);
    EXPECT_EQ(cfg.rcParams.enableLookahead, 0u);
    EXPECT_EQ(cfg.rcParams.lowDelayKeyFrameScale, 1u);
    EXPECT_EQ(cfg.rcParams.multiPass, NV_ENC_MULTI_PASS_DISABLED);
    if (std::string(c.codec) == "hevc") {
      EXPECT_EQ(cfg.encodeCodecConfig.hevcConfig.idrPeriod, 120u);
      EXPECT_EQ(cfg.encodeCodecConfig.hevcConfig.repeatSPSPPS, 1u);
    } else {
      EXPECT_EQ(cfg.encodeCodecConfig.h264Config.idrPeriod, 120u);
      EXPECT_EQ(cfg.encodeCodecConfig.h264Config.repeatSPSPPS, 1u);
      EXPECT_EQ(cfg.encodeCodecConfig.h264Config.level, 51u) << "the preset's other fields stay";
    }
    EXPECT_EQ(init.encodeWidth, 1920u);
    EXPECT_EQ(init.darWidth, 1920u);
    EXPECT_EQ(init.encodeHeight, 1080u);
    EXPECT_EQ(init.darHeight, 1080u);
    EXPECT_EQ(init.frameRateNum, 60u);
    EXPECT_EQ(init.frameRateDen, 1u);
    EXPECT_EQ(init.enableEncodeAsync, 0u);
    EXPECT_EQ(init.enablePTD, 1u);
    EXPECT_EQ(init.tuningInfo, NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY);
    // There are two staging buffers, each registered as a CUDA device pointer in NV12 with a pitch
    // equal to the width. Each must be exactly the buffer held in pipe_.staging.
    for (int i = 0; i < 2; i++) {
      NV_ENC_REGISTER_RESOURCE r{};
      ASSERT_TRUE(f_->enc_registered(i, &r));
      EXPECT_EQ(r.resourceType, NV_ENC_INPUT_RESOURCE_TYPE_CUDADEVICEPTR);
      EXPECT_EQ(r.width, 1920u);
      EXPECT_EQ(r.height, 1080u);
      EXPECT_EQ(r.pitch, 1920u);
      EXPECT_EQ(r.bufferFormat, NV_ENC_BUFFER_FORMAT_NV12);
      EXPECT_EQ(r.bufferUsage, NV_ENC_INPUT_IMAGE);
      EXPECT_EQ(reinterpret_cast<CUdeviceptr>(r.resourceToRegister), pipe_.staging[i]);
    }
    // NV12 takes 1.5 bytes per pixel: 1920×1080 = 2,073,600 luma bytes plus 1,036,800 chroma bytes
    // gives 3,110,400.
    EXPECT_EQ(pipe_.staging_size, 3110400u);
    EXPECT_EQ(f_->cuda_count("allocations"), 2);
    // 1,000,000 µs / 60 = 16,666.67, kept as the whole number 16666.
    EXPECT_EQ(pipe_.frame_interval_us, 16666);
    // Closes and resets inside the loop, so the HEVC pass reads only its own records and starts
    // from zero counts.
    nv::PipelineClose(pipe_);
    f_->ExpectBalanced();
    f_->enc_reset();
  }
}

// Each step of the initialisation is failed in turn. The glue must return that step's code and
// text, and close must free exactly what was built up to that point. All three CUDA failures share
// code -1 and differ only in the inner number, while both allocations share -11 and both
// registrations share -12.
TEST_F(NvFake, InitFailuresLeaveWhatCloseReleases) {
  struct Case {
    const char* lib;
    const char* call;
    int status;
    int code;
    const char* text;
  } cases[] = {
      {"cuda", "cuInit", 100, -1, "CUDA init failed: -2"},
      {"cuda", "cuDeviceGet", 101, -1, "CUDA init failed: -3"},
      {"cuda", "cuCtxCreate_v2", 2, -1, "CUDA init failed: -4"},
      {"nvenc", "NvEncodeAPICreateInstance", 2, -6, "NvEncodeAPICreateInstance: 2"},
      {"nvenc", "nvEncOpenEncodeSessionEx", 3, -7, "nvEncOpenEncodeSessionEx: 3"},
      {"nvenc", "nvEncGetEncodePresetConfigEx", 4, -8, "nvEncGetEncodePresetConfigEx: 4"},
      {"nvenc", "nvEncInitializeEncoder", 5, -9, "nvEncInitializeEncoder: 5"},
      {"nvenc", "nvEncCreateBitstreamBuffer", 6, -10, "nvEncCreateBitstreamBuffer: 6"},
      {"cuda", "cuMemAlloc_v2#0", 2, -11, "cuMemAlloc staging[0]: 2"},
      {"cuda", "cuMemAlloc_v2#1", 2, -11, "cuMemAlloc staging[1]: 2"},
      {"nvenc", "nvEncRegisterResource#0", 8, -12, "nvEncRegisterResource staging[0]: 8"},
      {"nvenc", "nvEncRegisterResource#1", 8, -12, "nvEncRegisterResource staging[1]: 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    f_->cuda_reset();
    f_->enc_reset();
    if (std::string(c.lib) == "cuda") {
      f_->cuda_fail(c.call, c.status);
    } else {
      f_->enc_fail(c.call, c.status);
    }
    std::string err;
    EXPECT_EQ(Init("h264", 64, 48, &err), c.code);
    EXPECT_EQ(err, c.text);
    nv::PipelineClose(pipe_);
    // A second close must find nothing left to release and must not release anything twice; the
    // bad_free and bad_destroy counts would show it.
    nv::PipelineClose(pipe_);  // nothing twice
    f_->ExpectBalanced();
    // Destroys the pipe and constructs a fresh default Pipe in the same storage, so each case
    // starts from a blank pipe and TearDown's close sees it too.
    pipe_.~Pipe();
    new (&pipe_) nv::Pipe();
  }
}

TEST_F(NvFake, EncodeBeforeAndAfterTheFirstFrame) {
  ASSERT_EQ(Init("h264"), 0);
  std::vector<uint8_t> out;
  bool key = true;
  std::string err;
  // With no frame captured yet, the encode returns 1 without submitting a picture, and it leaves
  // the output empty and the key flag false.
  EXPECT_EQ(nv::EncodeStaging(pipe_, &out, &key, &err), 1);
  EXPECT_EQ(f_->enc_count("nvEncEncodePicture"), 0);
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(key);

  Capture();
  nv::ForceKeyframe(pipe_);
  // Both requests merge into one, so only picture 0 carries the forced IDR and SPS/PPS flags, and
  // pictures 1 and 2 carry no flags.
  nv::ForceKeyframe(pipe_);  // two requests, one IDR
  std::string stream;
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(nv::EncodeStaging(pipe_, &out, &key, &err), 0) << err;
    EXPECT_EQ(key, i == 0) << i;
    stream.append(out.begin(), out.end());
    NV_ENC_PIC_PARAMS pic{};
    ASSERT_TRUE(f_->enc_picture(i, &pic));
    EXPECT_EQ(pic.encodePicFlags, i == 0 ? uint32_t{NV_ENC_PIC_FLAG_FORCEIDR | NV_ENC_PIC_FLAG_OUTPUT_SPSPPS} : 0u);
    // Input timestamps count submitted pictures from 0.
    EXPECT_EQ(pic.inputTimeStamp, static_cast<uint64_t>(i));
    EXPECT_EQ(pic.inputWidth, 64u);
    EXPECT_EQ(pic.inputPitch, 64u);
    EXPECT_EQ(pic.pictureStruct, NV_ENC_PIC_STRUCT_FRAME);
  }
  auto frames = testsupport::DecodeH264(stream, 64, 48);
  ASSERT_TRUE(frames.ok()) << frames.error().message();
  ASSERT_EQ(frames->size(), 3u);
  for (const auto& f : *frames) {
    // Each decoded frame is matched with the test picture whose index is its first byte divided by
    // 8.
    int n = static_cast<uint8_t>(f[0]) / 8;
    EXPECT_TRUE(f == testsupport::RawYUV(testsupport::TestPicture(64, 48, n), 64, 48));
  }

  // Failures: their texts, and a failed encode uses the key-frame request up.
  struct Case {
    const char* call;
    int code;
    std::string text;
  } cases[] = {
      {"nvEncMapInputResource", -11, "nvEncMapInputResource: 9 idx="},
      {"nvEncEncodePicture", -12, "nvEncEncodePicture: 9"},
      {"nvEncLockBitstream", -13, "nvEncLockBitstream: 9"},
  };
  // For each failing call, a key frame is requested and the encode returns the call's code. After
  // the failure is cleared, the next encode is a key picture only if the map step failed (-11),
  // because an encode or lock failure happens after the picture was submitted and has already used
  // the request up.
  for (const auto& c : cases) {
    f_->enc_fail(c.call, 9);
    nv::ForceKeyframe(pipe_);
    EXPECT_EQ(nv::EncodeStaging(pipe_, &out, &key, &err), c.code);
    // rfind(text, 0) == 0 checks for a prefix, because the map error text continues with the
    // buffer index.
    EXPECT_EQ(err.rfind(c.text, 0), 0u) << err;
    f_->enc_fail(c.call, 0);
    ASSERT_EQ(nv::EncodeStaging(pipe_, &out, &key, &err), 0);
    EXPECT_EQ(key, c.code == -11) << c.call << ": the request is used up once the picture was submitted";
  }
  // Even after the failed encodes, every mapping was undone.
  EXPECT_EQ(f_->enc_count("mapped"), 0);
}

TEST_F(NvFake, BitrateChangeReconfiguresOnlyTheRate) {
  // Without an initialised encoder, a rate change returns 0 and calls nothing.
  EXPECT_EQ(nv::SetBitrate(pipe_, 1500000), 0) << "no encoder: nothing to do";
  EXPECT_EQ(f_->enc_count("nvEncReconfigureEncoder"), 0);
  ASSERT_EQ(Init("hevc"), 0);
  NV_ENC_CONFIG before{};
  f_->enc_records(nullptr, nullptr, &before, nullptr, nullptr);
  EXPECT_EQ(nv::SetBitrate(pipe_, 1500000), 0);
  NV_ENC_RECONFIGURE_PARAMS re{};
  NV_ENC_CONFIG after{};
  f_->enc_records(nullptr, nullptr, nullptr, &re, &after);
  EXPECT_EQ(re.resetEncoder, 0u);
  EXPECT_EQ(re.forceIDR, 0u);
  EXPECT_EQ(re.reInitEncodeParams.encodeWidth, 64u);
  // Writes the new rate into the three fields of the earlier config, so the memcmp compares every
  // other byte of the reconfigured config against the original.
  before.rcParams.averageBitRate = before.rcParams.vbvBufferSize = before.rcParams.vbvInitialDelay = 1500000;
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "something besides the three rate values changed";

  // A change waits for an encode in progress.
  Capture();
  f_->enc_hold(1);
  std::vector<uint8_t> out;
  bool key = false;
  std::string err;
  // The encode runs on its own thread and parks inside the fake, and the loop below waits on the
  // "held" counter until it does.
  auto encode = std::async(std::launch::async, [&] { return nv::EncodeStaging(pipe_, &out, &key, &err); });
  while (f_->enc_count("held") == 0) std::this_thread::sleep_for(1ms);
  auto change = std::async(std::launch::async, [&] { return nv::SetBitrate(pipe_, 800000); });
  // The rate change is still blocked 100 ms later: it waits for the encode in progress, and only
  // the first reconfiguration has happened so far.
  EXPECT_EQ(change.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(f_->enc_count("nvEncReconfigureEncoder"), 1);
  f_->enc_hold(0);
  EXPECT_EQ(encode.get(), 0);
  EXPECT_EQ(change.get(), 0);
  EXPECT_EQ(f_->enc_count("nvEncReconfigureEncoder"), 2);
}

// While the held encode has staging buffer 0 mapped, the capture thread copies at least three more
// frames. All of them must land in the other buffer, leaving the mapped one unchanged.
TEST_F(NvFake, NoCopyTargetsTheMappedBuffer) {
  ASSERT_EQ(Init("h264"), 0);
  Capture();
  f_->enc_hold(1);
  std::vector<uint8_t> out;
  bool key = false;
  std::string err;
  auto encode = std::async(std::launch::async, [&] { return nv::EncodeStaging(pipe_, &out, &key, &err); });
  while (f_->enc_count("held") == 0) std::this_thread::sleep_for(1ms);
  void* mapped = f_->enc_mapped(0);
  // Frames arrive while the encoder reads its buffer: it stays untouched.
  std::vector<uint8_t> snapshot(static_cast<const uint8_t*>(mapped), static_cast<const uint8_t*>(mapped) + 64 * 48);
  auto copies = [&] {
    // copied is read under pick_mu, the same lock the capture thread holds when it updates the
    // counter.
    std::lock_guard<std::mutex> lock(pipe_.pick_mu);
    return pipe_.copied;
  };
  int copied = copies();
  for (int i = 0; i < 5000 && copies() < copied + 3; i++) std::this_thread::sleep_for(1ms);
  EXPECT_GE(copies(), copied + 3);
  // Stopping the capture first means no copy can run during the comparison below.
  nv::StopCapture(pipe_);  // no frame after these
  EXPECT_EQ(std::memcmp(snapshot.data(), mapped, snapshot.size()), 0) << "a copy went into the mapped buffer";
  f_->enc_hold(0);
  ASSERT_EQ(encode.get(), 0);
  // The next encode reads the newest frame: the other buffer.
  ASSERT_EQ(nv::EncodeStaging(pipe_, &out, &key, &err), 0);
  EXPECT_NE(f_->enc_mapped(1), mapped);
}

// Each scenario line "fail <call> <status>" makes one NvFBC set-up call fail. Init still succeeds
// because that set-up runs on the capture thread, which reports -1 and the text through
// capture_init_done and capture_init_err. It must also leave no CUDA context pushed and nothing
// unreleased.
TEST_F(NvFake, CaptureThreadSetUpFailures) {
  struct Case {
    std::string scenario, text;
  } cases[] = {
      {"fail CreateInstance 1", "NvFBCCreateInstance: 1"},
      {"fail CreateHandle 6", "NVFBC create handle: 6"},
      {"fail CreateCaptureSession 7", "NVFBC create session: 7 (fake driver error)"},
      {"fail ToCudaSetUp 13", "NVFBC ToCuda setup: 13 (fake driver error)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    Scenario(c.scenario);
    ASSERT_EQ(Init("h264"), 0);
    ASSERT_EQ(nv::StartCapture(pipe_), 0);
    for (int i = 0; i < 5000 && pipe_.capture_init_done.load() == 0; i++) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(pipe_.capture_init_done.load(), -1);
    EXPECT_EQ(pipe_.capture_init_err, c.text);
    EXPECT_EQ(f_->cuda_count("pushed"), 0) << "the context stays pushed";
    nv::PipelineClose(pipe_);
    f_->ExpectBalanced();
    pipe_.~Pipe();
    new (&pipe_) nv::Pipe();
  }
  std::string record = Record();
  // The recorded session parameters carry Init's default tracking, output 0 and the 64×48 frame
  // size.
  EXPECT_NE(record.find("CreateCaptureSession 0x07060040 type 1 tracking 0 output 0 frame 64x48 cursor 0 push 1"),
            std::string::npos)
      << record;
}

TEST_F(NvFake, MustRecreateMakesTheSessionAgain) {
  // The grab results follow this script, and the "recreate" grab tells the capture thread that its
  // session has to be made again.
  Scenario("grabs ok ok recreate");
  ASSERT_EQ(Init("h264"), 0);
  // The capture thread writes these lines to stderr, not to the log sink, so stderr is captured
  // around them.
  testing::internal::CaptureStderr();
  Capture();
  for (int i = 0; i < 5000; i++) {
    {
      std::lock_guard<std::mutex> lock(pipe_.pick_mu);
      if (pipe_.copied >= 5) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  nv::StopCapture(pipe_);
  std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("nvfbc capture: must recreate\nnvfbc capture: session recreated\n"), std::string::npos)
      << lines;
  // A recreated session does not end the capture, and the record must show exactly two session
  // creations.
  EXPECT_EQ(pipe_.capture_ended.load(), 0);
  std::string record = Record();
  size_t sessions = 0;
  for (size_t at = record.find("CreateCaptureSession"); at != std::string::npos;
       at = record.find("CreateCaptureSession", at + 1)) {
    sessions++;
  }
  EXPECT_EQ(sessions, 2u) << record;

  // A refused re-creation ends the capture.
  Scenario("grabs ok recreate\nfail CreateCaptureSession 7 1");
  nv::PipelineClose(pipe_);
  pipe_.~Pipe();
  new (&pipe_) nv::Pipe();
  ASSERT_EQ(Init("h264"), 0);
  testing::internal::CaptureStderr();
  Capture();
  for (int i = 0; i < 5000 && !pipe_.capture_ended.load(); i++) std::this_thread::sleep_for(1ms);
  lines = testing::internal::GetCapturedStderr();
  // A refused re-creation ends the capture: capture_ended becomes 1, and the refusal's status and
  // text reach stderr.
  EXPECT_EQ(pipe_.capture_ended.load(), 1);
  EXPECT_NE(lines.find("nvfbc capture: recreate failed: 7 (fake driver error)"), std::string::npos) << lines;
}

// Copy failures are reported while fewer than five frames were copied, then
// only skipped.
TEST_F(NvFake, CopyFailuresReportedOnlyAtTheStart) {
  ASSERT_EQ(Init("h264"), 0);
  auto copies = [&] { return f_->cuda_count("cuMemcpyDtoD_v2"); };
  auto copied = [&] {
    std::lock_guard<std::mutex> lock(pipe_.pick_mu);
    return pipe_.copied;
  };
  // Status 700 makes every device-to-device copy fail from the first frame on, while the copied
  // count is still below five.
  f_->cuda_fail("cuMemcpyDtoD_v2", 700);
  testing::internal::CaptureStderr();
  ASSERT_EQ(nv::StartCapture(pipe_), 0);
  for (int i = 0; i < 5000 && copies() < 3; i++) std::this_thread::sleep_for(1ms);
  f_->cuda_fail("cuMemcpyDtoD_v2", 0);
  for (int i = 0; i < 5000 && copied() < 5; i++) std::this_thread::sleep_for(1ms);
  ASSERT_GE(copied(), 5);
  f_->cuda_fail("cuMemcpyDtoD_v2", 700);
  // before counts every copy attempt made up to this point. Reports can only come from failures
  // before it, so no more than that many lines may appear.
  const int before = copies();
  for (int i = 0; i < 5000 && copies() < before + 3; i++) std::this_thread::sleep_for(1ms);
  nv::StopCapture(pipe_);
  f_->cuda_fail("cuMemcpyDtoD_v2", 0);
  const std::string lines = testing::internal::GetCapturedStderr();
  size_t reported = 0;
  for (size_t at = lines.find("nvfbc capture: cuMemcpyDtoD: 700"); at != std::string::npos;
       at = lines.find("nvfbc capture: cuMemcpyDtoD: 700", at + 1)) {
    reported++;
  }
  EXPECT_GE(reported, 3u) << lines;
  EXPECT_LE(static_cast<int>(reported), before) << "a failure after the fifth copied frame was reported:\n" << lines;
  // Neither reported nor silent copy failures stop the capture thread.
  EXPECT_EQ(pipe_.capture_ended.load(), 0) << "copy failures never end the capture";
}

// ---- the loop ----

capture::Display Screen(int64_t id, const std::string& name, int w, int h) {
  // A display with only the fields the loop tests read: ID, name and size.
  capture::Display d;
  d.ID = id;
  d.Name = name;
  d.Width = w;
  d.Height = h;
  return d;
}

// The pictures a pipeline's callback received, in order, with their key
// flags.
struct Collected {
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> got;
  // Copies each packet into a string, because the span only views data for the duration of the
  // callback.
  stream::PacketCallback Callback() {
    return [this](std::span<const uint8_t> d, bool key, const stream::CursorInfo&) {
      std::lock_guard<std::mutex> lock(mu);
      got.emplace_back(std::string(d.begin(), d.end()), key);
    };
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu);
    return got.size();
  }
};

// Captures every log line into log_ under log_mu_, because the loop and capture threads log while
// the test reads.
class NvLoop : public NvFake {
 protected:
  void SetUp() override {
    NvFake::SetUp();
    base::SetLogSink([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(log_mu_);
      log_ += line + "\n";
    });
  }
  void TearDown() override {
    // The pipeline is destroyed before the base TearDown closes pipe_, checks the balance and
    // drops the log sink.
    pipeline_.reset();
    NvFake::TearDown();
  }
  void Make(capture::Display d = Screen(0, "screen", 64, 48)) {
    stream::NvFBCOptions o;
    o.clock = &clock_;
    // The display list always answers with this one display.
    o.displays = [d]() -> base::Result<std::vector<capture::Display>> { return std::vector<capture::Display>{d}; };
    pipeline_ = std::make_unique<stream::Pipeline>(nullptr, std::vector<stream::Starter>{stream::NvFBCStarter(o)},
                                                   clock_);
  }
  std::string Log() {
    std::lock_guard<std::mutex> lock(log_mu_);
    return log_;
  }
  // The request names 1280×720, but the tests below expect the pipeline to use the display's own
  // size instead.
  stream::Settings Request(const std::string& codecs, int fps = 30) {
    stream::Settings s = stream::DefaultSettings();
    s.Codec = codecs;
    s.FPS = fps;
    s.Width = 1280;
    s.Height = 720;
    return s;
  }

  // Declared before pipeline_, so members are destroyed in reverse order and the pipeline goes
  // before the clock it was given.
  base::FakeClock clock_;
  std::unique_ptr<stream::Pipeline> pipeline_;
  std::mutex log_mu_;
  std::string log_;
};

// A set-up that hangs (the capture thread's context push): the start gives up
// after its limit, and the loop tears down once the set-up goes on.
TEST_F(NvLoop, SetUpPastTheLimit) {
  Make();
  // While the hold is set, the fake blocks the capture thread's context push, and waiting() turns
  // nonzero once a push is blocked there.
  auto hold = Sym<void (*)(int)>("libcuda.so.1", "qv_fake_cuda_hold_push");
  auto waiting = Sym<int (*)()>("libcuda.so.1", "qv_fake_cuda_push_waiting");
  ASSERT_NE(hold, nullptr);
  hold(1);
  auto started = std::async(std::launch::async, [&] { return pipeline_->Start(Request("h264")); });
  while (waiting() == 0) std::this_thread::sleep_for(1ms);
  // The start's time limit is a timer on the fake clock. Advancing before it is armed would pass
  // no deadline, so the test waits for one armed timer first.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(10s);
  // Past the limit, the pipeline reports that no encoder is available and leaves no active codec.
  EXPECT_EQ(started.get().message(), "no video encoder available");
  EXPECT_EQ(pipeline_->ActiveCodec(), "");
  hold(0);
  // Once the push goes on, the loop tears its half-built back-end down by itself, and the contexts
  // count falls to 0.
  for (int i = 0; i < 5000 && f_->cuda_count("contexts") != 0; i++) std::this_thread::sleep_for(1ms);
  f_->ExpectBalanced();
  // The loop ended its back-end on its own thread, which then waits to be
  // joined as the daemon joins such threads when it stops.
  testsupport::WaitGone("nvfbc-loop");
  EXPECT_TRUE(base::JoinEndedThreads(1h).empty());
}

// The state letter of one of this process's threads ('S': asleep, here on a
// lock).
char ThreadState(pid_t tid) {
  // The command name in /proc/.../stat is in parentheses and may itself hold spaces or
  // parentheses. The last ')' is therefore the reliable anchor, and the state letter sits two
  // characters after it. An unreadable or short file gives '?'.
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat(std::istreambuf_iterator<char>(in), {});
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

// A stop that comes while the loop still sets up (the capture thread's
// context push held) waits for the start, and returns only once the loop has
// torn everything down, whether the set-up then succeeds or fails.
TEST_F(NvLoop, StopDuringSetUpReturnsAfterTheTeardown) {
  auto hold = Sym<void (*)(int)>("libcuda.so.1", "qv_fake_cuda_hold_push");
  auto waiting = Sym<int (*)()>("libcuda.so.1", "qv_fake_cuda_push_waiting");
  ASSERT_NE(hold, nullptr);
  struct Case {
    const char* what;
    std::string scenario;
    std::string start_error;
    std::string line;
  } cases[] = {
      {"the set-up succeeds", "", "", "nvfbc: capture thread ready, entering encode loop"},
      {"the capture set-up fails", "fail ToCudaSetUp 5\n", "no video encoder available",
       "nvfbc: capture thread init failed: "},
  };
  for (const auto& c : cases) {
    Scenario(c.scenario);
    Make();
    hold(1);
    auto started = std::async(std::launch::async, [&] { return pipeline_->Start(Request("h264")); });
    while (waiting() == 0) std::this_thread::sleep_for(1ms);
    std::atomic<pid_t> tid{0};
    // The stopping thread publishes its kernel thread id, so the test can watch it go to sleep.
    auto stopped = std::async(std::launch::async, [&] {
      tid = ::gettid();
      pipeline_->Stop();
    });
    // The stop sleeps on the pipeline's lock, which the start holds.
    while (tid.load() == 0 || ThreadState(tid.load()) != 'S') std::this_thread::sleep_for(1ms);
    // Released only after the stop is asleep on the lock, so the stop is known to have arrived
    // during the set-up rather than after it.
    hold(0);
    EXPECT_EQ(started.get().message(), c.start_error) << c.what;
    stopped.get();
    f_->ExpectBalanced();  // at once: the teardown came first
    EXPECT_EQ(pipeline_->ActiveCodec(), "") << c.what;
    EXPECT_NE(Log().find(c.line), std::string::npos) << c.what << "\n" << Log();
  }
}

// Failing encodes skip their cycle: the first 10 are logged, the rest only
// counted. Without a callback nothing is delivered and the stream goes on.
TEST_F(NvLoop, EncodeErrorsAfterTheTenthAreNotLogged) {
  Make();
  ASSERT_FALSE(pipeline_->Start(Request("h264")));
  f_->enc_fail("nvEncEncodePicture", 9);
  // 33,334 µs is just over the 30 fps interval of 33,333.33 µs, so each advance passes exactly one
  // deadline.
  for (int n = 0; n < 400 && f_->enc_count("nvEncEncodePicture") < 14; n++) {
    ASSERT_TRUE(clock_.WaitForTimers(1));
    clock_.Advance(33334us);
    if (n % 10 == 9) std::this_thread::sleep_for(5ms);  // the capture thread's pace is its own
  }
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_GE(f_->enc_count("nvEncEncodePicture"), 14);
  std::string log = Log();
  size_t lines = 0;
  for (size_t at = log.find("nvfbc: encode error -12"); at != std::string::npos;
       at = log.find("nvfbc: encode error -12", at + 1)) {
    lines++;
  }
  EXPECT_EQ(lines, 10u) << log;
  EXPECT_EQ(pipeline_->ActiveCodec(), "h264_nvenc");
  f_->enc_fail("nvEncEncodePicture", 0);
  pipeline_->Stop();
}

// Picks the first usable codec from a comma list, with spaces trimmed. "h265" counts as hevc and
// "avc" as h264, an empty list gives h264, and unknown names such as vp9 are skipped. av1 is
// skipped but sets the flag, so "av1," gives no codec, and "av1,hevc,h264" gives hevc with the
// flag set.
TEST(NvencCodecChoice, Table) {
  struct Case {
    const char* list;
    const char* codec;
    bool av1;
  } cases[] = {
      {"hevc,h264", "hevc", false}, {" av1 ,h264", "h264", true}, {"", "h264", false},
      {"av1,hevc,h264", "hevc", true}, {"av1,", "", true},        {"vp9,h264", "h264", false},
      {" , h265", "hevc", false},   {"avc", "h264", false},       {"vp9", "", false},
  };
  for (const auto& c : cases) {
    bool av1 = false;
    EXPECT_EQ(stream::NvencCodecChoice(c.list, &av1), c.codec) << c.list;
    EXPECT_EQ(av1, c.av1) << c.list;
  }
}

TEST_F(NvLoop, StartsAtTheDisplaySizeAndDecodes) {
  Make(Screen(0, "screen", 64, 48));
  Collected pictures;
  auto& got = pictures.got;
  // The av1 at the head of the list is skipped with a log line, so h264 is chosen, and the stream
  // runs at the display's 64×48 instead of the requested 1280×720.
  ASSERT_FALSE(pipeline_->StartWithCallback(Request(" av1 ,h264"), pictures.Callback())) << Log();
  auto s = pipeline_->CurrentSettings();
  EXPECT_EQ(s.Codec, "h264_nvenc");
  EXPECT_EQ(s.Width, 64);
  EXPECT_EQ(s.Height, 48);
  std::string log = Log();
  EXPECT_NE(log.find("nvfbc: av1 needs NVENC API 12, skipped"), std::string::npos) << log;
  EXPECT_NE(log.find("nvfbc: decoupled pipeline started: h264 64x48@30fps"), std::string::npos) << log;
  EXPECT_NE(log.find("nvfbc: capture thread ready, entering encode loop"), std::string::npos) << log;
  // Cycles 33.3 ms apart on the fake clock; the first ones may find no
  // frame captured yet.
  for (int n = 0; n < 400 && pictures.Count() < 10; n++) {
    ASSERT_TRUE(clock_.WaitForTimers(1));
    clock_.Advance(33334us);
    if (n % 10 == 9) std::this_thread::sleep_for(5ms);  // the capture thread's pace is its own
  }
  pipeline_->Stop();
  ASSERT_GE(got.size(), 10u);
  // The first delivered picture must be flagged as a key picture. Every picture then decodes to
  // the test picture named by its first byte.
  EXPECT_TRUE(got[0].second) << "the first picture is an IDR picture";
  std::string stream;
  for (auto& p : got) stream += p.first;
  auto frames = testsupport::DecodeH264(stream, 64, 48);
  ASSERT_TRUE(frames.ok()) << frames.error().message();
  ASSERT_EQ(frames->size(), got.size());
  for (const auto& f : *frames) {
    int n = static_cast<uint8_t>(f[0]) / 8;
    EXPECT_TRUE(f == testsupport::RawYUV(testsupport::TestPicture(64, 48, n), 64, 48));
  }
}

// The display list of the NvFBC capturer (the stand-in's outputs): the first
// display is streamed at its own size, whatever size and display the request
// names, and its output id picks the tracking (0: the default tracking).
TEST_F(NvLoop, StreamsTheCapturersFirstDisplayAtItsSize) {
  struct Case {
    const char* what;
    std::string scenario;
    int display;
    std::string session;
  } cases[] = {
      {"a screen without outputs", "screen 2560 1440\nxrandr 0\n", 0, "tracking 0 output 0 frame 2560x1440"},
      {"display 1 of two outputs", "output 7 DP-1 0 0 2560 1440\noutput 9 HDMI-1 2560 0 1920 1080\n", 1,
       "tracking 1 output 7 frame 2560x1440"},
      {"a first output with id 0", "output 0 DP-0 0 0 2560 1440\noutput 3 DP-3 2560 0 1280 720\n", 1,
       "tracking 0 output 0 frame 2560x1440"},
  };
  // Without an X display the outputs' sizes are their tracked boxes.
  const char* x = std::getenv("DISPLAY");
  const bool had_display = x != nullptr;
  const std::string saved_display = x ? x : "";
  ::unsetenv("DISPLAY");
  for (const auto& c : cases) {
    // The record file is removed so that Record() shows only this case's session.
    fs::remove(dir_ / "record");
    Scenario(c.scenario);
    stream::NvFBCOptions o;
    o.clock = &clock_;
    pipeline_ = std::make_unique<stream::Pipeline>(nullptr, std::vector<stream::Starter>{stream::NvFBCStarter(o)},
                                                   clock_);
    stream::Settings req = Request("h264");
    // The requested display index has no effect: every case streams the first display listed in
    // the scenario.
    req.Display = c.display;
    ASSERT_FALSE(pipeline_->Start(req)) << c.what << "\n" << Log();
    stream::Settings got = pipeline_->CurrentSettings();
    EXPECT_EQ(got.Width, 2560) << c.what;
    EXPECT_EQ(got.Height, 1440) << c.what;
    EXPECT_EQ(got.Codec, "h264_nvenc") << c.what;
    EXPECT_NE(Record().find("CreateCaptureSession 0x07060040 type 1 " + c.session), std::string::npos)
        << c.what << "\n" << Record();
    NV_ENC_INITIALIZE_PARAMS init{};
    f_->enc_records(nullptr, &init, nullptr, nullptr, nullptr);
    EXPECT_EQ(init.encodeWidth, 2560u) << c.what;
    EXPECT_EQ(init.encodeHeight, 1440u) << c.what;
    EXPECT_EQ(init.darWidth, 2560u) << c.what;
    EXPECT_EQ(init.darHeight, 1440u) << c.what;
    pipeline_->Stop();
    f_->ExpectBalanced();
  }
  // The log must contain the start line for 2560×1440 at 30 fps.
  EXPECT_NE(Log().find("nvfbc: decoupled pipeline started: h264 2560x1440@30fps"), std::string::npos) << Log();
  // Puts back the X display that was unset above.
  if (had_display) ::setenv("DISPLAY", saved_display.c_str(), 1);
}

// HEVC pictures are the encoder's units handed on byte for byte: the
// stand-in gives out access units that libx265 made, the first as the key
// picture, and the pictures sent decode to libx265's source pictures.
TEST_F(NvLoop, HevcPicturesAreTheEncodersUnits) {
  const int n = 6;
  std::vector<std::string> sources;
  for (int i = 0; i < n; i++) sources.push_back(testsupport::RawYUV(testsupport::TestPicture(64, 48, i), 64, 48));
  auto units = testsupport::EncodeHEVCUnits(sources, 64, 48);
  ASSERT_TRUE(units.ok()) << units.error().message();
  // Each access unit made by libx265 is queued in the fake encoder, which hands them out in order
  // as the HEVC encode results.
  auto add = Sym<void (*)(const void*, size_t)>("libnvidia-encode.so.1", "qv_fake_nvenc_hevc_unit");
  ASSERT_NE(add, nullptr);
  for (const auto& u : *units) add(u.data(), u.size());
  Make(Screen(0, "screen", 64, 48));
  Collected pictures;
  auto& got = pictures.got;
  ASSERT_FALSE(pipeline_->StartWithCallback(Request("hevc,h264"), pictures.Callback())) << Log();
  EXPECT_EQ(pipeline_->CurrentSettings().Codec, "hevc_nvenc");
  for (int k = 0; k < 400 && pictures.Count() < static_cast<size_t>(n); k++) {
    // One 30 fps interval per step, and each step returns once the loop is asleep again, so
    // exactly one picture is made per step.
    ASSERT_TRUE(clock_.Step(33333333ns));
    if (k % 10 == 9) std::this_thread::sleep_for(5ms);  // the capture thread's pace is its own
  }
  pipeline_->Stop();
  ASSERT_EQ(got.size(), static_cast<size_t>(n)) << "one picture a step, the loop asleep between steps";
  std::string stream;
  for (int i = 0; i < n; i++) {
    // Each picture must be the queued unit byte for byte, and only picture 0 may be flagged as a
    // key picture.
    EXPECT_TRUE(got[i].first == (*units)[i]) << "picture " << i << " is not unit " << i;
    EXPECT_EQ(got[i].second, i == 0) << "picture " << i;
    stream += got[i].first;
  }
  auto frames = testsupport::DecodeHEVC(stream, 64, 48);
  ASSERT_TRUE(frames.ok()) << frames.error().message();
  ASSERT_EQ(frames->size(), sources.size());
  for (int i = 0; i < n; i++) EXPECT_TRUE((*frames)[i] == sources[i]) << "picture " << i;
}

TEST_F(NvLoop, StartRefusals) {
  struct Case {
    capture::Display display;
    std::string codecs;
    int fps;
    std::string err;
  } cases[] = {
      {Screen(0, "screen", 64, 48), "av1,", 30, R"(nvfbc: no NVENC codec in "av1,")"},
      {Screen(0, "screen", 64, 48), "h264", 0, "nvfbc: invalid frame rate 0"},
      {Screen(0, "DP-1", 0, 0), "h264", 30, R"(nvfbc: display "DP-1" has no size)"},
  };
  for (const auto& c : cases) {
    stream::NvFBCOptions o;
    o.clock = &clock_;
    o.displays = [d = c.display]() -> base::Result<std::vector<capture::Display>> {
      return std::vector<capture::Display>{d};
    };
    Make(c.display);
    // Calling the starter directly returns its own refusal text. Through Pipeline::Start, a
    // failure shows only as "no video encoder available", as the second half below shows.
    auto r = stream::NvFBCStarter(o).start(*pipeline_, Request(c.codecs, c.fps));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.err);
  }
  // A failed initialisation: a start error, and the next request tries again.
  Make();
  f_->enc_fail("nvEncInitializeEncoder", 5);
  // The failed encoder initialisation is logged with its call and status, and everything built
  // before it is released.
  EXPECT_EQ(pipeline_->Start(Request("h264")).message(), "no video encoder available");
  EXPECT_NE(Log().find("nvfbc pipeline init failed: nvEncInitializeEncoder: 5"), std::string::npos) << Log();
  f_->ExpectBalanced();
  f_->enc_fail("nvEncInitializeEncoder", 0);
  // The next start is not refused by the previous failure and succeeds with hevc.
  ASSERT_FALSE(pipeline_->Start(Request("hevc,h264")));
  EXPECT_EQ(pipeline_->ActiveCodec(), "hevc_nvenc");
  pipeline_->Stop();
}

// Pictures follow absolute deadlines 33,333,333 ns apart at 30 fps. A cycle
// that comes late (the callback held up while time goes on) is served at
// once; within one interval the deadlines stay, further behind they start
// again from now, with no burst to catch up.
TEST_F(NvLoop, PacedOnAbsoluteDeadlines) {
  Make();
  std::mutex mu;
  std::condition_variable cv;
  int pictures = 0;
  bool hold = false, held = false;
  // Each picture is counted and the condition variable woken. While hold is set, the callback
  // records held and blocks the loop inside itself until hold is cleared.
  auto cb = [&](std::span<const uint8_t>, bool, const stream::CursorInfo&) {
    std::unique_lock<std::mutex> lock(mu);
    pictures++;
    held = hold;
    cv.notify_all();
    cv.wait(lock, [&] { return !hold; });
  };
  ASSERT_FALSE(pipeline_->StartWithCallback(Request("h264", 30), cb)) << Log();
  const base::Duration interval = 33333333ns;
  auto count = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return pictures;
  };
  // Until the first frame was captured, cycles only wait.
  for (int n = 0; n < 400 && count() == 0; n++) {
    ASSERT_TRUE(clock_.WaitForTimers(1));
    clock_.Advance(interval);
    if (n % 10 == 9) std::this_thread::sleep_for(5ms);
  }
  ASSERT_GT(count(), 0);
  // Moves the clock on and reads the pictures made once the loop sleeps again.
  auto step = [&](base::Duration d) {
    // Step(0ns) first lets the loop settle asleep, so the count taken next excludes pictures from
    // earlier advances.
    EXPECT_TRUE(clock_.Step(0ns));
    const int before = count();
    EXPECT_TRUE(clock_.Step(d));
    return count() - before;
  };
  struct Case {
    const char* what;
    base::Duration advance;
    int pictures;
  } cases[] = {
      {"one nanosecond short of the deadline", interval - 1ns, 0},
      {"the deadline itself", 1ns, 1},
      {"one nanosecond short of the next", interval - 1ns, 0},
      {"the next deadline", 1ns, 1},
      {"a whole interval later", interval, 1},
      {"and another", interval, 1},
      {"two intervals at once", 2 * interval, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(step(c.advance), c.pictures) << c.what;

  // The picture due at the next deadline is held in the callback while the
  // clock goes `behind` past the deadline after it; then it is let go.
  // Returns the pictures made at once after the held one.
  auto late = [&](base::Duration behind) {
    EXPECT_TRUE(clock_.Step(0ns));
    const int before = count();
    {
      std::lock_guard<std::mutex> lock(mu);
      hold = true;
    }
    clock_.Advance(interval);  // exactly the deadline: the loop reads it however fast it wakes
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return held; });
    }
    // The clock passes the following deadline by behind while the held callback keeps the loop
    // from arming a timer.
    clock_.Advance(interval + behind);  // no timer is armed while the loop is held
    {
      std::lock_guard<std::mutex> lock(mu);
      hold = held = false;
    }
    cv.notify_all();
    EXPECT_TRUE(clock_.Step(0ns));  // until the loop sleeps again
    // The held picture itself is excluded, so only the pictures made at once after its release are
    // counted.
    return count() - before - 1;
  };
  const base::Duration half = interval / 2, rest = interval - half;
  struct Steps {
    base::Duration advance;
    int pictures;
  };
  struct Late {
    const char* what;
    base::Duration behind;
    int at_once;
    std::vector<Steps> then;
  } lates[] = {
      {"half an interval behind: served at once, deadlines kept", half, 1, {{rest - 1ns, 0}, {1ns, 1}, {interval, 1}}},
      {"one and a half intervals behind: restarted from now, no burst",
       interval + half,
       1,
       {{rest, 0}, {half - 1ns, 0}, {1ns, 1}, {interval, 1}}},
  };
  for (const auto& c : lates) {
    EXPECT_EQ(late(c.behind), c.at_once) << c.what;
    for (const auto& s : c.then) EXPECT_EQ(step(s.advance), s.pictures) << c.what;
  }
  pipeline_->Stop();
}

// Without a packet callback pictures are still made and counted.
TEST_F(NvLoop, WithoutACallbackPicturesAreCounted) {
  Make();
  ASSERT_FALSE(pipeline_->Start(Request("h264", 30))) << Log();
  // With no callback, the count of encode calls in the fake shows that pictures are still made.
  for (int n = 0; n < 400 && f_->enc_count("nvEncEncodePicture") < 5; n++) {
    ASSERT_TRUE(clock_.WaitForTimers(1));
    clock_.Advance(33334us);
    if (n % 10 == 9) std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(f_->enc_count("nvEncEncodePicture"), 5);
  ASSERT_TRUE(clock_.WaitForTimers(1));
  // The pipeline's stats must still report a frame rate above zero.
  EXPECT_GT(pipeline_->GetStats().FPS, 0.0);
  pipeline_->Stop();
  f_->ExpectBalanced();
}

}  // namespace
