/*
 * Writes H.264 streams whose pictures are coded as I_PCM macroblocks, that is, raw samples with no
 * prediction, so a decoder gives back the input samples exactly. BitWriter builds each RBSP bit by
 * bit, including Exp-Golomb codes. NAL wraps the RBSP with a start code and emulation prevention
 * bytes. IPCMWriter emits the SPS, the PPS, IDR slices, non-IDR intra slices and all-skip P
 * slices, and keeps frame_num and idr_pic_id between calls. SplitNALUnits undoes the wrapping for
 * tests that inspect units.
 */
#include "support/h264_ipcm.h"

namespace testsupport {
namespace {

class BitWriter {
 public:
  // Writes the low `bits` bits of value, most significant bit first.
  void U(int bits, uint32_t value) {
    for (int i = bits - 1; i >= 0; i--) Bit((value >> i) & 1);
  }
  // Exp-Golomb code: value+1 in binary, preceded by one zero fewer than its length. For example, 3
  // gives v=4 (binary 100) with len 2, so 00100 is written, and 0 gives a single 1.
  void UE(uint32_t value) {
    uint64_t v = static_cast<uint64_t>(value) + 1;
    int len = 0;
    while ((v >> len) > 1) len++;
    U(len, 0);
    for (int i = len; i >= 0; i--) Bit((v >> i) & 1);
  }
  // A positive k maps to 2k-1 and any other value to -2k, so 1→1, -1→2 and 0→0.
  void SE(int32_t value) { UE(value <= 0 ? static_cast<uint32_t>(-2 * static_cast<int64_t>(value)) : 2 * value - 1); }
  void Bit(int b) {
    // A byte is appended only once 8 bits are collected. rbsp() therefore holds only whole bytes,
    // and every structure must end with Trailing.
    cur_ = static_cast<uint8_t>((cur_ << 1) | (b & 1));
    if (++n_ == 8) Flush();
  }
  void AlignZero() {
    while (n_ != 0) Bit(0);
  }
  void Bytes(const uint8_t* p, size_t len) {
    // Only called byte-aligned.
    out_.append(reinterpret_cast<const char*>(p), len);
  }
  void Trailing() {
    Bit(1);
    AlignZero();
  }
  const std::string& rbsp() const { return out_; }

 private:
  void Flush() {
    out_.push_back(static_cast<char>(cur_));
    cur_ = 0;
    n_ = 0;
  }
  std::string out_;
  uint8_t cur_ = 0;
  int n_ = 0;
};

// Start code, header byte, and the payload with emulation prevention bytes.
std::string NAL(int ref_idc, int type, const std::string& rbsp) {
  // After two zero bytes, any byte from 0 to 3 is preceded by an inserted 03, and the zero count
  // restarts. So the RBSP bytes 00 00 01 come out as 00 00 03 01.
  std::string out("\x00\x00\x00\x01", 4);
  out.push_back(static_cast<char>((ref_idc << 5) | type));
  int zeros = 0;
  for (char ch : rbsp) {
    auto b = static_cast<uint8_t>(ch);
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(static_cast<char>(b));
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

// frame_num is coded in 4 bits, so it counts 0 to 15 and wraps. The SPS writes this as
// log2_max_frame_num_minus4 = 0.
constexpr int kLog2MaxFrameNum = 4;

}  // namespace

// Luma is a diagonal ramp shifted by 8 for each picture number n and wrapped mod 256; for example,
// pixel (0,0) of n=1 is 8. Both chroma planes are flat 128.
YUVPicture TestPicture(int width, int height, int64_t n) {
  YUVPicture p;
  p.width = width;
  p.height = height;
  p.y.resize(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) p.y[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>((x + y + 8 * n) & 0xff);
  }
  p.u.assign(static_cast<size_t>(width / 2) * (height / 2), 128);
  p.v = p.u;
  return p;
}

// Copies the top-left width x height of each plane using the picture's own stride, so a larger
// picture can be cropped to raw yuv420p.
std::string RawYUV(const YUVPicture& p, int width, int height) {
  std::string out;
  for (int y = 0; y < height; y++) out.append(reinterpret_cast<const char*>(&p.y[static_cast<size_t>(y) * p.width]), width);
  for (const auto* plane : {&p.u, &p.v}) {
    for (int y = 0; y < height / 2; y++) {
      out.append(reinterpret_cast<const char*>(&(*plane)[static_cast<size_t>(y) * (p.width / 2)]), width / 2);
    }
  }
  return out;
}

namespace {

// Every macroblock of `pic` as I_PCM, in raster order.
void PCMMacroblocks(BitWriter& w, const YUVPicture& pic) {
  // Only whole 16x16 macroblocks are coded. Chroma rows are half the luma width.
  const int mbw = pic.width / 16;
  const int mbh = pic.height / 16;
  const int cw = pic.width / 2;
  for (int my = 0; my < mbh; my++) {
    for (int mx = 0; mx < mbw; mx++) {
      w.UE(25);  // I_PCM
      // PCM samples must start on a byte boundary, so zero bits pad the stream after mb_type. Then
      // 256 luma, 64 Cb and 64 Cr bytes follow.
      w.AlignZero();
      for (int r = 0; r < 16; r++) w.Bytes(&pic.y[static_cast<size_t>(my * 16 + r) * pic.width + mx * 16], 16);
      for (int r = 0; r < 8; r++) w.Bytes(&pic.u[static_cast<size_t>(my * 8 + r) * cw + mx * 8], 8);
      for (int r = 0; r < 8; r++) w.Bytes(&pic.v[static_cast<size_t>(my * 8 + r) * cw + mx * 8], 8);
    }
  }
}

}  // namespace

std::string IPCMWriter::SPS() const {
  BitWriter w;
  w.U(8, 66);    // Baseline
  w.U(8, 0xC0);  // constraint_set0 and set1: Constrained Baseline
  w.U(8, 40);    // level 4.0
  w.UE(0);       // seq_parameter_set_id
  w.UE(kLog2MaxFrameNum - 4);
  w.UE(2);  // pic_order_cnt_type
  w.UE(1);  // max_num_ref_frames
  w.U(1, 0);  // gaps_in_frame_num_value_allowed_flag
  // The size is given in macroblocks minus one; for example, a width of 640 gives 39.
  w.UE(width_ / 16 - 1);
  w.UE(height_ / 16 - 1);
  w.U(1, 1);  // frame_mbs_only_flag
  w.U(1, 1);  // direct_8x8_inference_flag
  w.U(1, 0);  // frame_cropping_flag
  w.U(1, 0);  // vui_parameters_present_flag
  w.Trailing();
  return NAL(3, 7, w.rbsp());
}

std::string IPCMWriter::PPS() const {
  BitWriter w;
  w.UE(0);    // pic_parameter_set_id
  w.UE(0);    // seq_parameter_set_id
  w.U(1, 0);  // CAVLC
  w.U(1, 0);  // bottom_field_pic_order_in_frame_present_flag
  w.UE(0);    // num_slice_groups_minus1
  w.UE(0);    // num_ref_idx_l0_default_active_minus1
  w.UE(0);    // num_ref_idx_l1_default_active_minus1
  w.U(1, 0);  // weighted_pred_flag
  w.U(2, 0);  // weighted_bipred_idc
  w.SE(0);    // pic_init_qp_minus26
  w.SE(0);    // pic_init_qs_minus26
  w.SE(0);    // chroma_qp_index_offset
  w.U(1, 1);  // deblocking_filter_control_present_flag
  w.U(1, 0);  // constrained_intra_pred_flag
  w.U(1, 0);  // redundant_pic_cnt_present_flag
  w.Trailing();
  return NAL(3, 8, w.rbsp());
}

std::string IPCMWriter::KeyPicture(const YUVPicture& pic) { return SPS() + PPS() + KeySlice(pic); }

// Resets frame_num_ so the next IntraPicture or RepeatPicture numbers from 1. idr_pic_id advances
// by one for each IDR and wraps at 65536. The 4-bit pic_order_cnt_lsb is written only when
// poc_lsb_ is set.
std::string IPCMWriter::KeySlice(const YUVPicture& pic, int nal_type) {
  frame_num_ = 0;
  BitWriter w;
  w.UE(0);  // first_mb_in_slice
  w.UE(7);  // slice_type: I, every slice of the picture
  w.UE(0);  // pic_parameter_set_id
  w.U(kLog2MaxFrameNum, 0);
  w.UE(static_cast<uint32_t>(idr_id_++ & 0xffff));  // idr_pic_id
  if (poc_lsb_) w.U(4, 0);  // pic_order_cnt_lsb
  w.U(1, 0);  // no_output_of_prior_pics_flag
  w.U(1, 0);  // long_term_reference_flag
  w.SE(0);    // slice_qp_delta
  w.UE(1);    // disable_deblocking_filter_idc
  PCMMacroblocks(w, pic);
  w.Trailing();
  return NAL(3, nal_type, w.rbsp());
}

std::string IPCMWriter::IntraPicture(const YUVPicture& pic) {
  // frame_num steps by one and wraps from 15 to 0. With poc_lsb_ set, the order count is twice
  // frame_num mod 16; for example, frame_num 3 gives 6.
  frame_num_ = (frame_num_ + 1) % (1 << kLog2MaxFrameNum);
  BitWriter w;
  w.UE(0);  // first_mb_in_slice
  w.UE(7);  // slice_type: I, every slice of the picture
  w.UE(0);  // pic_parameter_set_id
  w.U(kLog2MaxFrameNum, static_cast<uint32_t>(frame_num_));
  if (poc_lsb_) w.U(4, static_cast<uint32_t>((2 * frame_num_) % 16));  // pic_order_cnt_lsb
  w.U(1, 0);  // adaptive_ref_pic_marking_mode_flag
  w.SE(0);    // slice_qp_delta
  w.UE(1);    // disable_deblocking_filter_idc
  PCMMacroblocks(w, pic);
  w.Trailing();
  return NAL(2, 1, w.rbsp());
}

// A P slice whose one skip run covers every macroblock, so the decoder repeats the reference
// picture. For example, 64x48 gives a run of 12.
std::string IPCMWriter::RepeatPicture() {
  frame_num_ = (frame_num_ + 1) % (1 << kLog2MaxFrameNum);
  BitWriter w;
  w.UE(0);  // first_mb_in_slice
  w.UE(5);  // slice_type: P, every slice of the picture
  w.UE(0);  // pic_parameter_set_id
  w.U(kLog2MaxFrameNum, static_cast<uint32_t>(frame_num_));
  if (poc_lsb_) w.U(4, static_cast<uint32_t>((2 * frame_num_) % 16));  // pic_order_cnt_lsb
  w.U(1, 0);  // num_ref_idx_active_override_flag
  w.U(1, 0);  // ref_pic_list_modification_flag_l0
  w.U(1, 0);  // adaptive_ref_pic_marking_mode_flag
  w.SE(0);    // slice_qp_delta
  w.UE(1);    // disable_deblocking_filter_idc
  w.UE(static_cast<uint32_t>((width_ / 16) * (height_ / 16)));  // mb_skip_run: all of them
  w.Trailing();
  return NAL(2, 1, w.rbsp());
}

// The header byte gives nal_ref_idc in its top bits and the NAL type in its low 5 bits; for
// example, 0x65 is ref_idc 3, type 5. frame_num and poc_lsb are masked to 4 bits.
std::string IPCMSlice(const YUVPicture& pic, bool idr, int frame_num, int poc_lsb, int idr_pic_id, uint8_t header) {
  BitWriter w;
  w.UE(0);  // first_mb_in_slice
  w.UE(7);  // slice_type: I
  w.UE(0);  // pic_parameter_set_id
  w.U(kLog2MaxFrameNum, static_cast<uint32_t>(frame_num & 15));
  if (idr) w.UE(static_cast<uint32_t>(idr_pic_id));
  w.U(4, static_cast<uint32_t>(poc_lsb & 15));
  if (idr) {
    w.U(1, 0);  // no_output_of_prior_pics_flag
    w.U(1, 0);  // long_term_reference_flag
  } else if ((header & 0x60) || (header & 0x1f) == 0) {
    // A reference slice; a header of type 0 is one that the encoder patches
    // into a reference slice's.
    w.U(1, 0);  // adaptive_ref_pic_marking_mode_flag
  }
  w.SE(0);  // slice_qp_delta
  w.UE(1);  // disable_deblocking_filter_idc
  PCMMacroblocks(w, pic);
  w.Trailing();
  return NAL(header >> 5, header & 0x1f, w.rbsp());
}

std::vector<std::string> SplitNALUnits(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  // A start code here is the three bytes 00 00 01, so a four-byte start code is found at its last
  // three bytes. Any bytes before the first start code are skipped.
  auto start = [&](size_t at) { return at + 3 <= s.size() && s[at] == 0 && s[at + 1] == 0 && s[at + 2] == 1; };
  while (i < s.size() && !start(i)) i++;
  while (i < s.size()) {
    i += 3;
    size_t j = i;
    while (j < s.size() && !start(j)) j++;
    // Zero bytes just before the next start code are dropped, which removes the leading zero of a
    // four-byte code. The last unit keeps its trailing zeros.
    size_t end = j;
    while (end > i && s[end - 1] == 0 && j < s.size()) end--;  // zero byte of a 4-byte start code
    std::string nal;
    int zeros = 0;
    // Removes emulation prevention bytes: a 03 after two zeros is skipped, so 00 00 03 01 returns
    // to 00 00 01.
    for (size_t k = i; k < end; k++) {
      auto b = static_cast<uint8_t>(s[k]);
      if (zeros >= 2 && b == 3) {
        zeros = 0;
        continue;
      }
      nal.push_back(static_cast<char>(b));
      zeros = b == 0 ? zeros + 1 : 0;
    }
    out.push_back(nal);
    i = j;
  }
  return out;
}

}  // namespace testsupport
