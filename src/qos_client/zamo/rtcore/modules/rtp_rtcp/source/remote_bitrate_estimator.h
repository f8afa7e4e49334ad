// The receive side's bandwidth estimator as the call and the RTP/RTCP modules see it. The call
// hands it every received RTP packet; a module reads its latest estimate for TMMBR.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_REMOTE_BITRATE_ESTIMATOR_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_REMOTE_BITRATE_ESTIMATOR_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qos_client/zamo/rtcore/common_types/call_stats.h"

namespace rtcore_qos {

struct RTPHeader;

class RemoteBitrateEstimator : public CallStatsObserver {
 public:
  ~RemoteBitrateEstimator() override = default;

  virtual void IncomingPacket(int64_t arrival_time_ms, size_t payload_size,
                              const RTPHeader& header) = 0;
  virtual void RemoveStream(uint32_t ssrc) = 0;
  // The estimate in bps and the SSRCs it covers; false while there is none.
  virtual bool LatestEstimate(std::vector<uint32_t>* ssrcs, uint32_t* bitrate_bps) const = 0;
  virtual void SetMinBitrate(int min_bitrate_bps) = 0;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_REMOTE_BITRATE_ESTIMATOR_H_
