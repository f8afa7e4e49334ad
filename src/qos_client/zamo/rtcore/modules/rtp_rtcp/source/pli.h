// Picture loss indication (PSFB format 1) and rapid resynchronisation request (RTPFB format 5):
// the common feedback alone.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_PLI_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_PLI_H_

#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtcp_packet.h"

namespace rtcore_qos {
namespace rtcp {

class Pli : public Psfb {
 public:
  static constexpr uint8_t kFeedbackMessageType = 1;
  // False (warning) for a payload below 8 bytes.
  bool Parse(const CommonHeader& packet);
  size_t BlockLength() const override { return kHeaderLength + kCommonFeedbackLength; }
  bool Create(uint8_t* packet, size_t* index, size_t max_length,
              PacketReadyCallback* callback) const override;
};

class RapidResyncRequest : public Rtpfb {
 public:
  static constexpr uint8_t kFeedbackMessageType = 5;
  // False (warning) unless the payload is exactly 8 bytes.
  bool Parse(const CommonHeader& packet);
  size_t BlockLength() const override { return kHeaderLength + kCommonFeedbackLength; }
  bool Create(uint8_t* packet, size_t* index, size_t max_length,
              PacketReadyCallback* callback) const override;
};

}  // namespace rtcp
}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_PLI_H_
