/*
 * Converts header-extension values between their wire bytes and plain C++ values, and maps type
 * numbers to URIs. The parse functions look at the size before they read a byte, and a refused
 * value leaves the output arguments as they were. The write functions get only a pointer, so the
 * caller must first reserve as many bytes as the kind's ValueSize gives. Multi-byte numbers are
 * big-endian, and the functions share no mutable state, so they can be called in any order.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_extensions.h"

#include <cstring>

#include "common/rtcore/rtc_base/checks.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/byte_io.h"

namespace rtcore_qos {

const char* ExtensionUri(int type) {
  // Indexed by type number, so the entries must stay in the order of RTPExtensionType; a new kind
  // needs its URI here at the matching position.
  static const char* const kUris[] = {nullptr,
                                      kUriTransmissionOffset,
                                      kUriAudioLevel,
                                      kUriAbsoluteSendTime,
                                      kUriVideoOrientation,
                                      kUriTransportSequenceNumber,
                                      kUriPlayoutDelay,
                                      kUriVideoContentType,
                                      kUriVideoTiming,
                                      kUriRtpStreamId,
                                      kUriRepairedRtpStreamId,
                                      kUriAudioRankingLevel,
                                      kUriPictureIdForFec,
                                      kUriMediaExtensionData};
  if (type < 1 || type >= kRtpExtensionNumberOfExtensions) return nullptr;
  return kUris[type];
}

bool TransmissionOffset::Parse(const uint8_t* data, size_t size, int32_t* offset) {
  if (size != kValueSizeBytes) return false;
  // Moving the 24-bit value to the top of the word and shifting it back as a signed number copies
  // its sign bit into the upper byte: FF FF FE becomes 0xFFFFFE00 and then -2.
  const uint32_t raw = ReadBe24(data);
  *offset = static_cast<int32_t>(raw << 8) >> 8;
  return true;
}

bool TransmissionOffset::Write(uint8_t* data, int32_t offset) {
  // Keeps the low 24 bits of the two's complement form, so -2 is written as FF FF FE. Offsets from
  // -8388608 to 8388607 survive a round trip.
  WriteBe24(data, static_cast<uint32_t>(offset) & 0xffffff);
  return true;
}

// The top bit is the voice flag and the low seven bits are the level: 0x8A reads as true and 10.
bool AudioLevel::Parse(const uint8_t* data, size_t size, bool* voice_activity, uint8_t* level) {
  if (size != kValueSizeBytes) return false;
  *voice_activity = (data[0] & 0x80) != 0;
  *level = data[0] & 0x7f;
  return true;
}

bool AudioLevel::Write(uint8_t* data, bool voice_activity, uint8_t level) {
  // An eighth level bit would land on the voice flag, so a larger level stops the program instead
  // of being written.
  RTC_CHECK(level <= 0x7f) << "audio_level <= 0x7f";
  data[0] = static_cast<uint8_t>((voice_activity ? 0x80 : 0) | level);
  return true;
}

bool AbsoluteSendTime::Parse(const uint8_t* data, size_t size, uint32_t* time_24bits) {
  if (size != kValueSizeBytes) return false;
  *time_24bits = ReadBe24(data);
  return true;
}

bool AbsoluteSendTime::Write(uint8_t* data, uint32_t time_24bits) {
  // The value wraps at 2^24: 0x01000005 is written as 00 00 05.
  WriteBe24(data, time_24bits & 0xffffff);
  return true;
}

// Only the low two bits count, as quarter turns; 0x0B has both set and gives 3 * 90 = 270. The
// upper six bits are ignored.
bool VideoOrientation::Parse(const uint8_t* data, size_t size, int* rotation) {
  if (size != kValueSizeBytes) return false;
  *rotation = (data[0] & 3) * 90;
  return true;
}

bool VideoOrientation::Write(uint8_t* data, int rotation) {
  // An angle other than 90, 180 or 270 is written as 0, so 45 reads back as no rotation.
  data[0] = rotation == 90 ? 1 : rotation == 180 ? 2 : rotation == 270 ? 3 : 0;
  return true;
}

bool TransportSequenceNumber::Parse(const uint8_t* data, size_t size, uint16_t* value) {
  if (size != kValueSizeBytes) return false;
  *value = ReadBe16(data);
  return true;
}

bool TransportSequenceNumber::Write(uint8_t* data, uint16_t value) {
  WriteBe16(data, value);
  return true;
}

// Two 12-bit limits in steps of 10 ms, the minimum in the upper half. 01 23 45 splits into 0x012 =
// 18 and 0x345 = 837, that is 180 and 8370 ms.
bool PlayoutDelayLimits::Parse(const uint8_t* data, size_t size, PlayoutDelay* delay) {
  if (size != kValueSizeBytes) return false;
  const uint32_t raw = ReadBe24(data);
  const int min_ms = static_cast<int>(raw >> 12) * kGranularityMs;
  const int max_ms = static_cast<int>(raw & 0xfff) * kGranularityMs;
  // Tested on local copies, before the output is touched, so a reversed pair leaves the caller's
  // limits intact.
  if (min_ms > max_ms) return false;
  delay->min_ms = min_ms;
  delay->max_ms = max_ms;
  return true;
}

bool PlayoutDelayLimits::Write(uint8_t* data, const PlayoutDelay& delay) {
  RTC_DCHECK(delay.min_ms >= 0 && delay.min_ms <= kMaxMs);
  RTC_DCHECK(delay.max_ms >= 0 && delay.max_ms <= kMaxMs);
  // The division drops what is below one step: 105 ms becomes 10 units and reads back as 100 ms.
  const uint32_t min_units = static_cast<uint32_t>(delay.min_ms / kGranularityMs);
  const uint32_t max_units = static_cast<uint32_t>(delay.max_ms / kGranularityMs);
  // The maximum must fit 12 bits, or its upper bits would run into the minimum; the range checks
  // above stand for that rule.
  WriteBe24(data, (min_units << 12 | max_units) & 0xffffff);
  return true;
}

bool VideoContentType::Parse(const uint8_t* data, size_t size, uint8_t* content_type) {
  // Only 0 and 1 are accepted, and the size test comes first so that an empty value is never read.
  if (size != kValueSizeBytes || data[0] > 1) return false;
  *content_type = data[0];
  return true;
}

bool VideoContentType::Write(uint8_t* data, uint8_t content_type) {
  // Stored without a range check; the caller must pass 0 or 1 for Parse to accept it again.
  data[0] = content_type;
  return true;
}

bool VideoTimingExtension::Parse(const uint8_t* data, size_t size, VideoTiming* timing) {
  if (size != kValueSizeBytes) return false;
  timing->encode_start_delta_ms = ReadBe16(data);
  timing->encode_finish_delta_ms = ReadBe16(data + 2);
  timing->packetization_finish_delta_ms = ReadBe16(data + 4);
  timing->pacer_exit_delta_ms = ReadBe16(data + 6);
  timing->network_timestamp_delta_ms = ReadBe16(data + 8);
  timing->network2_timestamp_delta_ms = ReadBe16(data + 10);
  // Set only once the value has been read, so a refused one does not mark the frame as a timing
  // frame.
  timing->is_timing_frame = true;
  return true;
}

bool VideoTimingExtension::Write(uint8_t* data, const VideoTiming& timing) {
  WriteBe16(data, timing.encode_start_delta_ms);
  WriteBe16(data + 2, timing.encode_finish_delta_ms);
  WriteBe16(data + 4, timing.packetization_finish_delta_ms);
  WriteBe16(data + 6, timing.pacer_exit_delta_ms);
  // The last two deltas start as zero whatever the timing struct holds; the overload with an index
  // can fill them in later, at indexes 4 and 5.
  std::memset(data + 8, 0, 4);
  return true;
}

bool VideoTimingExtension::Write(uint8_t* data, uint16_t delta_ms, int index) {
  RTC_DCHECK(index >= 0 && index < 6);
  // The other deltas keep their bytes. Index 4, for example, changes only bytes 8 and 9.
  WriteBe16(data + 2 * index, delta_ms);
  return true;
}

namespace {
// Shared by both stream id kinds. The length must be 1 to StreamId::kMaxSize and the first byte
// must not be NUL; the empty case is tested first because data[0] would not exist.
bool ParseStreamId(const uint8_t* data, size_t size, StreamId* id) {
  if (size == 0 || size > StreamId::kMaxSize || data[0] == 0) return false;
  id->Set(reinterpret_cast<const char*>(data), size);
  return true;
}
}  // namespace

bool RtpStreamId::Parse(const uint8_t* data, size_t size, StreamId* id) {
  return ParseStreamId(data, size, id);
}

bool RepairedRtpStreamId::Parse(const uint8_t* data, size_t size, StreamId* id) {
  return ParseStreamId(data, size, id);
}

bool AudioRankingLevel::Parse(const uint8_t* data, size_t size, bool* flag, uint8_t* level) {
  if (size != kValueSizeBytes) return false;
  *flag = (data[0] & 0x80) != 0;
  *level = data[0] & 0x7f;
  return true;
}

bool AudioRankingLevel::Write(uint8_t* data, bool flag, uint8_t level) {
  RTC_DCHECK_LE(level, 0x7f);
  // The mask keeps an oversized level off the flag bit even where the debug check is compiled out.
  data[0] = static_cast<uint8_t>((flag ? 0x80 : 0) | (level & 0x7f));
  return true;
}

bool PictureIdForFecH264::Parse(const uint8_t* data, size_t size, PictureIdForFecInfo* info,
                                int fec_mode) {
  const bool extended = IsExtendedFecMode(fec_mode);
  // The mode is not carried in the value, so both ends must agree on it; a 6-byte value in
  // extended mode, or an 8-byte one outside it, is refused.
  if (size != (extended ? kExtendedValueSizeBytes : kValueSizeBytes)) return false;
  // The picture id has 15 bits and the top bit of the first byte is ignored: 12 34 gives 0x1234.
  info->picture_id = static_cast<uint16_t>((data[0] & 0x7f) << 8 | data[1]);
  // Shifts bind tighter than &, so these read as (byte >> n) & mask. 0xE3 holds both present
  // flags, temporal id 2 and reference delta 3.
  info->temporal_id_present = data[2] >> 7 & 1;
  info->ref_delta_present = data[2] >> 6 & 1;
  info->temporal_id = data[2] >> 4 & 3;
  info->ref_pic_id_delta = data[2] & 0x0f;
  info->real_sn_present = data[3] >> 7 & 1;
  info->hw_encoder = data[3] >> 6 & 1;
  info->key_frame = data[3] >> 5 & 1;
  info->aux_code = data[3] >> 3 & 3;
  // In extended mode bit 2 tells of the extra bytes, which moves the two non_stand flags down by
  // one bit: non_stand_scc alone is 4 in the short form and 2 in this one. Outside extended mode
  // the extra fields of info are left unchanged.
  if (extended) {
    info->extra_present = data[3] >> 2 & 1;
    info->non_stand_scc = data[3] >> 1 & 1;
    info->non_stand_rcc = data[3] & 1;
    info->extra_byte1 = data[6];
    info->extra_byte2 = data[7];
  } else {
    info->non_stand_scc = data[3] >> 2 & 1;
    info->non_stand_rcc = data[3] >> 1 & 1;
  }
  // Without its flag the number is reported as 0, whatever bytes 4 and 5 contain.
  info->real_sn = info->real_sn_present ? ReadBe16(data + 4) : 0;
  ZAMO_LOG(kLogVerbose) << "PictureIdForFecH264::Parse "
                        << " tid " << int{info->temporal_id} << " refpicid_delta "
                        << int{info->ref_pic_id_delta} << " picid " << info->picture_id
                        << " real_sn " << info->real_sn << " non_stand_scc "
                        << int{info->non_stand_scc} << " non_stand_rcc "
                        << int{info->non_stand_rcc};
  return true;
}

bool PictureIdForFecH264::Write(uint8_t* data, const PictureIdForFecInfo& info, int fec_mode) {
  const bool extended = IsExtendedFecMode(fec_mode);
  // Clearing first gives the optional fields a defined value: the sequence number and the extra
  // bytes are stored below only when their flags are set.
  std::memset(data, 0, extended ? kExtendedValueSizeBytes : kValueSizeBytes);
  data[0] = static_cast<uint8_t>(info.picture_id >> 8 & 0x7f);
  data[1] = static_cast<uint8_t>(info.picture_id);
  uint8_t b2 = 0;
  // A field goes out only with its present flag, and the masks keep it off its neighbours.
  // Temporal id 2 gives 0xA0 and reference delta 3 gives 0x43, together 0xE3.
  if (info.temporal_id_present) b2 |= static_cast<uint8_t>(0x80 | (info.temporal_id & 3) << 4);
  if (info.ref_delta_present) b2 |= static_cast<uint8_t>(0x40 | (info.ref_pic_id_delta & 0x0f));
  data[2] = b2;
  uint8_t b3 =
      static_cast<uint8_t>((info.real_sn_present ? 0x80 : 0) | (info.hw_encoder ? 0x40 : 0) |
                           (info.key_frame ? 0x20 : 0) | (info.aux_code & 3) << 3);
  if (extended) {
    // These bit positions must match the extended branch of Parse, as the ones in the else branch
    // must match its short form.
    b3 |= static_cast<uint8_t>((info.extra_present ? 4 : 0) | (info.non_stand_scc ? 2 : 0) |
                               (info.non_stand_rcc ? 1 : 0));
    if (info.extra_present) {
      data[6] = info.extra_byte1;
      data[7] = info.extra_byte2;
    }
  } else {
    b3 |= static_cast<uint8_t>((info.non_stand_scc ? 4 : 0) | (info.non_stand_rcc ? 2 : 0));
  }
  data[3] = b3;
  if (info.real_sn_present) WriteBe16(data + 4, info.real_sn);
  ZAMO_LOG(kLogVerbose) << "PictureIdForFecH264::Write "
                        << " tid " << int{info.temporal_id} << " refpicid_delta "
                        << int{info.ref_pic_id_delta} << " picid " << info.picture_id << " real_sn "
                        << info.real_sn << " non_stand_scc " << int{info.non_stand_scc}
                        << " non_stand_rcc " << int{info.non_stand_rcc};
  return true;
}

bool MediaExtensionData::Parse(const uint8_t* data, size_t size, uint8_t out[8]) {
  if (size != kValueSizeBytes) return false;
  std::memcpy(out, data, kValueSizeBytes);
  return true;
}

}  // namespace rtcore_qos
