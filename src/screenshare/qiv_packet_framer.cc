#include "screenshare/qiv_packet_framer.h"

#include <cstring>

QivPacketFramer::Result QivPacketFramer::OnData(std::vector<uint8_t> bytes, long tag) {
  if (tag == kHeaderTag) {
    if (want_payload_ || bytes.size() != kQivPacketHeaderSize) return Result::kBadLength;
    memcpy(&header_, bytes.data(), kQivPacketHeaderSize);
    // Refused before the payload is allocated: a hostile length could ask for 4 GiB.
    if (header_.dataLenght > kQivMaxPayloadBytes) return Result::kTooLarge;
    if (header_.dataLenght == 0) {
      // Nothing to wait for: the packet is whole with its header.
      packet_ = std::make_unique<QivBroadcastPacket>();
      packet_->header = header_;
      return Result::kPacket;
    }
    want_payload_ = true;
    return Result::kNeedMore;
  }
  if (tag == kPayloadTag) {
    if (!want_payload_ || bytes.size() != header_.dataLenght) return Result::kBadLength;
    packet_ = std::make_unique<QivBroadcastPacket>();
    packet_->header = header_;
    packet_->data = std::move(bytes);
    want_payload_ = false;
    return Result::kPacket;
  }
  return Result::kNeedMore;
}
