/*
 * Packs earlier audio frames in front of the current one in a single RED packet and takes such
 * packets apart again. On the sending side SendAudioRed() stores frames in a ring and rewrites the
 * outgoing packet as older blocks followed by the primary frame; RepackResendPackets() builds the
 * same layout from the ring for requested packets. On the receiving side InsertPacket() walks the
 * blocks, rebuilds one RTP packet for each new frame and hands them out oldest first. Both sides
 * depend on the same five-byte block header, so a change in BuildRedChunk() needs its counterpart
 * in ParseRedPacket().
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/audio_red.h"

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <utility>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/clock.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/byte_io.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_packet_to_send.h"

namespace rtcore_qos {
namespace {

constexpr size_t kFixedHeader = 12;
// One byte more than the block header of RFC 2198: the fifth holds the distance in sequence
// numbers to the primary.
constexpr size_t kRedHeaderBytes = 5;
constexpr size_t kRepairHeaderBytes = 6;
constexpr size_t kMaxRedPacket = 1500;
constexpr size_t kRedHeadroom = 300;  // kept free for the primary's headers and transport
// The largest value that the 10-bit length field of a block header can hold.
constexpr size_t kMaxBlockLength = 1023;
constexpr int32_t kDefaultRedCountLimit = 3;
constexpr int32_t kDefaultEncodeBitrate = 24000;
constexpr int32_t kLowBitrateFor60Ms = 16000;
constexpr int kFrameMs = 20;
// Two frames of 20 ms; the third frame takes them along, which makes 60 ms.
constexpr int kHeldBackFor60Ms = 40;
constexpr int32_t kMediumRunLoss = 15;
constexpr int32_t kLongRunLoss = 25;

auto& QosConfig() { return QivGlobalConfig::qos_config; }

// Length of the RTP header (fixed part, CSRCs, extension block) of `data`; `length` + 1 when the
// header claims more than `length` bytes, so callers compare against the length they hold.
size_t RtpHeaderLength(const uint8_t* data, size_t length) {
  if (length < kFixedHeader) return length + 1;
  size_t header = kFixedHeader + 4 * (data[0] & 0x0f);
  if ((data[0] & 0x10) != 0) {
    // The extension's length field is in the third and fourth byte of its block, so these four
    // bytes must exist before it is read.
    if (header + 4 > length) return length + 1;
    // The field counts 32-bit words without its own four bytes: two CSRCs and one extension word
    // give 12 + 8 + 4 + 4 = 28.
    header += 4 + 4 * static_cast<size_t>(ReadBe16(data + header + 2));
  }
  return header;
}

}  // namespace

// The tables say how many frames back each copy is taken, in order of use: a limit of 3 with the
// base table picks the frames 1, 2 and 4 back. Distances must rise, because AddRedChunks() stops
// at the first unusable one, and each table must begin with 1, 2, because a 60 ms packet finds its
// two held frames there.
AudioRedSender::AudioRedSender(EngineConfig* shared_state)
    : shared_state_(shared_state),
      clock_(rtcore::Clock::SystemClock()),
      base_distances_{1, 2, 4, 5, 7, 8, 10, 11, 13, 14, 15, 17, 18, 19, 20},
      medium_run_distances_{1, 2, 4, 5, 7, 12, 15, 18, 19, 20},
      long_run_distances_{1, 2, 4, 5, 8, 16, 20, 21, 22, 23},
      history_(kHistorySlots) {}

// True means the packet now holds a finished RED payload. False means that its frame is held back
// in the ring for a later packet, or that the payload could not be written.
bool AudioRedSender::SendAudioRed(RtpPacketToSend* packet) {
  Envelope frame;
  // Points into the packet itself, so the RED payload is assembled in a separate buffer and
  // written back after AppendPrimary() has copied this frame.
  frame.payload = packet->data() + packet->headers_size();
  frame.payload_type = packet->PayloadType();
  frame.sequence_number = packet->SequenceNumber();
  frame.timestamp = packet->Timestamp();
  frame.payload_size = packet->payload_size() + packet->padding_size();

  UpdateStatistics(frame);
  // Must come before AddRedChunks(): distances count from the newest slot, which has to be this
  // frame for distance 1 to mean the one before it.
  StoreFrame(*packet);
  UpdatePacketBuildType();

  // Uses the value from before this frame. In 60 ms mode three calls see 0, 20 and 40: the first
  // two return false, the third sends all three frames and starts again at 0.
  const int held_back_ms = held_back_ms_;
  held_back_ms_ += kFrameMs;
  if (held_back_ms < kHeldBackFor60Ms && build_type_ == kPacketType60Ms) return false;

  std::vector<uint8_t> red;
  red.reserve(kRedBufferBytes);
  const int red_count = AddRedChunks(frame, &red);
  AppendPrimary(frame, &red);
  // The two extra blocks of a 60 ms packet are first transmissions and not redundancy, so they
  // count as 0.
  packet->set_red_count_in_packet(build_type_ == kPacketType60Ms ? 0 : red_count);
  packet->set_build_type(build_type_);
  held_back_ms_ = 0;

  if (!WriteRedPayload(red, packet)) return false;
  ++window_red_packets_;
  window_red_bytes_ += packet->size();
  ++red_packets_built_;
  if (red_packets_built_ % kPacketsPerLogLine == 0) {
    ZAMO_LOG(kLogInfo) << "SendA_Red: pkt_len " << packet->size() << ", red=" << red_count;
  }
  ZAMO_LOG(kLogVerbose) << "TimeToSendPacketAndConvert---packet---ssrc=" << packet->Ssrc()
                        << ",sn=" << packet->SequenceNumber() << ",build_type_=" << build_type_
                        << ",red_count_in_packet_=" << packet->red_count_in_packet();
  return true;
}

void AudioRedSender::UpdateStatistics(const Envelope& frame) {
  const int64_t now_ms = clock_->NowMillis();
  if (window_open_ && now_ms - window_start_ms_ <= kStatsWindowMs) {
    window_last_seq_ = frame.sequence_number;
    window_last_ts_ = frame.timestamp;
    ++window_frames_;
    return;
  }
  // The late frame that closes a window is counted in the next one. Both averages divide the same
  // RED bytes, by packets and by frames, so with three frames to a packet av_prim_l is a third of
  // av_pkt_l. A window may pass without a finished packet, hence the zero tests.
  if (window_open_) {
    ZAMO_LOG(kLogInfo) << "ARed sent s_sn:" << window_first_seq_ << ", e_sn:" << window_last_seq_
                       << ", ts_gap:" << window_last_ts_ - window_first_ts_
                       << ", is_60ms:" << build_type_ << ", av_pkt_l:"
                       << (window_red_packets_ ? window_red_bytes_ / window_red_packets_ : 0)
                       << ", av_prim_l:"
                       << (window_frames_ ? window_red_bytes_ / window_frames_ : 0)
                       << ", pkt_ct:" << window_red_packets_ << ", prim_ct:" << window_frames_;
  }
  window_open_ = true;
  window_start_ms_ = now_ms;
  window_first_seq_ = window_last_seq_ = frame.sequence_number;
  window_first_ts_ = window_last_ts_ = frame.timestamp;
  window_frames_ = 1;
  window_red_packets_ = 0;
  window_red_bytes_ = 0;
}

void AudioRedSender::StoreFrame(const RtpPacketToSend& packet) {
  const size_t header_size = packet.headers_size();
  const size_t payload_size = packet.payload_size() + packet.padding_size();
  // Checked before the ring is touched: an oversized frame leaves the slots and the write index as
  // they were.
  if (header_size + payload_size > kMaxStoredFrame) {
    ZAMO_LOG(kLogError) << "audio frame is too large : " << header_size + payload_size;
    return;
  }
  rtc::ScopedCriticalSection lock(&history_crit_);
  Slot& slot = history_[write_index_];
  std::copy(packet.data(), packet.data() + packet.size(), slot.packet.begin());
  slot.length = packet.size();
  slot.payload_type = packet.PayloadType();
  slot.header_size = header_size;
  slot.payload_size = payload_size;
  slot.sequence_number = packet.SequenceNumber();
  slot.timestamp = packet.Timestamp();
  slot.capture_time_ms = packet.capture_time_ms();
  write_index_ = (write_index_ + 1) % kHistorySlots;
}

void AudioRedSender::UpdatePacketBuildType() {
  if (!QosConfig().enable_red_60ms_packet.load(std::memory_order_relaxed)) {
    build_type_ = kPacketType20Ms;
    return;
  }
  const int32_t red_count_limit =
      shared_state_ ? shared_state_->red_count_limit.load(std::memory_order_relaxed)
                    : kDefaultRedCountLimit;
  const int32_t encode_bitrate = shared_state_
                                     ? shared_state_->encode_bitrate.load(std::memory_order_relaxed)
                                     : kDefaultEncodeBitrate;
  // With 40 ms held back the choice is fixed: two frames wait in the ring and must go out with
  // this one, even if the limit or the bitrate has changed since the first was held.
  const bool pack_60ms = held_back_ms_ >= kHeldBackFor60Ms ||
                         (red_count_limit == 0 && encode_bitrate <= kLowBitrateFor60Ms);
  build_type_ = pack_60ms ? kPacketType60Ms : kPacketType20Ms;
  ZAMO_LOG(kLogVerbose) << "UpdatePacketBuildType--packet_type_=" << build_type_
                        << ",red_count_limit=" << red_count_limit
                        << ",encode_bitrate=" << encode_bitrate;
}

int AudioRedSender::AddRedChunks(const Envelope& primary, std::vector<uint8_t>* out) {
  if (shared_state_ == nullptr) return 0;
  // For 60 ms these are the two held frames, at distances 1 and 2, whatever the redundancy limit
  // says.
  const int n = build_type_ == kPacketType60Ms
                    ? 2
                    : shared_state_->red_count_limit.load(std::memory_order_relaxed);
  const std::vector<int>* table = &base_distances_;
  if (QosConfig().enable_red_use_max_continual_loss.load(std::memory_order_relaxed)) {
    const int32_t run = shared_state_->max_continual_loss.load(std::memory_order_relaxed);
    // The longer run must be tested first: 30 satisfies both conditions and belongs to the long
    // table, 20 to the medium one, and 14 stays with the base table.
    if (run >= kLongRunLoss) {
      table = &long_run_distances_;
    } else if (run >= kMediumRunLoss) {
      table = &medium_run_distances_;
    }
  }
  // Held over the whole loop, because FindRedIndex() and BuildRedChunk() read the ring without
  // locking it themselves.
  rtc::ScopedCriticalSection lock(&history_crit_);
  // The table caps the number of copies: a limit of 12 gives at most 12 from the base table but 10
  // from the other two.
  const int count = std::min(n, static_cast<int>(table->size()));
  int added = 0;
  int last_index = -1;
  for (int j = 0; j < count; ++j) {
    const int index = FindRedIndex((*table)[j]);
    // Distances rise, so past an empty or too old slot the remaining ones would reach further back
    // still.
    if (index < 0) break;
    last_index = index;
    if (BuildRedChunk(primary, history_[index], out) != kWritten) {
      ZAMO_LOG(kLogWarning) << "Fail to pack the red, and skip the rest! curSeq="
                            << history_[index].sequence_number
                            << ", primSeq=" << primary.sequence_number;
      break;
    }
    ++added;
  }
  if (last_index >= 0) {
    ZAMO_LOG(kLogVerbose) << "BuildRedPayload---AddRedChunks---index=" << last_index
                          << ",sn=" << history_[last_index].sequence_number
                          << ",ts=" << history_[last_index].timestamp;
  }
  return added;
}

int AudioRedSender::FindRedIndex(int distance) const {
  // The newest slot is the one before the write index, 199 right after a wrap (taken as -1 the
  // capture-time read below would leave the ring).
  const int newest = (write_index_ + kHistorySlots - 1) % kHistorySlots;
  // Adding the ring size before subtracting keeps the index from going negative: newest 1 and
  // distance 3 lead to slot 198 of 200.
  const int candidate = (newest + kHistorySlots - distance) % kHistorySlots;
  const Slot& slot = history_[candidate];
  if (slot.length == 0) return -1;
  // Taken modulo 65536, so a slot captured 1 ms after the newest one comes out as 65535 and not as
  // a negative age.
  const uint16_t age =
      static_cast<uint16_t>(history_[newest].capture_time_ms - slot.capture_time_ms);
  return age < kMaxRedAgeMs ? candidate : -1;
}

// Searches from the newest slot back, so the latest copy of a number wins. Slots fill in order,
// which lets the first empty one end the search. The caller must hold history_crit_.
int AudioRedSender::FindIndexBySequenceNumber(uint16_t sequence_number) const {
  for (int i = 1; i <= kHistorySlots; ++i) {
    const int index = (write_index_ + kHistorySlots - i) % kHistorySlots;
    const Slot& slot = history_[index];
    if (slot.length == 0) break;
    if (slot.sequence_number == sequence_number) return index;
  }
  return -1;
}

// Appends one block, or leaves the output as it was. kNoRoom means the frame may still fit behind
// another primary; kNotPackable means it cannot be packed with this one.
AudioRedSender::ChunkResult AudioRedSender::BuildRedChunk(const Envelope& primary,
                                                          const Slot& slot,
                                                          std::vector<uint8_t>* out) {
  const size_t header_length = RtpHeaderLength(slot.packet.data(), slot.length);
  // The block header stores both distances as unsigned values back from the primary, so a slot
  // that is ahead of it is refused.
  if (primary.timestamp < slot.timestamp || header_length > slot.length ||
      primary.sequence_number < slot.sequence_number) {
    return kNotPackable;
  }
  // Leaves 1500 - 300 = 1200 bytes for the primary, the blocks so far and this slot. The slot
  // counts with its RTP header although just the part behind it is copied, so the estimate is on
  // the high side.
  if (primary.payload_size + out->size() + slot.length + kRedHeadroom > kMaxRedPacket) {
    return kNoRoom;
  }
  const size_t block_length = slot.length - header_length;
  if (block_length > kMaxBlockLength) {
    ZAMO_LOG(kLogWarning) << "Audio Red payload size warning!";
    return kNotPackable;
  }
  const uint16_t ts_offset = static_cast<uint16_t>(primary.timestamp - slot.timestamp);
  out->push_back(static_cast<uint8_t>(0x80 | (slot.payload_type & 0x7f)));
  // The 14-bit timestamp offset and the 10-bit length share three bytes. Offset 1000 and length
  // 300 give 15, then 40 * 4 + 1 = 161, then 44; the receiver gets (15 * 256 + 161) >> 2 = 1000
  // and 256 + 44 = 300 back.
  out->push_back(static_cast<uint8_t>(ts_offset >> 6));
  out->push_back(static_cast<uint8_t>(((ts_offset & 0x3f) << 2) | (block_length >> 8)));
  out->push_back(static_cast<uint8_t>(block_length & 0xff));
  out->push_back(static_cast<uint8_t>(primary.sequence_number - slot.sequence_number));
  out->insert(out->end(), slot.packet.begin() + header_length,
              slot.packet.begin() + slot.length);
  return kWritten;
}

// The result points into the slot, so it may be used only while history_crit_ is held and the slot
// is not overwritten.
AudioRedSender::Envelope AudioRedSender::SlotEnvelope(const Slot& slot) {
  Envelope frame;
  frame.payload = slot.packet.data() + slot.header_size;
  frame.payload_type = slot.payload_type;
  frame.sequence_number = slot.sequence_number;
  frame.timestamp = slot.timestamp;
  frame.payload_size = slot.payload_size;
  return frame;
}

void AudioRedSender::AppendPrimary(const Envelope& primary, std::vector<uint8_t>* out) {
  // The clear top bit marks the last block. It carries no length, since the primary takes the rest
  // of the packet.
  out->push_back(static_cast<uint8_t>(primary.payload_type & 0x7f));
  out->insert(out->end(), primary.payload, primary.payload + primary.payload_size);
}

bool AudioRedSender::WriteRedPayload(const std::vector<uint8_t>& red, RtpPacketToSend* packet) {
  uint8_t* payload = packet->SetPayloadSize(red.size());
  if (payload == nullptr) {
    ZAMO_LOG(kLogError) << "Audio Red error, allocated too large payload size " << red.size();
    return false;
  }
  // Set after the space was granted, so a failed call does not leave the packet labelled as RED.
  packet->SetPayloadType(kAudioRedPayloadType);
  std::copy(red.begin(), red.end(), payload);
  return true;
}

// Empties the list from the back: the last packet becomes a primary and those before it become its
// blocks while they fit. 5, 6, 7 can thus shrink to one packet numbered 7 that carries 6 and 5.
// Older packets must stand first, as a block cannot be newer than its primary.
AudioRedSender::PacketList AudioRedSender::RepackResendPackets(PacketList& requested) {
  PacketList result;
  rtc::ScopedCriticalSection lock(&history_crit_);
  while (!requested.empty()) {
    std::unique_ptr<RtpPacketToSend> packet = std::move(requested.back());
    requested.pop_back();
    const int index = FindIndexBySequenceNumber(packet->SequenceNumber());
    // The frame has left the ring, so this request is dropped.
    if (index < 0) continue;
    // Such a packet already carries three frames; rebuilding it from its own slot would lose the
    // other two.
    if (packet->build_type() == kPacketType60Ms) {
      ZAMO_LOG(kLogVerbose) << "RepackResendPackets---PACKET_TYPE_60MS---index=" << index;
      result.push_back(std::move(packet));
      continue;
    }
    // The ring has the frame as it was before SendAudioRed() turned the packet into RED, so the
    // primary is taken from there.
    const Envelope primary = SlotEnvelope(history_[index]);
    std::vector<uint8_t> red;
    red.reserve(kRedBufferBytes);
    while (!requested.empty()) {
      const uint16_t sequence_number = requested.back()->SequenceNumber();
      const int older = FindIndexBySequenceNumber(sequence_number);
      if (older >= 0) {
        const ChunkResult built = BuildRedChunk(primary, history_[older], &red);
        // The request stays in the list and becomes the primary of the next round. Each round
        // removes at least its own primary, so the outer loop ends.
        if (built == kNoRoom) break;  // the next primary
        if (built == kNotPackable) {
          ZAMO_LOG(kLogWarning) << "Resend NACK, Pack Audio Red Error! seq=" << sequence_number;
        }
      }
      requested.pop_back();
    }
    AppendPrimary(primary, &red);
    if (!WriteRedPayload(red, packet.get())) break;
    result.push_back(std::move(packet));
  }
  if (!result.empty()) {
    std::ostringstream numbers;
    for (const auto& packet : result) numbers << packet->SequenceNumber() << " ";
    ZAMO_LOG(kLogVerbose) << "Repack Resend Audio Packet: " << numbers.str();
  }
  return result;
}

AudioRedReceiver::AudioRedReceiver() = default;
AudioRedReceiver::~AudioRedReceiver() = default;

// Packets too short to have a payload type also give true, so the second byte is not read past the
// end. The mask drops the marker bit.
bool AudioRedReceiver::PayloadTypeIsNot127(const uint8_t* packet, size_t length) {
  return length < 2 || (packet[1] & 0x7f) != kAudioRedPayloadType;
}

int AudioRedReceiver::InsertPacket(const uint8_t* packet, size_t length,
                                   std::vector<rtc::scoped_refptr<Packet>>* out) {
  std::vector<std::pair<int, rtc::scoped_refptr<Packet>>> rebuilt;
  // One bad block rejects the whole packet: the frames rebuilt so far are discarded, and the
  // output is emptied too, including what the caller had in it.
  if (ParseRedPacket(packet, length, &rebuilt) != 0) {
    pending_.clear();
    out->clear();
    return -1;
  }
  // Frames enter the ring after the whole packet has parsed. Marked earlier, the frames of a
  // rejected packet would make later good copies look like duplicates.
  for (const ReceivedEntry& entry : pending_) {
    const int index = entry.sequence_number % kRingSize;
    ring_sequence_numbers_[index] = entry.sequence_number;
    ring_lengths_[index] = entry.payload_length;
    ring_timestamps_[index] = entry.timestamp;
  }
  pending_.clear();
  // Keys are distances to the primary, such as -4, -2, -1, 0, so the oldest frame comes first and
  // the primary last.
  std::stable_sort(rebuilt.begin(), rebuilt.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& entry : rebuilt) out->push_back(std::move(entry.second));
  return 0;
}

int AudioRedReceiver::ParseRedPacket(
    const uint8_t* packet, size_t length,
    std::vector<std::pair<int, rtc::scoped_refptr<Packet>>>* rebuilt) {
  if (PayloadTypeIsNot127(packet, length)) {
    ZAMO_LOG(kLogError) << "Audio Red error, RSFEC recv error, ptype "
                        << (length < 2 ? -1 : packet[1] & 0x7f);
    return -1;
  }
  if (length > kMaxPacketLength) {
    ZAMO_LOG(kLogError) << "Audio Red error, recv error, total length " << length;
    return -1;
  }
  const size_t header_length = RtpHeaderLength(packet, length);
  if (header_length >= kMaxPacketLength) {
    ZAMO_LOG(kLogError) << "Audio Red error, recv error, header length " << header_length;
    return -1;
  }
  if (header_length >= length) {
    ZAMO_LOG(kLogError) << "Audio Red error, recv error, total length " << length;
    return -1;
  }
  // Length without the extension block, which the packets rebuilt from redundant blocks do not
  // carry.
  const size_t fixed_header_length = kFixedHeader + 4 * (packet[0] & 0x0f);
  const uint16_t primary_seq = ReadBe16(packet + 2);
  const uint32_t primary_ts = ReadBe32(packet + 4);
  std::ostringstream text;
  // Counts the bytes from pos to the end. It stays above 0 throughout the loop, which is what
  // makes reading packet[pos] valid.
  int64_t left = static_cast<int64_t>(length - header_length);
  size_t pos = header_length;
  int blocks = 0;
  while ((packet[pos] & 0x80) != 0) {
    const uint8_t* h = packet + pos;
    const bool repair = (h[0] & 0x7f) == kAudioRedRepairPayloadType;
    // A header cut off by the end of the packet would be read past it.
    const int64_t header_bytes = repair ? kRepairHeaderBytes : kRedHeaderBytes;
    // Besides the header at least one more byte must follow, since a primary has to come after the
    // blocks.
    if (left <= header_bytes) {
      ZAMO_LOG(kLogError) << "Audio Red error, recv error, left primary length "
                          << left - header_bytes;
      return -1;
    }
    Block block;
    block.payload_type = h[0] & 0x7f;
    int64_t size;
    if (repair) {
      const int n_k = h[1] & 0x3f;
      const int i = h[2] >> 2;
      // The length field of a repair block includes one byte of its header: 101 means 101 - 1 + 6
      // = 106 bytes in all. Even a 0 gives 5, so the walk moves on. Repair blocks are logged and
      // stepped over.
      size = ((h[2] & 3) << 8) + h[3] - 1 + kRepairHeaderBytes;
      const uint16_t sn_base = static_cast<uint16_t>(primary_seq - (3 * (i / 3) + 14));
      ZAMO_LOG(kLogVerbose) << "Audio Red RSFEC fec packet header, fec num:" << n_k
                            << ", fec offset:" << i << ", sn base:" << sn_base;
    } else {
      block.length = static_cast<size_t>(((h[2] & 3) << 8) + h[3]);
      // Wraps at 16 bits: primary 2 with distance 4 is frame 65534.
      block.sequence_number = static_cast<uint16_t>(primary_seq - h[4]);
      block.timestamp = primary_ts - (((static_cast<uint32_t>(h[1]) << 8) | h[2]) >> 2);
      block.data = h + kRedHeaderBytes;
      size = static_cast<int64_t>(block.length) + kRedHeaderBytes;
    }
    left -= size;
    if (left <= 0) {
      ZAMO_LOG(kLogError) << "Audio Red error, recv error, left primary length " << left;
      return -1;
    }
    pos += static_cast<size_t>(size);
    ++blocks;
    if (repair) continue;
    text << "r" << block.sequence_number << " ";
    // The position has already moved past the block, so skipping a known frame leaves the walk
    // intact.
    if (IsDuplicate(block.sequence_number, block.timestamp, block.length)) continue;
    if (!HandleChunk(packet, header_length, fixed_header_length, block, primary_seq, rebuilt)) {
      return -1;
    }
  }
  // One byte would be the primary's header alone, and an empty primary is rejected.
  if (left <= 1) {
    ZAMO_LOG(kLogError) << "Audio Red error, recv error, left primary length " << left - 1;
    return -1;
  }
  const size_t primary_length = static_cast<size_t>(left - 1);
  if (header_length + primary_length >= kMaxPacketLength) {
    ZAMO_LOG(kLogError) << "Audio Red error, recv error, primary packet length "
                        << header_length + primary_length;
    return -1;
  }
  Block primary;
  primary.primary = true;
  primary.payload_type = packet[pos] & 0x7f;
  primary.sequence_number = primary_seq;
  primary.timestamp = primary_ts;
  primary.data = packet + pos + 1;
  primary.length = primary_length;
  if (IsDuplicate(primary_seq, primary_ts, primary_length)) {
    ZAMO_LOG(kLogVerbose) << "Audio Red RSFEC recv too late, seq:" << primary_seq
                          << ", ts:" << primary_ts << ", payload len:" << primary_length;
    // Success and not an error: redundant frames found before a repeated primary may be new and
    // are still delivered.
    return 0;
  }
  if (!HandleChunk(packet, header_length, fixed_header_length, primary, primary_seq, rebuilt)) {
    return -1;
  }
  ZAMO_LOG(kLogVerbose) << "RecvAudioRed : " << text.str() << "p" << primary_seq
                        << ", red=" << blocks;
  return 0;
}

// Compares with frames from earlier packets, as the current ones reach the ring later. The same
// number with another timestamp or length is logged and treated as a new frame.
bool AudioRedReceiver::IsDuplicate(uint16_t sequence_number, uint32_t timestamp,
                                   size_t length) const {
  const int index = sequence_number % kRingSize;
  if (ring_sequence_numbers_[index] != sequence_number) return false;
  if (ring_timestamps_[index] == timestamp && ring_lengths_[index] == length) return true;
  ZAMO_LOG(kLogWarning) << "Audio Red error, recv bad packet, seq:" << sequence_number
                        << ", ts:" << ring_timestamps_[index] << ":" << timestamp
                        << ", len:" << ring_lengths_[index] << ":" << length;
  return false;
}

bool AudioRedReceiver::HandleChunk(
    const uint8_t* red, size_t header_length, size_t fixed_header_length, const Block& block,
    uint16_t primary_sequence_number,
    std::vector<std::pair<int, rtc::scoped_refptr<Packet>>>* rebuilt) {
  // The primary keeps the full RTP header; a redundant frame gets the fixed part and the CSRCs.
  const size_t head = block.primary ? header_length : fixed_header_length;
  const size_t size = head + block.length;
  if (size >= kMaxPacketLength) {
    ZAMO_LOG(kLogError) << "Audio Red error, recv error, red packet length " << size;
    return false;
  }
  last_payload_type_ = block.payload_type;
  pending_.push_back({block.sequence_number, static_cast<uint16_t>(block.length), block.timestamp});
  // Keyed by the distance to the primary, so the order survives a sequence-number wrap.
  const int key = static_cast<int16_t>(block.sequence_number - primary_sequence_number);
  for (const auto& entry : *rebuilt) {
    if (entry.first == key) return true;  // the first copy of a frame stays
  }
  rtc::scoped_refptr<Packet> packet(new Packet());
  std::copy(red, red + head, packet->data);
  if (block.primary) {
    // The marker bit of the RED packet belongs to the primary; redundant frames are rebuilt
    // without it.
    packet->data[1] = static_cast<uint8_t>((red[1] & 0x80) | block.payload_type);
  } else {
    // The bit must go along with the block, or a reader would take the first payload bytes for an
    // extension.
    packet->data[0] &= static_cast<uint8_t>(~0x10);  // no extension block
    packet->data[1] = block.payload_type;
    WriteBe16(packet->data + 2, block.sequence_number);
    WriteBe32(packet->data + 4, block.timestamp);
  }
  std::copy(block.data, block.data + block.length, packet->data + head);
  packet->length = static_cast<uint16_t>(size);
  rebuilt->emplace_back(key, std::move(packet));
  return true;
}

}  // namespace rtcore_qos
