/*
 * Reads and writes the RPSI feedback message. After the common feedback part come a count of
 * padding bits, the payload type and the picture identifier. Parse accepts identifiers of
 * differing lengths, while Create writes a fixed six-byte one without padding.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rpsi.h"

#include "common/rtcore/rtc_base/checks.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"

namespace rtcore_qos {
namespace rtcp {
namespace {
constexpr size_t kPictureIdBytes = 6;
}

bool Rpsi::Parse(const CommonHeader& packet) {
  const size_t size = packet.payload_size_bytes();
  // Twelve bytes cover the common part, the two bytes at 8 and 9, and two more for identifier and
  // padding.
  if (size < 12) {
    ZAMO_LOG(kLogWarning) << "Packet is too small to be a valid RPSI packet.";
    return false;
  }
  ParseCommonFeedback(packet.payload());
  const uint8_t* payload = packet.payload();
  const uint8_t padding_bits = payload[8];
  if (padding_bits % 8 != 0) {
    ZAMO_LOG(kLogWarning) << "Unknown rpsi packet with fractional number of bytes.";
    return false;
  }
  const size_t padding_bytes = padding_bits / 8;
  // Leaves at least one identifier byte: with size 16, 5 padding bytes pass and 6 are refused.
  if (padding_bytes + 10 >= size) {
    ZAMO_LOG(kLogWarning) << "Too many padding bytes in a RPSI packet.";
    return false;
  }
  payload_type_ = payload[9] & 0x7f;
  picture_id_ = 0;
  // Big-endian, stopping before the padding: size 16 with 16 padding bits reads bytes 10 to 13.
  // Beyond eight bytes only the last 64 bits remain.
  for (size_t i = 10; i < size - padding_bytes; ++i) picture_id_ = picture_id_ << 8 | payload[i];
  block_length_ = kBlockLength;
  return true;
}

void Rpsi::SetPictureId(uint64_t picture_id) {
  picture_id_ = picture_id;
  block_length_ = kBlockLength;
}

bool Rpsi::Create(uint8_t* packet, size_t* index, size_t max_length,
                  PacketReadyCallback* callback) const {
  ZAMO_LOG(kLogVerbose) << "Rpsi::Create() picture_id_= " << picture_id_
                        << ", BlockLength()= " << BlockLength() << ", pt=" << int{payload_type_};
  if (!MakeRoom(packet, index, max_length, callback)) return false;
  // Taken after MakeRoom, which receives index by pointer and may change it.
  const size_t index_end = *index + BlockLength();
  WriteHeader(kFeedbackMessageType, kPacketType, LengthField(), packet, index);
  CreateCommonFeedback(packet + *index);
  *index += kCommonFeedbackLength;
  packet[(*index)++] = 0;  // no padding bits
  packet[(*index)++] = payload_type_;
  for (size_t i = 0; i < kPictureIdBytes; ++i) {
    // Highest byte first, with shifts from 40 down to 0; bits above the low 48 are not sent.
    packet[(*index)++] = static_cast<uint8_t>(picture_id_ >> (8 * (kPictureIdBytes - 1 - i)));
  }
  RTC_CHECK(*index == index_end) << "*index == index_end";
  return true;
}

}  // namespace rtcp
}  // namespace rtcore_qos
