// The TMMBR bounding set: of the (SSRC, bitrate, per-packet overhead) requests held from several
// receivers, the ones that limit the sender, i.e. the lower envelope of the lines
// bitrate + overhead x packet rate. Stateless helpers.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_TMMBR_HELP_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_TMMBR_HELP_H_

#include <cstdint>
#include <vector>

#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/tmmb_item.h"

namespace rtcore_qos {

class TMMBRHelp {
 public:
  // Consumes the candidates; items with a bitrate of 0 never enter the set.
  static std::vector<rtcp::TmmbItem> FindBoundingSet(std::vector<rtcp::TmmbItem> candidates);
  // True when some item of the set has `ssrc`.
  static bool IsOwner(const std::vector<rtcp::TmmbItem>& bounding_set, uint32_t ssrc);
  // The smallest bitrate of the set; 2^64 - 1 for an empty set.
  static uint64_t CalcMinBitrate(const std::vector<rtcp::TmmbItem>& bounding_set);
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_TMMBR_HELP_H_
