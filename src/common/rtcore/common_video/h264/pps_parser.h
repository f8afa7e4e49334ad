// Parser of the H.264 picture parameter set (clause 7.3.2.2): the fields the slice header
// parser needs.
#ifndef COMMON_RTCORE_COMMON_VIDEO_H264_PPS_PARSER_H_
#define COMMON_RTCORE_COMMON_VIDEO_H264_PPS_PARSER_H_

#include <cstddef>
#include <cstdint>
#include <optional>

namespace rtcore {

struct PpsFields {
  bool bottom_field_pic_order_in_frame_present_flag = false;
  bool weighted_pred_flag = false;
  bool entropy_coding_mode_flag = false;
  uint32_t weighted_bipred_idc = 0;
  uint32_t redundant_pic_cnt_present_flag = 0;
  uint32_t num_ref_idx_l0_default_active_minus1 = 0;
  uint32_t num_ref_idx_l1_default_active_minus1 = 0;
  int32_t pic_init_qp_minus26 = 0;
  uint32_t id = 0;
  uint32_t sps_id = 0;
};

class PpsParser {
 public:
  // `data` is the PPS after its NAL header byte, with emulation prevention.
  static std::optional<PpsFields> ParsePps(const uint8_t* data, size_t length);
};

}  // namespace rtcore

#endif  // COMMON_RTCORE_COMMON_VIDEO_H264_PPS_PARSER_H_
