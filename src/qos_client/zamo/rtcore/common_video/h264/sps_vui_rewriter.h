// The real-time stack's SPS VUI rewriter: the shared rewriter without a colour space, with
// the stack's log lines. Both RTP directions run it on every SPS so that no decoder holds
// frames back for reordering.
#ifndef QOS_CLIENT_ZAMO_RTCORE_COMMON_VIDEO_H264_SPS_VUI_REWRITER_H_
#define QOS_CLIENT_ZAMO_RTCORE_COMMON_VIDEO_H264_SPS_VUI_REWRITER_H_

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/rtcore/common_video/h264/sps_vui_rewriter.h"
#include "common/rtcore/rtc_base/buffer.h"
#include "qos_client/zamo/rtcore/common_video/h264/sps_parser.h"

namespace rtc {
class BitBuffer;
class BitWriter;
}  // namespace rtc

namespace rtcore_qos {

class SpsVuiRewriter {
 public:
  enum RewriteResult : int32_t {
    kRewriteFailed = rtcore::SpsVuiRewriter::kFailure,
    kPocNoReorder = rtcore::SpsVuiRewriter::kPocOk,
    kVuiAlreadyOptimal = rtcore::SpsVuiRewriter::kVuiOk,
    kSpsRewritten = rtcore::SpsVuiRewriter::kVuiRewritten,
  };

  // `buffer` is the SPS after its NAL header byte, with emulation prevention. `sps` is filled
  // whenever the SPS parsed; only kSpsRewritten appends (escaped) to `destination`, which
  // must not be null.
  static RewriteResult ParseAndRewriteSps(const uint8_t* buffer, size_t length,
                                          std::optional<SpsRecord>* sps, rtc::Buffer* destination);

  static bool CopyAndRewriteVui(const SpsRecord& sps, rtc::BitBuffer* source,
                                rtc::BitWriter* destination, RewriteResult* out_vui_rewritten);
  static bool AddBitstreamRestriction(rtc::BitWriter* destination, uint32_t max_num_ref_frames);
  static bool CopyHrdParameters(rtc::BitBuffer* source, rtc::BitWriter* destination);
  static bool CopyRemainingBits(rtc::BitBuffer* source, rtc::BitWriter* destination);
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_COMMON_VIDEO_H264_SPS_VUI_REWRITER_H_
