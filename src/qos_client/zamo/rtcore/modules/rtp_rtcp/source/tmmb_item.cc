/*
 * Converts bitrate limits between memory and the 8-byte RTCP entry, and builds and parses the two
 * packets that carry a list of them. An entry stores its bitrate as a 6-bit exponent and a 17-bit
 * mantissa, followed by 9 bits of overhead. Each packet class checks the payload size in its own
 * Parse and then hands over to the shared ParseItems, which relies on that check. Writing is the
 * same for both except for the format number.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/tmmb_item.h"

#include "common/rtcore/rtc_base/checks.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/byte_io.h"

namespace rtcore_qos {
namespace rtcp {
namespace {
constexpr uint64_t kMaxMantissa = 0x1ffff;  // 17 bits
}

bool TmmbItem::Parse(const uint8_t* buffer) {
  ssrc_ = ReadBe32(buffer);
  const uint8_t exponent = buffer[4] >> 2;
  const uint64_t mantissa = static_cast<uint64_t>(buffer[4] & 3) << 15 |
                            static_cast<uint64_t>(buffer[5]) << 7 | buffer[6] >> 1;
  bitrate_bps_ = mantissa << exponent;
  // Shifting back reveals lost high bits: mantissa 3 with exponent 63 leaves 2^63, which shifts
  // back to 1. The fields read so far stay set on failure.
  if ((bitrate_bps_ >> exponent) != mantissa) {
    ZAMO_LOG(kLogError) << "Invalid tmmb bitrate value : " << mantissa << "*2^" << int{exponent};
    return false;
  }
  packet_overhead_ = static_cast<uint16_t>((buffer[6] & 1) << 8 | buffer[7]);
  return true;
}

void TmmbItem::Create(uint8_t* buffer) const {
  uint64_t mantissa = bitrate_bps_;
  uint8_t exponent = 0;
  // Halving drops low bits, so large rates round down: 200001 becomes 100000 with exponent 1 and
  // reads back as 200000.
  while (mantissa > kMaxMantissa) {
    mantissa >>= 1;
    ++exponent;
  }
  WriteBe32(buffer, ssrc_);
  buffer[4] = static_cast<uint8_t>(exponent << 2 | mantissa >> 15);
  buffer[5] = static_cast<uint8_t>(mantissa >> 7);
  buffer[6] = static_cast<uint8_t>((mantissa & 0x7f) << 1 | (packet_overhead_ >> 8 & 1));
  buffer[7] = static_cast<uint8_t>(packet_overhead_);
}

size_t TmmbPacket::BlockLength() const {
  return kHeaderLength + kCommonFeedbackLength + TmmbItem::kLength * items_.size();
}

bool TmmbPacket::Create(uint8_t* packet, size_t* index, size_t max_length,
                        PacketReadyCallback* callback) const {
  if (!MakeRoom(packet, index, max_length, callback)) return false;
  const size_t index_end = *index + BlockLength();
  WriteHeader(format_, kPacketType, LengthField(), packet, index);
  CreateCommonFeedback(packet + *index);
  *index += kCommonFeedbackLength;
  for (const TmmbItem& item : items_) {
    item.Create(packet + *index);
    *index += TmmbItem::kLength;
  }
  RTC_CHECK(index_end == *index) << "index_end == *index";
  return true;
}

bool TmmbPacket::ParseItems(const CommonHeader& packet) {
  ParseCommonFeedback(packet.payload());
  // Needs a payload of at least kCommonFeedbackLength, or the unsigned subtraction would wrap to a
  // huge item count.
  items_.resize((packet.payload_size_bytes() - kCommonFeedbackLength) / TmmbItem::kLength);
  const uint8_t* next = packet.payload() + kCommonFeedbackLength;
  for (TmmbItem& item : items_) {
    if (!item.Parse(next)) return false;
    next += TmmbItem::kLength;
  }
  return true;
}

bool Tmmbr::Parse(const CommonHeader& packet) {
  const size_t size = packet.payload_size_bytes();
  if (size < kCommonFeedbackLength + TmmbItem::kLength) {
    ZAMO_LOG(kLogWarning) << "Payload length " << size << " is too small for a TMMBR.";
    return false;
  }
  // The common feedback is itself 8 bytes long, so testing the whole payload also proves that the
  // items are whole.
  if (size % TmmbItem::kLength != 0) {
    ZAMO_LOG(kLogWarning) << "Payload length " << size << " is not valid for a TMMBR.";
    return false;
  }
  return ParseItems(packet);
}

bool Tmmbn::Parse(const CommonHeader& packet) {
  const size_t size = packet.payload_size_bytes();
  if (size < kCommonFeedbackLength) {
    ZAMO_LOG(kLogWarning) << "Payload length " << size << " is too small for TMMBN.";
    return false;
  }
  if (size % TmmbItem::kLength != 0) {
    ZAMO_LOG(kLogWarning) << "Payload length " << size << " is not valid for TMMBN.";
    return false;
  }
  return ParseItems(packet);
}

}  // namespace rtcp
}  // namespace rtcore_qos
