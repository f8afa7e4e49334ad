/*
 * Decodes the wire bytes of received RTP packets into header structs and converts compact NTP
 * intervals to milliseconds. A parser object holds only a view of the packet and a mode value, so
 * the bytes must outlive it. Parsing goes from the fixed header through the CSRC list to the
 * optional extension block, checking the remaining length before each part is read. Elements of a
 * one-byte-form block are then matched to their types through the caller's id map. The repair
 * header reader is a separate function with no link to the parser.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_utility.h"

#include <cstring>

#include "common/rtcore/rtc_base/case_compare.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/byte_io.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_extension_map.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_extensions.h"

namespace rtcore_qos {

bool StringCompare(const char* a, const char* b, size_t length) {
  // Only the first `length` characters count: "VP8" and "vp80" are equal for length 3.
  return rtc::strncasecmp(a, b, length) == 0;
}

// Adding 3 and clearing the low two bits rounds up: 5 gives 8, while 8 stays 8.
size_t Word32Align(size_t size) { return (size + 3) & ~static_cast<size_t>(3); }

int64_t CompactNtpIntervalToMs(uint32_t interval) {
  // Intervals are differences modulo 2^32, so the upper half stands for a negative one. 0x80000000
  // itself is still converted, to 32768000 ms.
  if (interval > 0x80000000u) return 1;
  // Widened to 64 bits first, since the product with 1000 can exceed 32 bits. Adding 0x8000, half
  // the divisor, rounds to the nearest ms: 65536 gives 1000, while 32 gives 0 and is then raised
  // to 1.
  const int64_t ms = (static_cast<int64_t>(interval) * 1000 + 0x8000) / 65536;
  return ms == 0 ? 1 : ms;
}

int64_t CompactNtpRttToMs(uint32_t interval) {
  // Smallest interval that rounds to 1 ms: 33 * 1000 + 32768 = 65768, just over 65536. The
  // division below therefore needs no check for zero.
  constexpr uint32_t kMinRtt = 33;
  if (interval < kMinRtt || interval >= kMinRtt + 0x7FFFFFE0u) return 1;
  return (static_cast<int64_t>(interval) * 1000 + 32768) / 65536;
}

namespace RtpUtility {

namespace {
constexpr size_t kFixedHeaderSize = 12;
constexpr uint16_t kOneByteProfile = 0xBEDE;
constexpr size_t kFecHeaderSize = 8;
constexpr size_t kLongMaskSize = 48;
}  // namespace

// Null data makes both pointers null, so the length comes out as 0 and Parse returns false.
RtpHeaderParser::RtpHeaderParser(const uint8_t* data, size_t length, int fec_mode)
    : begin_(data), end_(data ? data + length : nullptr), fec_mode_(fec_mode) {}

bool RtpHeaderParser::Parse(RTPHeader* header, const RtpHeaderExtensionMap* map) const {
  const size_t length = static_cast<size_t>(end_ - begin_);
  if (begin_ == nullptr || length < kFixedHeaderSize) return false;
  if ((begin_[0] >> 6) != 2) return false;
  const uint8_t csrc_count = begin_[0] & 0x0f;
  // The 4-bit count allows at most 15 CSRCs, so this is at most 72 bytes. It must be checked
  // against the packet before the list is read.
  size_t header_length = kFixedHeaderSize + 4u * csrc_count;
  if (length < header_length) return false;

  // From here on the caller's header is written, so a later false return leaves it partly filled.
  header->markerBit = (begin_[1] & 0x80) != 0;
  header->payloadType = begin_[1] & 0x7f;
  header->sequenceNumber = ReadBe16(begin_ + 2);
  header->timestamp = ReadBe32(begin_ + 4);
  header->ssrc = ReadBe32(begin_ + 8);
  // The last byte of the packet holds the padding size. It is only compared with the space behind
  // the header in the return statements, once the full header length is known.
  header->paddingLength = (begin_[0] & 0x20) ? begin_[length - 1] : 0;
  header->numCSRCs = csrc_count;
  for (int i = 0; i < csrc_count; ++i) header->arrOfCSRCs[i] = ReadBe32(begin_ + 12 + 4 * i);
  header->headerLength = header_length;

  RTPHeaderExtension& ext = header->extension;
  ext.hasTransmissionTimeOffset = false;
  ext.transmissionTimeOffset = 0;
  ext.hasAudioLevel = false;
  ext.voiceActivity = false;
  ext.audioLevel = 0;
  ext.hasAbsoluteSendTime = false;
  ext.absoluteSendTime = 0;
  ext.hasVideoRotation = false;
  ext.videoRotation = 0;
  ext.hasVideoContentType = false;
  ext.videoContentType = 0;
  ext.has_video_timing = false;
  ext.video_timing = VideoTiming();
  ext.hasAudioRankingLevel = false;
  ext.audioRankingFlag = false;
  ext.audioRankingLevel = 0;
  ext.hasMediaExtData = false;
  std::memset(ext.mediaExtData, 0, sizeof(ext.mediaExtData));
  ext.playout_delay = PlayoutDelay();

  if ((begin_[0] & 0x10) == 0) return header_length + header->paddingLength <= length;

  // The subtraction cannot wrap, because the length was already checked against the CSRC list.
  if (length - header_length < 4) return false;
  const uint8_t* block = begin_ + header_length;
  const uint16_t profile = ReadBe16(block);
  // The block's length field counts 32-bit words without its own 4-byte head: a value of 2 means 8
  // bytes follow.
  const size_t extension_length = 4u * ReadBe16(block + 2);
  header_length += 4;
  if (length - header_length < extension_length) return false;
  // A block of another profile, or one without a map, is not decoded but still counts towards the
  // header length, so the payload offset stays right.
  if (profile == kOneByteProfile && map != nullptr && extension_length > 0) {
    ParseOneByteExtensions(header, *map, begin_ + header_length, extension_length);
  }
  header_length += extension_length;
  header->headerLength = header_length;
  return header_length + header->paddingLength <= length;
}

void RtpHeaderParser::ParseOneByteExtensions(RTPHeader* header, const RtpHeaderExtensionMap& map,
                                             const uint8_t* ptr, size_t length) const {
  RTPHeaderExtension& ext = header->extension;
  const uint8_t* const end = ptr + length;
  while (ptr < end) {
    // The high four bits are the id and the low four the size minus one: 0x32 is id 3 with 3 data
    // bytes.
    const uint8_t id = *ptr >> 4;
    const uint8_t len = *ptr & 0x0f;
    ++ptr;
    // Id 0 is a padding byte with no data, so only this one byte is consumed and its low bits are
    // ignored.
    if (id == 0) continue;
    if (id == 15) {
      ZAMO_LOG(kLogVerbose) << "RTP extension header 15 encountered. Terminate parsing.";
      return;
    }
    const size_t left = static_cast<size_t>(end - ptr);
    // Keeps the reads of `size` bytes below inside the block. Elements decoded before a stop keep
    // their values.
    if (left < static_cast<size_t>(len) + 1) {
      ZAMO_LOG(kLogWarning) << "Incorrect one-byte extension len: " << (len + 1)
                            << ", bytes left in buffer: " << left;
      return;
    }
    const size_t size = len + 1u;
    // Logs the kind's length warning and ends the reading when the element has the wrong size.
    auto wrong_size = [len, size](size_t expected, const char* what) {
      if (size == expected) return false;
      // Prints the raw length field, one less than the size in bytes. The int conversion keeps it
      // from being printed as a character.
      ZAMO_LOG(kLogWarning) << "Incorrect " << what << " len: " << int{len};
      return true;
    };
    switch (map.GetType(id)) {
      case kRtpExtensionTransmissionTimeOffset:
        if (wrong_size(3, "transmission time offset")) return;
        TransmissionOffset::Parse(ptr, size, &ext.transmissionTimeOffset);
        ext.hasTransmissionTimeOffset = true;
        break;
      case kRtpExtensionAudioLevel:
        if (wrong_size(1, "audio level")) return;
        AudioLevel::Parse(ptr, size, &ext.voiceActivity, &ext.audioLevel);
        ext.hasAudioLevel = true;
        break;
      case kRtpExtensionAbsoluteSendTime:
        if (wrong_size(3, "absolute send time")) return;
        AbsoluteSendTime::Parse(ptr, size, &ext.absoluteSendTime);
        ext.hasAbsoluteSendTime = true;
        break;
      case kRtpExtensionVideoRotation:
        if (wrong_size(1, "coordination of video coordination")) return;
        VideoOrientation::Parse(ptr, size, &ext.videoRotation);
        ext.hasVideoRotation = true;
        break;
      case kRtpExtensionTransportSequenceNumber:
        if (wrong_size(2, "transport sequence number")) return;
        TransportSequenceNumber::Parse(ptr, size, &ext.transportSequenceNumber);
        ext.hasTransportSequenceNumber = true;
        break;
      case kRtpExtensionPlayoutDelay:
        if (wrong_size(3, "playout delay")) return;
        // Read as it stands: no min <= max check on this path.
        ext.playout_delay.min_ms = static_cast<int32_t>(ReadBe24(ptr) >> 12) * 10;
        ext.playout_delay.max_ms = static_cast<int32_t>(ReadBe24(ptr) & 0xfff) * 10;
        break;
      case kRtpExtensionVideoContentType:
        if (wrong_size(1, "video content type")) return;
        // A value above 1 is ignored with its flag left false, and reading goes on with the next
        // element.
        if (ptr[0] <= 1) {
          ext.videoContentType = ptr[0];
          ext.hasVideoContentType = true;
        }
        break;
      case kRtpExtensionVideoTiming:
        if (wrong_size(12, "video timing")) return;
        VideoTimingExtension::Parse(ptr, size, &ext.video_timing);
        ext.has_video_timing = true;
        break;
      case kRtpExtensionRtpStreamId:
        // The id may be 1 to 16 bytes long and has no terminating NUL in the packet, so its size
        // is passed along.
        ext.stream_id.Set(reinterpret_cast<const char*>(ptr), size);
        break;
      case kRtpExtensionRepairedRtpStreamId:
        ext.repaired_stream_id.Set(reinterpret_cast<const char*>(ptr), size);
        break;
      case kRtpExtensionAudioRankingLevel:
        if (wrong_size(1, "audio ranking level")) return;
        AudioRankingLevel::Parse(ptr, size, &ext.audioRankingFlag, &ext.audioRankingLevel);
        ext.hasAudioRankingLevel = true;
        ext.audioRankingMark = false;
        break;
      case kRtpExtensionPictureIdForFec:
        // The expected size depends on the mode given to the constructor, and the same mode is
        // passed to the decoder.
        if (wrong_size(IsExtendedFecMode(fec_mode_) ? 8 : 6, "picture id")) return;
        ext.hasPictureIdForFec = true;
        PictureIdForFecH264::Parse(ptr, size, &ext.pictureIdForFec, fec_mode_);
        break;
      case kRtpExtensionMediaExtensionData:
        if (wrong_size(8, "extension media data")) return;
        MediaExtensionData::Parse(ptr, size, ext.mediaExtData);
        ext.hasMediaExtData = true;
        break;
      // Ends the whole reading, unlike the default case, which only steps over the element.
      case kRtpExtensionNumberOfExtensions:
        return;
      default:
        break;
    }
    // Steps by the size given in the packet, so elements of unhandled types are skipped correctly.
    ptr += size;
  }
}

bool ParseFecHeader(const uint8_t* begin, const uint8_t* end, RsfecExtension* fec) {
  if (begin == nullptr || end == nullptr || fec == nullptr || end < begin ||
      static_cast<size_t>(end - begin) < kFecHeaderSize) {
    return false;
  }
  *fec = RsfecExtension();
  // The fields are filled before the long mask is checked, so a false return from that check
  // leaves `fec` changed.
  fec->n_k = begin[0];
  fec->i = begin[1];
  fec->sn_base = ReadBe16(begin + 2);
  fec->num = begin[4];
  fec->flags = begin[5];
  // Bit 0x40 selects the 48-byte mask in place of the 2-byte one. Both start at offset 6, so the
  // long form needs at least 54 bytes. The subtraction cannot wrap, as 8 bytes are already
  // assured.
  if (fec->flags & 0x40) {
    if (static_cast<size_t>(end - begin) - 6 < kLongMaskSize) return false;
    std::memcpy(fec->mask, begin + 6, kLongMaskSize);
  } else {
    std::memcpy(fec->mask, begin + 6, 2);
  }
  ZAMO_LOG(kLogVerbose) << "fec raw packet count:" << int{fec->n_k} << "|" << int{fec->num} << "|"
                        << (fec->flags & 0x3f);
  return true;
}

}  // namespace RtpUtility
}  // namespace rtcore_qos
