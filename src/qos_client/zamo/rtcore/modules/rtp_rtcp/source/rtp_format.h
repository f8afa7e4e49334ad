// Turns one encoded video frame into RTP payloads.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_FORMAT_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_FORMAT_H_

#include <cstddef>
#include <cstdint>

namespace rtcore_qos {

class RTPFragmentationHeader;
class RtpPacketToSend;

// H.264 packetization modes of the RTP video header.
enum class H264PacketizationMode : int32_t {
  NonInterleaved = 0,  // single NAL unit, STAP-A and FU-A packets
  SingleNalUnit = 1,   // every NAL unit in a packet of its own
};

// One packetizer serves one frame: SetPayloadData once, then NextPacket until it returns
// false. The payload must stay valid until then.
class RtpPacketizer {
 public:
  virtual ~RtpPacketizer() = default;

  // Returns the number of packets planned.
  virtual size_t SetPayloadData(const uint8_t* payload, size_t payload_size,
                                const RTPFragmentationHeader* fragmentation) = 0;
  // Fills the payload and marker bit of `packet`; false when no packet is left.
  virtual bool NextPacket(RtpPacketToSend* packet) = 0;
  virtual int PacketProtection() const = 0;
  virtual int PacketStorage(int retransmission_settings) const = 0;
  virtual const char* ClassName() const = 0;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_FORMAT_H_
