// Fuzzes the real-time stack's own parsers of received H.264 and HEVC units: the HEVC SPS with
// its short-term reference picture sets, the PPS and slice ids, and the slice-header readers
// with the RCC picture size. Each copy of the input is exactly as long as the input, so the
// sanitizers catch any read past it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/rtcore/rtc_base/checks.h"
#include "common/rtcore/rtc_base/logging.h"
#include "qos_client/zamo/rtcore/common_video/h264/h264_bitstream_parser.h"
#include "qos_client/zamo/rtcore/common_video/h264/pps_parser.h"
#include "qos_client/zamo/rtcore/common_video/h264/sps_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rtcore_qos;
  rtc::LogLine::SetStderrThreshold(rtc::kLogNone);
  const std::vector<uint8_t> input(data, data + size);
  const uint8_t* bytes = input.data();

  if (std::optional<SpsRecord> sps = SpsParser::ParseHevcSps(bytes, size)) {
    RTC_CHECK_LT(sps->num_short_term_ref_pic_sets, kMaxShortTermRefPicSets);
    for (uint32_t i = 0; i < sps->num_short_term_ref_pic_sets; ++i) {
      RTC_CHECK_LE(sps->num_negative_pics[i], kMaxDeltaPocs);
      RTC_CHECK_LE(sps->num_positive_pics[i], kMaxDeltaPocs);
    }
  }
  SpsParser::ParseSps(bytes, size);
  uint32_t pps_id = 0;
  uint32_t sps_id = 0;
  PpsParser::ParsePpsAndSpsIds(bytes, size, &pps_id, &sps_id);
  PpsParser::ParseSlicePpsId(bytes, size);

  H264BitstreamParser parser;
  parser.IsFirstMBOfSlice(bytes, size);
  parser.IsFirstSliceOfH265Pic(bytes, size);
  for (bool rcc : {false, true}) {
    parser.set_non_stand_rcc(rcc);
    uint32_t width = 0;
    uint32_t height = 0;
    parser.ParseWHInRCCSliceHeader(bytes, size, &width, &height);
  }
  return 0;
}
