// Records of the send path's congestion-control bookkeeping: what was sent per transport-wide
// sequence number, who wants to hear of it, and the sent-packet notice of the transport.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_CONGESTION_CONTROLLER_RTP_PACKET_FEEDBACK_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_CONGESTION_CONTROLLER_RTP_PACKET_FEEDBACK_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_packet_sender.h"

namespace rtcore_qos {

struct PacketFeedback {
  int64_t creation_time_ms = -1;
  int64_t arrival_time_ms = -1;  // local clock; -1: not received
  int64_t send_time_ms = -1;     // -1 until the packet left the transport
  uint16_t sequence_number = 0;
  int64_t long_sequence_number = 0;
  size_t payload_size = 0;
  int64_t unacknowledged_data = 0;
  uint16_t local_net_id = 0;
  uint16_t remote_net_id = 0;
  PacedPacketInfo pacing_info;
};

class PacketFeedbackObserver {
 public:
  virtual ~PacketFeedbackObserver() = default;
  virtual void OnPacketAdded(uint32_t ssrc, uint16_t sequence_number) = 0;
  virtual void OnPacketFeedbackVector(const std::vector<PacketFeedback>& packet_feedback_vector) = 0;
};

// A packet that left the transport.
struct SentPacketInfo {
  uint16_t rtp_sequence_number = 0;
  uint32_t ssrc = 0;
  // Transport-wide number, -1: none. Wider than 16 bits so that number 65535 is not "none".
  int32_t packet_id = -1;
  int64_t send_time_ms = 0;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_CONGESTION_CONTROLLER_RTP_PACKET_FEEDBACK_H_
