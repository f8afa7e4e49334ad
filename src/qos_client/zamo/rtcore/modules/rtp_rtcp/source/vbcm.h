// Video back-channel message (PSFB format 7): a payload type, a length and a short octet
// string packed in one 64-bit value for writing.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_VBCM_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_VBCM_H_

#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtcp_packet.h"

namespace rtcore_qos {
namespace rtcp {

class Vbcm : public Psfb {
 public:
  static constexpr uint8_t kFeedbackMessageType = 7;
  static constexpr size_t kMaxOctetStringLength = 4;

  // False (warning) for a payload below 12 bytes or an octet string past the payload end.
  bool Parse(const CommonHeader& packet);

  // Payload type in bits 63-48, length in bits 47-32 (its low byte 0..4 is written),
  // octet string in bits 31-0. Call before writing.
  void SetVbcmString(uint64_t vbcm_string);
  uint8_t payload_type() const { return payload_type_; }
  uint16_t length() const { return length_; }
  uint32_t octet_string() const { return octet_string_; }

  size_t BlockLength() const override { return block_length_; }
  bool Create(uint8_t* packet, size_t* index, size_t max_length,
              PacketReadyCallback* callback) const override;

 private:
  uint64_t vbcm_string_ = 0;
  size_t block_length_ = 20;
  uint8_t payload_type_ = 0;
  uint16_t length_ = 0;
  uint32_t octet_string_ = 0;
};

}  // namespace rtcp
}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_VBCM_H_
