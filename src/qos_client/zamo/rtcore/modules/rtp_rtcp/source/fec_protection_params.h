// The FEC parameter set and the network figures that the video sender hands to its FEC
// generators.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_FEC_PROTECTION_PARAMS_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_FEC_PROTECTION_PARAMS_H_

#include <cstdint>

namespace rtcore_qos {

struct FecProtectionParams {
  int32_t fec_rate = 0;  // protection factor, 0..255 in 1/256 units
  int32_t max_fec_frames = 0;
  int32_t fec_mask_type = 0;  // 0 random, 1 bursty
};

struct NetworkParameters {
  uint32_t bitrate_bps = 0;
  uint8_t congestion_loss_rate = 0;  // 1/256 units, as the other loss rates
  uint8_t background_loss_rate = 0;
  uint8_t is_more_like_congestion = 0;
  int64_t rtt = 0;  // ms
  uint8_t downlink_loss_rate = 0;
  int64_t downlink_rtt = 0;  // ms
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_FEC_PROTECTION_PARAMS_H_
