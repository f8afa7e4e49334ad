/*
 * Reads and writes the REMB message, a receiver's bitrate estimate with the SSRCs it applies to.
 * After the common feedback come the identifier, a count byte, the bitrate as a 6-bit exponent and
 * an 18-bit mantissa, and the SSRC list. The rate is mantissa * 2^exponent, so large values lose
 * their low bits on the way.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/remb.h"

#include <cstring>

#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/byte_io.h"

namespace rtcore_qos {
namespace rtcp {
namespace {
constexpr uint8_t kUniqueIdentifier[4] = {'R', 'E', 'M', 'B'};
constexpr uint64_t kMaxMantissa = 0x3ffff;  // 18 bits
}  // namespace

bool Remb::Parse(const CommonHeader& packet) {
  const size_t size = packet.payload_size_bytes();
  // 8 bytes of common feedback, 4 of identifier, 1 of count and 3 of bitrate; the reads up to byte
  // 15 depend on this check.
  if (size < 16) {
    ZAMO_LOG(kLogWarning) << "Payload length " << size << " is too small for Remb packet.";
    return false;
  }
  const uint8_t* payload = packet.payload();
  if (std::memcmp(payload + 8, kUniqueIdentifier, 4) != 0) {
    ZAMO_LOG(kLogWarning) << "REMB identifier not found, not a REMB packet.";
    return false;
  }
  const uint8_t number_of_ssrcs = payload[12];
  // The sizes must match exactly, which also keeps the SSRC loop within the payload.
  if (size != 16 + 4u * number_of_ssrcs) {
    ZAMO_LOG(kLogWarning) << "Payload size " << size << " does not match " << int{number_of_ssrcs}
                          << " ssrcs.";
    return false;
  }
  ParseCommonFeedback(payload);
  const uint8_t exponent = payload[13] >> 2;
  const uint64_t mantissa = static_cast<uint64_t>(payload[13] & 3) << 16 | ReadBe16(payload + 14);
  bitrate_bps_ = mantissa << exponent;
  // The exponent can reach 63, so bits may be shifted out; shifting back reveals it. Mantissa 3
  // with exponent 63 loses its upper bit and is refused.
  if ((bitrate_bps_ >> exponent) != mantissa) {
    ZAMO_LOG(kLogError) << "Invalid remb bitrate value : " << mantissa << "*2^" << int{exponent};
    return false;
  }
  ssrcs_.clear();
  for (size_t i = 0; i < number_of_ssrcs; ++i) ssrcs_.push_back(ReadBe32(payload + 16 + 4 * i));
  return true;
}

bool Remb::SetSsrcs(std::vector<uint32_t> ssrcs) {
  // A list that is too long is refused whole, and the SSRCs set before stay.
  if (ssrcs.size() > kMaxNumberOfSsrcs) {
    ZAMO_LOG(kLogWarning) << "Not enough space for all given SSRCs.";
    return false;
  }
  ssrcs_ = std::move(ssrcs);
  return true;
}

size_t Remb::BlockLength() const {
  return kHeaderLength + kCommonFeedbackLength + 8 + 4 * ssrcs_.size();
}

bool Remb::Create(uint8_t* packet, size_t* index, size_t max_length,
                  PacketReadyCallback* callback) const {
  if (!MakeRoom(packet, index, max_length, callback)) return false;
  WriteHeader(kFeedbackMessageType, kPacketType, LengthField(), packet, index);
  CreateCommonFeedback(packet + *index);
  *index += kCommonFeedbackLength;
  uint64_t mantissa = bitrate_bps_;
  uint8_t exponent = 0;
  // Halves until 18 bits suffice, rounding down: 1000003 becomes 250000 with exponent 2 and is
  // read back as 1000000. A 64-bit value needs at most 46 steps, which fits the six exponent bits.
  while (mantissa > kMaxMantissa) {
    mantissa >>= 1;
    ++exponent;
  }
  std::memcpy(packet + *index, kUniqueIdentifier, 4);
  packet[*index + 4] = static_cast<uint8_t>(ssrcs_.size());
  // The low two bits take the top of the mantissa: for 250000 and exponent 2 the byte is 2 * 4 + 3
  // = 11, and the next two bytes hold the remaining 53392.
  packet[*index + 5] = static_cast<uint8_t>(exponent << 2 | mantissa >> 16);
  WriteBe16(packet + *index + 6, static_cast<uint16_t>(mantissa));
  *index += 8;
  for (uint32_t ssrc : ssrcs_) {
    WriteBe32(packet + *index, ssrc);
    *index += 4;
  }
  return true;
}

}  // namespace rtcp
}  // namespace rtcore_qos
