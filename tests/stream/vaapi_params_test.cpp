// The VA-API encoder's own H.264 parameter sets and the parameter buffers it
// gives the driver: bytes and fields, and the parameter sets in front of a
// real picture, read by ffprobe and decoded by ffmpeg.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stream/vaapi_params.h"
#include "support/ffmpeg.h"
#include "support/h264_ipcm.h"

namespace {

using stream::vaapi::BitWriter;
using stream::vaapi::Encoder;

// Reads the writer's buffer most significant bit first, so after Write(8, 0xab) the first eight
// characters are "10101011"; count may stop partway through a byte.
std::string Bits(const BitWriter& w, int count) {
  std::string s;
  for (int i = 0; i < count; i++) s += ((w.data()[i / 8] >> (7 - i % 8)) & 1) ? '1' : '0';
  return s;
}

// Formats each byte as two lowercase hex digits with single spaces between them, the form the
// expected strings in kSizes use; zero bytes give an empty string.
std::string Hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    if (i) s += ' ';
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// Fixes frame rate, IDR period and bitrate for every test, so the expected bytes and buffer fields
// below hold only for 60 fps, an IDR every 120 frames and 3 Mbit/s.
Encoder Record(int width, int height, VAProfile profile) {
  Encoder e;
  e.width = width;
  e.height = height;
  e.profile = profile;
  e.fps = 60;
  e.idr_period = 120;
  e.bitrate = 3000000;
  return e;
}

// An unsigned value v is coded as v + 1 in binary, behind one fewer zero than that has bits: 4
// becomes 101 behind two zeros, "00101". Signed values first map k > 0 to 2k - 1 and k <= 0 to
// -2k, so -1 codes like 2, "011", and 2 like 3, "00100".
TEST(BitWriterTest, ExpGolomb) {
  struct Case {
    bool is_signed;
    int32_t value;
    std::string bits;
  } cases[] = {
      {false, 0, "1"}, {false, 1, "010"}, {false, 4, "00101"}, {false, 7, "0001000"},
      {true, 0, "1"},  {true, 1, "010"},  {true, -1, "011"},   {true, 2, "00100"},
  };
  for (const auto& c : cases) {
    BitWriter w;
    if (c.is_signed) {
      w.WriteSE(c.value);
    } else {
      w.WriteUE(static_cast<uint32_t>(c.value));
    }
    EXPECT_EQ(Bits(w, static_cast<int>(c.bits.size())), c.bits) << c.value;
    // The longest code here is seven bits, so each one still fits in the first byte, and Length
    // counts a partly filled byte as one.
    EXPECT_EQ(w.Length(), 1);
  }
  BitWriter w;
  w.Write(8, 0xab);
  EXPECT_EQ(w.Length(), 1);
  w.Write(3, 5);
  // Three bits past a full byte start a second one, and they follow the first byte's bits
  // directly: 0xab, then 101.
  EXPECT_EQ(w.Length(), 2);
  EXPECT_EQ(Bits(w, 11), "10101011101");
}

// sps and pps hold the expected NAL units in Hex form, header byte included; probe_profile is the
// profile name ffprobe gives for the stream.
struct SizeCase {
  int width, height;
  VAProfile profile;
  std::string sps, pps;
  std::string probe_profile;
};

// Only 1920x1080 and 1366x768 have a side that is not a multiple of 16, so only they need cropping
// in the SPS; the other sizes fill whole macroblocks.
const SizeCase kSizes[] = {
    {1920, 1080, VAProfileH264High, "67 64 00 29 ac e8 07 80 22 7e 54", "68 ce 3c 30", "High"},
    {1920, 1080, VAProfileH264Main, "67 4d 00 29 f4 03 c0 11 3f 2a", "68 ce 3c 80", "Main"},
    {1280, 720, VAProfileH264ConstrainedBaseline, "67 42 00 29 f4 02 80 2d c8", "68 ce 3c 80", "Baseline"},
    {1366, 768, VAProfileH264High, "67 64 00 29 ac e8 05 60 61 e6 d0", "68 ce 3c 30", "High"},
    {176, 144, VAProfileH264ConstrainedBaseline, "67 42 00 29 f4 16 27 20", "68 ce 3c 80", "Baseline"},
};

TEST(ParameterSetsTest, Bytes) {
  for (const auto& c : kSizes) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    Encoder e = Record(c.width, c.height, c.profile);
    uint8_t out[256];
    size_t n = stream::vaapi::BuildSPS(e, out, sizeof out);
    EXPECT_EQ(Hex(out, n), c.sps);
    n = stream::vaapi::BuildPPS(e, out, sizeof out);
    EXPECT_EQ(Hex(out, n), c.pps);
  }
  // A buffer too small for the unit yields 0 rather than a partial write: the High 1080p SPS is 11
  // bytes against 10 here, its PPS 4 against 3.
  Encoder e = Record(1920, 1080, VAProfileH264High);
  uint8_t small[10];
  EXPECT_EQ(stream::vaapi::BuildSPS(e, small, sizeof small), 0u);
  EXPECT_EQ(stream::vaapi::BuildPPS(e, small, 3), 0u);
}

// Prefixes a four-byte start code so parameter sets and slices can be joined into one Annex B
// stream.
std::string AnnexB(const uint8_t* nal, size_t n) {
  // The parameter sets hold no 00 00 0x sequence, so they need no
  // emulation prevention bytes.
  return std::string("\x00\x00\x00\x01", 4) + std::string(reinterpret_cast<const char*>(nal), n);
}

// Our parameter sets in front of an I_PCM picture: what ffprobe reads, what
// ffmpeg decodes, and the cropping the header trace shows.
TEST(ParameterSetsTest, DecodeInFrontOfAPicture) {
  for (const auto& c : kSizes) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    Encoder e = Record(c.width, c.height, c.profile);
    uint8_t sps[256], pps[256];
    size_t ns = stream::vaapi::BuildSPS(e, sps, sizeof sps);
    size_t np = stream::vaapi::BuildPPS(e, pps, sizeof pps);
    // The I_PCM picture is coded at the size rounded up to whole 16x16 macroblocks, 1080 to 1088
    // and 1366 to 1376; the SPS cropping must bring it back to width by height.
    const int cw = (c.width + 15) / 16 * 16;
    const int ch = (c.height + 15) / 16 * 16;
    testsupport::IPCMWriter w(cw, ch, /*poc_lsb=*/true);
    auto picture = testsupport::TestPicture(cw, ch, 3);
    // Two pictures follow the parameter sets, so the decoder must return exactly two frames.
    std::string stream = AnnexB(sps, ns) + AnnexB(pps, np) + w.KeySlice(picture) + w.RepeatPicture();

    auto probe = testsupport::ProbeH264(stream);
    ASSERT_TRUE(probe.ok()) << probe.error().message();
    EXPECT_EQ((*probe)["width"], c.width);
    EXPECT_EQ((*probe)["height"], c.height);
    EXPECT_EQ((*probe)["profile"], c.probe_profile);
    // Every size, the small ones too, must report level 41.
    EXPECT_EQ((*probe)["level"], 41);

    // Decoded at the display size, both frames must equal the test picture cut to width by height,
    // which fails if the crop removes the wrong rows or columns.
    auto frames = testsupport::DecodeH264(stream, c.width, c.height);
    ASSERT_TRUE(frames.ok()) << frames.error().message();
    ASSERT_EQ(frames->size(), 2u);
    std::string want = testsupport::RawYUV(picture, c.width, c.height);
    EXPECT_TRUE((*frames)[0] == want);
    EXPECT_TRUE((*frames)[1] == want);

    // Crop offsets in 4:2:0 frames count pairs of luma samples, so 1088 - 1080 = 8 rows gives a
    // bottom offset of 4, and 1376 - 1366 = 10 columns gives a right offset of 5.
    if (c.height == 1080 || c.width == 1366) {
      auto trace = testsupport::TraceH264Headers(stream);
      ASSERT_TRUE(trace.ok()) << trace.error().message();
      const std::string line = c.height == 1080 ? "frame_crop_bottom_offset" : "frame_crop_right_offset";
      const std::string value = c.height == 1080 ? "= 4" : "= 5";
      auto at = trace->find(line);
      ASSERT_NE(at, std::string::npos) << *trace;
      // Keeps only the rest of the field's own line, so the value must appear there and not later
      // in the trace.
      std::string rest = trace->substr(at, trace->find('\n', at) - at);
      EXPECT_NE(rest.find(value), std::string::npos) << rest;
    }
  }
}

TEST(ParameterBuffersTest, H264) {
  Encoder e = Record(1920, 1080, VAProfileH264High);
  e.num_surfaces = 4;
  // Surfaces get ids 10 to 13; cur_surface is one past the surface being encoded, as the expected
  // reference ids below bear out.
  for (int i = 0; i < 4; i++) e.surfaces[i] = 10 + i;
  e.coded_buf = 77;
  // A key frame on surfaces[0].
  e.cur_surface = 1;
  auto key = stream::vaapi::H264Buffers(e, 10, true);
  EXPECT_EQ(key.seq.seq_fields.value, 0x25u);
  EXPECT_EQ(key.seq.level_idc, 41);
  EXPECT_EQ(key.seq.intra_period, 120u);
  EXPECT_EQ(key.seq.intra_idr_period, 120u);
  EXPECT_EQ(key.seq.ip_period, 1u);
  EXPECT_EQ(key.seq.bits_per_second, 3000000u);
  // 1920 / 16 = 120 macroblocks across; 1080 rounds up to 1088, giving 68 rows.
  EXPECT_EQ(key.seq.picture_width_in_mbs, 120);
  EXPECT_EQ(key.seq.picture_height_in_mbs, 68);
  EXPECT_EQ(key.pic.pic_fields.value, 0x203u);
  EXPECT_EQ(key.pic.pic_fields.bits.idr_pic_flag, 1u);
  EXPECT_EQ(key.pic.pic_fields.bits.deblocking_filter_control_present_flag, 1u);
  EXPECT_EQ(key.pic.CurrPic.picture_id, 10u);
  EXPECT_EQ(key.pic.frame_num, 0);
  EXPECT_EQ(key.pic.CurrPic.TopFieldOrderCnt, 0);
  EXPECT_EQ(key.pic.coded_buf, 77u);
  for (const auto& r : key.pic.ReferenceFrames) {
    EXPECT_EQ(r.picture_id, VA_INVALID_SURFACE);
    EXPECT_EQ(r.flags, static_cast<uint32_t>(VA_PICTURE_H264_INVALID));
  }
  EXPECT_EQ(key.slice.num_macroblocks, 8160u);
  EXPECT_EQ(key.slice.slice_type, 2);

  // The next frame, on surfaces[1], references the key frame's surface; the
  // frame on surfaces[0] references surfaces[3].
  e.frame_num = 1;
  e.h264_since_idr = 1;
  e.cur_surface = 2;
  auto p = stream::vaapi::H264Buffers(e, 11, false);
  EXPECT_EQ(p.pic.pic_fields.value, 0x202u);
  EXPECT_EQ(p.slice.slice_type, 0);
  EXPECT_EQ(p.pic.ReferenceFrames[0].picture_id, 10u);
  EXPECT_EQ(p.pic.ReferenceFrames[0].flags, static_cast<uint32_t>(VA_PICTURE_H264_SHORT_TERM_REFERENCE));
  EXPECT_EQ(p.pic.ReferenceFrames[0].TopFieldOrderCnt, 0);
  // The picture order count advances by 2 per frame since the IDR, so the first frame after it has
  // 2 while the key frame it references keeps 0.
  EXPECT_EQ(p.pic.CurrPic.TopFieldOrderCnt, 2);
  EXPECT_EQ(p.pic.ReferenceFrames[1].picture_id, VA_INVALID_SURFACE);
  // The reference is the surface two below cur_surface, modulo 4: with 2 that gives index 0, id
  // 10; with 1 it gives (1 - 2 + 4) = 3, id 13.
  e.cur_surface = 1;
  EXPECT_EQ(stream::vaapi::H264Buffers(e, 10, false).pic.ReferenceFrames[0].picture_id, 13u);

  // frame_num wraps 15 -> 0 while the picture order count grows by 2.
  e.h264_since_idr = 16;
  // e.frame_num is still 1, so frame_num follows h264_since_idr modulo 16; the order counts are 2
  // x 16 and, for the reference, 2 x 15.
  auto wrap = stream::vaapi::H264Buffers(e, 10, false);
  EXPECT_EQ(wrap.pic.frame_num, 0);
  EXPECT_EQ(wrap.pic.CurrPic.TopFieldOrderCnt, 32);
  EXPECT_EQ(wrap.pic.ReferenceFrames[0].TopFieldOrderCnt, 30);
  // A key frame restarts both, whatever the counter says; consecutive IDRs
  // differ in idr_pic_id.
  e.h264_idr_count = 1;
  auto first = stream::vaapi::H264Buffers(e, 10, true);
  e.h264_idr_count = 2;
  auto second = stream::vaapi::H264Buffers(e, 11, true);
  EXPECT_EQ(first.pic.frame_num, 0);
  EXPECT_EQ(first.pic.CurrPic.TopFieldOrderCnt, 0);
  EXPECT_NE(first.slice.idr_pic_id, second.slice.idr_pic_id);
  // idr_pic_id is the IDR count modulo 65536, so 65543 gives 7.
  e.h264_idr_count = 65536 + 7;
  EXPECT_EQ(stream::vaapi::H264Buffers(e, 10, true).slice.idr_pic_id, 7);
}

TEST(ParameterBuffersTest, HEVC) {
  Encoder e = Record(1920, 1080, VAProfileHEVCMain);
  e.num_surfaces = 4;
  for (int i = 0; i < 4; i++) e.surfaces[i] = 20 + i;
  e.cur_surface = 1;
  auto key = stream::vaapi::HEVCBuffers(e, 20, true);
  EXPECT_EQ(key.seq.seq_fields.value, 0x19C01u);
  EXPECT_EQ(key.seq.general_profile_idc, 1);
  // HEVC level_idc is 30 times the level, so 120 is level 4.
  EXPECT_EQ(key.seq.general_level_idc, 120);
  EXPECT_EQ(key.seq.pic_width_in_luma_samples, 1920);
  EXPECT_EQ(key.seq.pic_height_in_luma_samples, 1080);
  EXPECT_EQ(key.seq.log2_diff_max_min_luma_coding_block_size, 2);
  EXPECT_EQ(key.pic.pic_fields.value, 0x10313u);
  // Type 19 is an IDR picture and type 1 below a trailing picture; 0xFF marks that there is no
  // collocated reference.
  EXPECT_EQ(key.pic.nal_unit_type, 19);
  EXPECT_EQ(key.pic.collocated_ref_pic_index, 0xFF);
  EXPECT_EQ(key.pic.pic_init_qp, 26);
  // 510 = 30 x 17 matches the frame in 64x64 blocks, the seventeenth row only partly filled by
  // 1080 rows.
  EXPECT_EQ(key.slice.num_ctu_in_slice, 510u);
  EXPECT_EQ(key.slice.slice_type, 2);
  EXPECT_EQ(key.slice.max_num_merge_cand, 5);
  EXPECT_EQ(key.slice.slice_fields.value, 1u);
  EXPECT_EQ(key.pic.decoded_curr_pic.pic_order_cnt, 0);
  // HEVCBuffers advances the encoder's order count, so the next frame gets 1.
  EXPECT_EQ(e.pic_order_cnt, 1);
  e.frame_num = 1;
  e.cur_surface = 2;
  auto p = stream::vaapi::HEVCBuffers(e, 21, false);
  EXPECT_EQ(p.pic.pic_fields.value, 0x10314u);
  EXPECT_EQ(p.pic.nal_unit_type, 1);
  EXPECT_EQ(p.slice.slice_type, 1);
  EXPECT_EQ(p.pic.reference_frames[0].picture_id, 20u);
  EXPECT_EQ(p.pic.reference_frames[0].pic_order_cnt, 0);
  EXPECT_EQ(p.slice.ref_pic_list0[0].picture_id, 20u);
  EXPECT_EQ(p.slice.ref_pic_list1[0].picture_id, VA_INVALID_SURFACE);
  EXPECT_EQ(p.pic.decoded_curr_pic.pic_order_cnt, 1);
  // A key frame in the middle of the stream restarts the count.
  e.pic_order_cnt = 9;
  EXPECT_EQ(stream::vaapi::HEVCBuffers(e, 22, true).pic.decoded_curr_pic.pic_order_cnt, 0);
}

TEST(ParameterBuffersTest, AV1) {
  Encoder e = Record(1920, 1080, VAProfileAV1Profile0);
  e.num_surfaces = 4;
  for (int i = 0; i < 4; i++) e.surfaces[i] = 30 + i;
  e.cur_surface = 1;
  auto key = stream::vaapi::AV1Buffers(e, 30, true);
  EXPECT_EQ(key.seq.seq_fields.value, 0x61100u);
  EXPECT_EQ(key.seq.order_hint_bits_minus_1, 6);
  EXPECT_EQ(key.pic.picture_flags.value, 0x200u);
  // 7 is AV1's value for no primary reference frame, since a key frame has nothing to inherit
  // from.
  EXPECT_EQ(key.pic.primary_ref_frame, 7);
  EXPECT_EQ(key.pic.refresh_frame_flags, 1);
  // In 64-sample superblocks, 30 cover 1920 columns and 17 cover 1080 rows, the last one partly.
  EXPECT_EQ(key.pic.width_in_sbs_minus_1[0], 29);
  EXPECT_EQ(key.pic.height_in_sbs_minus_1[0], 16);
  e.frame_num = 1;
  e.cur_surface = 2;
  for (int n = 1; n < 300; n++) {
    // Read before the call, because AV1Buffers advances both.
    uint8_t slot = e.av1_refresh_slot;
    uint8_t hint = e.av1_order_hint;
    auto p = stream::vaapi::AV1Buffers(e, 31, false);
    ASSERT_EQ(p.pic.picture_flags.value, 0x221u);
    ASSERT_EQ(p.pic.refresh_frame_flags, 1 << slot);
    ASSERT_EQ(p.pic.order_hint, hint);
    // All seven references point at the slot the previous frame refreshed, one below the current
    // slot modulo 8.
    const int s = (slot + 7) % 8;
    for (auto idx : p.pic.ref_frame_idx) ASSERT_EQ(idx, s);
    ASSERT_EQ(p.pic.reference_frames[s], 30u);
  }
  // The key frame and 299 inter frames advanced the hint 300 times, and 300 mod 256 = 44.
  EXPECT_EQ(e.av1_order_hint, 300 % 256);  // the hint wraps at 256
  auto again = stream::vaapi::AV1Buffers(e, 32, true);
  EXPECT_EQ(again.pic.order_hint, 0);
  EXPECT_EQ(again.pic.refresh_frame_flags, 1);
  // The key frame restarts the hint at 0, refreshes only slot 0 and leaves slot 1 as the next to
  // refresh.
  EXPECT_EQ(e.av1_refresh_slot, 1);
}

}  // namespace
