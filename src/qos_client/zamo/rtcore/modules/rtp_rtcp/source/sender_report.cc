/*
 * Reads and writes sender reports: a fixed sender info section followed by the report blocks.
 * Parse and Create use the same field offsets, so a change to one needs the same change in the
 * other. Parse checks the whole size before it stores anything, so a refused packet leaves the
 * earlier report in place.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/sender_report.h"

#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/byte_io.h"

namespace rtcore_qos {
namespace rtcp {

bool SenderReport::Parse(const CommonHeader& packet) {
  const size_t count = packet.count();
  if (packet.payload_size_bytes() < kSenderInfoLength + count * ReportBlock::kLength) {
    ZAMO_LOG(kLogWarning) << "Packet is too small to contain all the data.";
    return false;
  }
  const uint8_t* payload = packet.payload();
  sender_ssrc_ = ReadBe32(payload);
  ntp_ = rtcore::NtpTime(ReadBe32(payload + 4), ReadBe32(payload + 8));
  rtp_timestamp_ = ReadBe32(payload + 12);
  sender_packet_count_ = ReadBe32(payload + 16);
  sender_octet_count_ = ReadBe32(payload + 20);
  // Discards surplus blocks of an earlier report, or adds entries; the loop then parses into each
  // one. The size check above covers all these reads.
  report_blocks_.resize(count);
  const uint8_t* block = payload + kSenderInfoLength;
  for (ReportBlock& report_block : report_blocks_) {
    report_block.Parse(block, ReportBlock::kLength);
    block += ReportBlock::kLength;
  }
  return true;
}

bool SenderReport::AddReportBlock(const ReportBlock& block) {
  // The block count travels in a 5-bit header field, so 31 is the largest number it can express.
  if (report_blocks_.size() >= kMaxNumberOfReportBlocks) {
    ZAMO_LOG(kLogWarning) << "Max report blocks reached.";
    return false;
  }
  report_blocks_.push_back(block);
  return true;
}

size_t SenderReport::BlockLength() const {
  return kHeaderLength + kSenderInfoLength + report_blocks_.size() * ReportBlock::kLength;
}

bool SenderReport::Create(uint8_t* packet, size_t* index, size_t max_length,
                          PacketReadyCallback* callback) const {
  if (!MakeRoom(packet, index, max_length, callback)) return false;
  WriteHeader(static_cast<uint8_t>(report_blocks_.size()), kPacketType, LengthField(), packet,
              index);
  uint8_t* out = packet + *index;
  WriteBe32(out, sender_ssrc_);
  WriteBe32(out + 4, ntp_.seconds());
  WriteBe32(out + 8, ntp_.fractions());
  WriteBe32(out + 12, rtp_timestamp_);
  WriteBe32(out + 16, sender_packet_count_);
  WriteBe32(out + 20, sender_octet_count_);
  *index += kSenderInfoLength;
  // Blocks go out in the order they were added, and *index moves on by one block length each time
  // to end just past the report.
  for (const ReportBlock& block : report_blocks_) {
    block.Create(packet + *index);
    *index += ReportBlock::kLength;
  }
  return true;
}

}  // namespace rtcp
}  // namespace rtcore_qos
