// Reference picture selection indication (PSFB format 3) carrying a plain 48-bit big-endian
// picture identifier.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RPSI_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RPSI_H_

#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtcp_packet.h"

namespace rtcore_qos {
namespace rtcp {

class Rpsi : public Psfb {
 public:
  static constexpr uint8_t kFeedbackMessageType = 3;
  static constexpr size_t kBlockLength = 20;

  // False (warning) for a short payload or a bad padding count.
  bool Parse(const CommonHeader& packet);
  void SetPayloadType(uint8_t payload_type) { payload_type_ = payload_type; }
  void SetPictureId(uint64_t picture_id);
  uint8_t payload_type() const { return payload_type_; }
  uint64_t picture_id() const { return picture_id_; }

  size_t BlockLength() const override { return block_length_; }
  bool Create(uint8_t* packet, size_t* index, size_t max_length,
              PacketReadyCallback* callback) const override;

 private:
  uint8_t payload_type_ = 0;
  uint64_t picture_id_ = 0;
  size_t block_length_ = kBlockLength;
};

}  // namespace rtcp
}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RPSI_H_
