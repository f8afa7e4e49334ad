// The 8-byte entry of TMMBR and TMMBN: SSRC, maximum total media bitrate and overhead; and the
// two packets built from it (RTPFB formats 3 and 4).
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_TMMB_ITEM_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_TMMB_ITEM_H_

#include <vector>

#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtcp_packet.h"

namespace rtcore_qos {
namespace rtcp {

class TmmbItem {
 public:
  static constexpr size_t kLength = 8;

  TmmbItem() = default;
  TmmbItem(uint32_t ssrc, uint64_t bitrate_bps, uint16_t overhead)
      : ssrc_(ssrc), bitrate_bps_(bitrate_bps), packet_overhead_(overhead) {}

  // False (error) when the bitrate overflows 64 bits.
  bool Parse(const uint8_t* buffer);
  void Create(uint8_t* buffer) const;

  void SetPacketOverhead(uint16_t overhead) { packet_overhead_ = overhead; }  // 0..511
  uint32_t ssrc() const { return ssrc_; }
  uint64_t bitrate_bps() const { return bitrate_bps_; }
  uint16_t packet_overhead() const { return packet_overhead_; }

 private:
  uint32_t ssrc_ = 0;
  uint64_t bitrate_bps_ = 0;
  uint16_t packet_overhead_ = 0;
};

// The shared body of TMMBR and TMMBN: the common feedback and a list of items.
class TmmbPacket : public Rtpfb {
 public:
  void AddTmmbr(const TmmbItem& item) { items_.push_back(item); }
  const std::vector<TmmbItem>& items() const { return items_; }

  size_t BlockLength() const override;
  bool Create(uint8_t* packet, size_t* index, size_t max_length,
              PacketReadyCallback* callback) const override;

 protected:
  explicit TmmbPacket(uint8_t format) : format_(format) {}
  // Reads the common feedback and the items; false at the first overflowing item.
  bool ParseItems(const CommonHeader& packet);

 private:
  const uint8_t format_;
  std::vector<TmmbItem> items_;
};

class Tmmbr : public TmmbPacket {
 public:
  static constexpr uint8_t kFeedbackMessageType = 3;
  Tmmbr() : TmmbPacket(kFeedbackMessageType) {}
  // False (warning) for a payload below 16 bytes or not a multiple of 8.
  bool Parse(const CommonHeader& packet);
};

class Tmmbn : public TmmbPacket {
 public:
  static constexpr uint8_t kFeedbackMessageType = 4;
  Tmmbn() : TmmbPacket(kFeedbackMessageType) {}
  // False (warning) for a payload below 8 bytes or not a multiple of 8; may carry no item.
  bool Parse(const CommonHeader& packet);
};

}  // namespace rtcp
}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_TMMB_ITEM_H_
