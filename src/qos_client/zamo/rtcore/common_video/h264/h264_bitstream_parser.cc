/*
 * Reads slice headers just far enough to find a picture start or a picture size. Each method first
 * makes a copy without the emulation prevention bytes, which would shift the bits, then skips the
 * NAL header and reads the fields in bitstream order; fields that are not needed are still read to
 * reach the next one. A failed read logs its own expression and returns the method's fallback:
 * true for the picture start checks, 1 for the size.
 */
#include "qos_client/zamo/rtcore/common_video/h264/h264_bitstream_parser.h"

#include <vector>

#include "common/rtcore/rtc_base/bit_buffer.h"
#include "common/rtcore/rtc_base/checks.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/common_video/h264/h264_common.h"

namespace rtcore_qos {

// Every failed read names the method and the read; each method defines kLogFunction.
#define RETURN_ON_FAIL(x, result)                 \
  do {                                            \
    if (!(x)) {                                   \
      ZAMO_LOG(kLogError) << kLogFunction << ": " \
                          << "FAILED: " #x;       \
      return result;                              \
    }                                             \
  } while (0)

bool H264BitstreamParser::IsFirstMBOfSlice(const uint8_t* data, size_t size) const {
  static constexpr char kLogFunction[] = "IsFirstMBOfSlice";
  std::vector<uint8_t> rbsp = H264::UnescapeRbsp(data, size);
  // Without this check size() - 1 would wrap to a huge length. An empty unit returns without a log
  // line, while one holding only its header byte fails in the first read and logs.
  if (rbsp.empty()) return true;
  rtc::BitBuffer slice_reader(rbsp.data() + 1, rbsp.size() - 1);
  uint32_t golomb_tmp = 0;
  // first_mb_in_slice
  RETURN_ON_FAIL(slice_reader.ReadExponentialGolomb(&golomb_tmp), true);
  return golomb_tmp == 0;
}

bool H264BitstreamParser::IsFirstSliceOfH265Pic(const uint8_t* data, size_t size) const {
  static constexpr char kLogFunction[] = "IsFirstSliceOfH265Pic";
  std::vector<uint8_t> rbsp = H264::UnescapeRbsp(data, size);
  if (rbsp.size() < H265::kNaluHeaderSize) return true;
  rtc::BitBuffer slice_reader(rbsp.data() + H265::kNaluHeaderSize,
                              rbsp.size() - H265::kNaluHeaderSize);
  uint32_t first_slice_segment_in_pic_flag = 0;
  RETURN_ON_FAIL(slice_reader.ReadBits(&first_slice_segment_in_pic_flag, 1), true);
  return first_slice_segment_in_pic_flag == 1;
}

int H264BitstreamParser::ParseWHInRCCSliceHeader(const uint8_t* data, size_t size, uint32_t* width,
                                                 uint32_t* height) const {
  static constexpr char kLogFunction[] = "ParseWHInRCCSliceHeader";
  static constexpr int kFailed = 1;
  RTC_CHECK(width != nullptr && height != nullptr);
  std::vector<uint8_t> rbsp = H264::UnescapeRbsp(data, size);
  if (rbsp.empty()) return kFailed;
  rtc::BitBuffer slice_reader(rbsp.data() + 1, rbsp.size() - 1);
  uint32_t golomb_tmp = 0;
  // first_mb_in_slice
  RETURN_ON_FAIL(slice_reader.ReadExponentialGolomb(&golomb_tmp), kFailed);
  uint32_t slice_type = 0;
  RETURN_ON_FAIL(slice_reader.ReadExponentialGolomb(&slice_type), kFailed);
  // pic_parameter_set_id
  RETURN_ON_FAIL(slice_reader.ReadExponentialGolomb(&golomb_tmp), kFailed);
  if (!non_stand_rcc_ || slice_type % 5 == rtcore::H264::kI) return 0;

  uint32_t pic_width_in_mbs_minus1 = 0;
  uint32_t pic_height_in_mbs_minus1 = 0;
  // The size follows the PPS id directly, where a standard header goes on with other fields, so
  // the flag must match the stream or those bits are read as a size.
  RETURN_ON_FAIL(slice_reader.ReadExponentialGolomb(&pic_width_in_mbs_minus1), kFailed);
  RETURN_ON_FAIL(slice_reader.ReadExponentialGolomb(&pic_height_in_mbs_minus1), kFailed);
  uint32_t frame_crop_left_offset = 0;
  uint32_t frame_crop_right_offset = 0;
  uint32_t frame_crop_top_offset = 0;
  uint32_t frame_crop_bottom_offset = 0;
  // frame_cropping_flag
  RETURN_ON_FAIL(slice_reader.ReadBits(&golomb_tmp, 1), kFailed);
  if (golomb_tmp) {
    RETURN_ON_FAIL(slice_reader.ReadExponentialGolomb(&frame_crop_left_offset), kFailed);
    RETURN_ON_FAIL(slice_reader.ReadExponentialGolomb(&frame_crop_right_offset), kFailed);
    RETURN_ON_FAIL(slice_reader.ReadExponentialGolomb(&frame_crop_top_offset), kFailed);
    RETURN_ON_FAIL(slice_reader.ReadExponentialGolomb(&frame_crop_bottom_offset), kFailed);
  }
  // In 64 bits, and a crop larger than the picture refused: either would wrap into a bogus
  // size.
  const uint64_t full_width = 16 * (uint64_t{pic_width_in_mbs_minus1} + 1);
  const uint64_t full_height = 16 * (uint64_t{pic_height_in_mbs_minus1} + 1);
  // Offsets count in steps of two pixels: left 1 and right 2 take 6 off a width of 640 and leave
  // 634.
  const uint64_t crop_width = 2 * (uint64_t{frame_crop_left_offset} + frame_crop_right_offset);
  const uint64_t crop_height = 2 * (uint64_t{frame_crop_top_offset} + frame_crop_bottom_offset);
  // The crop tests come first because they keep the subtractions below from wrapping. A crop equal
  // to the picture is refused too, since it would leave a size of 0.
  if (crop_width >= full_width || crop_height >= full_height ||
      full_width - crop_width > UINT32_MAX || full_height - crop_height > UINT32_MAX) {
    ZAMO_LOG(kLogError) << kLogFunction << ": picture size out of range";
    return kFailed;
  }
  *width = static_cast<uint32_t>(full_width - crop_width);
  *height = static_cast<uint32_t>(full_height - crop_height);
  return 0;
}

#undef RETURN_ON_FAIL

}  // namespace rtcore_qos
