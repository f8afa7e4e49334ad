/*
 * Implements the operations of the shared records that need more than a default value: name
 * lookup, stream id storage, packet accounting, codec settings clearing and the bitrate table. The
 * records keep their own derived values in step, such as the bitrate sum and the media and padding
 * totals, so callers change them through these methods. Limits on sizes and indices are enforced
 * by fatal checks, while a bitrate sum that does not fit is reported by the return value.
 */
#include "qos_client/zamo/rtcore/common_types/common_types.h"

#include <cstring>

#include "common/rtcore/rtc_base/case_compare.h"
#include "common/rtcore/rtc_base/checks.h"

namespace rtcore_qos {

bool IsExtendedFecMode(int fec_type) { return fec_type == kExtendedFecMode; }

std::optional<VideoCodecType> PayloadNameToCodecType(const std::string& name) {
  static const struct {
    const char* name;
    VideoCodecType type;
  } kNames[] = {
      {"VP8", kVideoCodecVP8},       {"VP9", kVideoCodecVP9},         {"H264", kVideoCodecH264},
      {"HEVC", kVideoCodecHEVC},     {"I420", kVideoCodecI420},       {"RED", kVideoCodecRED},
      {"ULPFEC", kVideoCodecULPFEC}, {"Generic", kVideoCodecGeneric}, {"RSFEC", kVideoCodecRSFEC}};
  // Whole names are compared, so a prefix such as "h26" or a longer "h2644" falls through to the
  // empty result.
  for (const auto& entry : kNames) {
    if (rtc::strcasecmp(name.c_str(), entry.name) == 0) return entry.type;
  }
  return std::nullopt;
}

// Bounded, because a full 16-byte id has no terminator to stop at.
size_t StreamId::size() const { return strnlen(value_, kMaxSize); }

void StreamId::Set(const char* data, size_t size) {
  RTC_CHECK_LE(size, kMaxSize);
  std::memcpy(value_, data, size);
  // Bytes behind the terminator keep their old content: "abc" after a 16-byte id reads as size 3
  // although later bytes remain.
  if (size < kMaxSize) value_[size] = 0;
}

void RtpPacketCounter::AddPacket(size_t header, size_t payload, size_t padding) {
  ++packets;
  header_bytes += header;
  payload_bytes += payload;
  padding_bytes += padding;
  const size_t whole = header + payload + padding;
  // Padding-only packets count with their header: 12 + 0 + 200 adds 212 to the padding total. A
  // packet with neither payload nor padding goes to media.
  if (payload == 0 && padding != 0) {
    qiv_padding_bytes += whole;
  } else {
    qiv_media_bytes += whole;
  }
}

void RtpPacketCounter::Add(const RtpPacketCounter& other) {
  header_bytes += other.header_bytes;
  payload_bytes += other.payload_bytes;
  padding_bytes += other.padding_bytes;
  packets += other.packets;
  qiv_media_bytes += other.qiv_media_bytes;
  qiv_padding_bytes += other.qiv_padding_bytes;
}

VideoCodec::VideoCodec() { std::memset(&codec_specific_, 0, sizeof(codec_specific_)); }

bool BitrateAllocation::SetBitrate(size_t spatial_index, size_t temporal_index,
                                   uint32_t bitrate_bps) {
  RTC_CHECK_LT(spatial_index, kMaxSpatialLayers);
  RTC_CHECK_LT(temporal_index, kMaxTemporalStreams);
  // The entry is part of the sum, so the subtraction below cannot wrap as long as this holds.
  RTC_CHECK_LE(bitrates_[spatial_index][temporal_index], sum_);
  // Computed in 64 bits so that an overflow shows. Replacing 4294967295 by 1000 in an otherwise
  // empty table gives 1000 and is accepted.
  const uint64_t new_sum = uint64_t{sum_} - bitrates_[spatial_index][temporal_index] + bitrate_bps;
  // Returns before either write, which keeps the table and its sum in agreement.
  if (new_sum > UINT32_MAX) return false;
  bitrates_[spatial_index][temporal_index] = bitrate_bps;
  sum_ = static_cast<uint32_t>(new_sum);
  return true;
}

uint32_t BitrateAllocation::GetBitrate(size_t spatial_index, size_t temporal_index) const {
  RTC_CHECK_LT(spatial_index, kMaxSpatialLayers);
  RTC_CHECK_LT(temporal_index, kMaxTemporalStreams);
  return bitrates_[spatial_index][temporal_index];
}

}  // namespace rtcore_qos
