/*
 * Builds a packet from a parsed RTP header, a video header and the payload, then works out from
 * the first-packet flag and the marker bit which part of its frame it holds. The codec decides
 * whether that result is stored and whether a start code is asked for.
 */
#include "qos_client/zamo/rtcore/modules/video_coding/vcm_received_packet.h"

#include <cstring>

#include "qos_client/zamo/rtcore/common_types/common_types.h"

namespace rtcore_qos {

VCMReceivedPacket::VCMReceivedPacket(const uint8_t* payload, size_t size, const RTPHeader& header,
                                     int64_t ntp_time_ms, int frame_type,
                                     const RtpVideoHeaderRecord& video)
    : payloadType(header.payloadType),
      timestamp(header.timestamp),
      ntp_time_ms_(ntp_time_ms),
      seqNum(header.sequenceNumber),
      ssrc(header.ssrc),
      sizeBytes(size),
      markerBit(header.markerBit),
      frameType(frame_type),
      is_first_packet_in_frame(video.is_first_packet_in_frame),
      width(video.width),
      height(video.height),
      video_header(video),
      arrival_time_ms(header.arrival_time_ms) {
  // The packet owns a copy, so the caller may reuse its buffer; with size 0 the payload pointer is
  // not read.
  if (size > 0) {
    dataPtr.reset(new uint8_t[size]);
    std::memcpy(dataPtr.get(), payload, size);
  }
  // Only a frame's first packet keeps its playout delay.
  if (!is_first_packet_in_frame) video_header.playout_delay = PlayoutDelay();
  const auto completeness = [this] {
    // First and marker together mean a one-packet frame.
    if (is_first_packet_in_frame) return markerBit ? kNaluComplete : kNaluStart;
    return markerBit ? kNaluEnd : kNaluIncomplete;
  };
  switch (video.codec) {
    case kRtpVideoVp8:
    case kRtpVideoVp9:
      codec = video.codec == kRtpVideoVp8 ? kVcmCodecVp8 : kVcmCodecVp9;
      completeNALU = completeness();
      break;
    case kRtpVideoH264:
    case kRtpVideoHevc:
      codec = video.codec == kRtpVideoH264 ? kVcmCodecH264 : kVcmCodecHevc;
      is_first_packet_in_frame = video.is_first_packet_in_frame;
      completeNALU = completeness();
      insertStartCode = is_first_packet_in_frame;
      break;
    default:
      // completeNALU is not assigned for other codecs.
      codec = kVcmCodecUnknown;
      break;
  }
}

}  // namespace rtcore_qos
