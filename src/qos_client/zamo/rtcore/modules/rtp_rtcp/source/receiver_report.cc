/*
 * Reads and writes the body of an RTCP receiver report: the sender's SSRC, then report blocks of
 * fixed length. The number of blocks travels in the common header, so Parse sizes its list from
 * there and Create writes it back.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/receiver_report.h"

#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/byte_io.h"

namespace rtcore_qos {
namespace rtcp {

bool ReceiverReport::Parse(const CommonHeader& packet) {
  const size_t count = packet.count();
  // Must come before any read, as it covers the SSRC and every block read below. Extra bytes after
  // the last block are accepted and ignored, and a refused packet leaves the object unchanged.
  if (packet.payload_size_bytes() < 4 + count * ReportBlock::kLength) {
    ZAMO_LOG(kLogWarning) << "Packet is too small to contain all the data.";
    return false;
  }
  sender_ssrc_ = ReadBe32(packet.payload());
  report_blocks_.resize(count);
  const uint8_t* block = packet.payload() + 4;
  for (ReportBlock& report_block : report_blocks_) {
    report_block.Parse(block, ReportBlock::kLength);
    block += ReportBlock::kLength;
  }
  return true;
}

bool ReceiverReport::AddReportBlock(const ReportBlock& block) {
  // The header's count field has five bits, so 31 is the largest number it can carry.
  if (report_blocks_.size() >= kMaxNumberOfReportBlocks) {
    ZAMO_LOG(kLogWarning) << "Max report blocks reached.";
    return false;
  }
  report_blocks_.push_back(block);
  return true;
}

size_t ReceiverReport::BlockLength() const {
  // Must match what Create writes: header, 4 bytes of SSRC, then the blocks.
  return kHeaderLength + 4 + report_blocks_.size() * ReportBlock::kLength;
}

bool ReceiverReport::Create(uint8_t* packet, size_t* index, size_t max_length,
                            PacketReadyCallback* callback) const {
  if (!MakeRoom(packet, index, max_length, callback)) return false;
  WriteHeader(static_cast<uint8_t>(report_blocks_.size()), kPacketType, LengthField(), packet,
              index);
  WriteBe32(packet + *index, sender_ssrc_);
  *index += 4;
  for (const ReportBlock& block : report_blocks_) {
    block.Create(packet + *index);
    *index += ReportBlock::kLength;
  }
  return true;
}

}  // namespace rtcp
}  // namespace rtcore_qos
