// The makers' SNFS feedback (PSFB format 16): a TLV message. Received ones (message types 0
// and 4) carry a bitmask, a small level and a screen-weak value; the acknowledgement (type 3)
// is written with a value and the message id it answers.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_SNFS_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_SNFS_H_

#include <optional>
#include <string>

#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtcp_packet.h"

namespace rtcore_qos {
namespace rtcp {

class Snfs : public Psfb {
 public:
  static constexpr uint8_t kFeedbackMessageType = 16;
  static constexpr uint8_t kTagText = 1;
  static constexpr uint8_t kTagBitmask = 2;
  static constexpr uint8_t kTagSmallLevel = 3;
  static constexpr uint8_t kTagScreenWeak = 4;
  static constexpr uint8_t kTagValue = 5;
  static constexpr uint8_t kMsgTypeAck = 3;

  // False for message types other than 0 and 4 (silently) or without any of tags 2, 3, 4.
  bool Parse(const CommonHeader& packet);

  void SetBitmask(uint8_t bitmask) { bitmask_ = bitmask; }
  void SetSmallLevel(uint8_t level) { small_level_ = level; }
  void SetScreenWeak(uint8_t weak) { screen_weak_ = weak; }
  void SetValue(uint32_t value) { value_ = value; }
  void SetText(std::string text) { text_ = std::move(text); }
  void SetMsgId(uint16_t id) { msg_id_ = id; }
  void SetMsgType(uint8_t type) { msg_type_ = type & 0x0f; }

  const std::optional<uint8_t>& bitmask() const { return bitmask_; }
  const std::optional<uint8_t>& small_level() const { return small_level_; }
  const std::optional<uint8_t>& screen_weak() const { return screen_weak_; }
  const std::optional<uint32_t>& value() const { return value_; }
  const std::string& text() const { return text_; }
  uint16_t msg_id() const { return msg_id_; }
  uint8_t msg_type() const { return msg_type_; }

  size_t BlockLength() const override { return (UnpaddedLength() + 3) & ~size_t{3}; }
  bool Create(uint8_t* packet, size_t* index, size_t max_length,
              PacketReadyCallback* callback) const override;

 private:
  size_t UnpaddedLength() const;

  std::optional<uint8_t> bitmask_;
  std::optional<uint8_t> small_level_;
  std::optional<uint8_t> screen_weak_;
  std::optional<uint32_t> value_;
  std::string text_;
  uint16_t msg_id_ = 0;
  uint8_t msg_type_ = 0;
};

}  // namespace rtcp
}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_SNFS_H_
