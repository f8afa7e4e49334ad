// Rewrites the VUI of an H.264 sequence parameter set so that a decoder never holds frames
// back for reordering: the bitstream restriction is added or replaced with
// max_num_reorder_frames 0 and max_dec_frame_buffering = max_num_ref_frames. Given a colour
// space it also writes the video signal type and colour description (the low 8 bits of its
// code points; range 2 is full).
#ifndef COMMON_RTCORE_COMMON_VIDEO_H264_SPS_VUI_REWRITER_H_
#define COMMON_RTCORE_COMMON_VIDEO_H264_SPS_VUI_REWRITER_H_

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/rtcore/common_video/h264/sps_parser.h"
#include "common/rtcore/rtc_base/buffer.h"
#include "common/rtcore/rtc_base/logging.h"

namespace avbase {
class ColorSpace;
}  // namespace avbase

namespace rtc {
class BitWriter;
}  // namespace rtc

namespace rtcore {

// How the rewriter's lines are written: a prefix in front of every line and the severity of
// the note that the VUI was already optimal.
struct RewriterLogStyle {
  const char* prefix = "";
  rtc::Severity optimal_severity = rtc::kLogInfo;
};

class SpsVuiRewriter {
 public:
  enum ParseResult : int32_t {
    kFailure = 0,
    kPocOk = 1,         // pic_order_cnt_type 2 or more: no reordering possible
    kVuiOk = 2,         // the VUI already forbids reordering; nothing written
    kVuiRewritten = 3,  // the new SPS payload was appended to the destination
  };

  // A rewritten SPS is at most this many bytes longer than its input.
  static constexpr size_t kMaxVuiGrowth = 64;

  // `buffer` is the SPS after its NAL header byte, with emulation prevention. The parsed
  // fields go to `sps` for every result but a failure; only kVuiRewritten appends to
  // `destination` (escaped, without the NAL header byte).
  static ParseResult RewriteSps(const uint8_t* buffer, size_t length, std::optional<SpsFields>* sps,
                                rtc::Buffer* destination, const avbase::ColorSpace* color_space,
                                const RewriterLogStyle& log_style = RewriterLogStyle());

  static bool CopyAndRewriteVui(const SpsFields& sps, rtc::BitBuffer* source,
                                rtc::BitWriter* destination, ParseResult* out_vui_rewritten,
                                const RewriterLogStyle& log_style = RewriterLogStyle());
  static bool CopyAndRewriteVuiWithColorSpace(
      const SpsFields& sps, rtc::BitBuffer* source, rtc::BitWriter* destination,
      const avbase::ColorSpace& color_space, ParseResult* out_vui_rewritten,
      const RewriterLogStyle& log_style = RewriterLogStyle());
  static bool AddBitstreamRestriction(rtc::BitWriter* destination, uint32_t max_num_ref_frames,
                                      const RewriterLogStyle& log_style = RewriterLogStyle());
  static bool CopyHrdParameters(rtc::BitBuffer* source, rtc::BitWriter* destination,
                                const RewriterLogStyle& log_style = RewriterLogStyle());
  static bool CopyRemainingBits(rtc::BitBuffer* source, rtc::BitWriter* destination,
                                const RewriterLogStyle& log_style = RewriterLogStyle());
};

}  // namespace rtcore

#endif  // COMMON_RTCORE_COMMON_VIDEO_H264_SPS_VUI_REWRITER_H_
