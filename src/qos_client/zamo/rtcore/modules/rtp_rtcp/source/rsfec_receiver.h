// Receive end of the Reed-Solomon FEC for one video receive stream: unwraps RED, restores and
// CRC-checks repair packets, feeds everything to its coder and returns rebuilt media packets
// through the callback. RED input is decoded on the caller's thread within the call; plain
// media packets go to the optional worker thread, and what they rebuild is delivered at the
// next AddReceivedPacket call.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RSFEC_RECEIVER_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RSFEC_RECEIVER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace rtcore {
class Clock;
}

namespace rtcore_qos {

struct RTPHeader;
class RecoveredPacketReceiver;

class RsfecReceiver {
 public:
  // `clock` (not owned, may be null for the system clock) times the receive state.
  static std::unique_ptr<RsfecReceiver> Create(RecoveredPacketReceiver* callback, bool own_thread,
                                               int fec_mode, rtcore::Clock* clock = nullptr);
  virtual ~RsfecReceiver() = default;

  // 0, or -1 when the packet is dropped (too long, too short for its repair header, wrong CRC,
  // unparsable). Delivers restored and rebuilt packets before it returns.
  virtual int AddReceivedRedPacket(const RTPHeader& header, const uint8_t* packet, size_t length,
                                   uint8_t rsfec_payload_type) = 0;
  // No caller in this system; refuses everything (-1).
  virtual int AddReceivedAudioPacket(std::vector<std::vector<uint8_t>>* packets,
                                     const uint8_t* packet, size_t length,
                                     uint8_t rsfec_payload_type) = 0;
  // Always 0.
  virtual int AddReceivedPacket(const RTPHeader& header, const uint8_t* packet, size_t length,
                                uint8_t rsfec_payload_type) = 0;
  virtual int RegisterRtpHeaderExtension(int type, uint8_t id) = 0;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RSFEC_RECEIVER_H_
