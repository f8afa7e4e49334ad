/*
 * Maps a codec type to the class that packs or unpacks its payloads, and plans how one payload is
 * cut into packet sizes. Both factories answer an unlisted type with null, so callers must test
 * the result before use. The planner only computes lengths; its caller moves the bytes.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_format.h"

#include <algorithm>

#include "common/rtcore/rtc_base/checks.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_format_h264.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_format_hevc.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_format_video_generic.h"

namespace rtcore_qos {

std::unique_ptr<RtpPacketizer> RtpPacketizer::Create(RtpVideoCodecTypes type,
                                                     size_t max_payload_len,
                                                     size_t last_packet_reduction_len,
                                                     const RtpVideoHeaderH264* rtp_type_header,
                                                     FrameType frame_type) {
  switch (type) {
    case kRtpVideoGeneric:
      return std::make_unique<RtpPacketizerGeneric>(frame_type, max_payload_len,
                                                    last_packet_reduction_len);
    case kRtpVideoH264:
      // Checked here because the mode is read through the pointer just below; the other formats
      // ignore this argument and accept null.
      RTC_CHECK(rtp_type_header);
      return std::make_unique<RtpPacketizerH264>(max_payload_len, last_packet_reduction_len,
                                                 rtp_type_header->packetization_mode);
    case kRtpVideoHevc:
      return std::make_unique<RtpPacketizerHEVC>(max_payload_len, last_packet_reduction_len);
    default:
      return nullptr;
  }
}

std::unique_ptr<RtpDepacketizer> RtpDepacketizer::Create(RtpVideoCodecTypes type) {
  switch (type) {
    case kRtpVideoGeneric:
      return std::make_unique<RtpDepacketizerGeneric>();
    case kRtpVideoH264:
      return std::make_unique<RtpDepacketizerH264>();
    case kRtpVideoHevc:
      return std::make_unique<RtpDepacketizerHEVC>();
    default:
      return nullptr;
  }
}

std::vector<size_t> SplitAboutEqually(size_t payload_len, size_t capacity,
                                      size_t last_packet_reduction_len, size_t min_packets) {
  std::vector<size_t> sizes;
  if (payload_len == 0) return sizes;
  const size_t total = payload_len + last_packet_reduction_len;
  // The reduction is counted as if it were payload, then taken off the last packet. With 10 bytes,
  // capacity 4 and reduction 1, the total is 11, giving 3 packets of 3 with 2 larger ones: sizes
  // 3, 4, 3. Capacity must not be zero.
  size_t num_packets = std::max(min_packets, (total + capacity - 1) / capacity);
  size_t per_packet = total / num_packets;
  const size_t num_larger = total % num_packets;
  size_t payload_left = payload_len;
  while (payload_left > 0) {
    // The later packets carry the remainder, one byte each.
    if (num_packets == num_larger) ++per_packet;
    size_t packet_length = per_packet;
    // A large reduction can let the payload run out one packet early. With 5 bytes, capacity 10
    // and reduction 7, two packets of 6 are planned; the first would take all 5, so it takes 4 and
    // leaves 1.
    if (payload_left <= per_packet) {
      packet_length = payload_left;
      // Leave the last packet at least one byte.
      if (num_packets == 2) --packet_length;
    }
    RTC_CHECK_GT(packet_length, 0u);
    sizes.push_back(packet_length);
    payload_left -= packet_length;
    --num_packets;
  }
  return sizes;
}

}  // namespace rtcore_qos
