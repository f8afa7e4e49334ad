// Rewrites the VUI of an H.264 sequence parameter set so that a decoder never holds frames
// back for reordering: the bitstream restriction is added or replaced with
// max_num_reorder_frames 0 and max_dec_frame_buffering = max_num_ref_frames. Given a colour
// space it also writes the video signal type and colour description.
#ifndef COMMON_RTCORE_COMMON_VIDEO_H264_SPS_VUI_REWRITER_H_
#define COMMON_RTCORE_COMMON_VIDEO_H264_SPS_VUI_REWRITER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/rtcore/common_video/h264/sps_parser.h"

namespace rtcore {

class BitReader;
class BitWriter;

// The colour information the rewriter writes (ISO/IEC 23001-8 code points; range 2 is full).
struct SpsColorSpace {
  uint8_t primaries = 2;
  uint8_t transfer = 2;
  uint8_t matrix = 2;
  int32_t range = 0;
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
                                std::vector<uint8_t>* destination,
                                const SpsColorSpace* color_space);

  static bool CopyAndRewriteVui(const SpsFields& sps, BitReader* source, BitWriter* destination,
                                ParseResult* out_vui_rewritten);
  static bool CopyAndRewriteVuiWithColorSpace(const SpsFields& sps, BitReader* source,
                                              BitWriter* destination,
                                              const SpsColorSpace& color_space,
                                              ParseResult* out_vui_rewritten);
  static bool AddBitstreamRestriction(BitWriter* destination, uint32_t max_num_ref_frames);
  static bool CopyHrdParameters(BitReader* source, BitWriter* destination);
  static bool CopyRemainingBits(BitReader* source, BitWriter* destination);
};

}  // namespace rtcore

#endif  // COMMON_RTCORE_COMMON_VIDEO_H264_SPS_VUI_REWRITER_H_
