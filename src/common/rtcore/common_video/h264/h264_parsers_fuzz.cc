// Fuzzes the H.264 parsers of encoded input: NAL splitting, SPS and PPS parsing, slice
// headers and the SPS VUI rewriter. Each copy of the input is exactly as long as the input,
// so the sanitizers catch any read past it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/rtcore/common_video/h264/h264_bitstream_parser.h"
#include "common/rtcore/common_video/h264/h264_common.h"
#include "common/rtcore/common_video/h264/pps_parser.h"
#include "common/rtcore/common_video/h264/sps_parser.h"
#include "common/rtcore/common_video/h264/sps_vui_rewriter.h"
#include "common/rtcore/rtc_base/color_space.h"
#include "common/rtcore/rtc_base/logging.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rtc::LogLine::SetStderrThreshold(rtc::kLogNone);
  std::vector<uint8_t> input(data, data + size);
  const uint8_t* bytes = input.data();

  rtcore::SpsParser::ParseSps(bytes, size);
  rtcore::PpsParser::ParsePps(bytes, size);

  std::optional<rtcore::SpsFields> sps;
  rtc::Buffer out;
  rtcore::SpsVuiRewriter::RewriteSps(bytes, size, &sps, &out, nullptr);
  if (size > 0) {
    avbase::ColorSpace cs;
    cs.SetPrimaries(bytes[0]);
    cs.SetTransfer(static_cast<uint8_t>(bytes[0] >> 1));
    cs.SetMatrix(static_cast<uint8_t>(bytes[0] >> 2));
    cs.SetRange(bytes[0] & 3);
    out.Clear();
    if (rtcore::SpsVuiRewriter::RewriteSps(bytes, size, &sps, &out, &cs) ==
        rtcore::SpsVuiRewriter::kVuiRewritten) {
      // The rewritten SPS must parse again and stay within the growth bound.
      if (!rtcore::SpsParser::ParseSps(out.data(), out.size())) __builtin_trap();
      if (out.size() > 2 * (size + rtcore::SpsVuiRewriter::kMaxVuiGrowth)) __builtin_trap();
    }
  }

  rtcore::H264BitstreamParser parser;
  parser.ParseBitstream(bytes, size);
  int qp = 0;
  parser.GetLastSliceQp(&qp);
  return 0;
}
