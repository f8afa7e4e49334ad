/*
 * Reads H.264 picture parameter sets and the PPS id that a slice refers to. The full parse hands
 * the still escaped bytes to the shared parser, while the two id readers unescape into a local
 * buffer and read Exp-Golomb fields from its start. No state is kept between calls.
 */
#include "qos_client/zamo/rtcore/common_video/h264/pps_parser.h"

#include <vector>

#include "common/rtcore/rtc_base/bit_buffer.h"
#include "common/rtcore/rtc_base/checks.h"
#include "qos_client/zamo/rtcore/common_video/h264/h264_common.h"

namespace rtcore_qos {

std::optional<rtcore::PpsFields> PpsParser::ParsePps(const uint8_t* data, size_t length) {
  return rtcore::PpsParser::ParsePps(data, length);
}

bool PpsParser::ParsePpsAndSpsIds(const uint8_t* data, size_t length, uint32_t* pps_id,
                                  uint32_t* sps_id) {
  RTC_CHECK(pps_id != nullptr && sps_id != nullptr);
  std::vector<uint8_t> rbsp = H264::UnescapeRbsp(data, length);
  rtc::BitBuffer reader(rbsp.data(), rbsp.size());
  // The reads run in order, so on a false return pps_id may already be written while sps_id is
  // not.
  return reader.ReadExponentialGolomb(pps_id) && reader.ReadExponentialGolomb(sps_id);
}

std::optional<uint32_t> PpsParser::ParseSlicePpsId(const uint8_t* data, size_t length) {
  std::vector<uint8_t> rbsp = H264::UnescapeRbsp(data, length);
  rtc::BitBuffer reader(rbsp.data(), rbsp.size());
  uint32_t first_mb_in_slice = 0;
  uint32_t slice_type = 0;
  uint32_t pps_id = 0;
  // The id is the third field, and the two before it have variable length, so they must be read to
  // reach it.
  if (!reader.ReadExponentialGolomb(&first_mb_in_slice) ||
      !reader.ReadExponentialGolomb(&slice_type) || !reader.ReadExponentialGolomb(&pps_id)) {
    return std::nullopt;
  }
  return pps_id;
}

}  // namespace rtcore_qos
