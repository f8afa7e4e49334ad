/*
 * Reads and writes full intra requests: the common feedback part, then one 8-byte entry per
 * request. Parse checks the size before changing the object and derives the number of entries from
 * it, as the packet has no count of its own; Create writes the same layout back.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/fir.h"

#include <cstring>

#include "common/rtcore/rtc_base/checks.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/byte_io.h"

namespace rtcore_qos {
namespace rtcp {

bool Fir::Parse(const CommonHeader& packet) {
  const size_t size = packet.payload_size_bytes();
  if (size < kCommonFeedbackLength + kFciLength) {
    ZAMO_LOG(kLogWarning) << "Packet is too small to be a valid FIR packet.";
    return false;
  }
  // Testing the whole payload is enough because the common feedback part is 8 bytes long as well:
  // 24 bytes means two requests.
  if (size % kFciLength != 0) {
    ZAMO_LOG(kLogWarning) << "Invalid size for a valid FIR packet.";
    return false;
  }
  ParseCommonFeedback(packet.payload());
  items_.resize((size - kCommonFeedbackLength) / kFciLength);
  const uint8_t* item = packet.payload() + kCommonFeedbackLength;
  for (Request& request : items_) {
    request.ssrc = ReadBe32(item);
    request.seq_nr = item[4];
    item += kFciLength;
  }
  return true;
}

size_t Fir::BlockLength() const {
  return kHeaderLength + kCommonFeedbackLength + kFciLength * items_.size();
}

bool Fir::Create(uint8_t* packet, size_t* index, size_t max_length,
                 PacketReadyCallback* callback) const {
  if (!MakeRoom(packet, index, max_length, callback)) return false;
  const size_t index_end = *index + BlockLength();
  WriteHeader(kFeedbackMessageType, kPacketType, LengthField(), packet, index);
  CreateCommonFeedback(packet + *index);
  *index += kCommonFeedbackLength;
  for (const Request& request : items_) {
    WriteBe32(packet + *index, request.ssrc);
    packet[*index + 4] = request.seq_nr;
    // The last 3 bytes of an entry are reserved; they go out as zero and Parse ignores them.
    std::memset(packet + *index + 5, 0, 3);
    *index += kFciLength;
  }
  RTC_CHECK(*index == index_end) << "*index == index_end";
  return true;
}

}  // namespace rtcp
}  // namespace rtcore_qos
