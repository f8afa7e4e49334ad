// The generic video payload format for codecs without one of their own: every packet starts
// with a one-byte header (0x01 key frame, 0x02 first packet of the frame), and the frame is
// split evenly, the last packet leaving room for its longer header extensions.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_FORMAT_VIDEO_GENERIC_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_FORMAT_VIDEO_GENERIC_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_format.h"

namespace rtcore_qos {

class RtpPacketizerGeneric : public RtpPacketizer {
 public:
  // `max_payload_len` must exceed `last_packet_reduction_len` (fatal check).
  RtpPacketizerGeneric(FrameType frame_type, size_t max_payload_len,
                       size_t last_packet_reduction_len);
  ~RtpPacketizerGeneric() override;

  // The fragmentation header is not used.
  size_t SetPayloadData(const uint8_t* payload, size_t payload_size,
                        const RTPFragmentationHeader* fragmentation) override;
  bool NextPacket(RtpPacketToSend* packet) override;
  int PacketProtection() const override { return 1; }
  int PacketStorage(int /*retransmission_settings*/) const override { return 1; }
  const char* ClassName() const override { return "RtpPacketizerGeneric"; }

 private:
  const FrameType frame_type_;
  const size_t max_payload_len_;  // header byte included
  const size_t last_packet_reduction_len_;
  const uint8_t* payload_ = nullptr;  // the bytes not yet sent
  std::vector<size_t> packet_sizes_;  // of the packets not yet sent, in reverse order
  uint8_t generic_header_ = 0;        // for the next packet
};

class RtpDepacketizerGeneric : public RtpDepacketizer {
 public:
  bool Parse(DepacketizedPayload* parsed_payload, const uint8_t* payload,
             size_t payload_size) override;
  void SetNonStandRcc(bool /*non_stand_rcc*/) override {}
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_FORMAT_VIDEO_GENERIC_H_
