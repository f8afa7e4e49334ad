/*
 * Converts RTCP extended reports between wire bytes and one optional member per supported block
 * type. Parse clears the old blocks, then walks the payload block by block, using each block's own
 * length field to find the next. Create writes the blocks that are present in a fixed order, and
 * its byte count must agree with BlockLength, which also sizes the buffer request.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/extended_reports.h"

#include "common/rtcore/rtc_base/checks.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/byte_io.h"

namespace rtcore_qos {
namespace rtcp {

bool ExtendedReports::Parse(const CommonHeader& packet) {
  const size_t size = packet.payload_size_bytes();
  if (size < 4) {
    ZAMO_LOG(kLogWarning) << "Packet is too small to be an ExtendedReports packet.";
    return false;
  }
  const uint8_t* const payload = packet.payload();
  sender_ssrc_ = ReadBe32(payload);
  // Old blocks go before the walk starts, so a reused object does not mix two packets. If the loop
  // later returns false, the blocks read up to then stay set.
  rrtr_block_.reset();
  dlrr_.ClearItems();
  voip_metric_block_.reset();
  target_bitrate_.reset();

  const uint8_t* current = payload + 4;
  const uint8_t* const end = payload + size;
  // One to three trailing bytes cannot hold a block header and are ignored.
  while (end - current >= static_cast<ptrdiff_t>(kXrBlockHeaderLength)) {
    const uint8_t block_type = current[0];
    const uint16_t block_length = ReadBe16(current + 2);
    // The length field counts 32-bit words after the block header, so an RRTR with length 2 takes
    // 4 + 4 * 2 = 12 bytes.
    const size_t block_size = kXrBlockHeaderLength + 4u * block_length;
    if (static_cast<size_t>(end - current) < block_size) {
      ZAMO_LOG(kLogWarning) << "Report block in extended report packet is too big.";
      return false;
    }
    switch (block_type) {
      case Rrtr::kBlockType:
        if (block_length != Rrtr::kBlockLength) {
          ZAMO_LOG(kLogWarning) << "Incorrect rrtr block size " << block_length << " Should be "
                                << Rrtr::kBlockLength;
        } else if (rrtr_block_) {
          ZAMO_LOG(kLogWarning) << "Two rrtr blocks found in same Extended Report packet";
        } else {
          rrtr_block_.emplace();
          rrtr_block_->Parse(current);
        }
        break;
      case Dlrr::kBlockType:
        // Presence is judged by the items, so an empty DLRR block does not stop a later one from
        // being read.
        if (!dlrr_.sub_blocks().empty()) {
          ZAMO_LOG(kLogWarning) << "Two Dlrr blocks found in same Extended Report packet";
        } else if (block_length % 3 != 0) {
          // Each DLRR item is three words long, so another length would end inside an item.
          ZAMO_LOG(kLogWarning) << "Invalid size for dlrr block.";
        } else {
          dlrr_.Parse(current, block_length);
        }
        break;
      case VoipMetric::kBlockType:
        if (block_length != VoipMetric::kBlockLength) {
          ZAMO_LOG(kLogWarning) << "Incorrect voip metric block size " << block_length
                                << " Should be " << VoipMetric::kBlockLength;
        } else if (voip_metric_block_) {
          ZAMO_LOG(kLogWarning) << "Two Voip Metric blocks found in same Extended Report packet";
        } else {
          voip_metric_block_.emplace();
          voip_metric_block_->Parse(current);
        }
        break;
      case TargetBitrate::kBlockType:
        // A repeated target bitrate block replaces the earlier one, whereas for the other three
        // types the first one is kept.
        target_bitrate_.emplace();
        target_bitrate_->Parse(current, block_length);
        break;
      default:
        ZAMO_LOG(kLogWarning) << "Unknown extended report block type " << int{block_type};
        break;
    }
    // Skipped blocks are stepped over by their declared size too, so one bad block does not hide
    // those behind it.
    current += block_size;
  }
  return true;
}

void ExtendedReports::SetRrtr(const Rrtr& rrtr) {
  if (rrtr_block_) ZAMO_LOG(kLogWarning) << "Rrtr already set, overwriting.";
  rrtr_block_ = rrtr;
}

void ExtendedReports::SetVoipMetric(const VoipMetric& voip_metric) {
  if (voip_metric_block_) ZAMO_LOG(kLogWarning) << "Voip metric already set, overwriting.";
  voip_metric_block_ = voip_metric;
}

void ExtendedReports::SetTargetBitrate(const TargetBitrate& target_bitrate) {
  if (target_bitrate_) ZAMO_LOG(kLogWarning) << "TargetBitrate already set, overwriting.";
  target_bitrate_ = target_bitrate;
}

size_t ExtendedReports::BlockLength() const {
  return kHeaderLength + 4 + (rrtr_block_ ? Rrtr::kLength : 0) + dlrr_.BlockLength() +
         (voip_metric_block_ ? VoipMetric::kLength : 0) +
         (target_bitrate_ ? target_bitrate_->BlockLength() : 0);
}

bool ExtendedReports::Create(uint8_t* packet, size_t* index, size_t max_length,
                             PacketReadyCallback* callback) const {
  if (!MakeRoom(packet, index, max_length, callback)) return false;
  const size_t index_end = *index + BlockLength();
  WriteHeader(0, kPacketType, LengthField(), packet, index);
  WriteBe32(packet + *index, sender_ssrc_);
  *index += 4;
  if (rrtr_block_) {
    rrtr_block_->Create(packet + *index);
    *index += Rrtr::kLength;
  }
  // Needs no presence test: without items the DLRR block adds 0 bytes.
  dlrr_.Create(packet + *index);
  *index += dlrr_.BlockLength();
  if (voip_metric_block_) {
    voip_metric_block_->Create(packet + *index);
    *index += VoipMetric::kLength;
  }
  if (target_bitrate_) {
    target_bitrate_->Create(packet + *index);
    *index += target_bitrate_->BlockLength();
  }
  // Stops the process if a block wrote a size other than the one BlockLength promised, since the
  // header's length field would then be wrong.
  RTC_CHECK(*index == index_end) << "*index == index_end";
  return true;
}

}  // namespace rtcp
}  // namespace rtcore_qos
