/*
 * Builds Reed-Solomon repair packets for a group of RTP media packets and supplies the mask,
 * layer, extension and timing helpers that decoding also uses. EncodeFec checks the group, turns
 * the media into pseudo packets, notes their positions in a mask, writes the repair headers, has
 * the codec put parity behind them and closes each packet with a CRC. The results are shared
 * references to repair_slots_, so the next call overwrites them. Payload types and the header
 * extension have to be set before encoding to appear in the repair headers.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rs_forward_error_correction.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "common/rtcore/rtc_base/clock.h"
#include "common/rtcore/rtc_base/crc16.h"
#include "common/rtcore/rtc_base/critical_section.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/byte_io.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rs_codec.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rs_fec_internal.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_extensions.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_parser.h"

namespace rtcore_qos {
namespace {

using Rs = RsForwardErrorCorrection;

constexpr size_t kRtpHeaderSize = 12;
constexpr int kMaskBytes = 48;
constexpr int kShortMaskBytes = 2;
constexpr int64_t kSlowCodingMs = 15;
constexpr int64_t kCodingReportIntervalMs = 30000;

}  // namespace

namespace rs_internal {

int LayerOf(const RTPHeader& header) {
  const PictureIdForFecInfo& info = header.extension.pictureIdForFec;
  // Layers above 3 are treated as absent because the result indexes four-element counter arrays.
  if (!header.extension.hasPictureIdForFec || !info.temporal_id_present || info.temporal_id > 3) {
    return -1;  // no counter slot
  }
  return info.temporal_id;
}

void Count(int32_t (&counters)[4], const RTPHeader& header) {
  const int layer = LayerOf(header);
  if (layer >= 0) ++counters[layer];
}

bool MaskBit(const uint8_t* mask, int mask_length, int pos) {
  // Bits count from the most significant end: position 10 is bit 0x20 of byte 1. The length test
  // comes first so that a distant position reads nothing past the mask; pos must not be negative.
  return pos / 8 < mask_length && (mask[pos / 8] & (0x80 >> (pos % 8))) != 0;
}

int PopCount(const uint8_t* mask, int mask_length) {
  int bits = 0;
  for (int b = 0; b < mask_length; ++b) bits += __builtin_popcount(mask[b]);
  return bits;
}

// Column of the media packet at offset d: set bits before it; -1 when d is not covered.
int MediaPacketIndex(const uint8_t* mask, int mask_length, int d) {
  if (!MaskBit(mask, mask_length, d)) return -1;
  int index = 0;
  for (int p = 0; p < d; ++p) index += MaskBit(mask, mask_length, p) ? 1 : 0;
  return index;
}

// The extension block of repair and rebuilt video packets: one picture-id-for-FEC element.
size_t WriteExtensionBlock(uint8_t id, const PictureIdForFecInfo& info, int fec_mode,
                           uint8_t* out) {
  const bool extended = IsExtendedFecMode(fec_mode);
  const size_t value_size = extended ? PictureIdForFecH264::kExtendedValueSizeBytes
                                     : PictureIdForFecH264::kValueSizeBytes;
  // Four bytes of block header, one element byte, the value and zero padding to a 32-bit boundary.
  // The length field counts words after the block header, so 12 bytes give 2 and 16 give 3.
  const size_t block = extended ? 16 : 12;
  memset(out, 0, block);
  out[0] = 0xBE;
  out[1] = 0xDE;
  WriteBe16(out + 2, static_cast<uint16_t>((block - 4) / 4));
  // One-byte element header: the id in the upper four bits and the value length minus one in the
  // lower four, so the id has to fit in four bits.
  out[4] = static_cast<uint8_t>(id << 4 | (value_size - 1));
  PictureIdForFecH264::Write(out + 5, info, fec_mode);
  return block;
}

}  // namespace rs_internal

using rs_internal::MaskBit;

uint16_t LastProtectedSeqNum(uint16_t sn_base, const uint8_t* mask, int mask_length) {
  // With base 100 and mask byte 0xB0 the last set position is 3 and the result is 103. An empty
  // mask yields the base itself.
  int last = 0;
  for (int p = 0; p < mask_length * 8; ++p) {
    if (MaskBit(mask, mask_length, p)) last = p;
  }
  return static_cast<uint16_t>(sn_base + last);
}

// Copies just the used bytes, so data past length is not carried over, and the reference count is
// not taken from the source.
Rs::Packet::Packet(const Packet& other) : rtc::RefCountInterface(), length(other.length) {
  memcpy(data, other.data, length);
}

int Rs::Packet::AddRef() const { return ++ref_count_; }

int Rs::Packet::Release() const {
  // The count is kept in a local because the member must not be read once the object has deleted
  // itself.
  const int count = --ref_count_;
  if (count == 0) delete this;
  return count;
}

// A null clock selects the system clock. Packet slots and symbol buffers are allocated once here
// and reused, indexed by column or repair number.
Rs::RsForwardErrorCorrection(int /*unused*/, int fec_mode, rtcore::Clock* clock)
    : clock_(clock != nullptr ? clock : rtcore::Clock::SystemClock()),
      fec_mode_(fec_mode),
      parser_(RtpHeaderParser::Create(fec_mode)),
      codec_(std::make_unique<RsCodec>()) {
  for (int i = 0; i < kMaxFecPackets; ++i) repair_slots_.emplace_back(new Packet());
  for (int i = 0; i < kMaxMediaPackets; ++i) {
    media_buffers_.push_back(std::make_unique<RsSymbolBuffer>(static_cast<int>(kMaxPacketLength)));
  }
  ZAMO_LOG(kLogVerbose) << "RsForwardErrorCorrection encoding";
  for (int i = 0; i < kMaxDecodeBuffers; ++i) {
    decode_buffers_.push_back(std::make_unique<RsSymbolBuffer>(static_cast<int>(kMaxPacketLength)));
  }
  ZAMO_LOG(kLogVerbose) << "RsForwardErrorCorrection decoding";
}

Rs::~RsForwardErrorCorrection() = default;

int64_t Rs::NowMs() const { return clock_->NowMillis(); }

void Rs::SetPayloadTypes(int red_payload_type, int rsfec_payload_type) {
  red_payload_type_ = red_payload_type;
  rsfec_payload_type_ = rsfec_payload_type;
}

int Rs::RegisterRtpHeaderExtension(int type, uint8_t id) {
  parser_->RegisterExtension(static_cast<RTPExtensionType>(type), id);
  return 0;
}

int Rs::DeregisterRtpHeaderExtension(int type) {
  parser_->DeregisterExtension(static_cast<RTPExtensionType>(type));
  return 0;
}

// Writes the form of a media packet that the code protects: the marker and payload type byte, the
// distance to last_seq, the timestamp, a picture id area for video, then the payload. A packet 101
// in a group ending at 103 stores 2. The caller must ensure that out has room.
size_t Rs::WritePseudoPacket(const RTPHeader& header, const Packet& packet, uint16_t last_seq,
                             bool video, uint8_t* out) const {
  out[0] = packet.data[1];
  WriteBe16(out + 1, static_cast<uint16_t>(last_seq - header.sequenceNumber));
  memcpy(out + 3, packet.data + 4, 4);
  size_t pseudo_header = kAudioPseudoHeaderSize;
  if (video) {
    pseudo_header = kVideoPseudoHeaderSize;
    // Zeroed first so that bytes the extension does not fill are the same on both sides; a reused
    // buffer would otherwise leak old content into the parity.
    memset(out + 7, 0, pseudo_header - 7);
    if (header.extension.hasPictureIdForFec) {
      PictureIdForFecH264::Write(out + 7, header.extension.pictureIdForFec, fec_mode_);
    }
  }
  const size_t payload = packet.length - header.headerLength;
  memcpy(out + pseudo_header, packet.data + header.headerLength, payload);
  return pseudo_header + payload;
}

size_t Rs::WriteRepairRtpHeader(const RTPHeader& last, bool video, uint8_t* out) {
  out[0] = 0x80;
  out[1] = static_cast<uint8_t>(rsfec_payload_type_ & 0x7F);
  WriteBe16(out + 2, video ? last.sequenceNumber : 0);
  WriteBe32(out + 4, video ? last.timestamp : 0);
  WriteBe32(out + 8, last.ssrc);
  const uint8_t id = parser_->GetExtensionId(kRtpExtensionPictureIdForFec);
  if (!last.extension.hasPictureIdForFec || id == 0) return kRtpHeaderSize;
  out[0] |= 0x10;
  PictureIdForFecInfo info;
  // The repair packet has no picture of its own, so it carries just the temporal layer, which lets
  // the receiver count it in the right slot.
  info.picture_id = PictureIdForFecInfo::kNoPictureId;
  info.temporal_id_present = 1;
  info.temporal_id = last.extension.pictureIdForFec.temporal_id;
  return kRtpHeaderSize +
         rs_internal::WriteExtensionBlock(id, info, fec_mode_, out + kRtpHeaderSize);
}

// Returns 0 on success and -1 for a refused group, in which case fec_packets is untouched. An
// empty media list is not an error: the requested number of slots is appended with length 0.
int Rs::EncodeFec(const PacketList& media_packets, int num_fec_packets, PacketList* fec_packets,
                  int kind, int send_count) {
  const bool video = kind == RSFEC_VIDEO_ENCODING_REQUEST;
  int span = 0;
  if (media_packets.size() >= 2) {
    // Packets must be in sequence order, since the span is taken from the first and last alone. It
    // wraps correctly: 65534 to 1 gives 4.
    span = static_cast<uint16_t>(ReadBe16(media_packets.back()->data + 2) -
                                 ReadBe16(media_packets.front()->data + 2) + 1);
  }
  if (span > kMaxSeqSpan) {
    std::ostringstream sns;
    for (const auto& p : media_packets) sns << " " << ReadBe16(p->data + 2);
    ZAMO_LOG(kLogVerbose) << "Can't protect " << span << " seq distance. Max is " << kMaxSeqSpan
                          << " sns" << sns.str();
    return -1;
  }
  if (num_fec_packets < 1 || num_fec_packets > kMaxFecPackets) {
    ZAMO_LOG(kLogWarning) << "GetNumberOfFecPackets num_fec_pkts " << num_fec_packets;
    return -1;
  }
  const int num_media = static_cast<int>(media_packets.size());
  if (num_media > kMaxMediaPackets) {
    ZAMO_LOG(kLogWarning) << "Can't protect " << num_media << " media packets per frame. Max is "
                          << kMaxMediaPackets;
    return -1;
  }
  std::vector<RTPHeader> headers(num_media);
  size_t longest = 0;
  int c = 0;
  for (const auto& p : media_packets) {
    if (p->length < kRtpHeaderSize) {
      ZAMO_LOG(kLogWarning) << "Media packet " << p->length << " bytes "
                            << "is smaller than RTP header.";
      return -1;
    }
    if (p->length > 1320) {
      ZAMO_LOG(kLogWarning) << "Media packet " << p->length << " bytes "
                            << "with overhead is larger than " << kMaxPacketLength;
    }
    // A packet without a parsed header gets no pseudo packet, so its repair packets could
    // never rebuild it: the group is refused instead.
    if (!parser_->Parse(p->data, p->length, &headers[c])) {
      ZAMO_LOG(kLogWarning) << "parse rtp header of media packet failed, seq:"
                            << ReadBe16(p->data + 2) << ", ssrc:" << ReadBe32(p->data + 8);
      return -1;
    }
    const size_t pseudo_header = video ? kVideoPseudoHeaderSize : kAudioPseudoHeaderSize;
    longest = std::max(longest, pseudo_header + p->length - headers[c].headerLength);
    ++c;
  }
  // The short mask has 16 positions, so a span of 16 still fits and 17 needs the long one. The
  // span decides, not the packet count, because gaps also take positions.
  const bool long_mask = span > 16;
  const size_t fec_header = long_mask ? kLongFecHeaderSize : kShortFecHeaderSize;
  // Bound the group: a pseudo or repair packet past 1500 bytes would overrun its buffer.
  const size_t repair_length = 28 + fec_header + 2 + longest + longest % 2 + 2;
  if (repair_length > kMaxPacketLength) {
    ZAMO_LOG(kLogWarning) << "Can't protect group: repair packet of " << repair_length
                          << " bytes is larger than " << kMaxPacketLength;
    return -1;
  }
  for (int i = 0; i < num_fec_packets; ++i) {
    memset(repair_slots_[i]->data, 0, kMaxPacketLength);
    repair_slots_[i]->length = 0;
    fec_packets->push_back(repair_slots_[i]);
  }
  ZAMO_LOG(kLogVerbose) << " num_media_pkts " << num_media << " num_fec_pkts " << num_fec_packets;
  if (num_media == 0) return 0;

  const uint16_t first_seq = headers.front().sequenceNumber;
  const uint16_t last_seq = headers.back().sequenceNumber;
  std::ostringstream sns;
  RsSymbolBuffer* data[kMaxMediaPackets];
  uint8_t mask[kMaskBytes] = {};
  c = 0;
  for (const auto& p : media_packets) {
    const RTPHeader& h = headers[c];
    media_buffers_[c]->SetRange(0, static_cast<int>(kMaxPacketLength));
    const size_t pseudo = WritePseudoPacket(h, *p, last_seq, video, media_buffers_[c]->Data());
    media_buffers_[c]->SetRange(0, static_cast<int>(pseudo));
    data[c] = media_buffers_[c].get();
    // Packets 100, 102 and 103 set bits 0, 2 and 3, making the first byte 0xB0. The missing 101
    // leaves a clear bit and takes no column.
    const int d = static_cast<uint16_t>(h.sequenceNumber - first_seq);
    mask[d / 8] |= static_cast<uint8_t>(0x80 >> (d % 8));
    sns << " " << h.sequenceNumber;
    ZAMO_LOG(kLogVerbose) << " tm " << NowMs() << " encode sn " << h.sequenceNumber << " ts "
                          << h.timestamp << " mark " << h.markerBit << " h264 picid "
                          << h.extension.pictureIdForFec.picture_id << " tid "
                          << static_cast<int>(h.extension.pictureIdForFec.temporal_id)
                          << " rpicdelta "
                          << static_cast<int>(h.extension.pictureIdForFec.ref_pic_id_delta)
                          << " pldsize " << p->length - h.headerLength << " hdrlen "
                          << h.headerLength << " pktlen " << p->length;
    ++c;
  }
  ZAMO_LOG(kLogVerbose) << "Encode sns " << sns.str();
  const int mask_bytes = long_mask ? kMaskBytes : kShortMaskBytes;
  std::vector<std::unique_ptr<RsSymbolBuffer>> views;
  RsSymbolBuffer* parity[kMaxFecPackets];
  uint16_t crcs[kMaxFecPackets];
  for (int i = 0; i < num_fec_packets; ++i) {
    uint8_t* out = repair_slots_[i]->data;
    const size_t h = WriteRepairRtpHeader(headers.back(), video, out);
    uint8_t* fec = out + h;
    fec[0] = static_cast<uint8_t>(num_fec_packets);
    fec[1] = static_cast<uint8_t>(i);
    WriteBe16(fec + 2, first_seq);
    fec[4] = static_cast<uint8_t>(num_media);
    // The low six bits hold send_count, so it wraps at 64 (70 is sent as 6), and 0x40 tells the
    // receiver which mask length follows.
    fec[5] = static_cast<uint8_t>((send_count & 0x3F) | (long_mask ? 0x40 : 0));
    memcpy(fec + 6, mask, mask_bytes);
    // The checksum covers the timestamp, the repair count and index, the media count, the flags
    // and the mask. It skips sn_base, a field that a RED carrier rewrites.
    uint16_t crc = rtc::UpdateCrc16(0, out + 4, 4);
    crc = rtc::UpdateCrc16(crc, fec, 2);
    crc = rtc::UpdateCrc16(crc, fec + 4, 2 + mask_bytes);
    crcs[i] = crc;
    repair_slots_[i]->length = static_cast<uint16_t>(h + fec_header);
    // The view starts behind the headers, so parity lands directly in the packet. The views vector
    // must outlive the loop below, which reads their lengths.
    views.push_back(std::make_unique<RsSymbolBuffer>(out, static_cast<int>(h + fec_header), 0));
    parity[i] = views.back().get();
  }
  const int64_t start = NowMs();
  codec_->Encode(data, num_media, parity, num_fec_packets);
  const int64_t end = NowMs();
  for (int i = 0; i < num_fec_packets; ++i) {
    Packet& slot = *repair_slots_[i];
    const uint16_t payload = static_cast<uint16_t>(views[i]->Length());
    slot.length = static_cast<uint16_t>(slot.length + payload);
    // The parity length is known only after encoding, so it joins the checksum last. The CRC
    // itself is stored behind the parity and is not part of that length.
    uint8_t be[2];
    WriteBe16(be, payload);
    const uint16_t crc = rtc::UpdateCrc16(crcs[i], be, 2);
    WriteBe16(slot.data + slot.length, crc);
    slot.length = static_cast<uint16_t>(slot.length + 2);
  }
  UpdateCodingStats(start, end, 0);
  return 0;
}

void Rs::UpdateCodingStats(int64_t start_ms, int64_t end_ms, int direction) {
  if (direction != 0 && direction != 1) return;
  CodingStats& s = stats_[direction];
  const int64_t d = end_ms - start_ms;
  if (d >= kSlowCodingMs) ++s.slow;
  // Zero doubles as the unset mark for min, so runs shorter than one clock tick are left out of
  // it, though they still count in count.
  if (d > 0 && (s.min == 0 || d < s.min)) s.min = d;
  if (d > s.max) s.max = d;
  ++s.count;
  s.sum += d;
  // The first call just starts the interval. Later reports appear only if some run was slow, and
  // the totals are not reset, so they describe the whole lifetime.
  if (s.last_report_ms == 0) {
    s.last_report_ms = end_ms;
  } else if (end_ms - s.last_report_ms >= kCodingReportIntervalMs) {
    if (s.slow > 0) {
      ZAMO_LOG(kLogInfo) << "RSFec " << (direction == 0 ? "encoding" : "decoding") << ", " << s.slow
                         << "/" << s.count << "|" << s.sum << " too slow"
                         << ", min " << s.min << ", max " << s.max;
    }
    s.last_report_ms = end_ms;
  }
}

}  // namespace rtcore_qos
