// RTCP application-defined packet (packet type 204).
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_APP_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_APP_H_

#include "common/rtcore/rtc_base/buffer.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtcp_packet.h"

namespace rtcore_qos {
namespace rtcp {

class App : public RtcpPacket {
 public:
  static constexpr uint8_t kPacketType = 204;

  void SetSubType(uint8_t sub_type);  // below 32
  void SetSsrc(uint32_t ssrc) { ssrc_ = ssrc; }
  void SetName(uint32_t name) { name_ = name; }
  // The length must be a multiple of 4: no padding is added.
  void SetData(const uint8_t* data, size_t data_length);

  // Takes sub type, SSRC, name and data from a parsed header of type 204. False, with this
  // packet unchanged, unless the payload holds SSRC and name and is a multiple of 4 bytes.
  bool Parse(const CommonHeader& packet);

  uint8_t sub_type() const { return sub_type_; }
  uint32_t ssrc() const { return ssrc_; }
  uint32_t name() const { return name_; }
  const rtc::Buffer& data() const { return data_; }

  size_t BlockLength() const override { return kHeaderLength + 8 + data_.size(); }
  bool Create(uint8_t* packet, size_t* index, size_t max_length,
              PacketReadyCallback* callback) const override;

 private:
  uint8_t sub_type_ = 0;
  uint32_t ssrc_ = 0;
  uint32_t name_ = 0;
  rtc::Buffer data_;
};

}  // namespace rtcp
}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_APP_H_
