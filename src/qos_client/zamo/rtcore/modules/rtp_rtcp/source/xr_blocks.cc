/*
 * Converts extended report blocks between their big-endian wire form and the structures callers
 * use. Every Parse and Create is given a pointer to the block header, so body fields start at
 * offset 4. None of them receives a buffer size: the caller has to make sure beforehand that the
 * whole block fits. Dlrr and TargetBitrate vary in size and derive their item count from the block
 * length, while Rrtr and VoipMetric have a fixed layout.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/xr_blocks.h"

#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/byte_io.h"

namespace rtcore_qos {
namespace rtcp {
namespace {
// The length counts 32-bit words after the 4-byte header, so a 12-byte Rrtr block is written with
// length 2. The field holds 16 bits, and a larger count would be cut off.
void WriteBlockHeader(uint8_t* buffer, uint8_t type, size_t length_in_words) {
  buffer[0] = type;
  buffer[1] = 0;
  WriteBe16(buffer + 2, static_cast<uint16_t>(length_in_words));
}
}  // namespace

void Rrtr::Parse(const uint8_t* block) {
  ntp_ = rtcore::NtpTime(ReadBe32(block + 4), ReadBe32(block + 8));
}

void Rrtr::Create(uint8_t* buffer) const {
  WriteBlockHeader(buffer, kBlockType, kBlockLength);
  WriteBe32(buffer + 4, ntp_.seconds());
  WriteBe32(buffer + 8, ntp_.fractions());
}

void Dlrr::Parse(const uint8_t* block, uint16_t block_length) {
  // Each item takes three words: a block length of 6 gives two items, 24 bytes. Resizing also
  // drops surplus items from an earlier Parse, and the loop overwrites the rest.
  sub_blocks_.resize(block_length / 3);
  const uint8_t* item = block + kXrBlockHeaderLength;
  for (DlrrItem& sub_block : sub_blocks_) {
    sub_block.ssrc = ReadBe32(item);
    sub_block.last_rr = ReadBe32(item + 4);
    sub_block.delay_since_last_rr = ReadBe32(item + 8);
    item += kItemLength;
  }
}

size_t Dlrr::BlockLength() const {
  return sub_blocks_.empty() ? 0 : kXrBlockHeaderLength + kItemLength * sub_blocks_.size();
}

void Dlrr::Create(uint8_t* buffer) const {
  // Without items nothing is written, not even a header, which agrees with BlockLength() returning
  // 0.
  if (sub_blocks_.empty()) return;
  WriteBlockHeader(buffer, kBlockType, 3 * sub_blocks_.size());
  uint8_t* item = buffer + kXrBlockHeaderLength;
  for (const DlrrItem& sub_block : sub_blocks_) {
    WriteBe32(item, sub_block.ssrc);
    WriteBe32(item + 4, sub_block.last_rr);
    WriteBe32(item + 8, sub_block.delay_since_last_rr);
    item += kItemLength;
  }
}

// Reads a 36-byte block, header included. Byte 29 has no field in the record and is skipped.
void VoipMetric::Parse(const uint8_t* block) {
  ssrc_ = ReadBe32(block + 4);
  RTCPVoIPMetric& m = voip_metric_;
  m.lossRate = block[8];
  m.discardRate = block[9];
  m.burstDensity = block[10];
  m.gapDensity = block[11];
  m.burstDuration = ReadBe16(block + 12);
  m.gapDuration = ReadBe16(block + 14);
  m.roundTripDelay = ReadBe16(block + 16);
  m.endSystemDelay = ReadBe16(block + 18);
  m.signalLevel = block[20];
  m.noiseLevel = block[21];
  m.RERL = block[22];
  m.Gmin = block[23];
  m.Rfactor = block[24];
  m.extRfactor = block[25];
  m.MOSLQ = block[26];
  m.MOSCQ = block[27];
  m.RXconfig = block[28];
  m.JBnominal = ReadBe16(block + 30);
  m.JBmax = ReadBe16(block + 32);
  m.JBabsMax = ReadBe16(block + 34);
}

// Offsets must stay in step with Parse, since both spell out the layout by hand.
void VoipMetric::Create(uint8_t* buffer) const {
  WriteBlockHeader(buffer, kBlockType, kBlockLength);
  WriteBe32(buffer + 4, ssrc_);
  const RTCPVoIPMetric& m = voip_metric_;
  buffer[8] = m.lossRate;
  buffer[9] = m.discardRate;
  buffer[10] = m.burstDensity;
  buffer[11] = m.gapDensity;
  WriteBe16(buffer + 12, m.burstDuration);
  WriteBe16(buffer + 14, m.gapDuration);
  WriteBe16(buffer + 16, m.roundTripDelay);
  WriteBe16(buffer + 18, m.endSystemDelay);
  buffer[20] = m.signalLevel;
  buffer[21] = m.noiseLevel;
  buffer[22] = m.RERL;
  buffer[23] = m.Gmin;
  buffer[24] = m.Rfactor;
  buffer[25] = m.extRfactor;
  buffer[26] = m.MOSLQ;
  buffer[27] = m.MOSCQ;
  buffer[28] = m.RXconfig;
  // Byte 29 belongs to no field; writing zero keeps old buffer contents out of the packet.
  buffer[29] = 0;
  WriteBe16(buffer + 30, m.JBnominal);
  WriteBe16(buffer + 32, m.JBmax);
  WriteBe16(buffer + 34, m.JBabsMax);
}

void TargetBitrate::Parse(const uint8_t* block, uint16_t block_length) {
  // AddTargetBitrate appends, so without this a second Parse would add to the earlier items.
  bitrates_.clear();
  const uint8_t* item = block + kXrBlockHeaderLength;
  for (uint16_t i = 0; i < block_length; ++i, item += 4) {
    // One word per item: bytes 21 00 01 F4 in hex give spatial layer 2, temporal layer 1 and 500
    // kbps.
    AddTargetBitrate(item[0] >> 4, item[0] & 0x0f, ReadBe24(item + 1));
  }
}

void TargetBitrate::Create(uint8_t* buffer) const {
  // Items are one word long, so their count is the block length. An empty list still produces a
  // header, unlike Dlrr.
  WriteBlockHeader(buffer, kBlockType, bitrates_.size());
  uint8_t* item = buffer + kXrBlockHeaderLength;
  for (const BitrateItem& bitrate : bitrates_) {
    // Both layers share one byte, so a temporal layer above 15 would spill into the spatial bits.
    item[0] = static_cast<uint8_t>(bitrate.spatial_layer << 4 | bitrate.temporal_layer);
    WriteBe24(item + 1, bitrate.target_bitrate_kbps);
    item += 4;
  }
}

void TargetBitrate::AddTargetBitrate(uint8_t spatial_layer, uint8_t temporal_layer, uint32_t kbps) {
  bitrates_.push_back({spatial_layer, temporal_layer, kbps});
}

}  // namespace rtcp
}  // namespace rtcore_qos
