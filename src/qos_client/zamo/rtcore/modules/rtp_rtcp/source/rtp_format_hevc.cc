/*
 * Turns the NAL units of an encoded HEVC frame into RTP payloads and turns received payloads back
 * into NAL unit data. On the sending side SetPayloadData plans the whole frame up front: it queues
 * one entry per packet, each pointing into the caller's buffer, and NextPacket then copies out one
 * entry per call. The frame buffer must therefore stay valid until the queue is drained. On the
 * receiving side ParseNalus branches on the NAL type and reports its result through the frame
 * type, the video header and the inherited offset_, length_ and modified_buffer_.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_format_hevc.h"

#include <algorithm>
#include <vector>

#include "common/rtcore/rtc_base/checks.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/common_video/h264/h264_common.h"
#include "qos_client/zamo/rtcore/common_video/h264/sps_parser.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_packet_to_send.h"

namespace rtcore_qos {
namespace {

using H265::kNaluHeaderSize;

// The FU header is one byte after the two-byte payload header, so a fragment spends three bytes
// before its data.
constexpr size_t kFuHeaderSize = 1;
constexpr uint8_t kFuStartBit = 0x80;
constexpr uint8_t kFuEndBit = 0x40;
constexpr uint8_t kFuTypeMask = 0x3F;
// Payload header of a fragmentation unit (F 0, type 49); the unit's top bit of LayerId joins it.
constexpr uint8_t kFuPayloadHeader = H265::kFragmentationUnit << 1;
constexpr uint8_t kLayerIdHighBit = 0x01;
// F and the top bit of LayerId of a received payload header.
constexpr uint8_t kForbiddenAndLayerIdBits = 0x81;

}  // namespace

RtpPacketizerHEVC::RtpPacketizerHEVC(size_t max_payload_len, size_t last_packet_reduction_len)
    : max_payload_len_(max_payload_len), last_packet_reduction_len_(last_packet_reduction_len) {
  // Keeps max_payload_len minus the reduction above zero, so the last packet has some room left.
  RTC_CHECK_GT(max_payload_len, last_packet_reduction_len);
}

RtpPacketizerHEVC::~RtpPacketizerHEVC() = default;

size_t RtpPacketizerHEVC::SetPayloadData(const uint8_t* payload, size_t payload_size,
                                         const RTPFragmentationHeader* fragmentation) {
  RTC_CHECK(fragmentation != nullptr);
  for (size_t i = 0; i < fragmentation->fragmentationVectorSize; ++i) {
    const uint64_t offset = fragmentation->fragmentationOffset[i];
    const uint64_t length = fragmentation->fragmentationLength[i];
    // Offset is tested first so that payload_size - offset cannot wrap, and comparing length with
    // that difference avoids the overflow that offset + length could have.
    RTC_CHECK(offset <= payload_size && length <= payload_size - offset);
    // PacketizeFuA subtracts the header size from the length, which would wrap for a shorter unit.
    if (length < kNaluHeaderSize) continue;
    input_fragments_.push_back({payload + offset, static_cast<size_t>(length)});
  }
  GeneratePackets();
  return num_packets_left_;
}

void RtpPacketizerHEVC::GeneratePackets() {
  ZAMO_LOG(kLogVerbose) << "RtpPacketizerHEVC::GeneratePackets packetization_mode " << 0
                        << " max_payload_len " << max_payload_len_;
  for (size_t i = 0; i < input_fragments_.size(); ++i) PacketizeFuA(i);
}

void RtpPacketizerHEVC::PacketizeFuA(size_t fragment_index) {
  const Fragment& fragment = input_fragments_[fragment_index];
  // Only the last unit of the frame can hold the frame's last packet, so the others are split
  // without a reduction.
  const size_t reduction =
      fragment_index + 1 == input_fragments_.size() ? last_packet_reduction_len_ : 0;
  // The NAL header is left out of the split because each packet carries its own form of it. The
  // limit reserves the FU header even for a unit that ends up whole: with a maximum of 1200 the
  // body limit is 1197, so a unit of 1200 bytes, body 1198, is fragmented.
  const std::vector<size_t> sizes =
      SplitAboutEqually(fragment.length - kNaluHeaderSize,
                        max_payload_len_ - kNaluHeaderSize - kFuHeaderSize, reduction, 1);
  num_packets_left_ += sizes.size();
  size_t offset = kNaluHeaderSize;
  for (const size_t packet_length : sizes) {
    // A piece is first when it starts right after the NAL header and last when it ends at the
    // unit's end. A single piece is both, which is how NextPacket recognises a unit to send whole.
    packets_.push_back({fragment.buffer + offset, packet_length, offset == kNaluHeaderSize,
                        offset + packet_length == fragment.length, fragment.buffer});
    offset += packet_length;
  }
}

bool RtpPacketizerHEVC::NextPacket(RtpPacketToSend* packet) {
  RTC_CHECK(packet != nullptr);
  if (packets_.empty()) return false;
  const QueuedPacket& front = packets_.front();
  // The queued slice excludes the NAL header, so the header is copied in front of it again. The
  // entry is popped after the copies because front refers into the queue.
  if (front.first_fragment && front.last_fragment) {
    // A single NAL unit packet: the unit as it is.
    uint8_t* buffer = packet->AllocatePayload(front.length + kNaluHeaderSize);
    std::copy(front.header, front.header + kNaluHeaderSize, buffer);
    std::copy(front.buffer, front.buffer + front.length, buffer + kNaluHeaderSize);
    packets_.pop_front();
    input_fragments_.pop_front();
  } else {
    NextFragmentPacket(packet);
  }
  // The entry has been popped by now, so an empty queue means that this packet ends the frame and
  // gets the marker.
  packet->SetMarker(packets_.empty());
  --num_packets_left_;
  return true;
}

void RtpPacketizerHEVC::NextFragmentPacket(RtpPacketToSend* packet) {
  const QueuedPacket p = packets_.front();
  const size_t size = p.length + kNaluHeaderSize + kFuHeaderSize;
  uint8_t* buffer = packet->AllocatePayload(size);
  // The type is replaced by 49 while the top bit of LayerId is kept: 0x27 gives 0x01 | 0x62 =
  // 0x63. The real type moves to the FU header.
  buffer[0] = static_cast<uint8_t>((p.header[0] & kLayerIdHighBit) | kFuPayloadHeader);
  buffer[1] = p.header[1];
  // For type 19 the FU header is 0x93 in the first fragment, 0x13 in the middle and 0x53 in the
  // last.
  buffer[2] =
      static_cast<uint8_t>((p.first_fragment ? kFuStartBit : 0) |
                           (p.last_fragment ? kFuEndBit : 0) | H265::ParseNaluType(p.header[0]));
  std::copy(p.buffer, p.buffer + p.length, buffer + kNaluHeaderSize + kFuHeaderSize);
  ZAMO_LOG(kLogVerbose) << "NextFragmentPacket " << size;
  if (p.last_fragment) input_fragments_.pop_front();
  packets_.pop_front();
}

bool RtpDepacketizerHEVC::ParseNalus(DepacketizedPayload* parsed_payload, const uint8_t* payload) {
  // A lone byte is no NAL header; reading the second would run past the payload.
  if (length_ < kNaluHeaderSize) {
    ZAMO_LOG(kLogError) << "Payload shorter than a NAL unit header.";
    return false;
  }
  const uint8_t nalu_type = H265::ParseNaluType(payload[0]);
  const bool parsed = nalu_type == H265::kFragmentationUnit
                          ? ParseFuaNalu(parsed_payload, payload)
                          : ProcessStapAOrSingleNalu(parsed_payload, payload);
  if (parsed) {
    ZAMO_LOG(kLogVerbose) << "parsed rtp package size=" << length_
                          << ", nalu type=" << static_cast<int>(nalu_type);
  }
  return parsed;
}

bool RtpDepacketizerHEVC::ParseFuaNalu(DepacketizedPayload* parsed_payload,
                                       const uint8_t* payload) {
  // Two bytes hold the payload header but no FU header, which is read next.
  if (length_ <= kNaluHeaderSize) {
    ZAMO_LOG(kLogError) << "FU-A NAL units truncated.";
    return false;
  }
  const uint8_t fu_header = payload[kNaluHeaderSize];
  const uint8_t fu_type = fu_header & kFuTypeMask;
  const bool first_fragment = (fu_header & kFuStartBit) != 0;
  RtpVideoHeaderRecord& video = parsed_payload->video;
  RtpVideoHeaderH264& h264 = video.h264;
  if (first_fragment) {
    // The output is the rebuilt unit, read from its start. Three header bytes become two, so a
    // payload of 5 bytes yields 4: the NAL header and 2 bytes of data.
    offset_ = 0;
    length_ -= kFuHeaderSize;
    // The NAL header comes back from F and LayerId of the payload header, the type of the FU
    // header and LayerId and TID of the second byte.
    const uint8_t header[kNaluHeaderSize] = {
        static_cast<uint8_t>((payload[0] & kForbiddenAndLayerIdBits) | (fu_type << 1)), payload[1]};
    modified_buffer_ = std::make_unique<rtc::Buffer>(header, kNaluHeaderSize);
    modified_buffer_->AppendData(payload + kNaluHeaderSize + kFuHeaderSize,
                                 length_ - kNaluHeaderSize);
  } else {
    // A continuation passes on its bare data, so the receiver can append it to the unit begun by
    // the start fragment.
    offset_ = kNaluHeaderSize + kFuHeaderSize;
    length_ -= kNaluHeaderSize + kFuHeaderSize;
  }

  // The type comes from the FU header, so every fragment of an IDR slice is marked as key, not
  // just the first.
  const bool idr = fu_type == H265::kIdrWRadl || fu_type == H265::kIdrNLp;
  parsed_payload->frame_type = idr ? kVideoFrameKey : kVideoFrameDelta;
  video.Reset(kRtpVideoHevc, first_fragment);
  h264.packetization_type = kH264FuA;
  h264.nalu_type = fu_type;
  // Later fragments hold neither a NAL header nor the start of a slice header, so they add no NAL
  // entry and leave frame_begin alone.
  if (!first_fragment) return true;
  if (fu_type == H265::kTrailR || fu_type == H265::kTsaN || fu_type == H265::kStsaR) {
    h264.frame_begin =
        parser_.IsFirstSliceOfH265Pic(modified_buffer_->data(), modified_buffer_->size());
  }
  h264.AddNalu({fu_type, -1, -1, 0});
  return true;
}

bool RtpDepacketizerHEVC::ProcessStapAOrSingleNalu(DepacketizedPayload* parsed_payload,
                                                   const uint8_t* payload) {
  RtpVideoHeaderRecord& video = parsed_payload->video;
  RtpVideoHeaderH264& h264 = video.h264;
  const uint8_t nalu_type = H265::ParseNaluType(payload[0]);
  video.Reset(kRtpVideoHevc, true);
  h264.packetization_type = kH264SingleNalu;
  h264.nalu_type = nalu_type;
  // Delta is the default and only a VPS changes it here. An IDR slice in a packet of its own also
  // stays delta, unlike a fragmented one.
  parsed_payload->frame_type = kVideoFrameDelta;

  switch (nalu_type) {
    case H265::kTrailR:
    case H265::kTsaN:
    case H265::kStsaR:
      h264.frame_begin = parser_.IsFirstSliceOfH265Pic(payload, length_);
      break;
    case H265::kVps:
      h264.frame_begin = true;
      parsed_payload->frame_type = kVideoFrameKey;
      ZAMO_LOG(kLogVerbose) << "ProcessStapAOrSingleNalu vps";
      break;
    case H265::kSps: {
      const std::optional<SpsRecord> sps =
          SpsParser::ParseHevcSps(payload + kNaluHeaderSize, length_ - kNaluHeaderSize);
      // An SPS that does not parse just leaves the size unset; the packet is still accepted.
      if (sps) {
        video.SetSize(sps->width, sps->height);
        ZAMO_LOG(kLogVerbose) << "ProcessStapAOrSingleNalu, sps, w=" << sps->width
                              << ", h=" << sps->height;
      }
      break;
    }
    case H265::kPps:
      ZAMO_LOG(kLogVerbose) << "ProcessStapAOrSingleNalu pps";
      break;
    default:
      // Aggregation packets too: handed on undivided.
      break;
  }
  h264.AddNalu({nalu_type, -1, -1, 0});
  return true;
}

}  // namespace rtcore_qos
