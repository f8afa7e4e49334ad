/*
 * Turns an escaped PPS payload into the few values kept in PpsFields. The payload is unescaped
 * first, then one bit reader walks it in syntax order, so a value that is not kept still has to be
 * read to land on the next one. The first failed read or an out-of-range QP ends the parse with
 * nullopt, never with partly filled fields. Reading stops after redundant_pic_cnt_present_flag.
 */
#include "common/rtcore/common_video/h264/pps_parser.h"

#include <vector>

#include "common/rtcore/common_video/h264/h264_common.h"
#include "common/rtcore/rtc_base/bit_buffer.h"

namespace rtcore {

#define PPS_READ(expr) \
  if (!(expr)) return std::nullopt

std::optional<PpsFields> PpsParser::ParsePps(const uint8_t* data, size_t length) {
  std::vector<uint8_t> rbsp = H264::ParseRbsp(data, length);
  rtc::BitBuffer reader(rbsp.data(), rbsp.size());
  PpsFields pps;
  // ReadBits stores into a uint32_t, so one-bit values bound for bool fields pass through here.
  uint32_t bit = 0;
  uint32_t golomb_ignored = 0;
  int32_t signed_ignored = 0;

  PPS_READ(reader.ReadExponentialGolomb(&pps.id));
  PPS_READ(reader.ReadExponentialGolomb(&pps.sps_id));
  PPS_READ(reader.ReadBits(&bit, 1));
  pps.entropy_coding_mode_flag = bit != 0;
  PPS_READ(reader.ReadBits(&bit, 1));
  pps.bottom_field_pic_order_in_frame_present_flag = bit != 0;

  uint32_t num_slice_groups_minus1 = 0;
  PPS_READ(reader.ReadExponentialGolomb(&num_slice_groups_minus1));
  if (num_slice_groups_minus1 > 0) {
    uint32_t slice_group_map_type = 0;
    PPS_READ(reader.ReadExponentialGolomb(&slice_group_map_type));
    if (slice_group_map_type == 0) {
      // The 64-bit counter lets the loop end even for a count of UINT32_MAX, which a 32-bit i
      // could never exceed.
      for (uint64_t i = 0; i <= num_slice_groups_minus1; ++i) {
        PPS_READ(reader.ReadExponentialGolomb(&golomb_ignored));  // run_length_minus1
      }
    } else if (slice_group_map_type == 2) {
      // One rectangle fewer than there are groups, since the last group takes what is left over: a
      // value of 2 means three groups and two rectangles.
      for (uint32_t i = 0; i < num_slice_groups_minus1; ++i) {
        PPS_READ(reader.ReadExponentialGolomb(&golomb_ignored));  // top_left
        PPS_READ(reader.ReadExponentialGolomb(&golomb_ignored));  // bottom_right
      }
    } else if (slice_group_map_type >= 3 && slice_group_map_type <= 5) {
      PPS_READ(reader.ConsumeBits(1));                          // slice_group_change_direction_flag
      PPS_READ(reader.ReadExponentialGolomb(&golomb_ignored));  // slice_group_change_rate
    } else if (slice_group_map_type == 6) {
      uint32_t pic_size_in_map_units_minus1 = 0;
      PPS_READ(reader.ReadExponentialGolomb(&pic_size_in_map_units_minus1));
      // Ceil(Log2(num_slice_groups_minus1 + 1)).
      uint64_t groups = static_cast<uint64_t>(num_slice_groups_minus1) + 1;
      // Two groups give 1 bit, three or four give 2, five give 3. There are at least two groups
      // here, so the width is never zero and each pass of the loop below uses up data.
      size_t id_bits = 0;
      while ((uint64_t{1} << id_bits) < groups) ++id_bits;
      for (uint64_t i = 0; i <= pic_size_in_map_units_minus1; ++i) {
        PPS_READ(reader.ConsumeBits(id_bits));  // slice_group_id
      }
    }
  }

  PPS_READ(reader.ReadExponentialGolomb(&pps.num_ref_idx_l0_default_active_minus1));
  PPS_READ(reader.ReadExponentialGolomb(&pps.num_ref_idx_l1_default_active_minus1));
  PPS_READ(reader.ReadBits(&bit, 1));
  pps.weighted_pred_flag = bit != 0;
  PPS_READ(reader.ReadBits(&pps.weighted_bipred_idc, 2));
  PPS_READ(reader.ReadSignedExponentialGolomb(&pps.pic_init_qp_minus26));
  // The initial QP is 26 plus this value, so the accepted ends stand for QP 0 and QP 51.
  if (pps.pic_init_qp_minus26 < -26 || pps.pic_init_qp_minus26 > 25) return std::nullopt;
  PPS_READ(reader.ReadSignedExponentialGolomb(&signed_ignored));  // pic_init_qs_minus26
  PPS_READ(reader.ReadSignedExponentialGolomb(&signed_ignored));  // chroma_qp_index_offset
  // deblocking_filter_control_present_flag, constrained_intra_pred_flag.
  PPS_READ(reader.ConsumeBits(2));
  PPS_READ(reader.ReadBits(&pps.redundant_pic_cnt_present_flag, 1));
  return pps;
}

#undef PPS_READ

}  // namespace rtcore
