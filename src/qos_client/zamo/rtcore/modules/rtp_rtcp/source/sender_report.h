// RTCP sender report (packet type 200) with up to 31 report blocks.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_SENDER_REPORT_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_SENDER_REPORT_H_

#include <vector>

#include "common/rtcore/rtc_base/ntp_time.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/report_block.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtcp_packet.h"

namespace rtcore_qos {
namespace rtcp {

// Holds one report, either filled by Parse or built with the setters and AddReportBlock and then
// written by Create. A field that was never set goes out as its default, and the class takes no
// lock of its own.
class SenderReport : public RtcpPacket {
 public:
  static constexpr uint8_t kPacketType = 200;
  static constexpr size_t kMaxNumberOfReportBlocks = 0x1f;

  // False (warning) when the payload cannot hold the sender info and the counted blocks.
  bool Parse(const CommonHeader& packet);

  void SetSenderSsrc(uint32_t ssrc) { sender_ssrc_ = ssrc; }
  void SetNtp(rtcore::NtpTime ntp) { ntp_ = ntp; }
  void SetRtpTimestamp(uint32_t timestamp) { rtp_timestamp_ = timestamp; }
  void SetPacketCount(uint32_t packet_count) { sender_packet_count_ = packet_count; }
  void SetOctetCount(uint32_t octet_count) { sender_octet_count_ = octet_count; }
  // False (warning) with 31 blocks present.
  bool AddReportBlock(const ReportBlock& block);

  uint32_t sender_ssrc() const { return sender_ssrc_; }
  rtcore::NtpTime ntp() const { return ntp_; }
  uint32_t rtp_timestamp() const { return rtp_timestamp_; }
  uint32_t sender_packet_count() const { return sender_packet_count_; }
  uint32_t sender_octet_count() const { return sender_octet_count_; }
  // The reference shows the live list, so a later Parse or AddReportBlock changes it and may
  // invalidate iterators into it.
  const std::vector<ReportBlock>& report_blocks() const { return report_blocks_; }

  // Computed from the current number of blocks, so adding a block needs no stored length to be
  // updated.
  size_t BlockLength() const override;
  bool Create(uint8_t* packet, size_t* index, size_t max_length,
              PacketReadyCallback* callback) const override;

 private:
  // Six 32-bit words: sender SSRC, NTP seconds, NTP fractions, RTP timestamp, packet count and
  // octet count, 6 * 4 = 24 bytes.
  static constexpr size_t kSenderInfoLength = 24;

  uint32_t sender_ssrc_ = 0;
  rtcore::NtpTime ntp_;
  uint32_t rtp_timestamp_ = 0;
  uint32_t sender_packet_count_ = 0;
  uint32_t sender_octet_count_ = 0;
  std::vector<ReportBlock> report_blocks_;
};

}  // namespace rtcp
}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_SENDER_REPORT_H_
