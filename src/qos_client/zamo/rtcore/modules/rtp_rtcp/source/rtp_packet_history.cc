/*
 * Keeps RTP packets in a ring of slots so that they can be fetched by sequence number for sending,
 * resent on a NACK, or reused as padding. PutRtpPacket writes at next_index_.
 * GetPacketAndSetSendTime then serves both NACK requests and the pacer's sends, and the times and
 * counters it leaves in a slot steer later repairs and the choice of padding. A granted resend can
 * afterwards be marked as queued, reported dropped or taken back. The entry points take lock_;
 * helpers such as FindSeqNum, Allocate and CountRefusal expect the caller to hold it.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_packet_history.h"

#include <algorithm>
#include <sstream>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/clock.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_utility.h"

namespace rtcore_qos {
namespace {

bool BbrEnabled() {
  return QivGlobalConfig::qos_config.enable_bbr.load(std::memory_order_relaxed) != 0;
}

}  // namespace

// The clean time starts at creation, so the cleaned-queue check has a value to compare with before
// the first clean. Clock and settings are used by later calls and must outlive this object.
RtpPacketHistory::RtpPacketHistory(rtcore::Clock* clock, const SendStreamSettings* settings)
    : clock_(clock), settings_(settings), last_queue_delete_time_(clock->NowMillis()) {}

RtpPacketHistory::~RtpPacketHistory() = default;

// Enabling while already enabled throws away the packets held so far. The size is at least 1
// because PutRtpPacket indexes the ring and takes a modulus by its size.
void RtpPacketHistory::SetStorePacketsStatus(bool enable, size_t number_to_store) {
  rtc::ScopedCriticalSection lock(&lock_);
  if (enable) {
    if (store_) {
      ZAMO_LOG(kLogWarning) << "Reset pkt history to size: " << number_to_store;
      Free();
    }
    Allocate(std::clamp<size_t>(number_to_store, 1, kMaxCapacity));
  } else {
    Free();
  }
}

// Serves both the first allocation and growth: resize keeps the slots already there, and full_
// returns to false because the added slots at the end are still empty.
void RtpPacketHistory::Allocate(size_t number_to_store) {
  store_ = true;
  stored_.resize(number_to_store);
  full_ = false;
  ZAMO_LOG(kLogInfo) << "rtp history allocate num=" << number_to_store;
}

void RtpPacketHistory::Free() {
  stored_.clear();
  store_ = false;
  next_index_ = 0;
  full_ = false;
}

bool RtpPacketHistory::StorePackets() const {
  rtc::ScopedCriticalSection lock(&lock_);
  return store_;
}

size_t RtpPacketHistory::capacity() const {
  rtc::ScopedCriticalSection lock(&lock_);
  return stored_.size();
}

// Until the last slot has been written, slots 0 to next_index_ - 1 are in use; from then on all of
// them are.
size_t RtpPacketHistory::StoredCount() const { return full_ ? stored_.size() : next_index_; }

size_t RtpPacketHistory::PreviousIndex(size_t index) const {
  return index == 0 ? stored_.size() - 1 : index - 1;
}

void RtpPacketHistory::PutRtpPacket(std::unique_ptr<RtpPacketToSend> packet, StorageType type,
                                    bool sent) {
  if (!packet) return;
  rtc::ScopedCriticalSection lock(&lock_);
  if (!store_) {
    ZAMO_LOG(kLogWarning) << "rtp history not ready ssrc=" << packet->Ssrc()
                          << ", seq=" << packet->SequenceNumber();
    return;
  }
  // Growing keeps packets that still wait in the pacer from being overwritten.
  const StoredPacket& at = stored_[next_index_];
  // A send_time of 0 marks a packet that has not been sent. Once the ring has kMaxCapacity slots,
  // such a packet is overwritten all the same.
  if (at.packet && at.send_time == 0 && stored_.size() < kMaxCapacity) {
    const size_t n = stored_.size();
    // Grows by half but by at least one slot: 10 becomes 15, and 1 becomes 2, where 1 * 3 / 2
    // alone would stay at 1. Writing goes on at the old size n, the first added slot. The resize
    // may move the slots, so the reference taken above must not be used afterwards.
    Allocate(std::min(std::max(n * 3 / 2, n + 1), kMaxCapacity));
    next_index_ = n;
  }
  const int64_t now = clock_->NowMillis();
  const uint16_t sequence_number = packet->SequenceNumber();
  // The comparison allows for wraparound, so 3 counts as newer than 65530. has_highest_ is needed
  // because 0 is itself a valid sequence number.
  if (!has_highest_ || IsNewerSequenceNumber(sequence_number, highest_sequence_number_)) {
    highest_sequence_number_ = sequence_number;
    has_highest_ = true;
  }
  if (packet->capture_time_ms() <= 0) packet->set_capture_time_ms(clock_->NowMillis());

  StoredPacket& slot = stored_[next_index_];
  // The slot may still hold the state of the packet it replaces, so each counter and time is set
  // anew.
  slot.sequence_number = sequence_number;
  slot.send_time = sent ? now : 0;
  slot.storage_type = type;
  slot.has_been_retransmitted = false;
  slot.packet = std::move(packet);
  slot.resend_count = 0;
  slot.total_send_count = 0;
  slot.padding_resend_count = 0;
  slot.padding_media_count = 0;
  slot.arrived = false;
  slot.resend_queued_ms = 0;
  slot.before_resend = {};
  // This is the time of storing, even for a packet that still waits to be sent. first_sent_ms
  // stays 0 until a real transmission, and the age limit for repairs prefers it.
  slot.first_send_time = now;
  slot.first_sent_ms = sent ? now : 0;
  if (stale_mark_ == 0) stale_mark_ = static_cast<uint32_t>(clock_->NowMillis());
  // Checked before next_index_ wraps to 0, since StoredCount would otherwise take the filled ring
  // for an empty one.
  if (next_index_ + 1 == stored_.size()) full_ = true;
  ZAMO_LOG(kLogVerbose) << "[PADDING] PutRtpPacket:: object " << this << " index " << next_index_
                        << " sn " << slot.sequence_number << " send_time " << slot.send_time
                        << " storage " << static_cast<int>(slot.storage_type);
  next_index_ = (next_index_ + 1) % stored_.size();
}

// Tries the last written slot, then the slot where the number would lie if packets were stored in
// sequence, then all slots. If slot 5 was written last and holds 100, number 97 is expected at 5 -
// 3 = 2. The int16_t cast keeps the distance right across the wrap: from 1 back to 65534 is -3.
// Returns -1 when nothing matches.
int RtpPacketHistory::FindSeqNum(uint16_t sequence_number) const {
  if (stored_.empty()) return -1;
  const size_t start = PreviousIndex(next_index_);
  auto matches = [&](size_t index) {
    return stored_[index].packet && stored_[index].sequence_number == sequence_number;
  };
  if (matches(start)) return static_cast<int>(start);
  const int64_t guess = static_cast<int64_t>(start) +
                        static_cast<int16_t>(sequence_number - stored_[start].sequence_number);
  if (guess >= 0 && guess < static_cast<int64_t>(stored_.size()) &&
      matches(static_cast<size_t>(guess))) {
    return static_cast<int>(guess);
  }
  // The guess misses when the numbers have gaps or the packet lies across the end of the ring.
  // With slot 1 holding 100, number 97 gives -2, which is no slot.
  for (size_t i = 0; i < stored_.size(); ++i) {
    if (matches(i)) return static_cast<int>(i);
  }
  return -1;
}

// A positive min_elapsed_time_ms stands for a NACK asking for a repair: the interval, count and
// age limits apply, and a grant shows in resend_count. Zero or less stands for the pacer sending
// now, which raises total_send_count; a retransmission must then still pass the cleaned-queue and
// storage type checks. The slot keeps its packet and the caller gets a copy, or null when refused.
std::unique_ptr<RtpPacketToSend> RtpPacketHistory::GetPacketAndSetSendTime(
    uint16_t sequence_number, int64_t min_elapsed_time_ms, bool retransmit, bool log) {
  rtc::ScopedCriticalSection lock(&lock_);
  if (!store_) return nullptr;
  const int index = FindSeqNum(sequence_number);
  if (index < 0) {
    if (retransmit && min_elapsed_time_ms > 0) CountRefusal(&ResendRefusals::not_stored);
    ZAMO_LOG(kLogVerbose) << "ResendPacket No match for getting seqNum " << sequence_number
                          << " min_elapsed " << min_elapsed_time_ms << " is_retrx " << retransmit;
    return nullptr;
  }
  StoredPacket& slot = stored_[static_cast<size_t>(index)];
  const int64_t now = clock_->NowMillis();
  if (min_elapsed_time_ms > 0) {
    // Raises the stale flag for a request about a packet stored longer ago than kStaleNackAgeMs.
    // Moving the mark to now means that only packets stored after this moment can raise it again.
    if (stale_mark_ != 0 && stale_mark_ < static_cast<uint32_t>(slot.first_send_time) &&
        now - slot.first_send_time > kStaleNackAgeMs) {
      stale_nack_ = true;
      stale_mark_ = static_cast<uint32_t>(now);
    }
    // The first repair is not held back, as the flag is still false. With a minimum of 50 and a
    // send_time of 1000, a further request at 1040 is refused and one at 1050 passes.
    if (retransmit && slot.has_been_retransmitted && now - slot.send_time < min_elapsed_time_ms) {
      CountRefusal(&ResendRefusals::too_soon);
      ZAMO_LOG(kLogVerbose) << "ResendPacket retrun  min_elapsed_time_ms" << min_elapsed_time_ms;
      return nullptr;
    }
  }
  // Under BBR, whatever was stored at or before the last clean is refused, for the pacer's resends
  // as well as for NACKs.
  if (BbrEnabled() && retransmit && slot.first_send_time <= last_queue_delete_time_) {
    if (min_elapsed_time_ms > 0) CountRefusal(&ResendRefusals::queue_cleaned);
    ZAMO_LOG(kLogVerbose) << "nack: skip pkt for video queue delete, pkt->first_send_time:"
                          << slot.first_send_time
                          << ", last_queue_delete_time:" << last_queue_delete_time_;
    return nullptr;
  }
  // After the cleaned-queue check: a clean drops the queued resends with the rest. A resend
  // waiting in the pacer holds off NACKs for its packet until the pacer sends it, up to the
  // stream's age for repairs: behind a narrow link's onset backlog it waits over a second, and a
  // second copy queued then crosses after the first, on the link the other repairs wait for.
  if (min_elapsed_time_ms > 0 && retransmit && slot.resend_queued_ms > 0 &&
      now - slot.resend_queued_ms < settings_->nack_age_limit_ms) {
    CountRefusal(&ResendRefusals::too_soon);
    ZAMO_LOG(kLogVerbose) << "ResendPacket still queued sn " << sequence_number;
    return nullptr;
  }
  if (retransmit) {
    if (slot.storage_type == kDontRetransmit) {
      if (min_elapsed_time_ms > 0) CountRefusal(&ResendRefusals::not_resendable);
      return nullptr;
    }
    // Saved before the flag and send_time change, so that TakeBackResend can undo this grant. Just
    // one earlier state is kept, and the next request that gets this far overwrites it.
    if (min_elapsed_time_ms > 0) {
      slot.before_resend = {slot.send_time, slot.has_been_retransmitted};
    }
    slot.has_been_retransmitted = true;
  }
  if (min_elapsed_time_ms > 0) {
    ++slot.resend_count;
    if (log) {
      ZAMO_LOG(kLogVerbose) << "#arq_res ResendPkt sn " << sequence_number << " cnt  "
                            << slot.resend_count << " time_frome_first_send "
                            << now - slot.first_send_time << " handle_p " << this;
    }
    // The count was raised just above, so the request that brings it to kResendLimit is itself
    // refused. The limit applies only when the stream's flag is set.
    if (slot.resend_count >= kResendLimit &&
        (settings_->flags & SendStreamSettings::kResendLimitFlag)) {
      if (retransmit) CountRefusal(&ResendRefusals::over_limit);
      ZAMO_LOG(kLogVerbose) << "nack: skip seq " << sequence_number
                            << " for send_cnt:" << slot.resend_count;
      return nullptr;
    }
    // The age of a repair counts from the packet's first transmission: time spent waiting in
    // the pacer's queue does not make a loss too old to repair.
    const int64_t sent_at = slot.first_sent_ms > 0 ? slot.first_sent_ms : slot.first_send_time;
    if (now - sent_at > settings_->nack_age_limit_ms) {
      if (retransmit) CountRefusal(&ResendRefusals::too_old);
      ZAMO_LOG(kLogVerbose) << "nack: skip seq " << sequence_number << " for timeout:";
      return nullptr;
    }
  } else {
    ++slot.total_send_count;
    // The queued resend leaves the pacer here, so it no longer holds off NACKs for this packet.
    if (retransmit) slot.resend_queued_ms = 0;
  }
  if (slot.arrived) {
    ZAMO_LOG(kLogVerbose) << "[PADDING] GetPacketAndSetSendTime:: object " << this << " sn "
                          << slot.sequence_number << " arrived";
  }
  if (slot.first_sent_ms == 0 && min_elapsed_time_ms <= 0) slot.first_sent_ms = now;
  // A nonzero send_time also tells PutRtpPacket that the slot may be overwritten without growing
  // the ring.
  slot.send_time = clock_->NowMillis();
  return std::make_unique<RtpPacketToSend>(*slot.packet);
}

// Picks the smallest distance in either direction, headers included: for 500, a packet of 450
// beats one of 560. On a tie the lower slot wins.
std::unique_ptr<RtpPacketToSend> RtpPacketHistory::GetBestFittingPacket(size_t size) {
  rtc::ScopedCriticalSection lock(&lock_);
  if (!store_ || size < kMinPacketRequestBytes) return nullptr;
  const RtpPacketToSend* best = nullptr;
  size_t best_diff = 0;
  for (const StoredPacket& slot : stored_) {
    if (!slot.packet) continue;
    const size_t stored_size = slot.packet->size();
    const size_t diff = stored_size > size ? stored_size - size : size - stored_size;
    if (!best || diff < best_diff) {
      best = slot.packet.get();
      best_diff = diff;
    }
  }
  return best ? std::make_unique<RtpPacketToSend>(*best) : nullptr;
}

// One and a half round trips, kept within the two limits: 100 ms gives 150 before clamping.
int64_t RtpPacketHistory::PaddingWindowMs(int64_t avg_rtt_ms) const {
  return std::clamp<int64_t>(avg_rtt_ms * 3 / 2, kMinPaddingWindowMs, kMaxPaddingWindowMs);
}

// Picks already retransmitted packets as padding, stepping back from the last written slot and
// stopping at the first one outside the window. Numbers are appended to the caller's list. Returns
// 0 if at least one was found, even when they cover less than bytes, and -1 otherwise.
int RtpPacketHistory::GetBestRetranPaddingSN(std::vector<uint16_t>* sequence_numbers, int64_t bytes,
                                             int64_t avg_rtt_ms) {
  rtc::ScopedCriticalSection lock(&lock_);
  if (!store_ || stored_.empty()) return -1;
  const int64_t window = PaddingWindowMs(avg_rtt_ms);
  const int64_t now = clock_->NowMillis();
  const int64_t wanted = bytes;
  size_t found = 0;
  size_t index = PreviousIndex(next_index_);
  for (size_t step = 0, count = StoredCount(); step < count && bytes > 0;
       ++step, index = PreviousIndex(index)) {
    StoredPacket& slot = stored_[index];
    if (!slot.packet) continue;
    if (now - slot.first_send_time > window) break;
    // Each counted resend pays for one use as padding: a packet with resend_count 2 can be picked
    // by two calls, but not by a third until it is resent again.
    if (!slot.has_been_retransmitted || slot.resend_count <= slot.padding_resend_count) continue;
    ++slot.padding_resend_count;
    sequence_numbers->push_back(slot.sequence_number);
    bytes -= static_cast<int64_t>(slot.packet->payload_size());
    ++found;
  }
  const int result = found > 0 ? 0 : -1;
  if (found > 0) {
    ZAMO_LOG(kLogVerbose) << "[PADDING] find packet list mode retran :"
                          << " wanted " << wanted << " found " << wanted - bytes << " remaining "
                          << bytes << " index " << next_index_ << " count " << found;
  }
  ZAMO_LOG(kLogVerbose) << "[LS_VERBOSE] GetBestRetranPaddingSN this " << this << " result "
                        << result;
  return result;
}

// Picks packets that were sent but not retransmitted, as extra copies of media. Results and return
// value work as in GetBestRetranPaddingSN.
int RtpPacketHistory::GetBestMediaPaddingSN(std::vector<uint16_t>* sequence_numbers, int64_t bytes,
                                            int64_t avg_rtt_ms) {
  rtc::ScopedCriticalSection lock(&lock_);
  if (!store_ || stored_.empty()) return -1;
  const int64_t window = PaddingWindowMs(avg_rtt_ms);
  const int64_t now = clock_->NowMillis();
  size_t found = 0;
  // Round r accepts packets used fewer than r times, so the less used ones go first and a second
  // use comes only when a whole pass left bytes uncovered. It also caps the uses of one packet at
  // kMediaPaddingRounds.
  for (int round = 1; round <= kMediaPaddingRounds && bytes > 0; ++round) {
    size_t index = PreviousIndex(next_index_);
    for (size_t step = 0, count = StoredCount(); step < count && bytes > 0;
         ++step, index = PreviousIndex(index)) {
      StoredPacket& slot = stored_[index];
      if (!slot.packet) continue;
      // A packet known to have arrived ends the pass just like one outside the window; it is not
      // merely skipped.
      if (now - slot.first_send_time > window || slot.arrived) break;
      // total_send_count is raised by the pacer's sends, so a packet still waiting for its first
      // one is passed over.
      if (slot.has_been_retransmitted || slot.total_send_count == 0 ||
          slot.padding_media_count >= round) {
        continue;
      }
      ++slot.padding_media_count;
      sequence_numbers->push_back(slot.sequence_number);
      bytes -= static_cast<int64_t>(slot.packet->payload_size());
      ++found;
    }
  }
  const int result = found > 0 ? 0 : -1;
  if (found > 0) {
    ZAMO_LOG(kLogVerbose) << "[PADDING] find packet list media : " << found << " tmp_ave_rtt "
                          << window << " avg_rtt " << avg_rtt_ms;
  }
  ZAMO_LOG(kLogVerbose) << "[PADDING] GetBestMediaPaddingSN this " << this << " result " << result;
  return result;
}

// Keeps a copy of the recent packet with the largest payload. A new search runs when the last is
// older than kCacheRefreshMs, or earlier when the highest sequence number has moved
// kCacheSequenceGap past the cached one. The copy stays usable after its slot is overwritten.
void RtpPacketHistory::RefreshCachedPadding(int64_t now) {
  if (now - last_cache_refresh_ <= kCacheRefreshMs) {
    // If the last search found nothing, it is not repeated until the interval has passed.
    if (!has_highest_ || !cached_padding_) return;
    int highest = highest_sequence_number_;
    // Undoes the wrap before subtracting: cached 65530 and highest 4 give 65540 - 65530 = 10.
    if (cached_sequence_number_ > highest_sequence_number_) highest += 65536;
    if (highest - cached_sequence_number_ < kCacheSequenceGap) return;
  }
  cached_padding_.reset();
  cached_payload_size_ = 0;
  size_t index = PreviousIndex(next_index_);
  for (size_t step = 0, count = StoredCount(); step < count; ++step, index = PreviousIndex(index)) {
    const StoredPacket& slot = stored_[index];
    if (!slot.packet || slot.first_send_time == 0) continue;
    if (now - slot.first_send_time > kCacheRefreshMs) break;
    // Starting from 0, the strict comparison keeps out packets without payload, so a cached packet
    // has a payload size above 0.
    if (slot.packet->payload_size() > cached_payload_size_) {
      cached_padding_ = std::make_unique<RtpPacketToSend>(*slot.packet);
      cached_sequence_number_ = slot.sequence_number;
      cached_payload_size_ = static_cast<uint32_t>(slot.packet->payload_size());
    }
  }
  last_cache_refresh_ = now;
}

// Covers the request with repeated copies of the one cached packet, counting payload bytes only.
// Returns -1 for a request below the minimum, an empty ring or no suitable packet.
int RtpPacketHistory::GetBestFittingPackets(
    int64_t bytes, std::vector<std::unique_ptr<RtpPacketToSend>>* packets) {
  rtc::ScopedCriticalSection lock(&lock_);
  if (bytes < static_cast<int64_t>(kMinPacketRequestBytes) || stored_.empty()) {
    ZAMO_LOG(kLogVerbose) << "[PADDING] GetBestFittingPackets error packretet_length " << bytes;
    return -1;
  }
  RefreshCachedPadding(clock_->NowMillis());
  if (!cached_padding_) return -1;
  const int64_t wanted = bytes;
  size_t copies = 0;
  // Ends because cached_payload_size_ is above 0 whenever a packet is cached. For 2500 bytes and a
  // payload of 1100 it makes 3 copies, 800 bytes more than asked.
  do {
    packets->push_back(std::make_unique<RtpPacketToSend>(*cached_padding_));
    bytes -= cached_payload_size_;
    ++copies;
  } while (bytes > 0);
  ZAMO_LOG(kLogVerbose) << "[PADDING] find packet list bestfit :"
                        << " wanted " << wanted << " copies " << copies << " sn "
                        << cached_sequence_number_;
  ZAMO_LOG(kLogVerbose) << "[PADDING] TrySendRedundantPayloads this " << this << " remaining "
                        << bytes;
  return 0;
}

// Numbers no longer stored are ignored. The mark stays until the slot is reused and stops the
// media padding walk there.
void RtpPacketHistory::OnPacketArrive(const std::vector<ArrivedPacket>& packets) {
  rtc::ScopedCriticalSection lock(&lock_);
  if (!store_) return;
  for (const ArrivedPacket& arrived : packets) {
    const int index = FindSeqNum(arrived.rtp_sequence_number);
    if (index >= 0) stored_[static_cast<size_t>(index)].arrived = true;
  }
}

// Reads and clears under one lock, so each raising of the flag is reported once.
bool RtpPacketHistory::TakeStaleNackFlag() {
  rtc::ScopedCriticalSection lock(&lock_);
  const bool stale = stale_nack_;
  stale_nack_ = false;
  return stale;
}

RtpPacketHistory::ResendRefusals RtpPacketHistory::resend_refusals() const {
  rtc::ScopedCriticalSection lock(&lock_);
  return refusals_;
}

// For a refusal decided by the caller, so that it appears in the same counters and log line as
// those decided here.
void RtpPacketHistory::NoteResendRateLimited() {
  rtc::ScopedCriticalSection lock(&lock_);
  CountRefusal(&ResendRefusals::rate_limited);
}

// Starts the hold on further NACKs for this packet. It ends when the pacer fetches the resend,
// when ResendDropped is called, or when nack_age_limit_ms has passed.
void RtpPacketHistory::MarkResendQueued(uint16_t sequence_number) {
  rtc::ScopedCriticalSection lock(&lock_);
  const int index = FindSeqNum(sequence_number);
  if (index >= 0) stored_[static_cast<size_t>(index)].resend_queued_ms = clock_->NowMillis();
}

// The resend will not go out, so its mark must not keep holding off the next NACK.
void RtpPacketHistory::ResendDropped(uint16_t sequence_number) {
  rtc::ScopedCriticalSection lock(&lock_);
  const int index = FindSeqNum(sequence_number);
  if (index >= 0) stored_[static_cast<size_t>(index)].resend_queued_ms = 0;
}

// Undoes the latest granted NACK, so that a repair that was not made neither uses up the resend
// limit nor starts the minimum interval. It must come before another request for the same packet
// replaces the saved state.
void RtpPacketHistory::TakeBackResend(uint16_t sequence_number) {
  rtc::ScopedCriticalSection lock(&lock_);
  const int index = FindSeqNum(sequence_number);
  if (index < 0) return;
  StoredPacket& slot = stored_[static_cast<size_t>(index)];
  if (slot.resend_count == 0) return;
  --slot.resend_count;
  slot.send_time = slot.before_resend.send_time;
  slot.has_been_retransmitted = slot.before_resend.retransmitted;
}

// The member pointer selects the counter to raise. Counting happens each time, while the log line
// with all totals appears at most once per kRefusalLogIntervalMs; a negative last time means
// nothing has been logged yet.
void RtpPacketHistory::CountRefusal(uint64_t ResendRefusals::*reason) {
  ++(refusals_.*reason);
  const int64_t now = clock_->NowMillis();
  if (last_refusal_log_ms_ >= 0 && now - last_refusal_log_ms_ < kRefusalLogIntervalMs) return;
  last_refusal_log_ms_ = now;
  ZAMO_LOG(kLogInfo) << "nack refusals: not_stored " << refusals_.not_stored << " too_soon "
                     << refusals_.too_soon << " queue_cleaned " << refusals_.queue_cleaned
                     << " not_resendable " << refusals_.not_resendable << " over_limit "
                     << refusals_.over_limit << " too_old " << refusals_.too_old
                     << " rate_limited " << refusals_.rate_limited;
}

// Compared with the time each packet was stored, and only while BBR is enabled. A call made while
// storing is off is ignored.
void RtpPacketHistory::SetLastQueueDeleteTime(int64_t time_ms) {
  rtc::ScopedCriticalSection lock(&lock_);
  if (store_) last_queue_delete_time_ = time_ms;
}

}  // namespace rtcore_qos
