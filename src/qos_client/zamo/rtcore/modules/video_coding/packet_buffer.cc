/*
 * Keeps arriving packets in two rings of equal size, one of packets and one of slot flags, and
 * turns complete runs into frames. An insert first settles the packet's slot, refusing late
 * packets and growing on a collision, then updates the missing set, then scans forward from the
 * new number for frames. A padding number goes through the last two steps only. Frames are built
 * while the lock is held, gathered in a local list, and delivered once the lock is released.
 * Clearing moves the first sequence number forward, and later inserts measure a packet's age
 * against it.
 */
#include "qos_client/zamo/rtcore/modules/video_coding/packet_buffer.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "common/rtcore/rtc_base/checks.h"
#include "common/rtcore/rtc_base/clock.h"
#include "common/rtcore/rtc_base/ref_counted_object.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/video_coding/frame_object.h"

namespace rtcore_qos {
namespace video_coding {
namespace {

constexpr char kSourcePath[] = "zamo/rtcore/modules/video_coding/packet_buffer";
// Bounds how far the missing set reaches behind the newest number, so one large jump cannot fill
// it with tens of thousands of entries.
constexpr uint16_t kMaxPaddingAge = 1000;
// A packet this far behind a cleared first sequence number is a late retransmission.
constexpr uint16_t kMaxOldPacketAge = 999;
constexpr int64_t kStatsLogIntervalMs = 60000;

// A macro rather than a function, so that __LINE__ is the line of the log call; the bare severity
// name is looked up in ::rtc.
#define PB_LOG(sev) \
  RTC_LOG_IF_ENABLED(sev, kSourcePath, __LINE__, ::rtc::sev) << ::rtcore_qos::kZamoLogPrefix

// n & (n - 1) clears the lowest set bit, which leaves zero only for a power of two: 512 & 511 is
// 0, while 24 & 23 is 16. Zero is excluded because it would become a modulo by zero.
bool IsPowerOfTwo(size_t n) { return n != 0 && (n & (n - 1)) == 0; }

}  // namespace

rtc::scoped_refptr<PacketBuffer> PacketBuffer::Create(uint32_t ssrc, rtcore::Clock* clock,
                                                      size_t start_buffer_size,
                                                      size_t max_buffer_size,
                                                      OnReceivedFrameCallback* callback) {
  return new rtc::RefCountedObject<PacketBuffer>(ssrc, clock, start_buffer_size, max_buffer_size,
                                                 callback);
}

// Both rings start at the same size and must stay equal, since one index addresses both. A power
// of two divides 65536, so slots stay adjacent across the sequence wrap: with 16 slots 65535 is in
// slot 15 and 0 in slot 0, whereas 24 slots would put 65535 in slot 15, far from slot 23.
PacketBuffer::PacketBuffer(uint32_t ssrc, rtcore::Clock* clock, size_t start_buffer_size,
                           size_t max_buffer_size, OnReceivedFrameCallback* callback)
    : clock_(clock),
      ssrc_(ssrc),
      size_(start_buffer_size),
      max_size_(max_buffer_size),
      data_buffer_(start_buffer_size),
      sequence_buffer_(start_buffer_size),
      received_frame_callback_(callback) {
  // Slots are sequence numbers modulo the size, which must hold at every size passed through.
  RTC_CHECK(IsPowerOfTwo(start_buffer_size) && IsPowerOfTwo(max_buffer_size) &&
            start_buffer_size <= max_buffer_size && max_buffer_size <= kMaxSize);
}

PacketBuffer::~PacketBuffer() { Clear(); }

// On every path the caller's packet ends up without its payload: it is moved into the ring, or
// dropped when the packet is refused or a duplicate.
bool PacketBuffer::InsertPacket(VCMReceivedPacket* packet) {
  // Declared outside the locked block so that the frames outlive it and can be delivered without
  // the lock.
  std::vector<std::unique_ptr<RtpFrameObject>> found_frames;
  {
    rtc::ScopedCriticalSection lock(&crit_);
    const uint16_t seq_num = packet->seqNum;
    size_t index = seq_num % size_;
    const RtpVideoHeaderH264& h264 = packet->video_header.h264;

    // The count is compared before it is raised, so this fires on the 1001st call; refused and
    // duplicate packets count too. The increment stands first in the condition so that it runs
    // whether or not anything is missing.
    if (insert_count_++ == 1000 && !missing_packets_.empty()) {
      std::string missing;
      for (uint16_t n : missing_packets_) missing += std::to_string(n) + ", ";
      PB_LOG(kLogInfo) << "[first_frame] misseds v_pkt: " << missing;
    }
    // Set before any check, so a late or duplicate packet also counts as a sign of life from the
    // stream.
    last_received_packet_ms_ = clock_->NowMillis();

    if (!first_packet_received_) {
      first_seq_num_ = seq_num;
      first_packet_received_ = true;
      PB_LOG(kLogInfo) << "Insertpacket, first packet info:"
                       << " sn " << seq_num << " rpicdelta " << h264.ref_pic_id_delta << " tid "
                       << h264.temporal_id << " picid " << h264.picture_id << " non_stand_scc "
                       << int{h264.scc} << " non_stand_rcc " << int{h264.rcc} << " fbeg "
                       << packet->is_first_packet_in_frame;
    } else if (seq_num != first_seq_num_ && IsNewerSequenceNumber(first_seq_num_, seq_num)) {
      // The cast keeps the distance right across the wrap: with the first number at 111, packet
      // 105 is 6 behind and refused, while 64647 is 1000 behind and accepted. Before any ClearTo
      // no older packet is refused, because it may only have been reordered.
      if (static_cast<uint16_t>(first_seq_num_ - seq_num) <= kMaxOldPacketAge &&
          is_cleared_to_first_seq_num_) {
        packet->dataPtr.reset();
        PB_LOG(kLogVerbose) << "PacketBuffer::InsertPacket " << first_seq_num_ << " is ahead of "
                            << " sn " << seq_num;
        return false;
      }
      // An accepted older packet becomes the new first number, so that a later ClearTo starts its
      // walk there and frees it.
      first_seq_num_ = seq_num;
    }

    if (sequence_buffer_[index].used) {
      // The same number in the slot means a duplicate. It is reported as success because the
      // packet is already stored, and no new frame search is needed.
      if (data_buffer_[index].seqNum == seq_num) {
        packet->dataPtr.reset();
        PB_LOG(kLogVerbose) << "PacketBuffer::InsertPacket "
                            << " duplicate packet at [" << index << "]"
                            << " sn " << seq_num;
        return true;
      }
      // One doubling may not part two numbers: 0 and 64 share slot 0 at sizes 16, 32 and 64, and
      // separate only at 128. The index must be recomputed after each attempt because the size
      // changed. At the maximum size the attempt empties the ring instead, which frees this slot
      // for the packet and ends the loop.
      bool grown = true;
      while (grown && sequence_buffer_[index].used) {
        grown = ExpandBufferSize();
        index = seq_num % size_;
      }
      if (sequence_buffer_[index].used) {
        packet->dataPtr.reset();
        PB_LOG(kLogWarning) << "PacketBuffer::InsertPacket "
                            << " full packet buffer when examining at [" << index << "]"
                            << " sn " << seq_num;
        return false;
      }
    }

    // Taken only after the growth loop, since growing replaces both vectors and would leave an
    // earlier reference dangling.
    SlotInfo& slot = sequence_buffer_[index];
    // The begin flag comes from the H.264 record whatever the codec is, so a sender of HEVC
    // packets into this buffer must fill it as well.
    slot.frame_begin = packet->video_header.h264.frame_begin;
    slot.frame_end = packet->markerBit;
    slot.seq_num = seq_num;
    slot.frame_created = false;
    slot.used = true;
    // Continuity is not decided here; FindFrames sets it once the run leading up to this packet is
    // known.
    slot.continuous = false;
    data_buffer_[index] = std::move(*packet);
    packet->dataPtr.reset();
    // From here on fields are read from the stored packet, because the caller's one has been moved
    // from.
    const VCMReceivedPacket& stored = data_buffer_[index];
    const RtpVideoHeaderH264& stored_h264 = stored.video_header.h264;
    PB_LOG(kLogVerbose) << "seqbuf[" << index << "] "
                        << " sn " << seq_num << " fbeg " << slot.frame_begin << " fend "
                        << slot.frame_end << " cont 0 fcreated 0"
                        << " rpicdelta " << stored_h264.ref_pic_id_delta << " tid "
                        << stored_h264.temporal_id << " picid " << stored_h264.picture_id << " ts "
                        << stored.timestamp << " non_stand_scc " << int{stored_h264.scc}
                        << " non_stand_rcc " << int{stored_h264.rcc} << " frametype "
                        << stored.frameType;

    // Must run before FindFrames. A completed frame purges the missing numbers up to its end, and
    // updating afterwards would put the gap in front of that frame back into the set.
    UpdateMissingPackets(seq_num);

    const int64_t now_ms = clock_->NowMillis();
    // Set again because a failed growth above clears the whole buffer, this time included.
    last_received_packet_ms_ = now_ms;
    if (stored.frameType == kVideoFrameKey) last_received_keyframe_packet_ms_ = now_ms;

    found_frames = FindFrames(seq_num);

    // The last log time starts at 0, so the first summary appears as soon as the clock reads more
    // than 60000 ms. It is tested only when a packet is stored.
    if (now_ms - last_stats_log_ms_ > kStatsLogIntervalMs) {
      last_stats_log_ms_ = now_ms;
      PB_LOG(kLogInfo) << "frame found ssrc=" << ssrc_ << ", seq=" << seq_num
                       << ", frame=" << frames_found_ << ", keyframe=" << key_frames_found_
                       << ", T0=" << temporal_frames_[0] << ", T1=" << temporal_frames_[1]
                       << ", T2=" << temporal_frames_[2] << ", T3=" << temporal_frames_[3]
                       << ", Total="
                       << temporal_frames_[0] + temporal_frames_[1] + temporal_frames_[2] +
                              temporal_frames_[3];
    }
  }
  DeliverFrames(std::move(found_frames));
  return true;
}

// The padding number gets no slot, so the search starts at the number after it, with 65535
// wrapping to 0. That packet can start a run only with its own begin flag, since the slot before
// it holds no continuous packet. The receive times stay untouched.
void PacketBuffer::OnPaddingPacket(uint16_t seq_num) {
  std::vector<std::unique_ptr<RtpFrameObject>> found_frames;
  {
    rtc::ScopedCriticalSection lock(&crit_);
    UpdateMissingPackets(seq_num);
    found_frames = FindFrames(static_cast<uint16_t>(seq_num + 1));
  }
  DeliverFrames(std::move(found_frames));
}

// Frames go out in the order they were found, which is sequence order. Both callers have left
// their locked block by now, so the callback does not run under this call's lock.
void PacketBuffer::DeliverFrames(std::vector<std::unique_ptr<RtpFrameObject>> frames) {
  for (auto& frame : frames) received_frame_callback_->OnFrameAssembled(std::move(frame));
}

// Walks from the first number through `seq_num` and leaves the first number one past it: with
// first 100, ClearTo(110, false) frees 100 to 110 and ends at 111. A target already behind the
// first number frees nothing, but still turns on the refusal of late packets.
void PacketBuffer::ClearTo(uint16_t seq_num, bool summarize) {
  rtc::ScopedCriticalSection lock(&crit_);
  // Without a received packet the first number has no meaning, so there is no place to start the
  // walk.
  if (!first_packet_received_) return;
  is_cleared_to_first_seq_num_ = true;

  std::string summary;
  uint32_t delta_packets = 0;
  std::optional<uint16_t> first_delta_seq, last_delta_seq;
  int first_delta_pic = 0, last_delta_pic = 0;
  size_t freed = 0;
  while (!IsNewerSequenceNumber(first_seq_num_, seq_num)) {
    const size_t index = first_seq_num_ % size_;
    if (summarize) {
      const VCMReceivedPacket& packet = data_buffer_[index];
      const SlotInfo& slot = sequence_buffer_[index];
      const RtpVideoHeaderH264& h264 = packet.video_header.h264;
      if (packet.frameType == kVideoFrameKey) {
        // The begin flag is tested first, so a key frame of a single packet is logged as a begin
        // and not as an end.
        if (slot.frame_begin) {
          summary += "Key::beg[" + std::to_string(index) + "] " +
                     " sn=" + std::to_string(slot.seq_num) +
                     " picid=" + std::to_string(h264.picture_id) + ";";
        } else if (slot.frame_end) {
          summary += "Key::end[" + std::to_string(index) + "] " +
                     " sn=" + std::to_string(slot.seq_num) +
                     " picid=" + std::to_string(h264.picture_id) +
                     " continuous=" + std::to_string(slot.continuous) +
                     " rpicdelta=" + std::to_string(h264.ref_pic_id_delta) +
                     " tid=" + std::to_string(h264.temporal_id) + ";";
        } else {
          summary += "Key::mid[" + std::to_string(index) + "] " +
                     " sn=" + std::to_string(slot.seq_num) +
                     " picid=" + std::to_string(h264.picture_id) + ";";
        }
      } else {
        ++delta_packets;
        // Packets with picture id 0 count in the total but not in the logged range. If only one
        // packet has another id, the last values of the range are logged as 0.
        if (h264.picture_id != 0) {
          if (!first_delta_seq) {
            first_delta_seq = slot.seq_num;
            first_delta_pic = h264.picture_id;
          } else {
            last_delta_seq = slot.seq_num;
            last_delta_pic = h264.picture_id;
          }
        }
      }
    }
    FreeSlot(index);
    ++first_seq_num_;
    // A clear target far ahead would otherwise walk up to 32768 numbers over the same slots.
    if (++freed == size_ + 2) {
      // More steps than there are slots have been taken, so each slot has been freed. Jumping to
      // the value the loop would have ended on gives the same state without the rest of the walk.
      first_seq_num_ = static_cast<uint16_t>(seq_num + 1);
      PB_LOG(kLogWarning) << "ClearTo one round seq=" << seq_num << " " << summary;
      break;
    }
  }
  if (summarize) {
    summary += " ---DeltaFrame::packet_num[" + std::to_string(delta_packets) + "] " +
               ",first_seq_num=" + std::to_string(first_delta_seq.value_or(0)) +
               ",last_seq_num=" + std::to_string(last_delta_seq.value_or(0)) +
               ",first_pic_id=" + std::to_string(first_delta_pic) +
               ",last_pic_id=" + std::to_string(last_delta_pic);
    PB_LOG(kLogInfo) << "PacketBuffer::ClearTo---" << summary;
  }
  // The set is ordered oldest first, so the loop can stop at the first newer entry. Entries left
  // behind would still be reported as missing although the clear has passed them.
  while (!missing_packets_.empty() && !IsNewerSequenceNumber(*missing_packets_.begin(), seq_num)) {
    missing_packets_.erase(missing_packets_.begin());
  }
}

void PacketBuffer::Clear() {
  rtc::ScopedCriticalSection lock(&crit_);
  ClearLocked();
}

// The next packet is taken as the first of a stream, with no age check and no gap counted back to
// the old numbers. The size reached by growth and the frame counters are kept.
void PacketBuffer::ClearLocked() {
  for (size_t i = 0; i < size_; ++i) FreeSlot(i);
  first_packet_received_ = false;
  is_cleared_to_first_seq_num_ = false;
  last_received_packet_ms_.reset();
  last_received_keyframe_packet_ms_.reset();
  newest_inserted_seq_num_.reset();
  missing_packets_.clear();
}

// Only the payload and the used flag are reset. The old number, flags and timestamp remain in the
// slot, so readers must test `used` before they rely on them.
void PacketBuffer::FreeSlot(size_t index) {
  data_buffer_[index].dataPtr.reset();
  sequence_buffer_[index].used = false;
}

std::optional<int64_t> PacketBuffer::LastPacketTimeMs() const {
  rtc::ScopedCriticalSection lock(&crit_);
  return last_received_packet_ms_;
}

// Moves only when a key-frame packet is stored, unlike the general packet time, which refused and
// duplicate packets also update.
std::optional<int64_t> PacketBuffer::LastKeyFramePacketTimeMs() const {
  rtc::ScopedCriticalSection lock(&crit_);
  return last_received_keyframe_packet_ms_;
}

size_t PacketBuffer::size() const {
  rtc::ScopedCriticalSection lock(&crit_);
  return size_;
}

// Returns a copy, so the caller can walk it without the lock while packets keep arriving.
std::set<uint16_t, SeqNumOlderThan> PacketBuffer::MissingPackets() const {
  rtc::ScopedCriticalSection lock(&crit_);
  return missing_packets_;
}

uint32_t PacketBuffer::lost_frames() const {
  rtc::ScopedCriticalSection lock(&crit_);
  return lost_frames_;
}

// Doubles both rings, or clears the buffer and returns false when it is at its maximum. Moving
// packets cannot collide: numbers that differ modulo the old size also differ modulo its double.
// Numbers 3 and 20 sit in slots 3 and 4 of 16, then in 3 and 20 of 32. The slot flags move along,
// so runs in progress keep their continuity.
bool PacketBuffer::ExpandBufferSize() {
  if (size_ == max_size_) {
    PB_LOG(kLogWarning) << "PacketBuffer is already at max size (" << max_size_
                        << "), failed to increase size. Clearing PacketBuffer.";
    ClearLocked();
    return false;
  }
  const size_t new_size = std::min(max_size_, 2 * size_);
  std::vector<VCMReceivedPacket> new_data_buffer(new_size);
  std::vector<SlotInfo> new_sequence_buffer(new_size);
  for (size_t i = 0; i < size_; ++i) {
    if (!sequence_buffer_[i].used) continue;
    const size_t index = sequence_buffer_[i].seq_num % new_size;
    new_sequence_buffer[index] = sequence_buffer_[i];
    new_data_buffer[index] = std::move(data_buffer_[i]);
  }
  size_ = new_size;
  sequence_buffer_ = std::move(new_sequence_buffer);
  data_buffer_ = std::move(new_data_buffer);
  PB_LOG(kLogInfo) << "PacketBuffer size expanded to new size=" << new_size << " ssrc=" << ssrc_;
  return true;
}

// Tells whether `seq_num` extends a run: it must be stored, not yet part of a frame, and either
// begin a frame or directly follow a continuous packet that is not in a finished frame. The number
// itself is compared because the slot may hold one from another round.
bool PacketBuffer::PotentialNewFrame(uint16_t seq_num) const {
  const size_t index = seq_num % size_;
  const size_t prev_index = index > 0 ? index - 1 : size_ - 1;
  const SlotInfo& slot = sequence_buffer_[index];
  if (!slot.used || slot.seq_num != seq_num || slot.frame_created) return false;
  if (slot.frame_begin) return true;
  const SlotInfo& prev = sequence_buffer_[prev_index];
  // The subtraction is done in int, so without the cast the number before 0 would be -1 and never
  // match 65535.
  return prev.used && !prev.frame_created && prev.seq_num == static_cast<uint16_t>(seq_num - 1) &&
         prev.continuous;
}

// Walks forward from `seq_num`, marking packets continuous until the run breaks, and builds a
// frame at each marker. With 20 (begin) and 22 (marker) stored, inserting 21 follows the
// continuous 20, then the walk reaches 22 and completes the frame. The loop bound keeps it to one
// round of the ring.
std::vector<std::unique_ptr<RtpFrameObject>> PacketBuffer::FindFrames(uint16_t seq_num) {
  std::vector<std::unique_ptr<RtpFrameObject>> found_frames;
  for (size_t i = 0; i < size_ && PotentialNewFrame(seq_num); ++i) {
    size_t index = seq_num % size_;
    sequence_buffer_[index].continuous = true;

    if (sequence_buffer_[index].frame_end) {
      const VCMReceivedPacket& last = data_buffer_[index];
      const uint32_t frame_timestamp = last.timestamp;
      size_t frame_size = last.sizeBytes;
      int max_nack_count = std::max(last.timesNacked, -1);
      int64_t min_arrival_ms = last.arrival_time_ms;
      sequence_buffer_[index].frame_created = true;

      // Looks backward for the frame's start by timestamp, not by begin flag, so adjacent packets
      // sharing the timestamp are all taken in. On the way it sums the size and keeps the highest
      // nack count and the earliest arrival.
      uint16_t start_seq_num = seq_num;
      size_t start_index = index;
      size_t steps = 0;
      // At most size_ - 1 steps, so the walk cannot come round to the marker packet's own slot and
      // count it twice.
      for (; steps < size_ - 1; ++steps) {
        start_index = start_index > 0 ? start_index - 1 : size_ - 1;
        const VCMReceivedPacket& packet = data_buffer_[start_index];
        if (!sequence_buffer_[start_index].used) {
          if (packet.timestamp == frame_timestamp) {
            PB_LOG(kLogInfo) << "!sequence_buffer_[start_index].used && "
                                "data_buffer_[start_index].timestamp == frame_timestamp="
                             << frame_timestamp << ", what happened?";
          }
          break;
        }
        if (packet.timestamp != frame_timestamp) break;
        // A slot holding a packet of another round with the same timestamp would make the
        // frame start at a number that is not stored, and its construction fail.
        if (sequence_buffer_[start_index].seq_num != static_cast<uint16_t>(start_seq_num - 1)) {
          break;
        }
        frame_size += packet.sizeBytes;
        max_nack_count = std::max(max_nack_count, packet.timesNacked);
        min_arrival_ms = std::min(min_arrival_ms, packet.arrival_time_ms);
        sequence_buffer_[start_index].frame_created = true;
        --start_seq_num;
      }
      if (steps == size_ - 1) {
        PB_LOG(kLogInfo) << "FindFrames break here (j==size_-1), frame size=" << frame_size
                         << ", size_=" << size_;
      }

      // Gaps belonging to older, unfinished frames leave the set here too, so they are no longer
      // reported once a later frame is complete.
      while (!missing_packets_.empty() &&
             !IsNewerSequenceNumber(*missing_packets_.begin(), seq_num)) {
        missing_packets_.erase(missing_packets_.begin());
      }

      // Building the frame copies the payloads through this buffer's CopyBitstream, which takes
      // the lock again; this works only because the lock is re-entrant.
      auto frame = std::make_unique<RtpFrameObject>(this, start_seq_num, seq_num, frame_size,
                                                    max_nack_count, clock_->NowMillis());
      if (!frame->bitstream_copied()) {
        // Delivered, the frame would hand undefined bytes to the decoder: drop it and its
        // packets instead and count it as lost.
        for (uint16_t n = start_seq_num; n != static_cast<uint16_t>(seq_num + 1); ++n) {
          // The number is compared so that a slot now holding some other packet is left alone.
          if (sequence_buffer_[n % size_].seq_num == n) FreeSlot(n % size_);
        }
        ++lost_frames_;
        PB_LOG(kLogWarning) << "frame[" << start_seq_num << ", " << seq_num
                            << "] dropped: its bitstream could not be copied";
        // The `continue` skips the increment at the end of the loop body, so the number has to
        // advance here.
        seq_num++;
        continue;
      }
      frame->SetArrivalTimeMs(min_arrival_ms);

      const std::optional<RtpVideoHeaderH264> codec_header = frame->GetCodecHeader();
      const int picture_id = codec_header ? codec_header->picture_id : 0;
      // A negative temporal id is not counted. The modulo keeps the index inside the four
      // counters, so id 5 is counted under 1.
      if (codec_header && codec_header->temporal_id >= 0) {
        ++temporal_frames_[codec_header->temporal_id % 4];
      }
      if (frame->frame_type() == kVideoFrameKey) ++key_frames_found_;
      ++frames_found_;
      PB_LOG(kLogVerbose) << "frame[" << start_seq_num << ", " << seq_num << "]"
                          << " fsz " << frame_size << " pid " << picture_id << " max_nack_count "
                          << max_nack_count << " found_frames " << temporal_frames_[0] << " "
                          << temporal_frames_[1] << " " << temporal_frames_[2] << " "
                          << temporal_frames_[3];
      found_frames.push_back(std::move(frame));
    }
    seq_num++;
  }
  return found_frames;
}

// Adds the numbers skipped between the newest one seen and `seq_num`, or removes `seq_num` if it
// is not newer. After 0, packet 5 adds 1 to 4 and leaves the newest at 5.
void PacketBuffer::UpdateMissingPackets(uint16_t seq_num) {
  if (newest_inserted_seq_num_ && IsNewerSequenceNumber(seq_num, *newest_inserted_seq_num_)) {
    const uint16_t old_seq_num = static_cast<uint16_t>(seq_num - kMaxPaddingAge);
    while (!missing_packets_.empty() &&
           IsNewerSequenceNumber(old_seq_num, *missing_packets_.begin())) {
      missing_packets_.erase(missing_packets_.begin());
    }
    // Limits a large jump: going from 5 to 3000 lifts the newest number to 2000, so only 2001 to
    // 2999 are added.
    if (IsNewerSequenceNumber(old_seq_num, *newest_inserted_seq_num_)) {
      newest_inserted_seq_num_ = old_seq_num;
    }
    ++*newest_inserted_seq_num_;
    while (IsNewerSequenceNumber(seq_num, *newest_inserted_seq_num_)) {
      missing_packets_.insert(*newest_inserted_seq_num_);
      PB_LOG(kLogVerbose) << "UpdateMissingPackets "
                          << " seq_num " << *newest_inserted_seq_num_
                          << " inserted into missing_packets, "
                          << " cur_seq_num " << seq_num;
      ++*newest_inserted_seq_num_;
    }
    return;
  }
  // The first number only sets the reference point; nothing before it counts as missing.
  if (!newest_inserted_seq_num_) newest_inserted_seq_num_ = seq_num;
  missing_packets_.erase(seq_num);
  PB_LOG(kLogVerbose) << "UpdateMissingPackets "
                      << " seq_num " << seq_num << " purged from missing_packets";
}

// The end is one past the last number and the loop compares with !=, so a frame from 65534 to 1
// runs through 65534, 65535, 0 and 1. After a false return part of the destination may already be
// written.
bool PacketBuffer::CopyBitstream(const RtpFrameObject* frame, uint8_t* destination,
                                 size_t capacity) {
  rtc::ScopedCriticalSection lock(&crit_);
  const uint16_t end = static_cast<uint16_t>(frame->last_seq_num() + 1);
  for (uint16_t seq_num = frame->first_seq_num(); seq_num != end; ++seq_num) {
    const size_t index = seq_num % size_;
    if (!sequence_buffer_[index].used || sequence_buffer_[index].seq_num != seq_num) {
      return false;
    }
    const VCMReceivedPacket& packet = data_buffer_[index];
    // Packets replaced since the frame was sized could be larger than its buffer.
    if (packet.sizeBytes > capacity) return false;
    // An empty packet may have no payload pointer, and memcpy must not be given a null one even
    // for zero bytes.
    if (packet.sizeBytes > 0) std::memcpy(destination, packet.dataPtr.get(), packet.sizeBytes);
    destination += packet.sizeBytes;
    capacity -= packet.sizeBytes;
  }
  return true;
}

// The pointer leads into the ring, so it is good only while the caller keeps the lock: growth
// replaces the ring, and a clear drops the payload.
VCMReceivedPacket* PacketBuffer::FindPacket(uint16_t seq_num) {
  const size_t index = seq_num % size_;
  const SlotInfo& slot = sequence_buffer_[index];
  if (slot.used && slot.seq_num == seq_num) return &data_buffer_[index];
  PB_LOG(kLogError) << "Packet null ssrc=" << ssrc_ << ", seq_num=" << seq_num
                    << ", index=" << index << ", used=" << (slot.used ? 1 : 0)
                    << ", seq=" << slot.seq_num << ", first_seq=" << first_seq_num_;
  return nullptr;
}

void PacketBuffer::ReleaseFrame(RtpFrameObject*) {}

}  // namespace video_coding
}  // namespace rtcore_qos
