// Receive side of ULPFEC: splits incoming RED packets into media and parity packets, feeds
// them to an XOR coder and hands every media packet, received or rebuilt, to a callback.
// Thread-safe; the lock is never held while the callback runs.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_ULPFEC_RECEIVER_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_ULPFEC_RECEIVER_H_

#include <cstddef>
#include <cstdint>
#include <memory>

namespace rtcore_qos {

struct RTPHeader;
class RecoveredPacketReceiver;

struct FecPacketCounter {
  size_t num_packets = 0;
  size_t num_fec_packets = 0;
  size_t num_recovered_packets = 0;
  int64_t first_packet_time_ms = -1;
};

class UlpfecReceiver {
 public:
  static std::unique_ptr<UlpfecReceiver> Create(uint32_t ssrc, RecoveredPacketReceiver* callback);
  virtual ~UlpfecReceiver() = default;

  // 0, or -1 (with a warning, nothing kept) for another SSRC, an over-long or malformed packet.
  virtual int32_t AddReceivedRedPacket(const RTPHeader& rtp_header,
                                       const uint8_t* incoming_rtp_packet, size_t packet_length,
                                       uint8_t ulpfec_payload_type) = 0;
  virtual int32_t DecodeAndDeliver() = 0;
  virtual FecPacketCounter PacketCounter() const = 0;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_ULPFEC_RECEIVER_H_
