// The VA-API encoder against the stand-in libva (first on the library path
// of this test process): codec resolution, initialisation and its undoing,
// the converter, import, rate control, the frame encode with its parameter
// sets and NAL patch, and a whole chain decoded by the real ffmpeg.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "stream/vaapi_encoder.h"
#include "stream/vaapi_params.h"
#include "support/ffmpeg.h"
#include "support/h264_ipcm.h"
#include "fake_va_handle.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace va = stream::vaapi;

// After a failed Init or a Close the record must equal a default-constructed Encoder byte for
// byte.
bool Empty(const va::Encoder& e) {
  va::Encoder zero;
  return std::memcmp(&e, &zero, sizeof e) == 0;
}

class VaapiFake : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_{"qv-render"};
  void SetUp() override {
    fake_ = &streamtest::FakeVA::Get();
    ASSERT_NE(fake_->count, nullptr);
    fake_->Reset();
    node_ = tmp_ / "renderD128";
    { std::FILE* f = std::fopen(node_.c_str(), "w"); std::fclose(f); }
  }
  void TearDown() override {
    va::Close(enc_);
  }
  // Fixed bitrate of 3000000; the error text goes to a throwaway string when the caller does not
  // ask for it.
  int Init(const std::string& codec, int w = 64, int h = 48, int fps = 60, std::string* err = nullptr) {
    std::string local;
    return va::Init(enc_, node_.string(), w, h, codec, 3000000, fps, err ? err : &local);
  }
  // One encoded picture.
  int Encode(std::vector<uint8_t>* out, bool* key) { return va::EncodeSurface(enc_, 0, out, key); }

  streamtest::FakeVA* fake_ = nullptr;
  fs::path node_;
  va::Encoder enc_;
};

// Aliases resolve to codec ids ("h265" to HEVC, "avc" to H.264 High) and the low-power entry point
// is chosen when offered; "vp9" fails with -4 and a named error, leaving the record untouched.
TEST_F(VaapiFake, CodecResolution) {
  struct Case {
    const char* codec;
    int code;
    int codec_id;
    VAProfile profile;
    VAEntrypoint ep;
  } cases[] = {
      {"h265", 0, va::kHEVC, VAProfileHEVCMain, VAEntrypointEncSliceLP},
      {"avc", 0, va::kH264, VAProfileH264High, VAEntrypointEncSliceLP},
      {"av1", 0, va::kAV1, VAProfileAV1Profile0, VAEntrypointEncSliceLP},
      {"vp9", -4, 0, VAProfileNone, VAEntrypointVLD},
  };
  for (const auto& c : cases) {
    std::string err;
    EXPECT_EQ(Init(c.codec, 64, 48, 60, &err), c.code) << c.codec;
    if (c.code == 0) {
      EXPECT_EQ(enc_.codec_id, c.codec_id);
      EXPECT_EQ(enc_.profile, c.profile);
      EXPECT_EQ(enc_.entrypoint, c.ep);
    } else {
      EXPECT_EQ(err, std::string("no VA-API encoder for ") + c.codec);
      EXPECT_TRUE(Empty(enc_));
    }
    va::Close(enc_);
  }
  // Every object created by the Init calls above was destroyed by the matching Close.
  fake_->ExpectBalanced();

  // A driver with only EncSlice for Main: High is tried with both entry
  // points first.
  fake_->offer(VAProfileH264Main, VAEntrypointEncSlice);
  fake_->offer(VAProfileNone, VAEntrypointVideoProc);
  int before = fake_->count("query_entrypoints");
  ASSERT_EQ(Init("h264"), 0);
  EXPECT_EQ(enc_.profile, VAProfileH264Main);
  EXPECT_EQ(enc_.entrypoint, VAEntrypointEncSlice);
  // Only this Init's queries are counted, since the cases above queried as well.
  EXPECT_EQ(fake_->count("query_entrypoints") - before, 4);
}

// Each failing call has its own code, -3 to -8 in the order Init reaches them, and an error text
// naming the call and its status; whatever was created before the failure is released.
TEST_F(VaapiFake, InitFailuresUndoEverything) {
  struct Case {
    const char* call;
    int code;
    std::string text;
  } cases[] = {
      {"vaInitialize", -3, "vaInitialize: 1 (fake failure)"},
      {"vaCreateConfig", -5, "vaCreateConfig: 1"},
      {"vaCreateSurfaces", -6, "vaCreateSurfaces: 1"},
      {"vaCreateContext", -7, "vaCreateContext: 1"},
      {"vaCreateBuffer:coded", -8, "vaCreateBuffer coded: 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    fake_->fail(c.call, 1);
    std::string err;
    EXPECT_EQ(Init("h264", 64, 48, 60, &err), c.code);
    EXPECT_EQ(err, c.text);
    EXPECT_TRUE(Empty(enc_));
    fake_->ExpectBalanced();
    va::Close(enc_);  // nothing to release twice
    fake_->ExpectBalanced();
    fake_->fail(c.call, 0);
    // The next codec succeeds on the same record.
    EXPECT_EQ(Init("hevc"), 0);
    va::Close(enc_);
  }
  std::string err;
  // Failing to open the render node gives -1 and the system error text.
  EXPECT_EQ(va::Init(enc_, "/nonexistent/renderD128", 64, 48, "h264", 1, 60, &err), -1);
  EXPECT_EQ(err, "open /nonexistent/renderD128: No such file or directory");
  EXPECT_TRUE(Empty(enc_));
}

// A converter failure does not fail Init: it logs a warning and leaves vpp_initialized 0.
TEST_F(VaapiFake, ConverterFailureOnlyWarns) {
  for (const char* call : {"vaCreateConfig:vpp", "vaCreateContext:vpp"}) {
    fake_->fail(call, 2);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Init("h264"), 0);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("vaapi_enc: WARNING: VPP init failed, RGB input will not work"), std::string::npos) << out;
    EXPECT_EQ(enc_.vpp_initialized, 0);
    va::Close(enc_);
    fake_->ExpectBalanced();
    fake_->fail(call, 0);
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(Init("h264"), 0);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("vaapi: using h264 profile=7 ep=EncSliceLP"), std::string::npos) << out;
  EXPECT_NE(out.find("vaapi_enc: init ok 64x48 h264 bitrate=3000000"), std::string::npos) << out;
  EXPECT_NE(out.find("vaapi_vpp: init ok"), std::string::npos) << out;
  EXPECT_EQ(enc_.vpp_initialized, 1);
}

TEST_F(VaapiFake, KeyFramesParameterSetsAndErrors) {
  ASSERT_EQ(Init("h264", 64, 48, 60), 0);
  std::vector<int> keys;
  for (int n = 0; n < 130; n++) {
    if (n == 50) va::ForceKeyframe(enc_);
    std::vector<uint8_t> out;
    bool key = false;
    ASSERT_EQ(Encode(&out, &key), 0);
    ASSERT_GT(out.size(), 5u);
    if (key) keys.push_back(n);
    // A key frame carries our parameter sets; others none.
    EXPECT_EQ(out[4] == 0x67, key) << n;
  }
  // Keys at 0 and 120 with none at 170: the key forced at 50 does not restart the regular
  // schedule.
  EXPECT_EQ(keys, (std::vector<int>{0, 50, 120}));

  // Every failed picture makes the next one a key frame.
  struct Case {
    const char* call;
    int code;
  } cases[] = {{"vaBeginPicture", -1}, {"vaEndPicture", -10}, {"vaSyncSurface", -11}, {"vaMapBuffer", -12},
               {"vaBeginPicture:vpp", -20}};
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    bool key = false;
    ASSERT_EQ(Encode(&out, &key), 0);
    fake_->fail(c.call, 3);
    EXPECT_EQ(Encode(&out, &key), c.code) << c.call;
    fake_->fail(c.call, 0);
    ASSERT_EQ(Encode(&out, &key), 0);
    EXPECT_TRUE(key) << c.call;
  }
}

TEST_F(VaapiFake, NalTypeZeroIsPatched) {
  ASSERT_EQ(Init("h264"), 0);
  for (bool want_key : {true, false}) {
    testing::internal::CaptureStderr();
    std::vector<uint8_t> out;
    bool key = false;
    ASSERT_EQ(Encode(&out, &key), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(key, want_key);
    auto nals = testsupport::SplitNALUnits(std::string(out.begin(), out.end()));
    ASSERT_FALSE(nals.empty());
    EXPECT_EQ(static_cast<uint8_t>(nals.back()[0]), want_key ? 0x65 : 0x41);
    EXPECT_NE(err.find(want_key ? "vaapi_enc: patched NAL 0x00 -> 0x65 at offset" : "patched NAL 0x00 -> 0x41"),
              std::string::npos)
        << err;
  }
  // A driver that writes its own header is left alone.
  fake_->nal_header(0x41);
  testing::internal::CaptureStderr();
  std::vector<uint8_t> out;
  bool key = false;
  ASSERT_EQ(Encode(&out, &key), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("patched"), std::string::npos);
}

TEST_F(VaapiFake, RateControlBuffers) {
  ASSERT_EQ(Init("h264", 64, 48, 30), 0);
  va::SetBitrate(enc_, 2000000);
  // Clears the buffers recorded during Init so only this picture's are read.
  fake_->clear_rendered();
  std::vector<uint8_t> out;
  bool key = false;
  ASSERT_EQ(Encode(&out, &key), 0);
  std::vector<std::pair<int, std::vector<uint8_t>>> bufs;
  for (int i = 0;; i++) {
    int type = 0;
    const void* data = nullptr;
    int n = fake_->rendered(i, &type, &data);
    if (n < 0) break;
    bufs.push_back({type, std::vector<uint8_t>(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + n)});
  }
  // The converter's buffer, three misc buffers, then sequence, picture, slice.
  ASSERT_EQ(bufs.size(), 7u);
  EXPECT_EQ(bufs[0].first, VAProcPipelineParameterBufferType);
  EXPECT_EQ(bufs[0].second.size(), 224u);
  for (int i = 1; i <= 3; i++) EXPECT_EQ(bufs[i].first, VAEncMiscParameterBufferType);
  EXPECT_EQ(bufs[1].second.size(), 64u);
  EXPECT_EQ(bufs[2].second.size(), 28u);
  EXPECT_EQ(bufs[3].second.size(), 28u);
  VAEncMiscParameterRateControl rc;
  // Misc buffers start with a four-byte type field, so each payload is read from offset 4.
  std::memcpy(&rc, bufs[1].second.data() + 4, sizeof rc);
  EXPECT_EQ(rc.bits_per_second, 2000000u);
  // Rate-control target 95 percent and window 1000; the HRD buffer equals the bitrate and starts
  // half full (1000000 of 2000000).
  EXPECT_EQ(rc.target_percentage, 95u);
  EXPECT_EQ(rc.window_size, 1000u);
  EXPECT_EQ(rc.rc_flags.bits.disable_frame_skip, 1u);
  VAEncMiscParameterHRD hrd;
  std::memcpy(&hrd, bufs[2].second.data() + 4, sizeof hrd);
  EXPECT_EQ(hrd.initial_buffer_fullness, 1000000u);
  EXPECT_EQ(hrd.buffer_size, 2000000u);
  VAEncMiscParameterFrameRate fr;
  std::memcpy(&fr, bufs[3].second.data() + 4, sizeof fr);
  // 30 frames per second with denominator 1 in the high 16 bits.
  EXPECT_EQ(fr.framerate, 30u | (1u << 16));
  EXPECT_EQ(bufs[4].first, VAEncSequenceParameterBufferType);
  EXPECT_EQ(bufs[4].second.size(), 1132u);
  VAEncSequenceParameterBufferH264 seq;
  std::memcpy(&seq, bufs[4].second.data(), sizeof seq);
  EXPECT_EQ(seq.bits_per_second, 2000000u);
  EXPECT_EQ(bufs[5].second.size(), 648u);
  EXPECT_EQ(bufs[6].second.size(), 3140u);
}

// Known DRM formats map to the VA fourcc and render format in the table; an unknown one is
// imported as BGRX with a warning.
TEST_F(VaapiFake, ImportFormats) {
  ASSERT_EQ(Init("h264", 64, 48), 0);
  int memfd = ::memfd_create("frame", MFD_CLOEXEC);
  ASSERT_GE(memfd, 0);
  ASSERT_EQ(::ftruncate(memfd, 12345), 0);
  int pipes[2];
  ASSERT_EQ(::pipe(pipes), 0);
  struct Case {
    uint32_t drm;
    uint32_t fourcc;
    uint32_t rt;
    bool unknown;
  } cases[] = {
      {0x34325258, VA_FOURCC_BGRX, VA_RT_FORMAT_RGB32, false}, {0x34325241, VA_FOURCC_BGRA, VA_RT_FORMAT_RGB32, false},
      {0x34324258, VA_FOURCC_RGBX, VA_RT_FORMAT_RGB32, false}, {0x34324241, VA_FOURCC_RGBA, VA_RT_FORMAT_RGB32, false},
      {0x3231564E, VA_FOURCC_NV12, VA_RT_FORMAT_YUV420, false}, {0x30303030, VA_FOURCC_BGRX, VA_RT_FORMAT_RGB32, true},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    // Starts nonzero so the test sees it overwritten with success.
    VAStatus st = 1;
    VASurfaceID s = va::ImportDmabuf(enc_, memfd, 256, c.drm, 0, &st);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(s, 0u);
    EXPECT_EQ(st, VA_STATUS_SUCCESS);
    uint32_t fourcc = 0, rt = 0, size = 0;
    fake_->last_import(&fourcc, &rt, &size);
    EXPECT_EQ(fourcc, c.fourcc);
    EXPECT_EQ(rt, c.rt);
    EXPECT_EQ(size, 12345u);  // the memfd's length
    EXPECT_EQ(err.find("unknown DRM format 0x30303030, trying BGRX") != std::string::npos, c.unknown) << err;
    va::DestroySurfaces(enc_.display, &s, 1);
  }
  // A pipe has no length: height x pitch.
  VAStatus st = 1;
  VASurfaceID s = va::ImportDmabuf(enc_, pipes[0], 256, 0x34325258, 0, &st);
  uint32_t fourcc = 0, rt = 0, size = 0;
  fake_->last_import(&fourcc, &rt, &size);
  // Without a length from the descriptor the size is height times pitch: 48 × 256 = 12288.
  EXPECT_EQ(size, 48u * 256);
  va::DestroySurfaces(enc_.display, &s, 1);
  // A refused import gives 0 and the status.
  fake_->fail("vaCreateSurfaces:import", 7);
  testing::internal::CaptureStderr();
  EXPECT_EQ(va::ImportDmabuf(enc_, memfd, 256, 0x34325258, 0, &st), 0u);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("vaapi_import: create_surfaces failed: 7"), std::string::npos);
  EXPECT_EQ(st, 7);
  ::close(memfd);
  ::close(pipes[0]);
  ::close(pipes[1]);
}

TEST_F(VaapiFake, CloseReleasesOnceAndMayBeCalledAgain) {
  ASSERT_EQ(Init("av1"), 0);
  va::Close(enc_);
  // Close empties the record, and a second Close releases nothing more.
  EXPECT_TRUE(Empty(enc_));
  fake_->ExpectBalanced();
  va::Close(enc_);
  fake_->ExpectBalanced();
}

// 40 cycles of a picture that changes every cycle, a key frame forced at
// cycle 21: the callback's pictures, joined, decode in ffmpeg without a
// warning into exactly 40 frames, each the converter's picture of its cycle.
TEST_F(VaapiFake, WholeChainDecodes) {
  ASSERT_EQ(Init("h264", 64, 48, 60), 0);
  // The count is for the whole process, so this test's pictures are numbered from `first` on.
  const int first = fake_->conversions();  // the converter's pictures so far in this process
  std::string stream;
  for (int n = 0; n < 40; n++) {
    if (n == 21) va::ForceKeyframe(enc_);
    std::vector<uint8_t> out;
    bool key = false;
    ASSERT_EQ(Encode(&out, &key), 0);
    // Within 40 pictures the regular schedule (next key at 120) never fires, so only 0 and the
    // forced 21 are keys.
    EXPECT_EQ(key, n == 0 || n == 21) << n;
    stream.append(out.begin(), out.end());
  }
  auto warnings = testsupport::DecodeWarnings(stream);
  ASSERT_TRUE(warnings.ok()) << warnings.error().message();
  EXPECT_EQ(*warnings, "");
  auto frames = testsupport::DecodeH264(stream, 64, 48);
  ASSERT_TRUE(frames.ok()) << frames.error().message();
  ASSERT_EQ(frames->size(), 40u);
  for (int n = 0; n < 40; n++) {
    auto want = testsupport::TestPicture(64, 48, first + n);
    // Frame n must match the converter's picture `first + n`, so no picture was dropped, repeated
    // or reordered.
    EXPECT_TRUE((*frames)[static_cast<size_t>(n)] == testsupport::RawYUV(want, 64, 48)) << "frame " << n;
  }
}

}  // namespace
