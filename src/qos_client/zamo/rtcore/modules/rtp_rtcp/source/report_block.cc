/*
 * Converts one report block between its fields and the 24-byte big-endian wire form. Parse and
 * Create use the same offsets, so a layout change has to be made in both.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/report_block.h"

#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/byte_io.h"

namespace rtcore_qos {
namespace rtcp {

bool ReportBlock::Parse(const uint8_t* buffer, size_t length) {
  // Longer input is accepted and only its first 24 bytes are read. On failure the fields keep
  // their old values.
  if (length < kLength) {
    ZAMO_LOG(kLogError) << "Report Block should be 24 bytes long";
    return false;
  }
  source_ssrc_ = ReadBe32(buffer);
  fraction_lost_ = buffer[4];
  cumulative_lost_ = ReadBe24(buffer + 5);
  extended_high_seq_num_ = ReadBe32(buffer + 8);
  jitter_ = ReadBe32(buffer + 12);
  last_sr_ = ReadBe32(buffer + 16);
  delay_since_last_sr_ = ReadBe32(buffer + 20);
  return true;
}

// There is no length argument: the caller must provide 24 writable bytes.
void ReportBlock::Create(uint8_t* buffer) const {
  WriteBe32(buffer, source_ssrc_);
  buffer[4] = fraction_lost_;
  WriteBe24(buffer + 5, cumulative_lost_);
  WriteBe32(buffer + 8, extended_high_seq_num_);
  WriteBe32(buffer + 12, jitter_);
  WriteBe32(buffer + 16, last_sr_);
  WriteBe32(buffer + 20, delay_since_last_sr_);
}

bool ReportBlock::SetCumulativeLost(uint32_t cumulative_lost) {
  // The wire field has three bytes, so 0xffffff is the largest count that fits; a refused value
  // leaves the old one.
  if (cumulative_lost > kMaxCumulativeLost) {
    ZAMO_LOG(kLogWarning) << "Cumulative lost is too big to fit into Report Block";
    return false;
  }
  cumulative_lost_ = cumulative_lost;
  return true;
}

}  // namespace rtcp
}  // namespace rtcore_qos
