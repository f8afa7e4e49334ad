// Parser of the H.264 sequence parameter set (clause 7.3.2.1): the picture size after
// cropping, the field sizes the slice header needs, the reference count and the colour
// description of the VUI.
#ifndef COMMON_RTCORE_COMMON_VIDEO_H264_SPS_PARSER_H_
#define COMMON_RTCORE_COMMON_VIDEO_H264_SPS_PARSER_H_

#include <cstddef>
#include <cstdint>
#include <optional>

namespace rtc {
class BitBuffer;
}  // namespace rtc

namespace rtcore {

struct SpsFields {
  uint32_t width = 0;   // luma width after cropping
  uint32_t height = 0;  // luma height after cropping
  uint32_t delta_pic_order_always_zero_flag = 0;
  uint32_t separate_colour_plane_flag = 0;
  uint32_t chroma_array_type = 1;  // chroma_format_idc, 0 with separate colour planes
  uint32_t frame_mbs_only_flag = 0;
  uint32_t log2_max_frame_num_minus4 = 0;
  uint32_t log2_max_pic_order_cnt_lsb_minus4 = 0;
  uint32_t pic_order_cnt_type = 0;
  uint32_t max_num_ref_frames = 0;
  uint32_t vui_params_present = 0;
  uint32_t video_full_range_flag = 1;
  uint32_t colour_primaries = 2;
  uint32_t transfer_characteristics = 2;
  uint32_t matrix_coefficients = 2;
  uint32_t id = 0;
};

class SpsParser {
 public:
  // `data` is the SPS after its NAL header byte, with emulation prevention.
  static std::optional<SpsFields> ParseSps(const uint8_t* data, size_t length);

  // Parses unescaped SPS bits. Without `read_vui` the reader is left right after
  // vui_parameters_present_flag. `log_prefix` starts every line the parse logs.
  static std::optional<SpsFields> ParseSpsUpToVui(rtc::BitBuffer* reader, bool read_vui,
                                                  const char* log_prefix = "");
};

}  // namespace rtcore

#endif  // COMMON_RTCORE_COMMON_VIDEO_H264_SPS_PARSER_H_
