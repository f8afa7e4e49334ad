/*
 * Follows each packet from creation through sending to feedback, keyed by its unwrapped number.
 * AddAndRemoveOld stores the record, OnSentPacket stamps the send time and adds the bytes to the
 * flight, and GetFeedback raises the acknowledged number, which takes the bytes off again, before
 * it returns the record. A packet must be added before it is marked as sent, or the send is not
 * counted.
 */
#include "qos_client/zamo/rtcore/modules/congestion_controller/rtp/send_time_history_rtp.h"

#include "common/rtcore/rtc_base/clock.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"

namespace rtcore_qos {

SendTimeHistoryRtp::SendTimeHistoryRtp(const rtcore::Clock* clock, int64_t packet_age_limit_ms)
    : clock_(clock), packet_age_limit_ms_(packet_age_limit_ms) {}

// Moves the unwrapper's reference along, so that keys keep rising when the 16-bit number wraps.
// GetPacket only looks up and leaves the reference where it is.
int64_t SendTimeHistoryRtp::Unwrap(uint16_t sequence_number) {
  rtc::ScopedCriticalSection lock(&lock_);
  const int64_t unwrapped = unwrapper_.Unwrap(sequence_number);
  unwrapper_.UpdateLast(unwrapped);
  return unwrapped;
}

void SendTimeHistoryRtp::AddAndRemoveOld(const PacketFeedback& packet) {
  const int64_t now_ms = clock_->NowMillis();
  rtc::ScopedCriticalSection lock(&lock_);
  while (!history_.empty() &&
         now_ms - history_.begin()->second.creation_time_ms > packet_age_limit_ms_) {
    // Must precede the erase: once the entry is gone, no later feedback could take its bytes off
    // the flight.
    RemoveFromFlightLocked(history_.begin()->second);
    history_.erase(history_.begin());
  }
  PacketFeedback entry = packet;
  // Unwrap takes the lock already held here, so the lock has to be recursive.
  entry.long_sequence_number = Unwrap(packet.sequence_number);
  history_.emplace(entry.long_sequence_number, entry);
}

bool SendTimeHistoryRtp::OnSentPacket(uint16_t sequence_number, int64_t send_time_ms) {
  ZAMO_LOG(kLogVerbose) << " BBRBW sendtime " << " send_time_ms " << send_time_ms
                        << " sequence_number " << sequence_number;
  const int64_t unwrapped = Unwrap(sequence_number);
  rtc::ScopedCriticalSection lock(&lock_);
  auto it = history_.find(unwrapped);
  if (it == history_.end()) return false;
  // A repeated send updates the time but must not add the bytes a second time.
  const bool first_send = it->second.send_time_ms < 0;
  it->second.send_time_ms = send_time_ms;
  // Packets at or below the acknowledged number are left out, as feedback has already passed them
  // and would not subtract them later.
  if (first_send && send_time_ms >= 0 && it->second.payload_size != 0 &&
      (!last_ack_seq_num_ || unwrapped > *last_ack_seq_num_)) {
    in_flight_bytes_ += static_cast<int64_t>(it->second.payload_size);
  }
  return true;
}

std::optional<PacketFeedback> SendTimeHistoryRtp::GetPacket(uint16_t sequence_number) const {
  rtc::ScopedCriticalSection lock(&lock_);
  auto it = history_.find(unwrapper_.Unwrap(sequence_number));
  if (it == history_.end()) return std::nullopt;
  return it->second;
}

bool SendTimeHistoryRtp::GetFeedback(PacketFeedback* packet, bool remove) {
  const int64_t unwrapped = Unwrap(packet->sequence_number);
  // Raises the acknowledged number even when the packet turns out not to be in the history.
  UpdateAckedSeqNum(unwrapped);
  rtc::ScopedCriticalSection lock(&lock_);
  if (!last_ack_seq_num_ || *last_ack_seq_num_ < 0) return false;
  auto it = history_.find(unwrapped);
  if (it == history_.end()) return false;
  const int64_t arrival_time_ms = packet->arrival_time_ms;
  *packet = it->second;
  packet->arrival_time_ms = arrival_time_ms;
  // Needs no change to the flight, because UpdateAckedSeqNum has already dealt with every entry up
  // to this number.
  if (remove) history_.erase(it);
  return true;
}

void SendTimeHistoryRtp::UpdateAckedSeqNum(int64_t acked) {
  rtc::ScopedCriticalSection lock(&lock_);
  if (last_ack_seq_num_ && *last_ack_seq_num_ >= acked) return;
  // The search includes the old acknowledged number itself, which RemoveFromFlightLocked then
  // skips.
  auto it = last_ack_seq_num_ ? history_.lower_bound(*last_ack_seq_num_) : history_.begin();
  for (; it != history_.end() && it->first <= acked; ++it) RemoveFromFlightLocked(it->second);
  // Set only after the loop, since RemoveFromFlightLocked ignores entries up to this number. With
  // 9 acknowledged and 10 to 12 sent at 1000 bytes each, feedback for 12 takes off 3000.
  last_ack_seq_num_ = acked;
}

// The caller holds the lock. The tests mirror those in OnSentPacket, so only bytes that were
// counted are subtracted.
void SendTimeHistoryRtp::RemoveFromFlightLocked(const PacketFeedback& packet) {
  if (packet.send_time_ms < 0 || packet.payload_size == 0) return;
  if (last_ack_seq_num_ && packet.long_sequence_number <= *last_ack_seq_num_) return;
  in_flight_bytes_ -= static_cast<int64_t>(packet.payload_size);
  if (in_flight_bytes_ <= 0) in_flight_bytes_ = 0;
}

int64_t SendTimeHistoryRtp::GetOutstandingBytes() const {
  rtc::ScopedCriticalSection lock(&lock_);
  return in_flight_bytes_;
}

void SendTimeHistoryRtp::Reset() {
  ZAMO_LOG(kLogVerbose) << " SendTimeHistoryRtp::Reset() ";
  rtc::ScopedCriticalSection lock(&lock_);
  history_.clear();
  // Cleared along with the map, because the removed entries can no longer be subtracted one by
  // one.
  in_flight_bytes_ = 0;
}

}  // namespace rtcore_qos
