/*
 * Converts between a list of lost sequence numbers and the packed items of an RTCP NACK, each a
 * first number plus a mask for the 16 that follow. Parse reads items and unpacks them into
 * packet_ids_; SetPacketIds goes the other way through Pack. BlockLength and Create work from the
 * packed items alone.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/nack.h"

#include <algorithm>

#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/byte_io.h"

namespace rtcore_qos {
namespace rtcp {

bool Nack::Parse(const CommonHeader& packet) {
  if (packet.payload_size_bytes() < kCommonFeedbackLength + kNackItemLength) {
    ZAMO_LOG(kLogWarning) << "Payload length " << packet.payload_size_bytes()
                          << " is too small for a Nack.";
    return false;
  }
  // Integer division drops trailing bytes that don't fill an item; the check above leaves at least
  // one.
  const size_t count = (packet.payload_size_bytes() - kCommonFeedbackLength) / kNackItemLength;
  ParseCommonFeedback(packet.payload());
  packed_.resize(count);
  const uint8_t* item = packet.payload() + kCommonFeedbackLength;
  for (PackedNack& nack : packed_) {
    nack.first_pid = ReadBe16(item);
    nack.bitmask = ReadBe16(item + 2);
    item += kNackItemLength;
  }
  Unpack();
  return true;
}

void Nack::SetPacketIds(const uint16_t* nack_list, size_t length) {
  packet_ids_.assign(nack_list, nack_list + length);
  Pack();
}

void Nack::SetPacketIds(const uint16_t* nack_list, size_t length, uint16_t extra) {
  packet_ids_.assign(nack_list, nack_list + length);
  packet_ids_.push_back(extra);
  Pack();
}

size_t Nack::BlockLength() const {
  return kHeaderLength + kCommonFeedbackLength + packed_.size() * kNackItemLength;
}

bool Nack::Create(uint8_t* packet, size_t* index, size_t max_length,
                  PacketReadyCallback* callback) const {
  constexpr size_t kNackHeaderLength = kHeaderLength + kCommonFeedbackLength;
  // Items that don't fit one buffer spread over several NACK packets, each with its own header and
  // feedback block. With nothing packed, nothing is written and the result is true.
  for (size_t written = 0; written < packed_.size();) {
    // Room for the header, the common feedback and at least one item.
    while (*index > max_length || max_length - *index < kNackHeaderLength + kNackItemLength) {
      if (!FlushBuffer(packet, index, callback)) return false;
    }
    const size_t n = std::min((max_length - *index - kNackHeaderLength) / kNackItemLength,
                              packed_.size() - written);
    // The RTCP length field counts 32-bit words less one: header 1, common feedback 2, items n,
    // minus 1.
    WriteHeader(kFeedbackMessageType, kPacketType, 2 + n, packet, index);
    CreateCommonFeedback(packet + *index);
    *index += kCommonFeedbackLength;
    for (size_t i = written; i < written + n; ++i) {
      WriteBe16(packet + *index, packed_[i].first_pid);
      WriteBe16(packet + *index + 2, packed_[i].bitmask);
      *index += kNackItemLength;
    }
    written += n;
  }
  return true;
}

void Nack::Pack() {
  auto it = packet_ids_.begin();
  while (it != packet_ids_.end()) {
    PackedNack item;
    item.first_pid = *it++;
    while (it != packet_ids_.end()) {
      // After 100, number 103 gives shift 2. The 16-bit cast keeps this right over the wrap (65535
      // then 0 gives 0) and turns a repeat of first_pid into 65535, which starts a new item.
      const uint16_t shift = static_cast<uint16_t>(*it - item.first_pid - 1);
      if (shift > 15) break;
      item.bitmask = static_cast<uint16_t>(item.bitmask | (1 << shift));
      ++it;
    }
    packed_.push_back(item);
  }
}

void Nack::Unpack() {
  packet_ids_.clear();
  for (const PackedNack& item : packed_) {
    packet_ids_.push_back(item.first_pid);
    for (int bit = 0; bit < 16; ++bit) {
      if (item.bitmask & (1 << bit)) {
        packet_ids_.push_back(static_cast<uint16_t>(item.first_pid + 1 + bit));
      }
    }
  }
}

}  // namespace rtcp
}  // namespace rtcore_qos
