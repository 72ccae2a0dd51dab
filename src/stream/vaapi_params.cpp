/*
 * Fills the driver's parameter structures and writes the H.264 parameter sets bit by bit.
 * BitWriter supplies the Exp-Golomb coding that BuildSPS and BuildPPS use. The three Buffers
 * functions start from an all-zero structure and mark every reference slot invalid. For P frames
 * they point one entry at ReferenceSurface. H264Buffers only reads the record's counters, while
 * HEVCBuffers and AV1Buffers reset theirs on a key frame and advance them on each call, so one
 * call per encoded picture keeps them in step.
 */
#include "stream/vaapi_params.h"

#include <va/va_vpp.h>

#include <cstring>

namespace stream::vaapi {

// The layouts of the libva in use (1.17): what the driver reads.
static_assert(sizeof(VAEncSequenceParameterBufferH264) == 1132);
static_assert(sizeof(VAEncPictureParameterBufferH264) == 648);
static_assert(sizeof(VAEncSliceParameterBufferH264) == 3140);
static_assert(sizeof(VAEncSequenceParameterBufferHEVC) == 116);
static_assert(sizeof(VAEncPictureParameterBufferHEVC) == 576);
static_assert(sizeof(VAEncSliceParameterBufferHEVC) == 1076);
static_assert(sizeof(VAEncSequenceParameterBufferAV1) == 88);
static_assert(sizeof(VAEncPictureParameterBufferAV1) == 1032);
static_assert(sizeof(VAEncTileGroupBufferAV1) == 20);
static_assert(sizeof(VAEncMiscParameterBuffer) + sizeof(VAEncMiscParameterRateControl) == 64);
static_assert(sizeof(VAEncMiscParameterBuffer) + sizeof(VAEncMiscParameterFrameRate) == 28);
static_assert(sizeof(VAEncMiscParameterBuffer) + sizeof(VAEncMiscParameterHRD) == 28);
static_assert(sizeof(VAProcPipelineParameterBuffer) == 224);

// Bits fill each byte from the top, and the buffer starts zeroed, so only one bits need ORing in.
// Once all 256 bytes are full, the remaining bits are dropped without notice. Example: Write(3, 5)
// on a fresh writer sets buf_[0] to 0xA0, leaving free_ at 5 and Length() at 1.
void BitWriter::Write(int n, uint32_t value) {
  for (int i = n - 1; i >= 0; i--) {
    if (index_ >= static_cast<int32_t>(sizeof buf_)) return;
    free_--;
    if ((value >> i) & 1) buf_[index_] |= static_cast<uint8_t>(1u << free_);
    if (free_ == 0) {
      index_++;
      free_ = 8;
    }
  }
}

void BitWriter::WriteUE(uint32_t value) {
  // The widening keeps value + 1 from overflowing at UINT32_MAX. k becomes the bit length of v,
  // and k - 1 zeros followed by all k bits of v form the code. Example: 3 gives v = 4, k = 3 and
  // the bits 00100; 0 gives v = 1, k = 1 and the single bit 1.
  uint64_t v = static_cast<uint64_t>(value) + 1;
  int k = 0;
  while ((v >> k) != 0) k++;
  Write(k - 1, 0);
  for (int i = k - 1; i >= 0; i--) Write(1, static_cast<uint32_t>((v >> i) & 1));
}

void BitWriter::WriteSE(int32_t value) {
  // Positive values map to odd codes and the rest to even ones: 1 to 1, -1 to 2, 0 to 0. The
  // 64-bit product keeps INT32_MIN from overflowing.
  if (value > 0) {
    WriteUE(static_cast<uint32_t>(2 * static_cast<int64_t>(value) - 1));
  } else {
    WriteUE(static_cast<uint32_t>(-2 * static_cast<int64_t>(value)));
  }
}

namespace {

int ProfileIdc(const Encoder& e) {
  if (e.profile == VAProfileH264High) return 100;
  if (e.profile == VAProfileH264Main) return 77;
  return 66;
}

// Rounds up to whole 16-pixel macroblocks: 1080 gives 68.
int MBs(int pixels) { return (pixels + 15) / 16; }

// All or nothing: a unit longer than capacity copies nothing and reports 0.
size_t CopyOut(const BitWriter& w, uint8_t* out, size_t capacity) {
  auto n = static_cast<size_t>(w.Length());
  if (n > capacity) return 0;
  std::memcpy(out, w.data(), n);
  return n;
}

}  // namespace

size_t BuildSPS(const Encoder& e, uint8_t* out, size_t capacity) {
  BitWriter w;
  const int profile = ProfileIdc(e);
  // The header byte, profile, constraint byte and level come before the Exp-Golomb fields.
  w.Write(8, 0x67);
  w.Write(8, static_cast<uint32_t>(profile));
  w.Write(8, 0);  // constraint flags and reserved bits
  w.Write(8, 41);
  w.WriteUE(0);  // seq_parameter_set_id
  // Only profiles above 99, here High, carry the chroma format and bit depth fields.
  if (profile > 99) {
    w.WriteUE(1);   // chroma_format_idc
    w.WriteUE(0);   // bit_depth_luma_minus8
    w.WriteUE(0);   // bit_depth_chroma_minus8
    w.Write(1, 0);  // qpprime_y_zero_transform_bypass_flag
    w.Write(1, 0);  // seq_scaling_matrix_present_flag
  }
  w.WriteUE(0);   // log2_max_frame_num_minus4
  w.WriteUE(0);   // pic_order_cnt_type
  w.WriteUE(0);   // log2_max_pic_order_cnt_lsb_minus4
  w.WriteUE(1);   // max_num_ref_frames
  w.Write(1, 0);  // gaps_in_frame_num_value_allowed_flag
  w.WriteUE(static_cast<uint32_t>(MBs(e.width) - 1));
  w.WriteUE(static_cast<uint32_t>(MBs(e.height) - 1));
  w.Write(1, 1);  // frame_mbs_only_flag
  w.Write(1, 1);  // direct_8x8_inference_flag
  // Cropping removes the padding up to whole macroblocks, and the offsets count pairs of luma
  // samples. For 1920x1080, right is 0 and bottom is 1088 - 1080 = 8, written as 4.
  const int right = 16 * MBs(e.width) - e.width;
  const int bottom = 16 * MBs(e.height) - e.height;
  if (right > 0 || bottom > 0) {
    // frame_cropping_flag, then the left, right, top and bottom offsets.
    w.Write(1, 1);
    w.WriteUE(0);
    w.WriteUE(static_cast<uint32_t>(right / 2));
    w.WriteUE(0);
    w.WriteUE(static_cast<uint32_t>(bottom / 2));
  } else {
    w.Write(1, 0);
  }
  w.Write(1, 0);  // vui_parameters_present_flag
  w.Write(1, 1);  // rbsp_stop_one_bit; the rest of the byte stays zero
  return CopyOut(w, out, capacity);
}

size_t BuildPPS(const Encoder& e, uint8_t* out, size_t capacity) {
  BitWriter w;
  w.Write(8, 0x68);
  w.WriteUE(0);   // pic_parameter_set_id
  w.WriteUE(0);   // seq_parameter_set_id
  w.Write(1, 0);  // entropy_coding_mode_flag: CAVLC
  w.Write(1, 0);  // bottom_field_pic_order_in_frame_present_flag
  w.WriteUE(0);   // num_slice_groups_minus1
  w.WriteUE(0);   // num_ref_idx_l0_default_active_minus1
  w.WriteUE(0);   // num_ref_idx_l1_default_active_minus1
  w.Write(1, 0);  // weighted_pred_flag
  w.Write(2, 0);  // weighted_bipred_idc
  w.WriteSE(0);   // pic_init_qp_minus26
  w.WriteSE(0);   // pic_init_qs_minus26
  w.WriteSE(0);   // chroma_qp_index_offset
  w.Write(1, 1);  // deblocking_filter_control_present_flag
  w.Write(1, 0);  // constrained_intra_pred_flag
  w.Write(1, 0);  // redundant_pic_cnt_present_flag
  // The same High-only extension as in the sequence set.
  if (ProfileIdc(e) > 99) {
    w.Write(1, 0);  // transform_8x8_mode_flag
    w.Write(1, 0);  // pic_scaling_matrix_present_flag
    w.WriteSE(0);   // second_chroma_qp_index_offset
  }
  // rbsp_stop_one_bit; the rest of the byte stays zero.
  w.Write(1, 1);
  return CopyOut(w, out, capacity);
}

VASurfaceID ReferenceSurface(const Encoder& e) {
  // An empty pool has no previous picture.
  if (e.num_surfaces <= 0) return VA_INVALID_SURFACE;
  // Steps two back around the ring; adding num_surfaces keeps the left operand non-negative. With
  // four surfaces, cur_surface 0 gives index 2 and cur_surface 3 gives index 1.
  return e.surfaces[(e.cur_surface + e.num_surfaces - 2) % e.num_surfaces];
}

H264Params H264Buffers(const Encoder& e, VASurfaceID cur, bool key) {
  H264Params p;
  // Zeroing leaves every field not set below at 0.
  std::memset(&p, 0, sizeof p);
  const int mbw = MBs(e.width);
  const int mbh = MBs(e.height);
  auto& seq = p.seq;
  seq.level_idc = 41;
  seq.intra_period = static_cast<uint32_t>(e.idr_period);
  seq.intra_idr_period = static_cast<uint32_t>(e.idr_period);
  seq.ip_period = 1;
  seq.bits_per_second = static_cast<uint32_t>(CurrentBitrate(e));
  seq.max_num_ref_frames = 1;
  seq.picture_width_in_mbs = static_cast<uint16_t>(mbw);
  seq.picture_height_in_mbs = static_cast<uint16_t>(mbh);
  seq.seq_fields.value = 0x25;

  // Frame numbers and the picture order count count from the last IDR.
  const int32_t n = key ? 0 : e.h264_since_idr;
  // The first frame after initialisation gets no reference even when it is not a key frame.
  const bool p_frame = !key && e.frame_num > 0;
  auto& pic = p.pic;
  pic.CurrPic.picture_id = cur;
  // Picture order counts step by two per frame, so the reference one frame back has 2 * (n - 1).
  pic.CurrPic.TopFieldOrderCnt = 2 * n;
  // Every slot starts invalid, because a zeroed picture_id would name surface 0.
  for (auto& ref : pic.ReferenceFrames) {
    ref.picture_id = VA_INVALID_SURFACE;
    ref.flags = VA_PICTURE_H264_INVALID;
  }
  if (p_frame) {
    pic.ReferenceFrames[0].picture_id = ReferenceSurface(e);
    pic.ReferenceFrames[0].TopFieldOrderCnt = 2 * (n - 1);
    pic.ReferenceFrames[0].flags = VA_PICTURE_H264_SHORT_TERM_REFERENCE;
  }
  pic.coded_buf = e.coded_buf;
  // Sixteen frame numbers, matching log2_max_frame_num_minus4 of 0 in BuildSPS, so n = 17 is sent
  // as 1.
  pic.frame_num = static_cast<uint16_t>(n % 16);
  pic.pic_fields.value = key ? 0x203 : 0x202;

  auto& slice = p.slice;
  slice.macroblock_address = 0;
  slice.num_macroblocks = static_cast<uint32_t>(mbw * mbh);
  slice.slice_type = key ? 2 : 0;
  // Only the low 16 bits fit; consecutive IDRs still differ.
  slice.idr_pic_id = static_cast<uint16_t>(e.h264_idr_count & 0xffff);
  return p;
}

HEVCParams HEVCBuffers(Encoder& e, VASurfaceID cur, bool key) {
  HEVCParams p;
  std::memset(&p, 0, sizeof p);
  // A key frame restarts the count before it is used, so it gets 0 and the frame after it gets 1.
  if (key) e.pic_order_cnt = 0;
  const bool p_frame = !key && e.frame_num > 0;
  // Counts 64x64 blocks for the single slice: 1920x1080 gives 30 x 17 = 510.
  const uint32_t ctus = static_cast<uint32_t>(((e.width + 63) / 64) * ((e.height + 63) / 64));
  auto& seq = p.seq;
  seq.general_profile_idc = 1;
  seq.general_level_idc = 120;
  seq.general_tier_flag = 0;
  seq.intra_period = static_cast<uint32_t>(e.idr_period);
  seq.intra_idr_period = static_cast<uint32_t>(e.idr_period);
  seq.ip_period = 1;
  seq.bits_per_second = static_cast<uint32_t>(CurrentBitrate(e));
  seq.pic_width_in_luma_samples = static_cast<uint16_t>(e.width);
  seq.pic_height_in_luma_samples = static_cast<uint16_t>(e.height);
  seq.seq_fields.value = 0x19C01;
  seq.log2_min_luma_coding_block_size_minus3 = 0;
  seq.log2_diff_max_min_luma_coding_block_size = 2;
  seq.log2_min_transform_block_size_minus2 = 0;
  seq.log2_diff_max_min_transform_block_size = 3;
  seq.max_transform_hierarchy_depth_inter = 2;
  seq.max_transform_hierarchy_depth_intra = 2;

  auto& pic = p.pic;
  pic.decoded_curr_pic.picture_id = cur;
  pic.decoded_curr_pic.pic_order_cnt = e.pic_order_cnt;
  // As with H.264, slots start invalid so that none names surface 0 by accident.
  for (auto& ref : pic.reference_frames) {
    ref.picture_id = VA_INVALID_SURFACE;
    ref.flags = VA_PICTURE_HEVC_INVALID;
  }
  // Built for every frame but used only on P frames, in both the picture's reference list and list
  // 0 of the slice.
  const VAPictureHEVC previous{ReferenceSurface(e), e.pic_order_cnt - 1, 0, {}};
  if (p_frame) pic.reference_frames[0] = previous;
  pic.coded_buf = e.coded_buf;
  pic.collocated_ref_pic_index = 0xFF;
  pic.pic_init_qp = 26;
  // 19 is an IDR picture and 1 a trailing one.
  pic.nal_unit_type = key ? 19 : 1;
  pic.pic_fields.value = key ? 0x10313 : 0x10314;

  auto& slice = p.slice;
  slice.slice_segment_address = 0;
  slice.num_ctu_in_slice = ctus;
  slice.slice_type = key ? 2 : 1;
  for (int i = 0; i < 15; i++) {
    slice.ref_pic_list0[i].picture_id = VA_INVALID_SURFACE;
    slice.ref_pic_list0[i].flags = VA_PICTURE_HEVC_INVALID;
    slice.ref_pic_list1[i].picture_id = VA_INVALID_SURFACE;
    slice.ref_pic_list1[i].flags = VA_PICTURE_HEVC_INVALID;
  }
  if (p_frame) slice.ref_pic_list0[0] = previous;
  slice.max_num_merge_cand = 5;
  slice.slice_fields.value = 1;
  // Advanced after filling, so the next picture's reference count, pic_order_cnt - 1, equals this
  // picture's count.
  e.pic_order_cnt += 1;
  return p;
}

AV1Params AV1Buffers(Encoder& e, VASurfaceID cur, bool key) {
  AV1Params p;
  std::memset(&p, 0, sizeof p);
  // A key frame restarts the order hint and refreshes slot 0.
  if (key) {
    e.av1_order_hint = 0;
    e.av1_refresh_slot = 0;
  }
  const bool p_frame = !key && e.frame_num > 0;
  auto& seq = p.seq;
  seq.seq_profile = 0;
  seq.seq_level_idx = 8;
  seq.seq_tier = 0;
  seq.intra_period = static_cast<uint32_t>(e.idr_period);
  seq.ip_period = 1;
  seq.bits_per_second = static_cast<uint32_t>(CurrentBitrate(e));
  seq.seq_fields.value = 0x61100;
  seq.order_hint_bits_minus_1 = 6;

  auto& pic = p.pic;
  pic.frame_width_minus_1 = static_cast<uint16_t>(e.width - 1);
  pic.frame_height_minus_1 = static_cast<uint16_t>(e.height - 1);
  pic.reconstructed_frame = cur;
  pic.coded_buf = e.coded_buf;
  for (auto& ref : pic.reference_frames) ref = VA_INVALID_SURFACE;
  if (p_frame) {
    // This is the slot the previous frame refreshed: after a key frame the slot is 1, so s = 0,
    // and a slot of 0 gives s = 7.
    const int s = (e.av1_refresh_slot + 7) % 8;
    pic.reference_frames[s] = ReferenceSurface(e);
    // All reference indices point at that one slot.
    for (auto& idx : pic.ref_frame_idx) idx = static_cast<uint8_t>(s);
  }
  // 7 means no primary reference frame, so a key frame inherits no state.
  pic.primary_ref_frame = key ? 7 : 0;
  pic.order_hint = e.av1_order_hint;
  // Exactly one of the eight slots is refreshed per frame.
  pic.refresh_frame_flags = static_cast<uint8_t>(1u << e.av1_refresh_slot);
  pic.picture_flags.value = key ? 0x200 : 0x221;
  pic.interpolation_filter = 4;
  pic.base_qindex = 128;
  pic.min_base_qindex = 1;
  pic.max_base_qindex = 255;
  pic.mode_control_flags.value = 0x100;
  pic.tile_cols = 1;
  pic.tile_rows = 1;
  // Sizes are in 64-pixel superblocks minus one: a width of 1920 gives 30, written as 29.
  pic.width_in_sbs_minus_1[0] = static_cast<uint16_t>((e.width + 63) / 64 - 1);
  pic.height_in_sbs_minus_1[0] = static_cast<uint16_t>((e.height + 63) / 64 - 1);
  pic.cdef_damping_minus_3 = 0;
  pic.cdef_bits = 0;
  pic.cdef_y_strengths[0] = 36;
  pic.cdef_uv_strengths[0] = 36;

  // A single tile, so the group runs from tile 0 to tile 0.
  p.tile_group.tg_start = 0;
  p.tile_group.tg_end = 0;
  // The hint wraps at 256 as a byte, and the slot cycles through 0..7.
  e.av1_order_hint = static_cast<uint8_t>(e.av1_order_hint + 1);
  e.av1_refresh_slot = static_cast<uint8_t>((e.av1_refresh_slot + 1) % 8);
  return p;
}

}  // namespace stream::vaapi
