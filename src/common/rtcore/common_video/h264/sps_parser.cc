/*
 * Reads an H.264 SPS bit by bit and derives the cropped picture size, the values needed to read
 * slice headers and the VUI colour description. ParseSps unescapes a payload and hands a reader to
 * ParseSpsUpToVui, which does the parsing; a caller with its own reader can use the latter
 * directly and continue from where it stops. Fields carry no markers, so each optional one must be
 * read or skipped exactly as earlier values dictate. A failed read, a present scaling list or an
 * impossible size yields nullopt.
 */
#include "common/rtcore/common_video/h264/sps_parser.h"

#include <vector>

#include "common/rtcore/common_video/h264/h264_common.h"
#include "common/rtcore/rtc_base/bit_buffer.h"
#include "common/rtcore/rtc_base/logging.h"

namespace rtcore {
namespace {

// Tells whether the chroma format, bit depth and scaling matrix fields follow the SPS id. A wrong
// answer in either direction shifts every later read: 100 has these fields, 135 does not.
bool IsHighProfile(uint32_t profile_idc) {
  switch (profile_idc) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Expands to a bare if, so an else placed after an unbraced use would pair with the macro's own
// condition.
#define SPS_READ(expr) \
  if (!(expr)) return std::nullopt

std::optional<SpsFields> SpsParser::ParseSps(const uint8_t* data, size_t length) {
  // Escape bytes have to go before any bit is read, as they would otherwise be taken for field
  // data. The vector stays alive for as long as the reader uses its memory.
  std::vector<uint8_t> rbsp = H264::ParseRbsp(data, length);
  rtc::BitBuffer reader(rbsp.data(), rbsp.size());
  return ParseSpsUpToVui(&reader, true);
}

// The caller's reader is advanced in place, and its end position is part of the result: RewriteSps
// relies on it to find the VUI flag. After a nullopt the position is wherever the parse gave up.
std::optional<SpsFields> SpsParser::ParseSpsUpToVui(rtc::BitBuffer* reader, bool read_vui,
                                                    const char* log_prefix) {
  SpsFields sps;
  uint32_t golomb_ignored = 0;
  int32_t signed_ignored = 0;

  uint32_t profile_idc = 0;
  SPS_READ(reader->ReadBits(&profile_idc, 8));
  // Constraint flags and reserved bits, then level_idc.
  SPS_READ(reader->ConsumeBits(16));
  SPS_READ(reader->ReadExponentialGolomb(&sps.id));

  // Profiles without the field use 4:2:0, which is the value 1.
  uint32_t chroma_format_idc = 1;
  if (IsHighProfile(profile_idc)) {
    SPS_READ(reader->ReadExponentialGolomb(&chroma_format_idc));
    if (chroma_format_idc == 3) SPS_READ(reader->ReadBits(&sps.separate_colour_plane_flag, 1));
    SPS_READ(reader->ReadExponentialGolomb(&golomb_ignored));  // bit_depth_luma_minus8
    SPS_READ(reader->ReadExponentialGolomb(&golomb_ignored));  // bit_depth_chroma_minus8
    SPS_READ(reader->ConsumeBits(1));  // qpprime_y_zero_transform_bypass_flag
    uint32_t seq_scaling_matrix_present_flag = 0;
    SPS_READ(reader->ReadBits(&seq_scaling_matrix_present_flag, 1));
    if (seq_scaling_matrix_present_flag) {
      uint32_t list_flags = 0;
      // Taking all the flags in one read works only when they are all zero. After a set flag its
      // list data comes before the next flag, so the remaining bits of list_flags would then not
      // be flags at all; rejecting any nonzero value covers that.
      SPS_READ(reader->ReadBits(&list_flags, chroma_format_idc == 3 ? 12 : 8));
      if (list_flags != 0) {
        RTC_LOG(kLogWarning) << log_prefix << "SPS contains scaling lists, which are unsupported.";
        return std::nullopt;
      }
    }
  }
  sps.chroma_array_type = sps.separate_colour_plane_flag ? 0 : chroma_format_idc;

  SPS_READ(reader->ReadExponentialGolomb(&sps.log2_max_frame_num_minus4));
  SPS_READ(reader->ReadExponentialGolomb(&sps.pic_order_cnt_type));
  if (sps.pic_order_cnt_type == 0) {
    SPS_READ(reader->ReadExponentialGolomb(&sps.log2_max_pic_order_cnt_lsb_minus4));
  } else if (sps.pic_order_cnt_type == 1) {
    SPS_READ(reader->ReadBits(&sps.delta_pic_order_always_zero_flag, 1));
    SPS_READ(reader->ReadSignedExponentialGolomb(&signed_ignored));  // offset_for_non_ref_pic
    SPS_READ(reader->ReadSignedExponentialGolomb(&signed_ignored));  // offset_for_top_to_bottom
    uint32_t cycle = 0;
    SPS_READ(reader->ReadExponentialGolomb(&cycle));
    // Each pass needs at least one bit, so an oversized cycle ends in a failed read once the data
    // runs out.
    for (uint32_t i = 0; i < cycle; ++i) {
      SPS_READ(reader->ReadSignedExponentialGolomb(&signed_ignored));  // offset_for_ref_frame
    }
  }

  SPS_READ(reader->ReadExponentialGolomb(&sps.max_num_ref_frames));
  SPS_READ(reader->ConsumeBits(1));  // gaps_in_frame_num_value_allowed_flag
  uint32_t pic_width_in_mbs_minus1 = 0;
  uint32_t pic_height_in_map_units_minus1 = 0;
  SPS_READ(reader->ReadExponentialGolomb(&pic_width_in_mbs_minus1));
  SPS_READ(reader->ReadExponentialGolomb(&pic_height_in_map_units_minus1));
  SPS_READ(reader->ReadBits(&sps.frame_mbs_only_flag, 1));
  if (!sps.frame_mbs_only_flag) SPS_READ(reader->ConsumeBits(1));  // mb_adaptive_frame_field
  SPS_READ(reader->ConsumeBits(1));                                // direct_8x8_inference_flag

  uint32_t frame_cropping_flag = 0;
  uint32_t crop_left = 0;
  uint32_t crop_right = 0;
  uint32_t crop_top = 0;
  uint32_t crop_bottom = 0;
  SPS_READ(reader->ReadBits(&frame_cropping_flag, 1));
  if (frame_cropping_flag) {
    SPS_READ(reader->ReadExponentialGolomb(&crop_left));
    SPS_READ(reader->ReadExponentialGolomb(&crop_right));
    SPS_READ(reader->ReadExponentialGolomb(&crop_top));
    SPS_READ(reader->ReadExponentialGolomb(&crop_bottom));
  }

  SPS_READ(reader->ReadBits(&sps.vui_params_present, 1));
  // Without read_vui the colour fields keep their defaults, but the picture size below is still
  // computed because it depends on nothing in the VUI.
  if (sps.vui_params_present && read_vui) {
    uint32_t aspect_ratio_info_present_flag = 0;
    SPS_READ(reader->ReadBits(&aspect_ratio_info_present_flag, 1));
    if (aspect_ratio_info_present_flag) {
      uint32_t aspect_ratio_idc = 0;
      SPS_READ(reader->ReadBits(&aspect_ratio_idc, 8));
      if (aspect_ratio_idc == 255) SPS_READ(reader->ConsumeBits(32));  // sar width, height
    }
    uint32_t overscan_info_present_flag = 0;
    SPS_READ(reader->ReadBits(&overscan_info_present_flag, 1));
    if (overscan_info_present_flag) SPS_READ(reader->ConsumeBits(1));
    uint32_t video_signal_type_present_flag = 0;
    SPS_READ(reader->ReadBits(&video_signal_type_present_flag, 1));
    if (video_signal_type_present_flag) {
      SPS_READ(reader->ConsumeBits(3));  // video_format
      SPS_READ(reader->ReadBits(&sps.video_full_range_flag, 1));
      uint32_t colour_description_present_flag = 0;
      SPS_READ(reader->ReadBits(&colour_description_present_flag, 1));
      if (colour_description_present_flag) {
        SPS_READ(reader->ReadBits(&sps.colour_primaries, 8));
        SPS_READ(reader->ReadBits(&sps.transfer_characteristics, 8));
        SPS_READ(reader->ReadBits(&sps.matrix_coefficients, 8));
      }
    }
  }

  // Sizes in 64 bits: a hostile SPS can give macroblock counts whose pixel size does not
  // fit 32 bits, and crops larger than the picture; either would wrap into a bogus size.
  uint64_t width = (static_cast<uint64_t>(pic_width_in_mbs_minus1) + 1) * 16;
  // With frame_mbs_only_flag 0 a map unit covers two macroblock rows, hence the factor 2. For 68
  // map units and the flag at 1 this gives 1 * 68 * 16 = 1088 lines.
  uint64_t height = (2 - static_cast<uint64_t>(sps.frame_mbs_only_flag)) *
                    (static_cast<uint64_t>(pic_height_in_map_units_minus1) + 1) * 16;
  uint64_t left = crop_left;
  uint64_t right = crop_right;
  uint64_t top = crop_top;
  uint64_t bottom = crop_bottom;
  // Crop offsets are counted in units that depend on the chroma format, so they are scaled to luma
  // samples first. In frame-coded 4:2:0 a crop_bottom of 4 means 8 lines, turning 1088 into 1080.
  if (sps.separate_colour_plane_flag || chroma_format_idc == 0) {
    top *= 2 - sps.frame_mbs_only_flag;
    bottom *= 2 - sps.frame_mbs_only_flag;
  } else if (chroma_format_idc == 1 || chroma_format_idc == 2) {
    left *= 2;
    right *= 2;
    if (chroma_format_idc == 1) {
      top *= 2;
      bottom *= 2;
    }
  }
  // Checked before the subtraction, which is unsigned and would wrap. Equality is refused too, so
  // at least one column and one line remain: a 320 wide 4:2:0 picture with crop_right 160 loses
  // 320 columns and is rejected.
  if (left + right >= width || top + bottom >= height) return std::nullopt;
  width -= left + right;
  height -= top + bottom;
  if (width > UINT32_MAX || height > UINT32_MAX) return std::nullopt;
  sps.width = static_cast<uint32_t>(width);
  sps.height = static_cast<uint32_t>(height);
  return sps;
}

#undef SPS_READ

}  // namespace rtcore
