#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_format_h264.h"

#include <algorithm>

#include "common/rtcore/common_video/h264/h264_common.h"
#include "common/rtcore/rtc_base/checks.h"
#include "common/rtcore/rtc_base/metrics.h"
#include "qos_client/zamo/rtcore/common_types/encoded_image.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/common_video/h264/sps_vui_rewriter.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/byte_io.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_packet_to_send.h"

namespace rtcore_qos {
namespace {

namespace H264 = rtcore::H264;

constexpr uint8_t kStapA = 24;
constexpr uint8_t kFuA = 28;
constexpr uint8_t kNalFNriMask = 0xE0;
constexpr uint8_t kNalTypeMask = 0x1F;
constexpr uint8_t kFuStartBit = 0x80;
constexpr uint8_t kFuEndBit = 0x40;
constexpr size_t kFuAHeaderSize = 2;
constexpr size_t kLengthFieldSize = 2;
// NAL units of this size or more start FU-A fragmentation.
constexpr size_t kFuAThreshold = 301;

// Histogram samples of the SPS rewrite, by result.
int SpsValidSample(SpsVuiRewriter::RewriteResult result) {
  switch (result) {
    case SpsVuiRewriter::kPocNoReorder:
      return 4;
    case SpsVuiRewriter::kVuiAlreadyOptimal:
      return 5;
    case SpsVuiRewriter::kSpsRewritten:
      return 6;
    case SpsVuiRewriter::kRewriteFailed:
      break;
  }
  return 7;
}

const char* ModeName(H264PacketizationMode mode) {
  return mode == H264PacketizationMode::NonInterleaved ? "NonInterleaved" : "SingleNalUnit";
}

}  // namespace

RtpPacketizerH264::RtpPacketizerH264(size_t max_payload_len, size_t last_packet_reduction_len,
                                     H264PacketizationMode packetization_mode)
    : max_payload_len_(max_payload_len),
      last_packet_reduction_len_(last_packet_reduction_len),
      packetization_mode_(packetization_mode) {
  RTC_CHECK(packetization_mode == H264PacketizationMode::NonInterleaved ||
            packetization_mode == H264PacketizationMode::SingleNalUnit);
  RTC_CHECK_GT(max_payload_len, last_packet_reduction_len);
}

RtpPacketizerH264::~RtpPacketizerH264() = default;

size_t RtpPacketizerH264::SetPayloadData(const uint8_t* payload, size_t payload_size,
                                         const RTPFragmentationHeader* fragmentation) {
  RTC_CHECK(fragmentation != nullptr);
  for (size_t i = 0; i < fragmentation->fragmentationVectorSize; ++i) {
    const uint64_t offset = fragmentation->fragmentationOffset[i];
    const uint64_t length = fragmentation->fragmentationLength[i];
    RTC_CHECK(offset <= payload_size && length <= payload_size - offset);
    Fragment fragment;
    fragment.buffer = payload + offset;
    fragment.length = static_cast<size_t>(length);
    if (length > 0 && H264::ParseNaluType(fragment.buffer[0]) == H264::kSps) {
      auto rewritten = std::make_unique<rtc::Buffer>();
      rewritten->AppendData(fragment.buffer, 1);
      const SpsVuiRewriter::RewriteResult result = SpsVuiRewriter::ParseAndRewriteSps(
          fragment.buffer + 1, fragment.length - 1, nullptr, rewritten.get());
      ZAMO_LOG(kLogVerbose) << "SpsVuiRewriter::ParseAndRewriteSps result " << result;
      rtcore::histograms::Add(rtcore::histograms::GetEnumeration("RtCore.Video.H264.SpsValid", 8),
                              SpsValidSample(result));
      if (result == SpsVuiRewriter::kSpsRewritten) {
        ZAMO_LOG(kLogVerbose) << "VuiRewrite fragoff " << offset << " length " << length
                              << " rewritten " << rewritten->size();
        fragment.buffer = rewritten->data();
        fragment.length = rewritten->size();
        fragment.owned = std::move(rewritten);
      }
    }
    input_fragments_.push_back(std::move(fragment));
  }
  GeneratePackets();
  ZAMO_LOG(kLogVerbose) << "SetPayloadData " << payload_size << " packets " << num_packets_left_;
  return num_packets_left_;
}

size_t RtpPacketizerH264::ReductionFor(size_t fragment_index) const {
  return fragment_index + 1 == input_fragments_.size() ? last_packet_reduction_len_ : 0;
}

void RtpPacketizerH264::GeneratePackets() {
  ZAMO_LOG(kLogVerbose) << "RtpPacketizerH264::GeneratePackets packetization_mode "
                        << ModeName(packetization_mode_) << " fragments "
                        << input_fragments_.size();
  for (size_t i = 0; i < input_fragments_.size();) {
    if (packetization_mode_ == H264PacketizationMode::SingleNalUnit) {
      PacketizeSingleNalUnit(i);
      ++i;
    } else if (input_fragments_[i].length + ReductionFor(i) < kFuAThreshold) {
      i = PacketizeStapA(i);
    } else {
      PacketizeFuA(i);
      ++i;
    }
  }
}

void RtpPacketizerH264::PacketizeSingleNalUnit(size_t fragment_index) {
  const size_t payload_size_left = max_payload_len_ - ReductionFor(fragment_index);
  const Fragment& fragment = input_fragments_[fragment_index];
  RTC_CHECK(payload_size_left >= fragment.length)
      << "Payload size left " << payload_size_left << ", fragment length " << fragment.length
      << ", packetization mode " << ModeName(packetization_mode_);
  RTC_CHECK_GT(fragment.length, 0u);
  packets_.push_back({fragment.buffer, fragment.length, true, true, false, fragment.buffer[0]});
  ++num_packets_left_;
}

void RtpPacketizerH264::PacketizeFuA(size_t fragment_index) {
  const Fragment& fragment = input_fragments_[fragment_index];
  size_t payload_left = fragment.length - 1;
  const size_t total = payload_left + ReductionFor(fragment_index);
  const size_t capacity = max_payload_len_ - kFuAHeaderSize;
  size_t num_packets = (total + capacity - 1) / capacity;
  if (num_packets < 2) num_packets = 2;
  size_t per_packet = total / num_packets;
  const size_t num_larger = total % num_packets;
  if (payload_left == 0) return;
  num_packets_left_ += num_packets;
  size_t offset = 1;
  while (payload_left > 0) {
    // The later packets carry the remainder, one byte each.
    if (num_packets == num_larger) ++per_packet;
    size_t packet_length = per_packet;
    if (payload_left <= per_packet) {
      packet_length = payload_left;
      if (num_packets == 2) --packet_length;
    }
    RTC_CHECK_GT(packet_length, 0u);
    ZAMO_LOG(kLogVerbose) << "PacketizeFuA off " << offset << " len " << packet_length;
    packets_.push_back({fragment.buffer + offset, packet_length, offset == 1,
                        packet_length == payload_left, false, fragment.buffer[0]});
    offset += packet_length;
    payload_left -= packet_length;
    --num_packets;
  }
}

size_t RtpPacketizerH264::PacketizeStapA(size_t fragment_index) {
  size_t payload_size_left = max_payload_len_;
  RTC_CHECK(payload_size_left >= input_fragments_[fragment_index].length);
  ++num_packets_left_;
  size_t header_bytes = 0;
  size_t aggregated = 0;
  while (fragment_index < input_fragments_.size()) {
    const Fragment& fragment = input_fragments_[fragment_index];
    const size_t needed = fragment.length + header_bytes;
    if (needed > payload_size_left || needed + ReductionFor(fragment_index) > payload_size_left) {
      break;
    }
    RTC_CHECK_GT(fragment.length, 0u);
    packets_.push_back(
        {fragment.buffer, fragment.length, aggregated == 0, false, true, fragment.buffer[0]});
    payload_size_left -= needed;
    header_bytes = aggregated == 0 ? 1 + kLengthFieldSize * 2 : kLengthFieldSize;
    ++aggregated;
    ++fragment_index;
  }
  RTC_CHECK_GT(aggregated, 0u);
  ZAMO_LOG(kLogVerbose) << "PacketizeStapA " << aggregated << " units";
  packets_.back().last_fragment = true;
  return fragment_index;
}

bool RtpPacketizerH264::NextPacket(RtpPacketToSend* packet) {
  RTC_CHECK(packet != nullptr);
  if (packets_.empty()) return false;
  const QueuedPacket& front = packets_.front();
  if (front.first_fragment && front.last_fragment) {
    uint8_t* buffer = packet->AllocatePayload(front.length);
    std::copy(front.buffer, front.buffer + front.length, buffer);
    packets_.pop_front();
    input_fragments_.pop_front();
  } else if (front.aggregated) {
    NextAggregatePacket(packet);
  } else {
    NextFragmentPacket(packet);
  }
  packet->SetMarker(packets_.empty());
  --num_packets_left_;
  return true;
}

void RtpPacketizerH264::NextAggregatePacket(RtpPacketToSend* packet) {
  RTC_CHECK(H264PacketizationMode::NonInterleaved == packetization_mode_);
  const size_t capacity =
      max_payload_len_ - (num_packets_left_ == 1 ? last_packet_reduction_len_ : 0);
  uint8_t* buffer = packet->AllocatePayload(capacity);
  RTC_CHECK(packets_.front().first_fragment);
  buffer[0] = static_cast<uint8_t>((packets_.front().header & kNalFNriMask) | kStapA);
  size_t index = 1;
  bool is_last_fragment = false;
  while (!is_last_fragment && !packets_.empty()) {
    const QueuedPacket& p = packets_.front();
    WriteBe16(&buffer[index], static_cast<uint16_t>(p.length));
    index += kLengthFieldSize;
    std::copy(p.buffer, p.buffer + p.length, &buffer[index]);
    index += p.length;
    is_last_fragment = p.last_fragment;
    packets_.pop_front();
    input_fragments_.pop_front();
  }
  RTC_CHECK(is_last_fragment);
  ZAMO_LOG(kLogVerbose) << "NextAggregatePacket aggregated_size " << index;
  packet->SetPayloadSize(index);
}

void RtpPacketizerH264::NextFragmentPacket(RtpPacketToSend* packet) {
  RTC_CHECK(H264PacketizationMode::NonInterleaved == packetization_mode_);
  const QueuedPacket p = packets_.front();
  uint8_t* buffer = packet->AllocatePayload(p.length + kFuAHeaderSize);
  buffer[0] = static_cast<uint8_t>((p.header & kNalFNriMask) | kFuA);
  buffer[1] = static_cast<uint8_t>((p.first_fragment ? kFuStartBit : 0) |
                                   (p.last_fragment ? kFuEndBit : 0) | (p.header & kNalTypeMask));
  std::copy(p.buffer, p.buffer + p.length, buffer + kFuAHeaderSize);
  ZAMO_LOG(kLogVerbose) << "NextFragmentPacket " << p.length + kFuAHeaderSize;
  if (p.last_fragment) input_fragments_.pop_front();
  packets_.pop_front();
}

}  // namespace rtcore_qos
