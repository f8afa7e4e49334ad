// Test helpers: write H.264 parameter sets and slice headers bit by bit, for the cases real
// encoders do not produce; convert byte buffers; collect log lines. Included by tests only.
#ifndef COMMON_RTCORE_COMMON_VIDEO_H264_H264_TEST_BUILDER_H_
#define COMMON_RTCORE_COMMON_VIDEO_H264_H264_TEST_BUILDER_H_

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/rtcore/common_video/h264/h264_common.h"
#include "common/rtcore/rtc_base/bit_buffer.h"
#include "common/rtcore/rtc_base/buffer.h"
#include "common/rtcore/rtc_base/color_space.h"
#include "common/rtcore/rtc_base/log_capture_for_test.h"

namespace h264_test {

// Every log line written while it lives.
using LogCapture = rtc::LogCaptureForTest;

inline std::vector<uint8_t> ToBytes(const rtc::Buffer& buffer) {
  return std::vector<uint8_t>(buffer.data(), buffer.data() + buffer.size());
}

// A buffer holding `bytes`.
inline rtc::Buffer FromBytes(const std::vector<uint8_t>& bytes) {
  return rtc::Buffer(bytes.data(), bytes.size());
}

inline avbase::ColorSpace MakeColorSpace(uint8_t primaries, uint8_t transfer, uint8_t matrix,
                                         uint8_t range) {
  avbase::ColorSpace cs;
  cs.SetPrimaries(primaries);
  cs.SetTransfer(transfer);
  cs.SetMatrix(matrix);
  cs.SetRange(range);
  return cs;
}

// Collects bits and returns them escaped, with rbsp trailing bits.
class BitSink {
 public:
  // The writer keeps a pointer into bytes_, so bytes_ must be declared first and never resized.
  // The 256 bytes bound what one sink can hold.
  BitSink() : bytes_(256, 0), writer_(bytes_.data(), bytes_.size()) {}
  void Bits(uint64_t value, size_t count) { writer_.WriteBits(value, count); }
  void Ue(uint32_t value) { writer_.WriteExponentialGolomb(value); }
  // Maps signed values to unsigned codes: 0 to 0, 1 to 1, -1 to 2, and -26 to 52.
  void Se(int32_t value) {
    Ue(value > 0 ? static_cast<uint32_t>(2 * value - 1) : static_cast<uint32_t>(-2 * value));
  }
  // Unescaped payload with the stop bit and zero padding.
  std::vector<uint8_t> Rbsp() {
    // Writes the stop bit into the sink itself, so call Rbsp or Escaped once, after the last
    // field.
    Bits(1, 1);
    size_t byte = 0;
    size_t bit = 0;
    writer_.GetCurrentOffset(&byte, &bit);
    // The offset was taken before padding, so a partly filled byte has to be counted as well; at
    // 30 bits, byte is 3 and becomes 4.
    if (bit) Bits(0, 8 - bit), ++byte;
    return std::vector<uint8_t>(bytes_.begin(), bytes_.begin() + byte);
  }
  std::vector<uint8_t> Escaped() {
    std::vector<uint8_t> rbsp = Rbsp();
    rtc::Buffer out;
    rtcore::H264::WriteRbsp(rbsp.data(), rbsp.size(), &out);
    return ToBytes(out);
  }

 private:
  std::vector<uint8_t> bytes_;
  rtc::BitWriter writer_;
};

// The defaults describe a small progressive stream: 20 by 15 macroblocks, or 320x240 luma samples.
// BuildPSlice relies on the two log2 defaults, which give a 4-bit frame_num and a 6-bit
// pic_order_cnt_lsb.
struct SpsFields {
  uint32_t profile_idc = 66;
  uint32_t chroma_format_idc = 1;
  bool scaling_matrix = false;
  // Presence flags only, with the first list in the highest bit written; BuildSps adds no list
  // data for a flag that is set.
  uint32_t scaling_list_flags = 0;
  uint32_t log2_max_frame_num_minus4 = 0;
  uint32_t poc_type = 0;
  uint32_t log2_max_poc_lsb_minus4 = 2;
  uint32_t max_num_ref_frames = 1;
  uint32_t width_mbs = 20;
  uint32_t height_map_units = 15;
  uint32_t frame_mbs_only = 1;
  bool crop = false;
  // Counted in crop units, not samples; in progressive 4:2:0 one unit is two luma samples each
  // way.
  uint32_t crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;
  bool vui = false;
  bool vui_signal_type = false;
  uint32_t vui_full_range = 0;
  bool vui_colour = false;
  uint32_t vui_primaries = 6, vui_transfer = 6, vui_matrix = 6;
  bool vui_timing = false;
  bool vui_nal_hrd = false;
  bool vui_restriction = false;
  uint32_t max_num_reorder_frames = 0;
  uint32_t max_dec_frame_buffering = 1;
};

// SPS payload after the NAL header byte.
inline std::vector<uint8_t> BuildSps(const SpsFields& s, bool escaped = true) {
  BitSink b;
  b.Bits(s.profile_idc, 8);
  b.Bits(0, 8);   // constraint flags
  b.Bits(31, 8);  // level_idc
  b.Ue(0);        // seq_parameter_set_id
  // The chroma and scaling fields are written for profile 100 alone, so chroma_format_idc and
  // scaling_matrix have no effect with the default profile 66.
  if (s.profile_idc == 100) {
    b.Ue(s.chroma_format_idc);
    if (s.chroma_format_idc == 3) b.Bits(0, 1);
    // Two zero codes for luma and chroma bit depth, each stored less 8, so both are 8 bits.
    b.Ue(0);
    b.Ue(0);
    b.Bits(0, 1);
    b.Bits(s.scaling_matrix ? 1 : 0, 1);
    // 4:4:4 has 12 scaling lists and the other formats have 8, so the number of flags depends on
    // chroma_format_idc.
    if (s.scaling_matrix) b.Bits(s.scaling_list_flags, s.chroma_format_idc == 3 ? 12 : 8);
  }
  b.Ue(s.log2_max_frame_num_minus4);
  b.Ue(s.poc_type);
  if (s.poc_type == 0) b.Ue(s.log2_max_poc_lsb_minus4);
  b.Ue(s.max_num_ref_frames);
  b.Bits(0, 1);
  // Sizes are stored less 1, so width_mbs and height_map_units must be at least 1 or the
  // subtraction wraps.
  b.Ue(s.width_mbs - 1);
  b.Ue(s.height_map_units - 1);
  b.Bits(s.frame_mbs_only, 1);
  if (!s.frame_mbs_only) b.Bits(0, 1);
  b.Bits(1, 1);  // direct_8x8_inference_flag
  b.Bits(s.crop ? 1 : 0, 1);
  if (s.crop) {
    b.Ue(s.crop_left);
    b.Ue(s.crop_right);
    b.Ue(s.crop_top);
    b.Ue(s.crop_bottom);
  }
  b.Bits(s.vui ? 1 : 0, 1);
  if (s.vui) {
    b.Bits(0, 1);  // aspect ratio
    b.Bits(0, 1);  // overscan
    b.Bits(s.vui_signal_type ? 1 : 0, 1);
    if (s.vui_signal_type) {
      b.Bits(5, 3);
      b.Bits(s.vui_full_range, 1);
      b.Bits(s.vui_colour ? 1 : 0, 1);
      if (s.vui_colour) {
        b.Bits(s.vui_primaries, 8);
        b.Bits(s.vui_transfer, 8);
        b.Bits(s.vui_matrix, 8);
      }
    }
    b.Bits(0, 1);  // chroma location
    b.Bits(s.vui_timing ? 1 : 0, 1);
    if (s.vui_timing) {
      // One unit per tick at a time scale of 60 is 30 frames per second, as a frame lasts two
      // ticks.
      b.Bits(1, 32);
      b.Bits(60, 32);
      b.Bits(1, 1);
    }
    b.Bits(s.vui_nal_hrd ? 1 : 0, 1);
    if (s.vui_nal_hrd) {
      b.Ue(1);          // cpb_cnt_minus1
      b.Bits(0x45, 8);  // scales
      // Two entries, because cpb_cnt_minus1 is 1; the loop count and that field have to change
      // together.
      for (int i = 0; i < 2; ++i) {
        b.Ue(1000 + i);
        b.Ue(2000 + i);
        b.Bits(i, 1);
      }
      // Four 5-bit length fields written in one go.
      b.Bits(0xABCDE, 20);
    }
    b.Bits(0, 1);                     // vcl hrd
    // This flag is in the stream only if at least one of the two HRD blocks is, and the VCL one is
    // never written here.
    if (s.vui_nal_hrd) b.Bits(0, 1);  // low_delay_hrd_flag
    b.Bits(0, 1);                     // pic_struct_present_flag
    b.Bits(s.vui_restriction ? 1 : 0, 1);
    if (s.vui_restriction) {
      b.Bits(1, 1);
      b.Ue(2);
      b.Ue(1);
      b.Ue(16);
      b.Ue(16);
      b.Ue(s.max_num_reorder_frames);
      b.Ue(s.max_dec_frame_buffering);
    }
  }
  return escaped ? b.Escaped() : b.Rbsp();
}

struct PpsFields {
  bool cabac = false;
  uint32_t num_slice_groups_minus1 = 0;
  uint32_t slice_group_map_type = 0;
  int32_t pic_init_qp_minus26 = 0;
  bool weighted_pred = false;
  bool redundant_pic_cnt = false;
};

inline std::vector<uint8_t> BuildPps(const PpsFields& p) {
  BitSink b;
  b.Ue(0);  // pps id
  b.Ue(0);  // sps id
  b.Bits(p.cabac ? 1 : 0, 1);
  b.Bits(0, 1);
  b.Ue(p.num_slice_groups_minus1);
  // Only map type 6 gets its data written. Its four map units take one bit each, which is the
  // right width for two slice groups, so use it with num_slice_groups_minus1 of 1.
  if (p.num_slice_groups_minus1 > 0) {
    b.Ue(p.slice_group_map_type);
    if (p.slice_group_map_type == 6) {
      b.Ue(3);  // pic_size_in_map_units_minus1
      for (int i = 0; i < 4; ++i) b.Bits(i % 2, 1);
    }
  }
  // Zero in both default reference counts means one active reference per list.
  b.Ue(0);
  b.Ue(0);
  b.Bits(p.weighted_pred ? 1 : 0, 1);
  b.Bits(0, 2);
  b.Se(p.pic_init_qp_minus26);
  b.Se(0);
  b.Se(0);
  b.Bits(0, 2);
  b.Bits(p.redundant_pic_cnt ? 1 : 0, 1);
  return b.Escaped();
}

// A P slice header (NAL type 1, nal_ref_idc 2) for an SPS built with the defaults above.
inline std::vector<uint8_t> BuildPSlice(int32_t slice_qp_delta, uint32_t frame_num = 1) {
  // Also assumes a PPS with CABAC, weighted prediction and redundant_pic_cnt off, since none of
  // their slice fields is written. The header ends at the delta and no slice data follows.
  BitSink b;
  b.Bits(0x41, 8);  // header: nal_ref_idc 2, type 1
  b.Ue(0);          // first_mb_in_slice
  b.Ue(5);          // slice_type P (all P)
  b.Ue(0);          // pps id
  b.Bits(frame_num, 4);
  // Twice frame_num must fit in 6 bits, which holds for the values 0 to 15 that the 4-bit
  // frame_num can carry.
  b.Bits(frame_num * 2, 6);  // pic_order_cnt_lsb
  b.Bits(0, 1);              // num_ref_idx_active_override_flag
  b.Bits(0, 1);              // ref_pic_list_modification_flag_l0
  // Needed because nal_ref_idc in the header byte is 2; with 0 there the parser would take this
  // bit as the start of the delta.
  b.Bits(0, 1);              // adaptive_ref_pic_marking_mode_flag
  b.Se(slice_qp_delta);
  return b.Escaped();
}

// Joins NAL units (header included) into an Annex B buffer with 4-byte start codes.
inline std::vector<uint8_t> AnnexB(const std::vector<std::vector<uint8_t>>& nalus) {
  std::vector<uint8_t> out;
  for (const auto& n : nalus) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

// The header is put in front of a payload that is already escaped, so nothing is escaped twice.
inline std::vector<uint8_t> WithHeader(uint8_t header, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out{header};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace h264_test

#endif  // COMMON_RTCORE_COMMON_VIDEO_H264_H264_TEST_BUILDER_H_
