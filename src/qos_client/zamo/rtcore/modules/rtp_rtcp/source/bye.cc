/*
 * Reads and writes RTCP BYE packets, whose 5-bit count covers the sender SSRC together with the
 * CSRCs. Parse checks both lengths before it touches a member, and the setters apply the limits
 * that let Create fit the count and the reason length into their fields. Create relies on
 * BlockLength both for the room it asks for and for where the zero padding ends.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/bye.h"

#include <cstring>

#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/byte_io.h"

namespace rtcore_qos {
namespace rtcp {

bool Bye::Parse(const CommonHeader& packet) {
  const size_t src_count = packet.count();
  const size_t payload_size = packet.payload_size_bytes();
  if (payload_size < 4 * src_count) {
    ZAMO_LOG(kLogWarning) << "Packet is too small to contain CSRCs it promise to have.";
    return false;
  }
  const uint8_t* const payload = packet.payload();
  const bool has_reason = payload_size > 4 * src_count;
  uint8_t reason_length = 0;
  if (has_reason) {
    reason_length = payload[4 * src_count];
    // What follows the sources is a length byte and the text, so with 4 bytes left a length up to
    // 3 passes. Bytes after the text count as padding and are ignored.
    if (payload_size - 4 * src_count < 1u + reason_length) {
      ZAMO_LOG(kLogWarning) << "Invalid reason length: " << int{reason_length};
      return false;
    }
  }
  // A BYE may list no source at all; the sender then reads as 0.
  if (src_count == 0) {
    sender_ssrc_ = 0;
    csrcs_.clear();
  } else {
    sender_ssrc_ = ReadBe32(payload);
    csrcs_.resize(src_count - 1);
    for (size_t i = 1; i < src_count; ++i) csrcs_[i - 1] = ReadBe32(payload + 4 * i);
  }
  if (has_reason) {
    reason_.assign(reinterpret_cast<const char*>(payload + 4 * src_count + 1), reason_length);
  } else {
    reason_.clear();
  }
  return true;
}

bool Bye::SetCsrcs(std::vector<uint32_t> csrcs) {
  // Create writes 1 + size into the 5-bit count, whose largest value is 31.
  if (csrcs.size() > kMaxNumberOfCsrcs) {
    ZAMO_LOG(kLogWarning) << "Too many CSRCs for Bye packet.";
    return false;
  }
  csrcs_ = std::move(csrcs);
  return true;
}

bool Bye::SetReason(std::string reason) {
  // The length is one byte on the wire.
  if (reason.size() > kMaxReasonLength) {
    ZAMO_LOG(kLogWarning) << "Bye reason too long: " << reason.size() << " bytes.";
    return false;
  }
  reason_ = std::move(reason);
  return true;
}

size_t Bye::BlockLength() const {
  const size_t src_count = 1 + csrcs_.size();
  // Length byte plus text, filled up to whole 32-bit words: 3 bytes of text take 4, while 4 bytes
  // take 8, the last 3 being padding.
  const size_t reason_size = reason_.empty() ? 0 : 4 * (reason_.size() / 4 + 1);
  return kHeaderLength + 4 * src_count + reason_size;
}

bool Bye::Create(uint8_t* packet, size_t* index, size_t max_length,
                 PacketReadyCallback* callback) const {
  if (!MakeRoom(packet, index, max_length, callback)) return false;
  const size_t index_end = *index + BlockLength();
  WriteHeader(static_cast<uint8_t>(1 + csrcs_.size()), kPacketType, LengthField(), packet, index);
  WriteBe32(packet + *index, sender_ssrc_);
  *index += 4;
  for (uint32_t csrc : csrcs_) {
    WriteBe32(packet + *index, csrc);
    *index += 4;
  }
  if (!reason_.empty()) {
    packet[*index] = static_cast<uint8_t>(reason_.size());
    std::memcpy(packet + *index + 1, reason_.data(), reason_.size());
    *index += 1 + reason_.size();
    std::memset(packet + *index, 0, index_end - *index);
    *index = index_end;
  }
  return true;
}

}  // namespace rtcp
}  // namespace rtcore_qos
