/*
 * Splits an H.264 frame into RTP payloads and turns received payloads back into NAL units with
 * their header data. On the send side, SetPayloadData lists the NAL units, GeneratePackets queues
 * pieces that point into them, and NextPacket copies pieces out while it drains both queues
 * together. On the receive side, Parse resets the shared offset, length and replacement buffer,
 * the per-format methods adjust them, and Parse then derives the payload pointer from the result.
 * Both sides pass each SPS through the VUI rewriter and swap in new bytes only when it reports a
 * rewrite.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_format_h264.h"

#include <algorithm>

#include "common/rtcore/rtc_base/checks.h"
#include "common/rtcore/rtc_base/metrics.h"
#include "qos_client/zamo/rtcore/common_types/encoded_image.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/common_video/h264/h264_common.h"
#include "qos_client/zamo/rtcore/common_video/h264/pps_parser.h"
#include "qos_client/zamo/rtcore/common_video/h264/sps_vui_rewriter.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/byte_io.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_packet_to_send.h"

namespace rtcore_qos {
namespace {

using H264::kFuA;
using H264::kStapA;

// The NAL header byte splits into F and NRI in the top three bits and the type in the low five:
// 0x65 gives 0x60 and type 5.
constexpr uint8_t kNalFNriMask = 0xE0;
constexpr uint8_t kNalTypeMask = 0x1F;
constexpr uint8_t kFuStartBit = 0x80;
constexpr uint8_t kFuEndBit = 0x40;
constexpr size_t kFuAHeaderSize = 2;
constexpr size_t kLengthFieldSize = 2;
// The STAP-A header byte plus the first length field, so the first unit's NAL header is at
// payload[3].
constexpr size_t kStapAHeaderSize = 1 + kLengthFieldSize;
// NAL units of this size or more start FU-A fragmentation.
constexpr size_t kFuAThreshold = 301;

constexpr char kSpsValidHistogram[] = "RtCore.Video.H264.SpsValid";
constexpr int kSpsValidBoundary = 8;

uint8_t NalRefIdc(uint8_t header) { return (header >> 5) & 3; }

// Samples of the SPS rewrite, indexed by its result (failed, no reorder, already optimal,
// rewritten): the send side counts from 4, the receive side from 0.
constexpr int kSentSpsSamples[] = {7, 4, 5, 6};
constexpr int kReceivedSpsSamples[] = {3, 0, 1, 2};

// Taking the table by array reference makes the compiler reject one that does not have four
// entries, one for each result.
void AddSpsValidSample(const int (&samples)[4], SpsVuiRewriter::RewriteResult result) {
  rtcore::histograms::Add(rtcore::histograms::GetEnumeration(kSpsValidHistogram, kSpsValidBoundary),
                          samples[result]);
}

// Start offsets (of the NAL headers) of the units of a STAP-A after its header byte; false
// when a length field is cut short or runs past the payload.
bool ParseStapAStartOffsets(const uint8_t* data, size_t length, std::vector<size_t>* offsets) {
  // For units of 5 and 3 bytes, `length` is 12 and the offsets come out as 3 and 10, counted from
  // the start of the 13-byte payload.
  size_t offset = 0;
  while (offset < length) {
    if (length - offset < kLengthFieldSize) return false;
    const size_t nalu_size = ReadBe16(data + offset);
    offset += kLengthFieldSize;
    // Comparing with the bytes left cannot wrap, because the check above proved the length field
    // fits. A zero length passes here and is refused later by ProcessStapAOrSingleNalu.
    if (nalu_size > length - offset) return false;
    // Relative to the payload, whose first byte is the STAP-A header.
    offsets->push_back(1 + offset);
    offset += nalu_size;
  }
  return true;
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
  // Keeps the unsigned subtraction of the reduction from the maximum above zero wherever a
  // packet's room is computed.
  RTC_CHECK_GT(max_payload_len, last_packet_reduction_len);
}

RtpPacketizerH264::~RtpPacketizerH264() = default;

size_t RtpPacketizerH264::SetPayloadData(const uint8_t* payload, size_t payload_size,
                                         const RTPFragmentationHeader* fragmentation) {
  RTC_CHECK(fragmentation != nullptr);
  for (size_t i = 0; i < fragmentation->fragmentationVectorSize; ++i) {
    const uint64_t offset = fragmentation->fragmentationOffset[i];
    const uint64_t length = fragmentation->fragmentationLength[i];
    // Written as a subtraction so that a huge offset plus length cannot wrap around and pass.
    RTC_CHECK(offset <= payload_size && length <= payload_size - offset);
    Fragment fragment;
    fragment.buffer = payload + offset;
    fragment.length = static_cast<size_t>(length);
    if (length > 0 && H264::ParseNaluType(fragment.buffer[0]) == H264::kSps) {
      auto rewritten = std::make_unique<rtc::Buffer>();
      // The rewriter works on the SPS without its NAL header and appends to the buffer, so the
      // header byte has to be put in first.
      rewritten->AppendData(fragment.buffer, 1);
      const SpsVuiRewriter::RewriteResult result = SpsVuiRewriter::ParseAndRewriteSps(
          fragment.buffer + 1, fragment.length - 1, nullptr, rewritten.get());
      ZAMO_LOG(kLogVerbose) << "SpsVuiRewriter::ParseAndRewriteSps result " << result;
      AddSpsValidSample(kSentSpsSamples, result);
      if (result == SpsVuiRewriter::kSpsRewritten) {
        ZAMO_LOG(kLogVerbose) << "VuiRewrite fragoff " << offset << " length " << length
                              << " rewritten " << rewritten->size();
        fragment.buffer = rewritten->data();
        fragment.length = rewritten->size();
        // The queued pieces hold raw pointers into this buffer, so the fragment has to own it
        // until its last byte has been copied to a packet.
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
  // Only the packet that ends the frame gives up the reduction, and that packet holds the last NAL
  // unit.
  return fragment_index + 1 == input_fragments_.size() ? last_packet_reduction_len_ : 0;
}

void RtpPacketizerH264::GeneratePackets() {
  ZAMO_LOG(kLogVerbose) << "RtpPacketizerH264::GeneratePackets packetization_mode "
                        << ModeName(packetization_mode_) << " fragments "
                        << input_fragments_.size();
  for (size_t i = 0; i < input_fragments_.size();) {
    // The size threshold is tested only on the unit that opens a packet. With a reduction of 20, a
    // last unit of 280 bytes goes to STAP-A and one of 281 to FU-A, yet a larger unit that follows
    // a small one is still aggregated if it fits.
    if (packetization_mode_ == H264PacketizationMode::SingleNalUnit) {
      PacketizeSingleNalUnit(i);
      ++i;
    } else if (input_fragments_[i].length + ReductionFor(i) < kFuAThreshold) {
      // Returns the index of the first unit it did not take, which is past `i` because it takes at
      // least one.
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
  // This mode has no way to split a NAL unit, so the encoder must already have kept each one
  // within the packet size; a larger one is fatal.
  RTC_CHECK(payload_size_left >= fragment.length)
      << "Payload size left " << payload_size_left << ", fragment length " << fragment.length
      << ", packetization mode " << ModeName(packetization_mode_);
  RTC_CHECK_GT(fragment.length, 0u);
  // With both the first and last flags set, NextPacket sends the unit as it is, without any extra
  // header.
  packets_.push_back({fragment.buffer, fragment.length, true, true, false, fragment.buffer[0]});
  ++num_packets_left_;
}

void RtpPacketizerH264::PacketizeFuA(size_t fragment_index) {
  const Fragment& fragment = input_fragments_[fragment_index];
  // The NAL header travels in the FU indicator and FU header.
  const std::vector<size_t> sizes = SplitAboutEqually(
      fragment.length - 1, max_payload_len_ - kFuAHeaderSize, ReductionFor(fragment_index), 2);
  // At least two pieces are requested because an FU-A may not carry both start and end bits, and
  // NextPacket would take a piece with both flags for a whole NAL unit.
  num_packets_left_ += sizes.size();
  // Skips the NAL header. A unit of 1001 bytes with a maximum of 502 is cut at offsets 1 and 501,
  // 500 bytes each, and 501 + 500 reaches the unit's length, which marks the last piece.
  size_t offset = 1;
  for (const size_t packet_length : sizes) {
    ZAMO_LOG(kLogVerbose) << "PacketizeFuA off " << offset << " len " << packet_length;
    packets_.push_back({fragment.buffer + offset, packet_length, offset == 1,
                        offset + packet_length == fragment.length, false, fragment.buffer[0]});
    offset += packet_length;
  }
}

size_t RtpPacketizerH264::PacketizeStapA(size_t fragment_index) {
  size_t payload_size_left = max_payload_len_;
  RTC_CHECK(payload_size_left >= input_fragments_[fragment_index].length);
  // Counts the aggregate once, although `packets_` gets an entry for each unit in it; the count
  // and the queue size therefore differ.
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
    // A lone unit is sent bare and costs no header. The second one pays for the STAP-A header and
    // both length fields, 5 bytes, and later ones pay 2. Units of 100, 50 and 20 bytes take 100 +
    // 55 + 22 = 177.
    header_bytes = aggregated == 0 ? 1 + kLengthFieldSize * 2 : kLengthFieldSize;
    ++aggregated;
    ++fragment_index;
  }
  // Without a unit taken, GeneratePackets would stay at the same index and the flag below would
  // land on another packet's entry.
  RTC_CHECK_GT(aggregated, 0u);
  ZAMO_LOG(kLogVerbose) << "PacketizeStapA " << aggregated << " units";
  // Where the aggregate ends is known only now. If it holds a single unit, that entry now has both
  // flags and goes out as a plain NAL unit.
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
    // Both queues are popped only after the copy, since the piece points into memory the fragment
    // may own.
    packets_.pop_front();
    input_fragments_.pop_front();
  } else if (front.aggregated) {
    NextAggregatePacket(packet);
  } else {
    NextFragmentPacket(packet);
  }
  // The pieces of this packet are already off the queue, so an empty queue means it was the
  // frame's last packet.
  packet->SetMarker(packets_.empty());
  // Lowered after the packet is built, because NextAggregatePacket recognises the last packet by a
  // count of 1.
  --num_packets_left_;
  return true;
}

void RtpPacketizerH264::NextAggregatePacket(RtpPacketToSend* packet) {
  RTC_CHECK(H264PacketizationMode::NonInterleaved == packetization_mode_);
  const size_t capacity =
      max_payload_len_ - (num_packets_left_ == 1 ? last_packet_reduction_len_ : 0);
  // Reserves the most the packet may hold and trims it to the bytes written at the end;
  // PacketizeStapA planned the units to fit this same limit.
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
    // Read before the pop, which destroys the entry that `p` refers to.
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
  // For a NAL header of 0x65 the indicator is 0x7C, and this byte is 0x85 in the first piece, 0x05
  // in the middle ones and 0x45 in the last.
  buffer[1] = static_cast<uint8_t>((p.first_fragment ? kFuStartBit : 0) |
                                   (p.last_fragment ? kFuEndBit : 0) | (p.header & kNalTypeMask));
  std::copy(p.buffer, p.buffer + p.length, buffer + kFuAHeaderSize);
  ZAMO_LOG(kLogVerbose) << "NextFragmentPacket " << p.length + kFuAHeaderSize;
  // All pieces of the unit share one fragment, so it must outlive every piece but the last.
  if (p.last_fragment) input_fragments_.pop_front();
  packets_.pop_front();
}

RtpDepacketizerNalu::RtpDepacketizerNalu() = default;
RtpDepacketizerNalu::~RtpDepacketizerNalu() = default;

bool RtpDepacketizerNalu::Parse(DepacketizedPayload* parsed_payload, const uint8_t* payload,
                                size_t payload_size) {
  RTC_CHECK(parsed_payload != nullptr);
  if (payload_size == 0) {
    ZAMO_LOG(kLogError) << "Empty payload.";
    return false;
  }
  offset_ = 0;
  length_ = payload_size;
  // Drops the replacement left by an earlier Parse; otherwise its bytes would be handed out for
  // this payload.
  modified_buffer_.reset();
  parser_.set_non_stand_rcc(non_stand_rcc_);
  parsed_payload->video.h264.nalus_length = 0;
  if (!ParseNalus(parsed_payload, payload)) return false;
  // `offset_` counts from whichever buffer is chosen. It is 2 for a later FU-A fragment, read in
  // place, and 0 in the other cases.
  parsed_payload->payload = (modified_buffer_ ? modified_buffer_->data() : payload) + offset_;
  parsed_payload->payload_length = length_;
  return true;
}

bool RtpDepacketizerH264::ParseNalus(DepacketizedPayload* parsed_payload, const uint8_t* payload) {
  return H264::ParseNaluType(payload[0]) == kFuA
             ? ParseFuaNalu(parsed_payload, payload)
             : ProcessStapAOrSingleNalu(parsed_payload, payload);
}

bool RtpDepacketizerH264::ParseFuaNalu(DepacketizedPayload* parsed_payload,
                                       const uint8_t* payload) {
  if (length_ < kFuAHeaderSize) {
    ZAMO_LOG(kLogError) << "FU-A NAL units truncated.";
    return false;
  }
  const uint8_t fnri = payload[0] & kNalFNriMask;
  const uint8_t original_nal_type = payload[1] & kNalTypeMask;
  const bool first_fragment = (payload[1] & kFuStartBit) != 0;
  RtpVideoHeaderH264& h264 = parsed_payload->video.h264;
  ZAMO_LOG(kLogVerbose) << "ParseFuaNalu orig_nalt " << static_cast<int>(original_nal_type)
                        << " firstfrag " << first_fragment;

  int32_t pps_id = -1;
  if (first_fragment) {
    offset_ = 0;
    // The two FU bytes give way to one rebuilt NAL header, so 1200 received bytes become 1199.
    length_ -= 1;
    const std::optional<uint32_t> parsed_pps_id =
        PpsParser::ParseSlicePpsId(payload + kFuAHeaderSize, length_ + 1 - kFuAHeaderSize);
    // A missing id is only logged: the fragment is still delivered, with -1 in its entry.
    if (parsed_pps_id) {
      pps_id = static_cast<int32_t>(*parsed_pps_id);
    } else {
      ZAMO_LOG(kLogWarning)
          << "Failed to parse PPS from first fragment of FU-A NAL unit with original type: "
          << static_cast<int>(original_nal_type);
    }
    // The NAL header comes back from F and NRI of the indicator and the type of the header.
    const uint8_t original_nal_header = fnri | original_nal_type;
    modified_buffer_ = std::make_unique<rtc::Buffer>();
    modified_buffer_->AppendData(&original_nal_header, 1);
    modified_buffer_->AppendData(payload + kFuAHeaderSize, length_ - 1);
  } else {
    // Later fragments need no rebuilt header, so they are handed on in place, without a copy, from
    // behind the two FU bytes.
    offset_ = kFuAHeaderSize;
    length_ -= kFuAHeaderSize;
  }

  parsed_payload->frame_type = original_nal_type == H264::kIdr ? kVideoFrameKey : kVideoFrameDelta;
  RtpVideoHeaderRecord& video = parsed_payload->video;
  video.Reset(kRtpVideoH264, first_fragment);
  h264.packetization_type = kH264FuA;
  h264.nalu_type = original_nal_type;
  // Later fragments do not hold the start of the NAL unit, so there are no ids to read and no
  // entry to add.
  if (!first_fragment) return true;

  // These parser calls take the unit with its NAL header, hence the rebuilt buffer, while
  // ParseSlicePpsId above was given the bytes after it.
  const uint8_t* nalu = modified_buffer_->data();
  const size_t nalu_size = modified_buffer_->size();
  if (original_nal_type == H264::kSlice) {
    h264.frame_begin = parser_.IsFirstMBOfSlice(nalu, nalu_size);
    ReadRccSize(nalu, nalu_size, "ParseFuaNalu", &video);
  }
  h264.AddNalu({original_nal_type, -1, pps_id, NalRefIdc(payload[0])});
  return true;
}

bool RtpDepacketizerH264::ProcessStapAOrSingleNalu(DepacketizedPayload* parsed_payload,
                                                   const uint8_t* payload) {
  RtpVideoHeaderRecord& video = parsed_payload->video;
  RtpVideoHeaderH264& h264 = video.h264;
  video.Reset(kRtpVideoH264, true);
  ZAMO_LOG(kLogVerbose) << "ProcessStapAOrSingleNalu is_first_packet_in_frame";

  const size_t payload_size = length_;
  const bool stap_a = H264::ParseNaluType(payload[0]) == kStapA;
  std::vector<size_t> nalu_start_offsets;
  if (stap_a) {
    // Demands at least one byte after the first length field, which makes the read of payload[3]
    // below valid.
    if (payload_size <= kStapAHeaderSize) {
      ZAMO_LOG(kLogError) << "StapA header truncated.";
      return false;
    }
    if (!ParseStapAStartOffsets(payload + 1, payload_size - 1, &nalu_start_offsets)) {
      ZAMO_LOG(kLogError) << "StapA packet with incorrect NALU packet lengths.";
      return false;
    }
    h264.packetization_type = kH264StapA;
    h264.nalu_type = H264::ParseNaluType(payload[kStapAHeaderSize]);
  } else {
    h264.packetization_type = kH264SingleNalu;
    h264.nalu_type = H264::ParseNaluType(payload[0]);
    // A single NAL unit becomes a list of one, so the loop below serves both formats.
    nalu_start_offsets.push_back(0);
  }
  parsed_payload->frame_type = kVideoFrameDelta;
  // Each unit ends where the next one's length field begins; the last at the payload's end.
  nalu_start_offsets.push_back(payload_size + kLengthFieldSize);

  // A slice begins the frame only when nothing but non-picture units (delimiter, SEI, parameter
  // sets) comes before it in the packet.
  bool picture_data_before = false;
  // The last entry is only an end mark. Units of 5 and 3 bytes give the offsets 3, 10 and 15,
  // hence the ranges 3 to 8 and 10 to 13, ends excluded.
  for (size_t k = 0; k + 1 < nalu_start_offsets.size(); ++k) {
    const size_t start = nalu_start_offsets[k];
    const size_t end = nalu_start_offsets[k + 1] - kLengthFieldSize;
    if (end == start) {
      ZAMO_LOG(kLogError) << "STAP-A packet too short";
      return false;
    }
    const uint8_t* nalu = payload + start;
    const size_t nalu_size = end - start;
    NaluEntry entry{H264::ParseNaluType(nalu[0]), -1, -1, NalRefIdc(nalu[0])};
    ZAMO_LOG(kLogVerbose) << "ProcessStapAOrSingleNalu # " << k << " start " << start << " end "
                          << end << " type " << static_cast<int>(entry.type);
    switch (entry.type) {
      case H264::kSps: {
        std::optional<SpsRecord> sps;
        // A rewrite goes to `modified_buffer_` and leaves the received payload alone, so the
        // offsets of the following units still hold.
        RewriteSps(payload, payload_size, start, end, stap_a, &sps);
        if (sps) {
          video.SetSize(sps->width, sps->height);
          entry.sps_id = static_cast<int32_t>(sps->id);
          h264.frame_begin = true;
        } else {
          ZAMO_LOG(kLogWarning) << "Failed to parse SPS id from SPS slice.";
        }
        // Set even when the SPS could not be parsed; only the size, the id and the frame start
        // depend on that.
        parsed_payload->frame_type = kVideoFrameKey;
        ZAMO_LOG(kLogVerbose) << "ProcessStapAOrSingleNalu sps id " << entry.sps_id;
        break;
      }
      case H264::kPps: {
        uint32_t pps_id = 0;
        uint32_t sps_id = 0;
        if (PpsParser::ParsePpsAndSpsIds(nalu + 1, nalu_size - 1, &pps_id, &sps_id)) {
          entry.pps_id = static_cast<int32_t>(pps_id);
          entry.sps_id = static_cast<int32_t>(sps_id);
        } else {
          ZAMO_LOG(kLogWarning) << "Failed to parse PPS id and SPS id from PPS slice.";
        }
        ZAMO_LOG(kLogVerbose) << "ProcessStapAOrSingleNalu pps id " << entry.pps_id;
        break;
      }
      case H264::kIdr:
        parsed_payload->frame_type = kVideoFrameKey;
        [[fallthrough]];
      case H264::kSlice: {
        const std::optional<uint32_t> pps_id = PpsParser::ParseSlicePpsId(nalu + 1, nalu_size - 1);
        // Leaving here skips the frame-start and size checks, but the unit is still entered in the
        // list with a PPS id of -1.
        if (!pps_id) {
          ZAMO_LOG(kLogWarning) << "Failed to parse PPS id from slice of type: "
                                << static_cast<int>(entry.type);
          break;
        }
        entry.pps_id = static_cast<int32_t>(*pps_id);
        ZAMO_LOG(kLogVerbose) << "ProcessStapAOrSingleNalu slice type "
                              << static_cast<int>(entry.type) << " pps id " << entry.pps_id;
        // An IDR slice stops here, having set the key frame type and the PPS id; the frame start
        // and RCC size are read from non-IDR slices only.
        if (entry.type != H264::kSlice) break;
        if (!picture_data_before && parser_.IsFirstMBOfSlice(nalu, nalu_size)) {
          h264.frame_begin = true;
        }
        ReadRccSize(nalu, nalu_size, "ProcessStapAOrSingleNalu", &video);
        break;
      }
      case H264::kSei:
      case H264::kAud:
        break;
      // Reached only from inside a STAP-A, since Parse routes an outer header of either type
      // elsewhere; the whole payload is refused.
      case kStapA:
      case kFuA:
        ZAMO_LOG(kLogWarning) << "Unexpected STAP-A or FU-A received.";
        return false;
      default:
        break;
    }
    if (entry.type != H264::kSps && entry.type != H264::kPps && entry.type != H264::kSei &&
        entry.type != H264::kAud) {
      picture_data_before = true;
    }
    h264.AddNalu(entry);
  }
  return true;
}

void RtpDepacketizerH264::ReadRccSize(const uint8_t* nalu, size_t nalu_size, const char* caller,
                                      RtpVideoHeaderRecord* video) {
  if (!non_stand_rcc_) return;
  uint32_t width = 0;
  uint32_t height = 0;
  if (parser_.ParseWHInRCCSliceHeader(nalu, nalu_size, &width, &height) == 0) {
    // Runs only when the parser returns 0, its success value, so a failed parse leaves the size in
    // the header as it was.
    video->SetSize(width, height);
  } else {
    ZAMO_LOG(kLogWarning) << "Failed to parse width and height in RCC slice header in " << caller
                          << "!";
  }
}

void RtpDepacketizerH264::RewriteSps(const uint8_t* payload, size_t payload_size, size_t start,
                                     size_t end, bool stap_a, std::optional<SpsRecord>* sps) {
  // Every received byte up to and including the SPS's NAL header, then the rewritten SPS.
  auto output = std::make_unique<rtc::Buffer>(payload, start + 1);
  const SpsVuiRewriter::RewriteResult result =
      SpsVuiRewriter::ParseAndRewriteSps(payload + start + 1, end - start - 1, sps, output.get());
  AddSpsValidSample(kReceivedSpsSamples, result);
  // `sps` may be filled even so, and the caller uses it, while the payload is passed on as
  // received.
  if (result != SpsVuiRewriter::kSpsRewritten) return;
  // Taken before the tail is appended, so it covers just this unit. With the SPS at 3 to 13 of a
  // 20-byte payload and rewritten to 14 bytes, `output` holds 17 and this gives 14; with the tail
  // of 7 the new length is 24.
  const size_t new_nalu_size = output->size() - start;
  // A STAP-A length field holds 16 bits; an SPS grown past them goes on as it came.
  if (stap_a && new_nalu_size > UINT16_MAX) return;
  // Each rewrite starts from the received bytes, so a second one replaces the first buffer and the
  // earlier SPS returns to its received form.
  if (modified_buffer_) {
    ZAMO_LOG(kLogWarning) << "More than one H264 SPS NAL units needing rewriting found within a "
                             "single STAP-A packet. Keeping the first and rewriting the last.";
  }
  if (stap_a) {
    // The copied length field still holds the old size, and without this a reader would split the
    // units in the wrong place.
    WriteBe16(output->data() + start - kLengthFieldSize, static_cast<uint16_t>(new_nalu_size));
  }
  output->AppendData(payload + end, payload_size - end);
  modified_buffer_ = std::move(output);
  length_ = modified_buffer_->size();
}

}  // namespace rtcore_qos
