// The real-time stack's sequence parameter set parsers: the shared H.264 parser, which stops
// at vui_parameters_present_flag here, and an HEVC parser for the picture size. Both return
// one record; a failed parse gives none. Stateless.
#ifndef QOS_CLIENT_ZAMO_RTCORE_COMMON_VIDEO_H264_SPS_PARSER_H_
#define QOS_CLIENT_ZAMO_RTCORE_COMMON_VIDEO_H264_SPS_PARSER_H_

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/rtcore/common_video/h264/sps_parser.h"

namespace rtc {
class BitBuffer;
}  // namespace rtc

namespace rtcore_qos {

// The bounds H.265 puts on conforming streams: 64 short-term reference picture sets in the
// SPS (one more may follow in a slice header) of at most 16 pictures per direction.
constexpr size_t kMaxShortTermRefPicSets = 65;
constexpr size_t kMaxDeltaPocs = 16;

// The H.264 fields of the shared parser. HEVC fills width, height, id and
// log2_max_pic_order_cnt_lsb_minus4 of those, and the short-term reference picture sets
// below, which later sets are predicted from.
struct SpsRecord : rtcore::SpsFields {
  uint32_t num_short_term_ref_pic_sets = 0;
  uint32_t num_negative_pics[kMaxShortTermRefPicSets] = {};
  uint32_t num_positive_pics[kMaxShortTermRefPicSets] = {};
  uint32_t num_delta_pocs[kMaxShortTermRefPicSets] = {};
  int32_t delta_poc_s0[kMaxShortTermRefPicSets][kMaxDeltaPocs] = {};
  int32_t delta_poc_s1[kMaxShortTermRefPicSets][kMaxDeltaPocs] = {};
};

class SpsParser {
 public:
  // `data` is an H.264 SPS after its one-byte NAL header, with emulation prevention.
  static std::optional<SpsRecord> ParseSps(const uint8_t* data, size_t length);
  // Unescaped H.264 SPS bits; leaves `reader` just after vui_parameters_present_flag.
  static std::optional<SpsRecord> ReadSpsUpToVui(rtc::BitBuffer* reader);

  // `data` is an HEVC SPS after its two-byte NAL header, with emulation prevention. Assumes
  // 4:2:0 sampling; reads up to vui_parameters_present_flag.
  static std::optional<SpsRecord> ParseHevcSps(const uint8_t* data, size_t length);
  static std::optional<SpsRecord> ReadHevcSps(rtc::BitBuffer* reader);

  // Reads short-term reference picture set `idx` into `sps`; false for a set that does not
  // parse or does not fit the record.
  static bool ReadShortTermRefPicSet(rtc::BitBuffer* reader, uint32_t idx, SpsRecord* sps);
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_COMMON_VIDEO_H264_SPS_PARSER_H_
