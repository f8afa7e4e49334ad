/*
 * Packets are put in playout order as they are inserted into a linked list, so reading, peeking
 * and discarding old packets work on its front. InsertPacketList takes a parsed batch: it compares
 * each payload type with the caller's current speech and comfort-noise types, flushes where they
 * no longer fit together, and passes the packet on to InsertPacket, which settles duplicates
 * against the neighbours in the list. An empty buffer is reported by a code, a null pointer or an
 * empty optional, depending on the method.
 */
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/packet_buffer.h"

#include <utility>

#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/decoder_database.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/tick_timer.h"
#include "qos_client/zamo/rtcore/common_types/wrap_around.h"

namespace rtcore_qos {

namespace {

// A payload type the database does not know has no rate to compare, so it counts as unequal.
bool EqualSampleRates(uint8_t pt1, uint8_t pt2, const DecoderDatabase& decoder_database) {
  const auto* info1 = decoder_database.GetDecoderInfo(pt1);
  const auto* info2 = decoder_database.GetDecoderInfo(pt2);
  return info1 && info2 && info1->SampleRateHz() == info2->SampleRateHz();
}

}  // namespace

PacketBuffer::PacketBuffer(size_t max_number_of_packets, const TickTimer* tick_timer)
    : max_number_of_packets_(max_number_of_packets), tick_timer_(tick_timer) {}

PacketBuffer::~PacketBuffer() { buffer_.clear(); }

void PacketBuffer::Flush() { buffer_.clear(); }

int PacketBuffer::InsertPacket(Packet&& packet) {
  if (packet.Empty()) {
    ZAMO_LOG(kLogWarning) << "InsertPacket invalid packet";
    return kInvalidPacket;
  }
  // The stopwatch starts on insertion, so it measures the time spent in this buffer.
  packet.waiting_time = tick_timer_->GetNewStopwatch();
  int return_val = kOK;
  // The limit is tested before inserting: with a limit of 50, the 51st packet empties the list and
  // becomes its only entry.
  if (buffer_.size() >= max_number_of_packets_) {
    Flush();
    return_val = kFlushed;
    ZAMO_LOG(kLogWarning) << "AudioJBPackets buffer flushed";
  }
  // The new packet goes after the last packet that does not play after it.
  auto rit = buffer_.rbegin();
  while (rit != buffer_.rend() && packet < *rit) ++rit;
  // The packet already held has the same timestamp and plays first or ranks equal, so the new one
  // is dropped. The result does not tell the caller about it.
  if (rit != buffer_.rend() && rit->timestamp == packet.timestamp) return return_val;
  auto it = rit.base();  // the packet right after it
  // Here the new packet ranks ahead of one with the same timestamp, as when a primary copy follows
  // its redundant one, and replaces it. The iterator from erase keeps the insertion position
  // valid.
  if (it != buffer_.end() && it->timestamp == packet.timestamp) it = buffer_.erase(it);
  buffer_.insert(it, std::move(packet));
  return return_val;
}

int PacketBuffer::InsertPacketList(PacketList* packet_list, const DecoderDatabase& decoder_database,
                                   std::optional<uint8_t>* current_rtp_payload_type,
                                   std::optional<uint8_t>* current_cng_rtp_payload_type) {
  bool flushed = false;
  for (Packet& packet : *packet_list) {
    const uint8_t type = packet.payload_type;
    if (decoder_database.IsComfortNoise(type)) {
      if (*current_cng_rtp_payload_type && **current_cng_rtp_payload_type != type) {
        // A new comfort-noise type means a new codec.
        current_rtp_payload_type->reset();
        Flush();
        flushed = true;
      }
      *current_cng_rtp_payload_type = type;
    } else if (!decoder_database.IsDtmf(type)) {
      // Speech flushes when its type changes or when its rate differs from that of the current
      // comfort noise. DTMF matches neither branch, so it is inserted without touching the current
      // types.
      if ((*current_rtp_payload_type && **current_rtp_payload_type != type) ||
          (*current_cng_rtp_payload_type &&
           !EqualSampleRates(type, **current_cng_rtp_payload_type, decoder_database))) {
        // With the type forgotten, the next comfort-noise packet sets it afresh instead of causing
        // a second flush.
        current_cng_rtp_payload_type->reset();
        Flush();
        flushed = true;
      }
      *current_rtp_payload_type = type;
    }
    const int result = InsertPacket(std::move(packet));
    if (result == kFlushed) {
      flushed = true;
    } else if (result != kOK) {
      // Packets inserted earlier in this loop stay in the buffer; the refused one and those after
      // it are dropped.
      packet_list->clear();
      return result;
    }
  }
  packet_list->clear();
  return flushed ? kFlushed : kOK;
}

int PacketBuffer::NextTimestamp(uint32_t* next_timestamp) const {
  if (Empty()) return kBufferEmpty;
  if (!next_timestamp) return kInvalidPointer;
  *next_timestamp = buffer_.front().timestamp;
  return kOK;
}

int PacketBuffer::NextHigherTimestamp(uint32_t timestamp, uint32_t* next_timestamp) const {
  if (Empty()) return kBufferEmpty;
  if (!next_timestamp) return kInvalidPointer;
  for (const Packet& packet : buffer_) {
    if (packet.timestamp >= timestamp) {
      *next_timestamp = packet.timestamp;
      return kOK;
    }
  }
  return kNotFound;
}

const Packet* PacketBuffer::PeekNextPacket() const {
  return buffer_.empty() ? nullptr : &buffer_.front();
}

std::optional<Packet> PacketBuffer::GetNextPacket() {
  if (Empty()) return std::nullopt;
  // The packet must be moved out before pop_front destroys its list node.
  std::optional<Packet> packet(std::move(buffer_.front()));
  buffer_.pop_front();
  return packet;
}

int PacketBuffer::DiscardNextPacket() {
  if (Empty()) return kBufferEmpty;
  buffer_.pop_front();
  return kOK;
}

bool PacketBuffer::IsObsoleteTimestamp(uint32_t timestamp, uint32_t timestamp_limit,
                                       uint32_t horizon_samples) {
  // Both ends are exclusive. With a limit of 1000 and a horizon of 200, 900 is obsolete, while
  // 1000 and 700 are not.
  return IsNewerTimestamp(timestamp_limit, timestamp) &&
         (horizon_samples == 0 || IsNewerTimestamp(timestamp, timestamp_limit - horizon_samples));
}

int PacketBuffer::DiscardOldPackets(uint32_t timestamp_limit, uint32_t horizon_samples) {
  int count = 0;
  // The scan ends at the first packet that is not obsolete, so nothing behind it is examined.
  while (!Empty() && buffer_.front().timestamp != timestamp_limit &&
         IsObsoleteTimestamp(buffer_.front().timestamp, timestamp_limit, horizon_samples)) {
    buffer_.pop_front();
    ++count;
  }
  return count;
}

int PacketBuffer::DiscardAllOldPackets(uint32_t timestamp_limit) {
  return DiscardOldPackets(timestamp_limit, 0);
}

void PacketBuffer::DiscardPacketsWithPayloadType(uint8_t payload_type) {
  buffer_.remove_if([payload_type](const Packet& p) { return p.payload_type == payload_type; });
}

size_t PacketBuffer::NumSamplesInBuffer(size_t last_decoded_length) const {
  size_t last_duration = last_decoded_length;
  size_t num_samples = 0;
  for (const Packet& packet : buffer_) {
    if (packet.frame) {
      // A redundant copy adds no playing time and must not change the duration used for later
      // packets either.
      if (packet.priority != Packet::Priority(0, 0)) continue;
      const size_t duration = packet.frame->Duration();
      if (duration > 0) last_duration = duration;
    }
    num_samples += last_duration;
  }
  return num_samples;
}

void PacketBuffer::GetCounts(int* current_num_packets, int* max_num_packets) const {
  *current_num_packets = static_cast<int>(buffer_.size());
  *max_num_packets = static_cast<int>(max_number_of_packets_);
}

// Lowering the limit removes nothing here. If the buffer already holds that many packets or more,
// the next valid insertion flushes it.
void PacketBuffer::SetPacketLimit(size_t limit) {
  ZAMO_LOG(kLogInfo) << "AudioJBPackets max buf size changed: " << max_number_of_packets_ << "->"
                     << limit << ", curSize=" << buffer_.size();
  max_number_of_packets_ = limit;
}

}  // namespace rtcore_qos
