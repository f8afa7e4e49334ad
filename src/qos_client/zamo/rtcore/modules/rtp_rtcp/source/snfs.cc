/*
 * Reads and writes the SNFS feedback: common feedback fields, a TLV header, then TLV items. Parse
 * looks up the three one-byte items by tag, whereas Create writes the value, the text and the
 * bitmask, so the two directions carry different items. UnpaddedLength has to count exactly what
 * Create writes, since the header length and the padding both come from it.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/snfs.h"

#include <cstring>

#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/tlv_codec.h"

namespace rtcore_qos {
namespace rtcp {
namespace {
constexpr size_t kMinPayloadSize = 16;
constexpr size_t kMaxTextLength = 0xffff;
}  // namespace

bool Snfs::Parse(const CommonHeader& packet) {
  const size_t size = packet.payload_size_bytes();
  if (size < kMinPayloadSize) {
    ZAMO_LOG(kLogWarning) << "Payload length " << size << " is too small for Snfs packet.";
    return false;
  }
  ParseCommonFeedback(packet.payload());
  fenk_a::TLVReader reader(packet.payload() + kCommonFeedbackLength, size - kCommonFeedbackLength);
  if (reader.msg_type() != 0 && reader.msg_type() != 4) return false;
  msg_type_ = reader.msg_type();
  msg_id_ = reader.msg_id();
  uint8_t value = 0;
  // GetU8 returns 0 when it finds the item, so an absent tag leaves its optional untouched.
  if (reader.GetU8(kTagBitmask, &value) == 0) {
    bitmask_ = value;
    ZAMO_LOG(kLogInfo) << " SNFS packet,  bitmask, msgid:" << msg_id_;
  }
  if (reader.GetU8(kTagSmallLevel, &value) == 0) {
    small_level_ = value;
    ZAMO_LOG(kLogInfo) << " SNFS packet, small level, msgid:" << msg_id_
                       << " small_level_:" << int{value};
  }
  if (reader.GetU8(kTagScreenWeak, &value) == 0) {
    screen_weak_ = value;
    ZAMO_LOG(kLogInfo) << " SNFS packet, screen weak, msgid:" << msg_id_
                       << " screen_weak_:" << int{value};
  }
  if (!bitmask_ && !small_level_ && !screen_weak_) {
    ZAMO_LOG(kLogWarning) << "Invalid SNFS packet, no small level no bitmask, no screen weak msgid:"
                          << msg_id_;
    return false;
  }
  return true;
}

// An item costs 3 bytes of tag and length plus its value: 7 for the 32-bit value, 4 for the
// bitmask. An acknowledgement with only a value takes 4 + 8 + 4 + 7 = 23 bytes, which BlockLength
// rounds up to 24.
size_t Snfs::UnpaddedLength() const {
  return kHeaderLength + kCommonFeedbackLength + fenk_a::TLVHeader::kHeaderSize + (value_ ? 7 : 0) +
         (text_.empty() ? 0 : 3 + std::min(text_.size(), kMaxTextLength)) + (bitmask_ ? 4 : 0);
}

bool Snfs::Create(uint8_t* packet, size_t* index, size_t max_length,
                  PacketReadyCallback* callback) const {
  if (!MakeRoom(packet, index, max_length, callback)) return false;
  const size_t padding = BlockLength() - UnpaddedLength();
  WriteHeader(kFeedbackMessageType, kPacketType, LengthField(), padding > 0, packet, index);
  CreateCommonFeedback(packet + *index);
  *index += kCommonFeedbackLength;
  fenk_a::TLVWriter writer;
  writer.set_msg_type(msg_type_);
  writer.set_msg_id(msg_id_);
  writer.PutHeader();
  if (value_) writer.PutU32(kTagValue, *value_);
  writer.PutString(kTagText, text_);
  if (bitmask_) writer.PutU8(kTagBitmask, *bitmask_);
  std::memcpy(packet + *index, writer.data(), writer.size());
  *index += writer.size();
  // RTCP padding ends with a byte holding its own length, itself included. One byte of padding is
  // just 0x01; three are 0, 0, 3.
  if (padding > 0) {
    std::memset(packet + *index, 0, padding - 1);
    packet[*index + padding - 1] = static_cast<uint8_t>(padding);
    *index += padding;
  }
  return true;
}

}  // namespace rtcp
}  // namespace rtcore_qos
