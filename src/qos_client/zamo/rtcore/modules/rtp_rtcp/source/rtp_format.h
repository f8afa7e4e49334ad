// The video payload formats of the RTP stack: a packetizer turns one encoded frame into RTP
// payloads, a depacketizer turns one received payload back into decoder bytes and its video
// header. The factories pick the format for a codec type.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_FORMAT_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "qos_client/zamo/rtcore/common_types/encoded_image.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_video_header.h"

namespace rtcore_qos {

class RtpPacketToSend;

// One packetizer serves one frame: SetPayloadData once, then NextPacket until it returns
// false. The payload must stay valid until then.
class RtpPacketizer {
 public:
  // None for a codec type without a format (VP8 and VP9 among them). H.264 needs
  // `rtp_type_header` for its packetization mode (fatal check).
  static std::unique_ptr<RtpPacketizer> Create(RtpVideoCodecTypes type, size_t max_payload_len,
                                               size_t last_packet_reduction_len,
                                               const RtpVideoHeaderH264* rtp_type_header,
                                               FrameType frame_type);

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

// What a depacketizer makes of one payload. `payload` points into the received payload or
// into the depacketizer's own buffer, and stays valid until its next Parse or destruction.
struct DepacketizedPayload {
  const uint8_t* payload = nullptr;
  size_t payload_length = 0;
  FrameType frame_type = kVideoFrameDelta;
  RtpVideoHeaderRecord video;
};

// One depacketizer per received packet.
class RtpDepacketizer {
 public:
  // None for a codec type without a format.
  static std::unique_ptr<RtpDepacketizer> Create(RtpVideoCodecTypes type);

  virtual ~RtpDepacketizer() = default;

  // False for a payload that does not parse; `parsed_payload` is required (fatal check).
  virtual bool Parse(DepacketizedPayload* parsed_payload, const uint8_t* payload,
                     size_t payload_size) = 0;
  // The stream writes the picture size into its non-I slice headers.
  virtual void SetNonStandRcc(bool non_stand_rcc) = 0;
};

// Sizes of the packets that carry `payload_len` bytes in packets of `capacity` bytes, the last
// of which leaves `last_packet_reduction_len` of them free: as few packets as fit, but at
// least `min_packets`, balanced so that the first ones are a byte smaller than the later ones
// and the last is shorter by the reduction, though never empty. Nothing for an empty payload.
std::vector<size_t> SplitAboutEqually(size_t payload_len, size_t capacity,
                                      size_t last_packet_reduction_len, size_t min_packets);

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_FORMAT_H_
