// RTCP receiver report (packet type 201) with up to 31 report blocks.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RECEIVER_REPORT_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RECEIVER_REPORT_H_

#include <vector>

#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/report_block.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtcp_packet.h"

namespace rtcore_qos {
namespace rtcp {

class ReceiverReport : public RtcpPacket {
 public:
  static constexpr uint8_t kPacketType = 201;
  static constexpr size_t kMaxNumberOfReportBlocks = 0x1f;

  // False (warning) when the payload cannot hold the SSRC and the counted blocks.
  bool Parse(const CommonHeader& packet);

  void SetSenderSsrc(uint32_t ssrc) { sender_ssrc_ = ssrc; }
  // False (warning) with 31 blocks present.
  bool AddReportBlock(const ReportBlock& block);

  uint32_t sender_ssrc() const { return sender_ssrc_; }
  const std::vector<ReportBlock>& report_blocks() const { return report_blocks_; }

  size_t BlockLength() const override;
  bool Create(uint8_t* packet, size_t* index, size_t max_length,
              PacketReadyCallback* callback) const override;

 private:
  uint32_t sender_ssrc_ = 0;
  std::vector<ReportBlock> report_blocks_;
};

}  // namespace rtcp
}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RECEIVER_REPORT_H_
