/*
 * Reads and writes the feedback message that carries a payload type, a length and a short octet
 * string. The two directions use separate state: Parse fills the fields behind the getters, while
 * SetVbcmString stores the packed value and the block size that Create later writes. Parsing a
 * message therefore does not prepare it for Create.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/vbcm.h"

#include <algorithm>
#include <cstring>

#include "common/rtcore/rtc_base/checks.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/byte_io.h"

namespace rtcore_qos {
namespace rtcp {

bool Vbcm::Parse(const CommonHeader& packet) {
  const size_t size = packet.payload_size_bytes();
  if (size < 12) {
    ZAMO_LOG(kLogWarning) << "Packet is too small to be a valid VBCM packet.";
    return false;
  }
  const uint8_t* payload = packet.payload();
  // The length field occupies bytes 14 and 15, so it is read only when 16 bytes exist. Payloads of
  // 12 to 15 bytes get a 0 here and are refused by the next check.
  const uint16_t length = size >= 16 ? ReadBe16(payload + 14) : 0;
  // The octet string must lie inside the payload; a longer length field is refused.
  if (size < 16 || size - 16 < length) {
    ZAMO_LOG(kLogWarning) << "VBCM octet string runs past the payload end.";
    return false;
  }
  // Fields are assigned only after the checks above, so a refused packet leaves the earlier values
  // in place.
  ParseCommonFeedback(payload);
  payload_type_ = payload[13];
  length_ = length;
  octet_string_ = 0;
  // Octets enter at the low end, so 0x12 0x34 gives 0x1234. The result has 32 bits: with more than
  // four octets, the last four remain.
  for (size_t i = 0; i < length; ++i) octet_string_ = octet_string_ << 8 | payload[16 + i];
  return true;
}

void Vbcm::SetVbcmString(uint64_t vbcm_string) {
  vbcm_string_ = vbcm_string;
  // Only lengths 0..4 are defined; a longer one is written as 4.
  const size_t length = std::min<size_t>((vbcm_string >> 32) & 0xff, kMaxOctetStringLength);
  // Octets are padded to a 32-bit boundary: length 0 gives a block of 20 bytes, lengths 1 to 4
  // give 24.
  block_length_ = 20 + ((length + 3) & ~size_t{3});
}

bool Vbcm::Create(uint8_t* packet, size_t* index, size_t max_length,
                  PacketReadyCallback* callback) const {
  if (!MakeRoom(packet, index, max_length, callback)) return false;
  ZAMO_LOG(kLogVerbose) << "Vbcm::Create() vbcm_string= " << vbcm_string_
                        << ", BlockLength()= " << BlockLength();
  // Taken while *index still marks the block's start; the closing check compares the bytes really
  // written with BlockLength().
  const size_t index_end = *index + BlockLength();
  WriteHeader(kFeedbackMessageType, kPacketType, LengthField(), packet, index);
  CreateCommonFeedback(packet + *index);
  *index += kCommonFeedbackLength;
  std::memset(packet + *index, 0, 4);
  *index += 4;
  if (block_length_ == 20) {
    WriteBe32(packet + *index, static_cast<uint32_t>(vbcm_string_));
    *index += 4;
  } else {
    WriteBe32(packet + *index, static_cast<uint32_t>(vbcm_string_ >> 32));
    WriteBe32(packet + *index + 4, static_cast<uint32_t>(vbcm_string_));
    *index += 8;
  }
  RTC_CHECK(*index == index_end) << "*index == index_end";
  return true;
}

}  // namespace rtcp
}  // namespace rtcore_qos
