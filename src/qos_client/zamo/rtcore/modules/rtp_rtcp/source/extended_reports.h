// RTCP extended report (packet type 207) with RRTR, DLRR, VoIP metrics and target bitrate
// blocks; other block types are skipped when read.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_EXTENDED_REPORTS_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_EXTENDED_REPORTS_H_

#include <optional>

#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtcp_packet.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/xr_blocks.h"

namespace rtcore_qos {
namespace rtcp {

class ExtendedReports : public RtcpPacket {
 public:
  static constexpr uint8_t kPacketType = 207;

  // False (warning) for a payload below 4 bytes or a block past its end.
  bool Parse(const CommonHeader& packet);

  void SetSenderSsrc(uint32_t ssrc) { sender_ssrc_ = ssrc; }
  void SetRrtr(const Rrtr& rrtr);
  void AddDlrrItem(const DlrrItem& item) { dlrr_.AddDlrrItem(item); }
  void SetVoipMetric(const VoipMetric& voip_metric);
  void SetTargetBitrate(const TargetBitrate& target_bitrate);

  uint32_t sender_ssrc() const { return sender_ssrc_; }
  const std::optional<Rrtr>& rrtr() const { return rrtr_block_; }
  const Dlrr& dlrr() const { return dlrr_; }
  const std::optional<VoipMetric>& voip_metric() const { return voip_metric_block_; }
  const std::optional<TargetBitrate>& target_bitrate() const { return target_bitrate_; }

  size_t BlockLength() const override;
  bool Create(uint8_t* packet, size_t* index, size_t max_length,
              PacketReadyCallback* callback) const override;

 private:
  uint32_t sender_ssrc_ = 0;
  std::optional<Rrtr> rrtr_block_;
  Dlrr dlrr_;
  std::optional<VoipMetric> voip_metric_block_;
  std::optional<TargetBitrate> target_bitrate_;
};

}  // namespace rtcp
}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_EXTENDED_REPORTS_H_
