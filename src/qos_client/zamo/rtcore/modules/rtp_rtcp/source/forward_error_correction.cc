/*
 * Protects groups of media packets with XOR parity and rebuilds lost ones from it. EncodeFec picks
 * a mask per parity packet, stretches the masks over sequence number gaps, XORs the covered
 * packets together and then completes the headers. DecodeFec files incoming media and parity in
 * two lists sorted by sequence number, links each parity packet to the media it covers, and lets
 * TryRecover rebuild wherever exactly one is missing. Both directions share XorHeaders and
 * XorPayload, because XORing a packet in a second time removes it again. Encoding reuses member
 * buffers, so its results last until the next call.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/forward_error_correction.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "qos_client/zamo/rtcore/common_types/wrap_around.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/byte_io.h"

namespace rtcore_qos {

extern const uint8_t kUlpfecRandomMasks[];
extern const uint8_t kUlpfecBurstyMasks[];

namespace {

constexpr size_t kRtpHeaderSize = 12;
constexpr size_t kMaxMediaPackets = UlpfecHeaderWriter::kMaxMediaPackets;
constexpr size_t kMaxRecoveredPackets = 48;
constexpr size_t kMaxTrackedFecPackets = 48;
constexpr size_t kMaxRecoveredLength = 1488;

uint16_t SeqNum(const ForwardErrorCorrection::Packet& p) { return ReadBe16(p.data + 2); }

// Offset of entry (k, m) in a table stored k-major, then m, each entry m masks.
size_t EntryOffset(int k, int m) {
  // Entry m holds m masks, so the entries before it hold m * (m - 1) / 2. For (3, 2) that is 2
  // bytes for k = 1, 6 for k = 2 and 2 for entry (3, 1), giving offset 10.
  size_t offset = 0;
  for (int kk = 1; kk < k; ++kk) offset += MaskBytesFor(kk) * kk * (kk + 1) / 2;
  return offset + MaskBytesFor(k) * m * (m - 1) / 2;
}

// XORs the recovery fields of `src` (bytes 0-1, payload length into 2-3, 4-7, payload at 12)
// into the header fields of `dst`.
void XorHeaders(const ForwardErrorCorrection::Packet& src, uint8_t* dst) {
  // The length takes the place of the sequence number, which the receiver learns from the mask
  // instead. `src` must be at least 12 bytes long or the subtraction wraps; EncodeFec and
  // AddMediaPacket turn shorter packets away.
  dst[0] ^= src.data[0];
  dst[1] ^= src.data[1];
  const uint16_t payload_length = static_cast<uint16_t>(src.length - kRtpHeaderSize);
  dst[2] ^= static_cast<uint8_t>(payload_length >> 8);
  dst[3] ^= static_cast<uint8_t>(payload_length);
  for (int b = 4; b < 8; ++b) dst[b] ^= src.data[b];
}

void XorPayload(const ForwardErrorCorrection::Packet& src, uint8_t* dst_payload) {
  // A packet shorter than others in the group acts as if padded with zeros. The target needs room
  // for src.length - 12 bytes.
  for (size_t b = kRtpHeaderSize; b < src.length; ++b)
    dst_payload[b - kRtpHeaderSize] ^= src.data[b];
}

}  // namespace

// One bit per packet: 2 bytes cover 16 packets, 6 bytes cover 48.
size_t MaskBytesFor(size_t num_packets) { return num_packets <= 16 ? 2 : 6; }

const uint8_t* PacketMaskTable(int mask_type, int num_media, int num_fec) {
  if (num_fec < 1 || num_fec > num_media || num_media > static_cast<int>(kMaxMediaPackets)) {
    return nullptr;
  }
  // Bursty masks serve groups of up to 12; larger groups get random masks even for mask_type 1.
  if (mask_type == 1 && num_media <= 12)
    return kUlpfecBurstyMasks + EntryOffset(num_media, num_fec);
  return kUlpfecRandomMasks + EntryOffset(num_media, num_fec);
}

int ForwardErrorCorrection::Packet::AddRef() const { return ++ref_count_; }

int ForwardErrorCorrection::Packet::Release() const {
  // The count is kept in a local because the member is gone after the delete.
  const int count = --ref_count_;
  if (count == 0) delete this;
  return count;
}

std::unique_ptr<ForwardErrorCorrection> ForwardErrorCorrection::CreateForUlpfec(uint32_t ssrc) {
  return std::unique_ptr<ForwardErrorCorrection>(new ForwardErrorCorrection(ssrc));
}

ForwardErrorCorrection::ForwardErrorCorrection(uint32_t ssrc)
    : protected_media_ssrc_(ssrc) {}

ForwardErrorCorrection::~ForwardErrorCorrection() = default;

int ForwardErrorCorrection::NumFecPackets(int num_media_packets, int protection_factor) {
  // Adding 128 rounds to the nearest whole packet: 10 packets at factor 64 give 768 >> 8 = 3. A
  // small non-zero factor that rounds to 0, such as 5 packets at 10, still yields one.
  int num = (num_media_packets * protection_factor + (1 << 7)) >> 8;
  if (protection_factor > 0 && num == 0) num = 1;
  return num;
}

// The pointers added to fec_packets refer to generated_fec_packets_: the caller must not delete
// them, and the next call overwrites them. On -1 nothing is added.
int ForwardErrorCorrection::EncodeFec(const PacketList& media_packets, uint8_t protection_factor,
                                      int fec_mask_type, std::list<Packet*>* fec_packets) {
  const size_t num_media = media_packets.size();
  if (num_media > kMaxMediaPackets) {
    ZAMO_LOG(kLogWarning) << "Can't protect " << num_media << " media packets per frame. Max is "
                          << kMaxMediaPackets << ".";
    return -1;
  }
  for (const auto& p : media_packets) {
    if (p->length < kRtpHeaderSize) {
      ZAMO_LOG(kLogWarning) << "Media packet " << p->length << " bytes "
                            << "is smaller than RTP header.";
      return -1;
    }
    // Exceeding this limit just logs a warning; the group is refused only if the tighter test
    // inside also fails.
    if (p->length + UlpfecHeaderWriter::kMaxPacketOverhead + 28 > kMaxPacketLength) {
      ZAMO_LOG(kLogWarning) << "Media packet " << p->length << " bytes "
                            << "with overhead is larger than " << kMaxPacketLength << " bytes.";
      // Its payload would run past the 1500-byte parity packet: the group is not protected.
      if (p->length - kRtpHeaderSize + UlpfecHeaderWriter::kMaxPacketOverhead > kMaxPacketLength) {
        return -1;
      }
    }
  }
  const int num_fec = NumFecPackets(static_cast<int>(num_media), protection_factor);
  if (num_fec == 0) return 0;
  for (int j = 0; j < num_fec; ++j) {
    // Parity is accumulated by XOR and the length by max, so both must start from zero in these
    // reused buffers.
    memset(generated_fec_packets_[j].data, 0, kMaxPacketLength);
    generated_fec_packets_[j].length = 0;
  }
  packet_mask_size_ = MaskBytesFor(num_media);
  memset(packet_masks_, 0, sizeof(packet_masks_));
  memcpy(packet_masks_, PacketMaskTable(fec_mask_type, static_cast<int>(num_media), num_fec),
         num_fec * packet_mask_size_);
  // Must come before the payloads are built: it can widen the masks from 2 to 6 bytes, which moves
  // the place where the parity payload starts.
  if (SpreadMasksOverGaps(media_packets, num_fec) != 0) return -1;
  BuildFecPayloads(media_packets, num_fec);
  const uint16_t seq_num_base = SeqNum(*media_packets.front());
  const size_t header_size = UlpfecHeaderWriter::HeaderSize(packet_mask_size_);
  for (int j = 0; j < num_fec; ++j) {
    Packet& fec = generated_fec_packets_[j];
    fec.data[0] &= 0x3F;  // E clear
    if (packet_mask_size_ > 2) fec.data[0] |= 0x40;
    // Bytes 2-3 hold the XORed lengths at this point. They have to move to 8-9 before the base
    // sequence number is written over them.
    fec.data[8] = fec.data[2];
    fec.data[9] = fec.data[3];
    WriteBe16(fec.data + 2, seq_num_base);
    WriteBe16(fec.data + 10, static_cast<uint16_t>(fec.length - header_size));
    memcpy(fec.data + 12, packet_masks_ + j * packet_mask_size_, packet_mask_size_);
    fec_packets->push_back(&fec);
  }
  return 0;
}

// The table numbers packets by place in the list, but a receiver reads bit n as base + n. For 100,
// 101, 103 the third packet's bit therefore moves from 2 to 3. The list must be in ascending
// sequence order, as the span is taken from its ends.
int ForwardErrorCorrection::SpreadMasksOverGaps(const PacketList& media_packets, int num_fec) {
  if (media_packets.size() <= 1) return 0;
  const uint16_t first = SeqNum(*media_packets.front());
  const uint16_t last = SeqNum(*media_packets.back());
  // The 16-bit cast carries the distance across a wrap: from 65535 to 1 is 2.
  const uint16_t distance = static_cast<uint16_t>(last - first);
  if (distance + 1u == media_packets.size()) return 0;
  // A span this wide has no room in the longest mask, so the whole group goes unprotected.
  if (distance >= kMaxMediaPackets) return -1;
  const size_t new_size = MaskBytesFor(distance + 1u);
  memset(tmp_packet_masks_, 0, sizeof(tmp_packet_masks_));
  size_t i = 0;
  for (const auto& p : media_packets) {
    const size_t pos = static_cast<uint16_t>(SeqNum(*p) - first);
    for (int j = 0; j < num_fec; ++j) {
      const uint8_t* mask = packet_masks_ + j * packet_mask_size_;
      if (mask[i / 8] & (0x80 >> (i % 8))) {
        tmp_packet_masks_[j * new_size + pos / 8] |= static_cast<uint8_t>(0x80 >> (pos % 8));
      }
    }
    ++i;
  }
  packet_mask_size_ = new_size;
  memcpy(packet_masks_, tmp_packet_masks_, sizeof(packet_masks_));
  return 0;
}

void ForwardErrorCorrection::BuildFecPayloads(const PacketList& media_packets, int num_fec) {
  const size_t header_size = UlpfecHeaderWriter::HeaderSize(packet_mask_size_);
  const uint16_t first = SeqNum(*media_packets.front());
  for (int j = 0; j < num_fec; ++j) {
    Packet& fec = generated_fec_packets_[j];
    const uint8_t* mask = packet_masks_ + j * packet_mask_size_;
    for (const auto& p : media_packets) {
      const size_t pos = static_cast<uint16_t>(SeqNum(*p) - first);
      if (!(mask[pos / 8] & (0x80 >> (pos % 8)))) continue;
      // Parity is as long as the longest payload it covers: payloads of 100 and 160 bytes give
      // header_size + 160.
      fec.length = std::max(fec.length, header_size + p->length - kRtpHeaderSize);
      XorHeaders(*p, fec.data);
      XorPayload(*p, fec.data + header_size);
    }
  }
}

void ForwardErrorCorrection::Reset(RecoveredPacketList* recovered_packets) {
  recovered_packets->clear();
  received_fec_packets_.clear();
}

// Consumes received_packets completely. recovered_packets must be passed in again on later calls,
// since it is also the store of media that parity is matched against.
int ForwardErrorCorrection::DecodeFec(ReceivedPacketList* received_packets,
                                      RecoveredPacketList* recovered_packets) {
  if (recovered_packets->size() == kMaxRecoveredPackets && !received_packets->empty()) {
    const RecoveredPacket& newest = *recovered_packets->back();
    for (const auto& r : *received_packets) {
      if (r->ssrc != newest.ssrc) continue;
      if (std::abs(static_cast<int>(r->seq_num) - static_cast<int>(newest.seq_num)) >
          static_cast<int>(kMaxMediaPackets)) {
        ZAMO_LOG(kLogInfo) << "Big gap in media/ULPFEC sequence numbers. No need to keep the old "
                              "packets in the FEC buffers, thus resetting them.";
        Reset(recovered_packets);
        // Leaving the loop here is required: Reset destroyed the entry that `newest` refers to.
        break;
      }
    }
  }
  while (!received_packets->empty()) {
    ReceivedPacket* packet = received_packets->front().get();
    if (!received_fec_packets_.empty() && packet->ssrc == received_fec_packets_.front()->ssrc) {
      // Sequence numbers repeat after 65536, so parity at least 16384 away is dropped before it
      // could match media of a later cycle.
      while (!received_fec_packets_.empty() &&
             std::abs(static_cast<int>(received_fec_packets_.front()->seq_num) -
                      static_cast<int>(packet->seq_num)) >= 0x4000) {
        received_fec_packets_.pop_front();
      }
    }
    if (packet->is_fec) {
      AddFecPacket(packet, *recovered_packets);
    } else {
      AddMediaPacket(packet, recovered_packets);
    }
    received_packets->pop_front();
  }
  while (recovered_packets->size() > kMaxRecoveredPackets) recovered_packets->pop_front();
  // Runs once the whole batch is filed, so media that arrived behind its parity is used as
  // received and not rebuilt.
  TryRecover(recovered_packets);
  return 0;
}

void ForwardErrorCorrection::InsertRecovered(std::unique_ptr<RecoveredPacket> packet,
                                             RecoveredPacketList* recovered) {
  // Link every stored parity packet that covers it.
  for (auto& fec : received_fec_packets_) {
    for (auto& prot : fec->protected_packets) {
      if (prot.seq_num == packet->seq_num && !prot.pkt) prot.pkt = packet->pkt;
    }
  }
  // Searches from the back, where a packet arriving in order belongs; the comparison allows for
  // sequence number wrap.
  auto it = recovered->end();
  while (it != recovered->begin() &&
         IsNewerSequenceNumber((*std::prev(it))->seq_num, packet->seq_num))
    --it;
  recovered->insert(it, std::move(packet));
}

void ForwardErrorCorrection::AddMediaPacket(ReceivedPacket* packet,
                                            RecoveredPacketList* recovered) {
  // A media packet shorter than its fixed header cannot take part in recovery.
  if (!packet->pkt || packet->pkt->length < kRtpHeaderSize) return;
  // Also drops a late original whose content was already rebuilt from parity.
  for (const auto& r : *recovered) {
    if (r->seq_num == packet->seq_num) return;
  }
  auto entry = std::make_unique<RecoveredPacket>();
  entry->ssrc = packet->ssrc;
  entry->seq_num = packet->seq_num;
  // Received media starts as returned, while RecoverOne sets false, which sets the rebuilt packets
  // apart.
  entry->returned = true;
  entry->pkt = packet->pkt;
  InsertRecovered(std::move(entry), recovered);
}

void ForwardErrorCorrection::AddFecPacket(ReceivedPacket* packet,
                                          const RecoveredPacketList& recovered) {
  for (const auto& f : received_fec_packets_) {
    if (f->seq_num == packet->seq_num) return;
  }
  if (!packet->pkt) return;
  const Packet& data = *packet->pkt;
  auto fec = std::make_unique<ReceivedFecPacket>();
  fec->ssrc = packet->ssrc;
  fec->seq_num = packet->seq_num;
  fec->pkt = packet->pkt;
  // This is the bit EncodeFec sets when it uses the 6-byte mask.
  fec->packet_mask_size = (data.data[0] & 0x40) ? 6 : 2;
  fec->fec_header_size = UlpfecHeaderWriter::HeaderSize(fec->packet_mask_size);
  // Refuse a header that is not all there before reading its mask.
  if (data.length < fec->fec_header_size) {
    ZAMO_LOG(kLogWarning) << "The FEC packet is truncated: it does not contain enough room "
                          << "for its own header.";
    return;
  }
  fec->protected_ssrc = packet->ssrc;
  fec->seq_num_base = ReadBe16(data.data + 2);
  fec->packet_mask_offset = 12;
  fec->protection_length = ReadBe16(data.data + 10);
  if (fec->protected_ssrc != protected_media_ssrc_) {
    ZAMO_LOG(kLogInfo) << "Received FEC packet is protecting an unknown media SSRC; dropping.";
    return;
  }
  // Undoes the move made by EncodeFec, so that bytes 2-3 hold the XORed lengths where XorHeaders
  // works on them. The base sequence number has to be read first, and the received buffer itself
  // is changed.
  packet->pkt->data[2] = data.data[8];
  packet->pkt->data[3] = data.data[9];
  for (size_t byte = 0; byte < fec->packet_mask_size; ++byte) {
    const uint8_t bits = data.data[fec->packet_mask_offset + byte];
    for (int bit = 0; bit < 8; ++bit) {
      if (!(bits & (0x80 >> bit))) continue;
      ProtectedPacket prot;
      prot.ssrc = fec->protected_ssrc;
      // The cast wraps the number: base 65534 with bit 3 set covers packet 1.
      prot.seq_num = static_cast<uint16_t>(fec->seq_num_base + byte * 8 + bit);
      // Links media that came before this parity; InsertRecovered handles media that comes after.
      for (const auto& r : recovered) {
        if (r->seq_num == prot.seq_num) prot.pkt = r->pkt;
      }
      fec->protected_packets.push_back(std::move(prot));
    }
  }
  if (fec->protected_packets.empty()) {
    ZAMO_LOG(kLogWarning) << "Received FEC packet has an all-zero packet mask.";
    return;
  }
  auto it = received_fec_packets_.end();
  while (it != received_fec_packets_.begin() &&
         IsNewerSequenceNumber((*std::prev(it))->seq_num, fec->seq_num))
    --it;
  received_fec_packets_.insert(it, std::move(fec));
  if (received_fec_packets_.size() > kMaxTrackedFecPackets) received_fec_packets_.pop_front();
}

void ForwardErrorCorrection::TryRecover(RecoveredPacketList* recovered) {
  auto it = received_fec_packets_.begin();
  while (it != received_fec_packets_.end()) {
    int missing = 0;
    for (const auto& prot : (*it)->protected_packets) {
      // Two gaps already rule out recovery, so the exact number does not matter.
      if (!prot.pkt && ++missing >= 2) break;
    }
    if (missing == 0) {
      it = received_fec_packets_.erase(it);
    } else if (missing == 1) {
      auto rebuilt = std::make_unique<RecoveredPacket>();
      const bool ok = RecoverOne(**it, rebuilt.get());
      // The parity packet is spent whether or not the rebuild worked, and it must stay in the list
      // until RecoverOne has read it.
      received_fec_packets_.erase(it);
      if (ok) {
        InsertRecovered(std::move(rebuilt), recovered);
        while (recovered->size() > kMaxRecoveredPackets) recovered->pop_front();
      }
      // Starts over because the rebuilt packet may leave an earlier parity packet with one gap: if
      // 1 and 2 are lost, parity over {2, 3} restores 2, and then parity over {1, 2} restores 1.
      // Each restart has removed a parity packet, so the loop ends.
      it = received_fec_packets_.begin();
    } else {
      ++it;
    }
  }
}

bool ForwardErrorCorrection::RecoverOne(const ReceivedFecPacket& fec, RecoveredPacket* out) {
  const Packet& data = *fec.pkt;
  if (data.length < fec.fec_header_size) {
    ZAMO_LOG(kLogWarning) << "The FEC packet is truncated: it does not contain enough room "
                          << "for its own header.";
    return false;
  }
  // Bounds both sides of the copy below: 12 + 1488 fills the 1500-byte target, and the second
  // limit keeps the read inside the source buffer.
  if (fec.protection_length >
      std::min(kMaxRecoveredLength, kMaxPacketLength - fec.fec_header_size)) {
    ZAMO_LOG(kLogWarning) << "Incorrect protection length, dropping FEC packet.";
    return false;
  }
  rtc::scoped_refptr<Packet> pkt(new Packet());
  memcpy(pkt->data, data.data, kRtpHeaderSize);
  memcpy(pkt->data + kRtpHeaderSize, data.data + fec.fec_header_size, fec.protection_length);
  uint16_t missing_seq = 0;
  for (const auto& prot : fec.protected_packets) {
    if (prot.pkt) {
      XorHeaders(*prot.pkt, pkt->data);
      XorPayload(*prot.pkt, pkt->data + kRtpHeaderSize);
    } else {
      missing_seq = prot.seq_num;
    }
  }
  // The top two bits carried the parity header's own flags, so they are set to RTP version 2
  // instead of being recovered.
  pkt->data[0] = static_cast<uint8_t>((pkt->data[0] | 0x80) & ~0x40);
  // With all other packets XORed out, this is the missing payload's length: lengths 100 and 160
  // give 0xC4, and 0xC4 ^ 0x64 leaves 160. It must be read before the sequence number goes into
  // the same bytes.
  const uint16_t length_field = ReadBe16(pkt->data + 2);
  if (length_field + kRtpHeaderSize > kMaxRecoveredLength) {
    ZAMO_LOG(kLogWarning) << "The recovered packet had a length larger than a "
                          << "typical IP packet, and is thus dropped.";
    return false;
  }
  pkt->length = length_field + kRtpHeaderSize;
  WriteBe16(pkt->data + 2, missing_seq);
  // The SSRC is not covered by the XOR, so bytes 8-11 still hold parity header data until this
  // write.
  WriteBe32(pkt->data + 8, fec.protected_ssrc);
  out->ssrc = fec.protected_ssrc;
  out->seq_num = missing_seq;
  out->was_recovered = true;
  out->returned = false;
  out->pkt = pkt;
  return true;
}

}  // namespace rtcore_qos
