// The receive half of RsForwardErrorCorrection: repair groups, the media packet cache and the
// rebuilding of lost media packets.
#include <algorithm>
#include <cstring>
#include <sstream>

#include "common/rtcore/rtc_base/clock.h"
#include "common/rtcore/rtc_base/critical_section.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/byte_io.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rs_codec.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rs_fec_internal.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rs_forward_error_correction.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_extensions.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_parser.h"

namespace rtcore_qos {
namespace {

using Rs = RsForwardErrorCorrection;
using rs_internal::MaskBit;

constexpr int kMaxCodedGroup = 64;  // media + repair columns one decode can hold
constexpr int kDiscardEvery = 16;
constexpr size_t kRtpHeaderSize = 12;

// A repair header that would address columns outside its group or the codec's workspace is
// refused before any of its fields is used.
bool ValidRepairHeader(const RsfecExtension& fec) {
  // Bit 0x40 of flags selects the 48-byte mask over the 2-byte one. Requiring no more set bits
  // than fec.num keeps the column MediaPacketIndex derives for a covered packet below the media
  // count, while i below n_k keeps a repair column inside the group.
  const int mask_length = (fec.flags & 0x40) ? 48 : 2;
  return fec.n_k > 0 && fec.i < fec.n_k && fec.num > 0 && fec.num <= Rs::kMaxDecodeMedia &&
         rs_internal::PopCount(fec.mask, mask_length) <= fec.num;
}

// Copies the packet bytes, so the caller's buffer may go away afterwards. The length is not
// checked here: it must already be at most kMaxPacketLength, which InsertPackets and
// RecoverPackets ensure before calling.
std::unique_ptr<Rs::CachedPacket> MakeCached(const RTPHeader& header, const RsfecExtension& fec,
                                             const uint8_t* data, size_t length, bool is_fec,
                                             int64_t now) {
  auto cached = std::make_unique<Rs::CachedPacket>();
  cached->rtp_header = header;
  cached->rtp_header.rsfec_extension = fec;
  cached->key = is_fec ? fec.i : header.sequenceNumber;
  cached->receive_time_ms = now;
  cached->is_fec = is_fec;
  cached->pkt = new Rs::Packet();
  cached->pkt->length = static_cast<uint16_t>(length);
  memcpy(cached->pkt->data, data, length);
  return cached;
}

}  // namespace

// Recovered packets are subtracted from rcv_mpkts because CachePacket counts rebuilt packets
// together with those that really arrived.
std::string Rs::CounterText() const {
  std::ostringstream out;
  out << " rcv_mpkts ";
  for (int l = 0; l < 4; ++l) out << " " << counters_.rcv_mpkts[l] - counters_.recovered_mpkts[l];
  out << " rcv_fpkts  ";
  for (int l = 0; l < 4; ++l) out << " " << counters_.rcv_fpkts[l];
  out << " skipped_fpkts ";
  for (int l = 0; l < 4; ++l) out << " " << counters_.skipped_fpkts[l];
  out << " recovered_mpkts ";
  for (int l = 0; l < 4; ++l) out << " " << counters_.recovered_mpkts[l];
  return out.str();
}

// The map holds a plain pointer while received_packet_list_ owns the object, so the packet must be
// in that list first and its map entry must go before the list frees it.
void Rs::CachePacket(CachedPacket* packet) {
  cached_packet_map_[{packet->rtp_header.ssrc, packet->rtp_header.sequenceNumber}] = packet;
  rs_internal::Count(counters_.rcv_mpkts, packet->rtp_header);
}

bool Rs::IsRecovered(const RecoveryInfo& info, uint32_t ssrc, uint16_t seq) const {
  if (info.ssrc != ssrc) return false;
  if (info.recovered) return true;
  // The 16-bit cast handles wraparound: base 65534 and seq 1 give d = 3. A number before the base
  // becomes a huge distance (base 100, seq 99 gives 65535), which MaskBit reports as not covered.
  const int d = static_cast<uint16_t>(seq - info.seq_base_);
  return MaskBit(info.recovered_mask, info.mask_length, d);
}

// Files one packet into the groups it belongs to and returns the size of touched, or 0 for a
// refused packet. The pointers in touched stay valid until DiscardOldPackets erases their groups,
// so recovery should use them before that sweep.
int Rs::InsertPackets(const RTPHeader& header, const RsfecExtension& fec, const uint8_t* data,
                      size_t length, int rsfec_payload_type, std::vector<RecoveryInfo*>* touched) {
  // The first non-zero type sticks. Once it is set, here or through SetPayloadTypes, the argument
  // no longer has an effect.
  if (rsfec_payload_type_ == 0) rsfec_payload_type_ = rsfec_payload_type;
  const bool is_fec = header.payloadType == rsfec_payload_type_;
  // Rejecting packets shorter than their own header matters later: RecoverPackets subtracts
  // headerLength from the stored length in unsigned arithmetic.
  if (data == nullptr || length > kMaxPacketLength || length < header.headerLength) return 0;
  if (is_fec && !ValidRepairHeader(fec)) {
    ZAMO_LOG(kLogWarning) << "InsertPackets invalid repair header, sn " << header.sequenceNumber
                          << " i " << static_cast<int>(fec.i) << " n_k "
                          << static_cast<int>(fec.n_k) << " num " << static_cast<int>(fec.num);
    return 0;
  }
  const int64_t now = NowMs();
  auto add_touched = [touched](RecoveryInfo* info) {
    if (std::find(touched->begin(), touched->end(), info) == touched->end()) {
      touched->push_back(info);
    }
  };
  // Remembers that a matching group exists even if that group turned the packet down, so a
  // duplicate or late repair packet does not open a second group for the same range.
  bool placed = false;
  for (auto& group : recovery_info_list_) {
    RecoveryInfo* info = group.get();
    if (info->ssrc != header.ssrc) continue;
    if (is_fec) {
      // A repair packet matches a group by two numbers: its own sequence number must equal the
      // last protected media number, and its sn_base must equal the group's base.
      if (info->media_group_size_ == 0 || info->fec_group_size_ == 0 ||
          info->seq_end_ != header.sequenceNumber || info->seq_base_ != fec.sn_base) {
        continue;
      }
      placed = true;
      if (info->recovered) {
        rs_internal::Count(counters_.skipped_fpkts, header);
        continue;
      }
      auto cached = MakeCached(header, fec, data, length, true, now);
      if (RecordPacket(info, &cached) >= 0) add_touched(info);
    } else {
      // The loop does not stop at the first match, since one media packet may be covered by
      // several overlapping groups.
      const int d = static_cast<uint16_t>(header.sequenceNumber - info->seq_base_);
      if (info->media_group_size_ == 0 || !MaskBit(info->mask, info->mask_length, d)) continue;
      if (IsRecovered(*info, header.ssrc, header.sequenceNumber)) {
        ZAMO_LOG(kLogVerbose) << "InsertPackets recovery_info [" << info->seq_base_ << ", "
                              << info->seq_end_ << "] "
                              << " sn " << header.sequenceNumber << " already recovered";
        continue;
      }
      auto cached = MakeCached(header, fec, data, length, false, now);
      const int result = RecordPacket(info, &cached);
      // A result of 1 also counts as touched. When two groups cover the packet, the first call
      // caches it and the second finds it there already, yet both groups may now have enough
      // columns to decode.
      if (result >= 0) {
        add_touched(info);
      } else {
        ZAMO_LOG(kLogVerbose) << "InsertPackets retval of RecordPacket = " << result;
      }
    }
  }
  // Media packets never open a group, because the range and mask come from a repair header. The
  // touched list must be empty on entry, or a first repair packet is not given a group.
  if (is_fec && !placed && touched->empty()) {
    auto info = std::make_unique<RecoveryInfo>();
    info->creation_time_ms = now;
    auto cached = MakeCached(header, fec, data, length, true, now);
    // The new group is kept only if its first repair packet was stored. One whose sequence number
    // differs from the last number in its own mask is dropped together with the group.
    if (RecordPacket(info.get(), &cached) == 0) {
      touched->push_back(info.get());
      recovery_info_list_.push_back(std::move(info));
    }
  }
  // Media that no group has cached is kept anyway, so that a repair packet arriving later can
  // still find it. The lookup avoids caching it twice when RecordPacket has done so above.
  if (!is_fec && cached_packet_map_.count({header.ssrc, header.sequenceNumber}) == 0) {
    received_packet_list_.push_back(MakeCached(header, RsfecExtension(), data, length, false, now));
    ZAMO_LOG(kLogVerbose) << "InsertPackets DAT "
                          << " sn " << header.sequenceNumber << CounterText();
    CachePacket(received_packet_list_.back().get());
  }
  return static_cast<int>(touched->size());
}

// Returns 0 when the packet is stored and ownership taken, 1 when it is a duplicate or the group
// is already done, and -1 when it does not fit. The references p and h stay usable after the move,
// because moving the unique_ptr leaves the object where it is.
int Rs::RecordPacket(RecoveryInfo* info, std::unique_ptr<CachedPacket>* packet) {
  CachedPacket& p = **packet;
  const RTPHeader& h = p.rtp_header;
  const RsfecExtension& fec = h.rsfec_extension;
  if (info->recovered) {
    ZAMO_LOG(kLogVerbose) << "RecordPacket sn[" << info->seq_base_ << ", " << info->seq_end_
                          << "] already recovered";
    return 1;
  }
  if (info->ssrc == 0) info->ssrc = h.ssrc;
  if (p.is_fec) {
    // A media count of zero marks a fresh group, whose first repair packet fixes its size, base
    // and mask. These must be set before the checks below, which compare against seq_end_ and
    // fec_group_size_.
    if (info->media_group_size_ == 0) {
      info->media_group_size_ = fec.num;
      info->fec_group_size_ = fec.n_k;
      info->seq_base_ = fec.sn_base;
      info->mask_length = (fec.flags & 0x40) ? 48 : 2;
      memcpy(info->mask, fec.mask, info->mask_length);
      info->seq_end_ = LastProtectedSeqNum(fec.sn_base, info->mask, info->mask_length);
    }
    // Repair packets of one group share a sequence number, so the index i is what tells a
    // duplicate from a new one.
    for (const auto& cached : info->fec_packet_list) {
      if (cached->rtp_header.sequenceNumber != h.sequenceNumber) {
        ZAMO_LOG(kLogWarning) << "fec_pkt_recvd cached_packet->rtp_header.sequenceNumber "
                              << cached->rtp_header.sequenceNumber << " != seq_num "
                              << h.sequenceNumber;
        return -1;
      }
      if (cached->rtp_header.rsfec_extension.i == fec.i) {
        ZAMO_LOG(kLogVerbose)
            << " cached_packet->rtp_header.extension.rsfec_extension.i == fec_num "
            << static_cast<int>(fec.i);
        return 1;
      }
    }
    if (h.sequenceNumber != info->seq_end_ && info->fec_group_size_ != 0) {
      ZAMO_LOG(kLogWarning) << " fec_group_size " << info->fec_group_size_ << " seq_base "
                            << info->seq_end_ << " != seq_num " << h.sequenceNumber;
      return -1;
    }
    // Its column k + i must lie inside this group's repair columns.
    if (fec.i >= info->fec_group_size_) return -1;
    info->fec_packet_list.push_back(std::move(*packet));
    rs_internal::Count(counters_.rcv_fpkts, h);
  } else {
    // The cache is shared by all groups, so a hit here may come from another group or from before
    // this group existed.
    if (cached_packet_map_.count({h.ssrc, h.sequenceNumber}) != 0) {
      ZAMO_LOG(kLogWarning) << "data_pkt_recvd cached_packet->rtp_header.sequenceNumber "
                            << h.sequenceNumber << " == seq_num " << h.sequenceNumber;
      return 1;
    }
    const int d = static_cast<uint16_t>(h.sequenceNumber - info->seq_base_);
    if (info->media_group_size_ != 0 && !MaskBit(info->mask, info->mask_length, d)) {
      ZAMO_LOG(kLogWarning) << " data_pkt_recvd seq_num " << h.sequenceNumber << " not within ["
                            << info->seq_base_ << ", " << info->seq_end_ << "]"
                            << " grp_size " << info->media_group_size_;
      return -1;
    }
    received_packet_list_.push_back(std::move(*packet));
    CachePacket(received_packet_list_.back().get());
  }
  ZAMO_LOG(kLogVerbose) << "RecordPacket " << (h.rsfec_extension.n_k != 0 ? " FEC " : "DAT ")
                        << " sn " << h.sequenceNumber << CounterText();
  return 0;
}

void Rs::TryRecover(rtc::CriticalSection* lock, PacketList* recovered, RecoveryInfo* info,
                    int kind) {
  if (!info->recovered) RecoverPackets(info, lock, recovered, kind);
}

// Returns true when the group is finished, either because its media is all present or because
// rebuilt packets were handled. On false the group stays unrecovered and can be tried again when
// more packets arrive. The lock covers just the append to recovered, not the cache or the group.
bool Rs::RecoverPackets(RecoveryInfo* info, rtc::CriticalSection* lock, PacketList* recovered,
                        int kind) {
  if (info->mask_length == 0) return false;
  const bool video = kind == RSFEC_VIDEO_DECODING_REQUEST;
  const size_t pseudo_header = video ? kVideoPseudoHeaderSize : kAudioPseudoHeaderSize;
  std::vector<std::pair<CachedPacket*, int>> hits;
  // Media is looked up in the shared cache instead of in the group, so packets that came before
  // the first repair packet count too. The cast wraps the number: base 65534 at position 3 looks
  // up 1.
  for (int pos = 0; pos < info->mask_length * 8; ++pos) {
    if (!MaskBit(info->mask, info->mask_length, pos)) continue;
    auto it = cached_packet_map_.find({info->ssrc, static_cast<uint16_t>(info->seq_base_ + pos)});
    if (it != cached_packet_map_.end()) hits.emplace_back(it->second, pos);
  }
  const int k = info->media_group_size_;
  const int n = info->fec_group_size_;
  const int num_hits = static_cast<int>(hits.size());
  const int num_fec = static_cast<int>(info->fec_packet_list.size());
  if (num_hits >= k) {
    info->recovered = true;
    return true;
  }
  // Reed-Solomon needs k columns out of the k + n, whichever they are. With k = 5, three media
  // packets and one repair packet are not enough; a second repair packet makes it decodable.
  if (num_hits + num_fec < k) return false;
  if (k + n > kMaxCodedGroup) {
    ZAMO_LOG(kLogWarning) << "block size is too big, fec_group_size_:" << n
                          << ", media_group_size_:" << k << ", seq_base_:" << info->seq_base_
                          << ", seq_end_:" << info->seq_end_
                          << ", media_packet_list size:" << num_hits
                          << "fec_packet_list size:" << num_fec;
    return false;
  }
  // Columns 0 to k - 1 are media and k to k + n - 1 are repair. A null entry means the column is
  // lost or was not needed.
  std::vector<RsSymbolBuffer*> columns(k + n, nullptr);
  for (const auto& hit : hits) {
    const CachedPacket& media = *hit.first;
    // The column counts covered packets, not sequence numbers. With mask byte 0xB0 (positions 0, 2
    // and 3), the packet at position 2 is column 1.
    const int c = rs_internal::MediaPacketIndex(info->mask, info->mask_length, hit.second);
    if (c < 0 || c >= k || columns[c] != nullptr) {
      ZAMO_LOG(kLogWarning) << " media_packet_index invalid, media_packet_index:" << c
                            << " seq_num_pos:" << hit.second
                            << " seq_num:" << media.rtp_header.sequenceNumber
                            << ", fec_group_size_:" << n << ", media_group_size_:" << k
                            << ", seq_base_:" << info->seq_base_ << ", seq_end_:" << info->seq_end_
                            << ", media_packet_list size:" << num_hits
                            << " fec_packet_list size:" << num_fec;
      return false;
    }
    const size_t payload = media.pkt->length - media.rtp_header.headerLength;
    if (payload > kMaxPacketLength - pseudo_header) return false;
    RsSymbolBuffer* buffer = decode_buffers_[c].get();
    // The range is opened to full capacity for writing, then cut to the bytes written. The pseudo
    // packet must match the sender's byte for byte, which is why seq_end_ serves as the reference
    // number, just as EncodeFec uses its last packet's number.
    buffer->SetRange(0, static_cast<int>(kMaxPacketLength));
    const size_t pseudo =
        WritePseudoPacket(media.rtp_header, *media.pkt, info->seq_end_, video, buffer->Data());
    buffer->SetRange(0, static_cast<int>(pseudo));
    columns[c] = buffer;
  }
  int taken = 0;
  for (const auto& fec : info->fec_packet_list) {
    // Takes just enough repair packets to reach k columns and leaves surplus ones out.
    if (num_hits + taken >= k) break;
    const RsfecExtension& ext = fec->rtp_header.rsfec_extension;
    const int c = k + ext.i;
    const size_t header = fec->rtp_header.headerLength +
                          ((ext.flags & 0x40) ? kLongFecHeaderSize : kShortFecHeaderSize);
    // The payload must hold the length symbol and whole symbols, inside one buffer.
    if (c >= k + n || columns[c] != nullptr || fec->pkt->length < header + 2) return false;
    const size_t payload = fec->pkt->length - header;
    if (payload > kMaxPacketLength || payload % 2 != 0) return false;
    RsSymbolBuffer* buffer = decode_buffers_[c].get();
    buffer->SetRange(0, static_cast<int>(payload));
    memcpy(buffer->Data(), fec->pkt->data + header, payload);
    columns[c] = buffer;
    ++taken;
  }
  // At most k media columns can be missing, so the larger of k and n leaves an output for each
  // missing one.
  const int num_outputs = std::max(k, n);
  std::vector<std::unique_ptr<RsSymbolBuffer>> outputs;
  std::vector<RsSymbolBuffer*> output_ptrs;
  for (int o = 0; o < num_outputs; ++o) {
    outputs.push_back(std::make_unique<RsSymbolBuffer>(static_cast<int>(kMaxPacketLength)));
    outputs.back()->Clear();
    output_ptrs.push_back(outputs.back().get());
  }
  const int64_t start = NowMs();
  if (codec_->Decode(columns.data(), k + n, n, output_ptrs.data(), num_outputs) != 0) return false;
  UpdateCodingStats(start, NowMs(), 1);

  // Output j is taken as the j-th empty media column in ascending order. With k = 4 and columns 1
  // and 3 lost, missing is {1, 3} and outputs 0 and 1 are read.
  std::vector<int> missing;
  for (int c = 0; c < k; ++c) {
    if (columns[c] == nullptr) missing.push_back(c);
  }
  // All lengths are checked before anything is delivered, so one bad output rejects the decode
  // without leaving part of the group in the cache or the result list. The check also keeps the
  // later payload subtraction positive.
  for (size_t j = 0; j < missing.size(); ++j) {
    const int len = output_ptrs[j]->Length();
    if (len < 1 || len > static_cast<int>(kMaxPacketLength) ||
        len <= static_cast<int>(pseudo_header)) {
      ZAMO_LOG(kLogWarning) << "recover data invalid, recover_index:" << j
                            << ", fec_group_size_:" << n << ", media_group_size_:" << k
                            << ", seq_base_:" << info->seq_base_ << ", seq_end_:" << info->seq_end_
                            << ", media_packet_list size:" << num_hits
                            << " fec_packet_list size:" << num_fec
                            << " recovered_buf_len:  " << len;
      return false;
    }
  }
  const uint8_t ext_id = parser_->GetExtensionId(kRtpExtensionPictureIdForFec);
  int handled = 0;
  for (size_t j = 0; j < missing.size(); ++j) {
    const uint8_t* pseudo = output_ptrs[j]->Data();
    const size_t pseudo_length = output_ptrs[j]->Length();
    rtc::scoped_refptr<Packet> rebuilt(new Packet());
    uint8_t* out = rebuilt->data;
    // Starts with a plain RTP header: version 2, no padding, extension or CSRC. The pseudo packet
    // carries no CSRC list or other extensions, so the rebuilt header can differ from the one
    // originally sent.
    out[0] = 0x80;
    out[1] = pseudo[0];
    // Undoes the distance stored by WritePseudoPacket: seq_end_ 103 and distance 2 give 101, and
    // seq_end_ 1 and distance 3 wrap back to 65534.
    WriteBe16(out + 2, static_cast<uint16_t>(info->seq_end_ - ReadBe16(pseudo + 1)));
    memcpy(out + 4, pseudo + 3, 4);
    // The SSRC is not part of the pseudo packet and comes from the group.
    WriteBe32(out + 8, info->ssrc);
    size_t header = kRtpHeaderSize;
    PictureIdForFecInfo picid;
    // The extension is restored when its id is registered and the stored value parses; otherwise
    // the packet goes out without it. Setting 0x90 adds the extension bit to the version.
    if (video && ext_id != 0 &&
        PictureIdForFecH264::Parse(pseudo + 7, PictureIdForFecH264::ValueSize(picid, fec_mode_),
                                   &picid, fec_mode_)) {
      out[0] = 0x90;
      header += rs_internal::WriteExtensionBlock(ext_id, picid, fec_mode_, out + header);
    }
    const size_t payload = pseudo_length - pseudo_header;
    if (header + payload > kMaxPacketLength) {
      ZAMO_LOG(kLogError)
          << "rtp_header_length : " << header << " rlen : " << pseudo_length
          << " RecoverHeaderTotalSize(decoding_type == RSFEC_VIDEO_DECODING_REQUEST) : "
          << pseudo_header << " IP_PACKET_SIZE : " << kMaxPacketLength;
      return false;
    }
    memcpy(out + header, pseudo + pseudo_header, payload);
    rebuilt->length = static_cast<uint16_t>(header + payload);
    RTPHeader parsed;
    if (!parser_->Parse(rebuilt->data, rebuilt->length, &parsed)) continue;
    // Counted before the duplicate check, so a rebuilt packet that is already cached still lets
    // the group be marked recovered.
    ++handled;
    if (cached_packet_map_.count({parsed.ssrc, parsed.sequenceNumber}) != 0) continue;
    // The cache gets its own copy while the caller receives the rebuilt object. Caching it lets
    // other groups that cover the same number use it as a media column.
    received_packet_list_.push_back(
        MakeCached(parsed, RsfecExtension(), rebuilt->data, rebuilt->length, false, NowMs()));
    CachePacket(received_packet_list_.back().get());
    // Marks the number so IsRecovered can answer for it. A distance of 10 sets bit 0x20 in byte 1.
    const int d = static_cast<uint16_t>(parsed.sequenceNumber - info->seq_base_);
    if (d / 8 < info->mask_length)
      info->recovered_mask[d / 8] |= static_cast<uint8_t>(0x80 >> (d % 8));
    rs_internal::Count(counters_.recovered_mpkts, parsed);
    {
      rtc::ScopedCriticalSection scoped(lock);
      recovered->push_back(rebuilt);
    }
    ZAMO_LOG(kLogVerbose) << " tm " << NowMs() << " recovered pkt seq_num " << parsed.sequenceNumber
                          << " recovered_idx #" << j << " -> orig_pkt_idx " << missing[j]
                          << " pktlen " << rebuilt->length << " hdrlen " << parsed.headerLength
                          << " padlen " << parsed.paddingLength << " pldlen " << payload
                          << " tstamp " << parsed.timestamp << " pt "
                          << static_cast<int>(parsed.payloadType) << " mark " << parsed.markerBit;
  }
  // If no output parsed as RTP, the group is left open for another attempt.
  if (handled == 0) return false;
  info->recovered = true;
  return true;
}

void Rs::DiscardOldPackets() {
  // The sweep runs on the first call and then once in sixteen, so expired entries can outlive
  // kOldPacketMs for a while.
  if (discard_calls_++ % kDiscardEvery != 0) return;
  const int64_t now = NowMs();
  ZAMO_LOG(kLogVerbose) << "DiscardOldPackets recovery_info_list.size "
                        << recovery_info_list_.size();
  for (auto it = recovery_info_list_.begin(); it != recovery_info_list_.end();) {
    const RecoveryInfo& info = **it;
    // Groups age from their creation, not from their latest packet, so new arrivals do not extend
    // a group's life.
    if (now - info.creation_time_ms < kOldPacketMs) {
      ++it;
      continue;
    }
    if (!info.recovered) {
      ZAMO_LOG(kLogVerbose) << "DiscardOldPackets "
                            << " unrecovered context: " << info.fec_packet_list.size()
                            << " seq_base " << info.seq_base_ << " seq_end " << info.seq_end_
                            << " mpkts_n " << info.media_group_size_ << " fpkts_n "
                            << info.fec_group_size_ << " duration: " << now - info.creation_time_ms;
    }
    it = recovery_info_list_.erase(it);
  }
  for (auto it = received_packet_list_.begin(); it != received_packet_list_.end();) {
    if (now - (*it)->receive_time_ms < kOldPacketMs) {
      ++it;
      continue;
    }
    const RTPHeader& h = (*it)->rtp_header;
    ZAMO_LOG(kLogVerbose) << "DiscardOldPackets received_packet_list.size "
                          << received_packet_list_.size() << " remove ssrc " << h.ssrc << " sn "
                          << h.sequenceNumber;
    // Must run before the list entry is freed, since h refers into it and the map would otherwise
    // keep a dangling pointer. The pointer comparison spares an entry that now belongs to another
    // packet with the same key.
    auto entry = cached_packet_map_.find({h.ssrc, h.sequenceNumber});
    if (entry != cached_packet_map_.end() && entry->second == it->get()) {
      cached_packet_map_.erase(entry);
    }
    it = received_packet_list_.erase(it);
  }
}

}  // namespace rtcore_qos
