// Generic NACK (RTPFB format 1). A long list is written as several packets.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_NACK_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_NACK_H_

#include <vector>

#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtcp_packet.h"

namespace rtcore_qos {
namespace rtcp {

class Nack : public Rtpfb {
 public:
  static constexpr uint8_t kFeedbackMessageType = 1;

  // False (warning) for a payload below 12 bytes.
  bool Parse(const CommonHeader& packet);

  // Copies and packs the list (once per object).
  void SetPacketIds(const uint16_t* nack_list, size_t length);
  // As above with `extra` appended as one more number.
  void SetPacketIds(const uint16_t* nack_list, size_t length, uint16_t extra);
  const std::vector<uint16_t>& packet_ids() const { return packet_ids_; }

  size_t BlockLength() const override;
  bool Create(uint8_t* packet, size_t* index, size_t max_length,
              PacketReadyCallback* callback) const override;

  struct PackedNack {
    uint16_t first_pid = 0;
    uint16_t bitmask = 0;
  };
  const std::vector<PackedNack>& packed() const { return packed_; }

 private:
  static constexpr size_t kNackItemLength = 4;
  void Pack();
  void Unpack();

  std::vector<PackedNack> packed_;
  std::vector<uint16_t> packet_ids_;
};

}  // namespace rtcp
}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_NACK_H_
