/*
 * Splits a frame into packets of roughly equal size, each with a one-byte header in front, and
 * reads that header back on arrival. SetPayloadData fixes all sizes in advance, and each
 * NextPacket call takes one size and moves payload_ forward by it. The header byte carries the key
 * frame and first packet flags.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_format_video_generic.h"

#include <algorithm>

#include "common/rtcore/rtc_base/checks.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_packet_to_send.h"

namespace rtcore_qos {
namespace {

constexpr size_t kGenericHeaderLength = 1;
constexpr uint8_t kKeyFrameBit = 0x01;
constexpr uint8_t kFirstPacketBit = 0x02;

}  // namespace

RtpPacketizerGeneric::RtpPacketizerGeneric(FrameType frame_type, size_t max_payload_len,
                                           size_t last_packet_reduction_len)
    : frame_type_(frame_type),
      max_payload_len_(max_payload_len),
      last_packet_reduction_len_(last_packet_reduction_len) {
  RTC_CHECK_GT(max_payload_len, last_packet_reduction_len);
}

RtpPacketizerGeneric::~RtpPacketizerGeneric() = default;

size_t RtpPacketizerGeneric::SetPayloadData(const uint8_t* payload, size_t payload_size,
                                            const RTPFragmentationHeader* /*fragmentation*/) {
  // Only the pointer is kept, so the frame must outlive the last NextPacket call.
  payload_ = payload;
  packet_sizes_ = SplitAboutEqually(payload_size, max_payload_len_ - kGenericHeaderLength,
                                    last_packet_reduction_len_, 1);
  // An empty frame that must leave room still goes out, as a header alone.
  if (packet_sizes_.empty() && last_packet_reduction_len_ > 0) packet_sizes_.push_back(0);
  // Sizes are stored backwards so that pop_back in NextPacket yields them in sending order.
  std::reverse(packet_sizes_.begin(), packet_sizes_.end());
  generic_header_ = kFirstPacketBit | (frame_type_ == kVideoFrameKey ? kKeyFrameBit : 0);
  return packet_sizes_.size();
}

bool RtpPacketizerGeneric::NextPacket(RtpPacketToSend* packet) {
  RTC_CHECK(packet != nullptr);
  if (packet_sizes_.empty()) return false;
  const size_t length = packet_sizes_.back();
  packet_sizes_.pop_back();
  uint8_t* buffer = packet->AllocatePayload(kGenericHeaderLength + length);
  buffer[0] = generic_header_;
  // The first packet flag goes out once: a key frame sends 0x03, then 0x01 in each later packet.
  generic_header_ &= static_cast<uint8_t>(~kFirstPacketBit);
  // An empty frame may come without bytes at all.
  if (length > 0) {
    std::copy(payload_, payload_ + length, buffer + kGenericHeaderLength);
    payload_ += length;
  }
  // No sizes left means that this is the frame's last packet.
  packet->SetMarker(packet_sizes_.empty());
  return true;
}

// The result points into the caller's payload without copying it. A payload of just the header
// byte is valid and yields length 0, matching the empty frame that the packetizer may send.
bool RtpDepacketizerGeneric::Parse(DepacketizedPayload* parsed_payload, const uint8_t* payload,
                                   size_t payload_size) {
  RTC_CHECK(parsed_payload != nullptr);
  if (payload_size == 0) {
    ZAMO_LOG(kLogError) << "Empty payload.";
    return false;
  }
  const uint8_t generic_header = payload[0];
  parsed_payload->frame_type = (generic_header & kKeyFrameBit) ? kVideoFrameKey : kVideoFrameDelta;
  parsed_payload->video.Reset(kRtpVideoGeneric, (generic_header & kFirstPacketBit) != 0);
  parsed_payload->payload = payload + kGenericHeaderLength;
  parsed_payload->payload_length = payload_size - kGenericHeaderLength;
  return true;
}

}  // namespace rtcore_qos
