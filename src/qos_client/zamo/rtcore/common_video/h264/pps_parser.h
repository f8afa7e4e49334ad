// The real-time stack's picture parameter set helpers: the shared PPS parser, and the
// identifiers that the payload formats read from PPS and slice NAL units. Stateless.
#ifndef QOS_CLIENT_ZAMO_RTCORE_COMMON_VIDEO_H264_PPS_PARSER_H_
#define QOS_CLIENT_ZAMO_RTCORE_COMMON_VIDEO_H264_PPS_PARSER_H_

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/rtcore/common_video/h264/pps_parser.h"

namespace rtcore_qos {

class PpsParser {
 public:
  // `data` is a PPS after its NAL header byte, with emulation prevention.
  static std::optional<rtcore::PpsFields> ParsePps(const uint8_t* data, size_t length);
  // The first two fields of a PPS (after its NAL header byte); false when they do not parse.
  static bool ParsePpsAndSpsIds(const uint8_t* data, size_t length, uint32_t* pps_id,
                                uint32_t* sps_id);
  // pic_parameter_set_id of a slice header (`data` after the NAL header byte).
  static std::optional<uint32_t> ParseSlicePpsId(const uint8_t* data, size_t length);
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_COMMON_VIDEO_H264_PPS_PARSER_H_
