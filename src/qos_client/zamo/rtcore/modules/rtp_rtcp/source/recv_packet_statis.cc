/*
 * Collects arrivals per sequence number and turns them into loss and share figures on request.
 * AddPacket and SetPacketValue fill two tables; GetStatistics evaluates them according to the mode
 * and then reads and resets the gaps. Evaluated records are erased and last_evaluated_ moves
 * forward, so each window continues where the former one ended.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/recv_packet_statis.h"

#include <vector>

#include "common/rtcore/rtc_base/time_utils.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_utility.h"

namespace rtcore_qos {
namespace {

constexpr size_t kMaxRecords = 3000;  // accepted while at most this many are held
constexpr int64_t kSettleMs = 3000;

}  // namespace

void RecvPacketStatis::SetMode(int mode) {
  rtc::ScopedCriticalSection lock(&crit_);
  mode_ = mode;
}

void RecvPacketStatis::AddPacket(uint16_t sequence_number, uint32_t kind) {
  rtc::ScopedCriticalSection lock(&crit_);
  // Checked before the lookup, so a full table also refuses updates of numbers it holds. Room is
  // made by EvaluateWindow alone; without evaluation, recording stops at 3001 records.
  if (records_.size() > kMaxRecords) return;
  const int64_t now = rtc::MonotonicMillis();
  Record& record = records_[sequence_number];
  // Another kind still creates or refreshes the record, so the number can widen the window without
  // adding to any share.
  if (kind >= 1 && kind <= 4) ++record.counts[kind - 1];
  if (kind == kFirstTransmission) {
    // The first arrival has no predecessor and gives no gap. The time is kept when the gaps are
    // read, so a gap spanning two reads counts for the later one.
    if (last_first_arrival_ms_ != 0) {
      const int gap = static_cast<int>(now - last_first_arrival_ms_);
      if (gap > largest_gap_ms_) largest_gap_ms_ = gap;
      if (smallest_gap_ms_ == -1 || smallest_gap_ms_ > gap) smallest_gap_ms_ = gap;
    }
    last_first_arrival_ms_ = now;
  }
  // Any arrival restarts the settling time, so a number is judged more than 3 s after its last
  // packet, when repairs have had their chance.
  record.updated_ms = now;
}

void RecvPacketStatis::SetPacketValue(uint16_t key, uint16_t value) {
  rtc::ScopedCriticalSection lock(&crit_);
  values_[key] = value;
}

int RecvPacketStatis::GetStatistics(RecvPacketStatisResult* result) {
  int mode;
  {
    // The mode is copied and the lock released; each helper then takes the lock itself.
    rtc::ScopedCriticalSection lock(&crit_);
    mode = mode_;
  }
  int ret = 0;
  if (mode == 2) EvaluateValues(result);
  if (mode == 1 || mode == 2) ret = EvaluateWindow(result);
  rtc::ScopedCriticalSection lock(&crit_);
  result->largest_gap_ms = largest_gap_ms_;
  result->smallest_gap_ms = smallest_gap_ms_;
  largest_gap_ms_ = 0;
  smallest_gap_ms_ = -1;
  return ret;
}

void RecvPacketStatis::EvaluateValues(RecvPacketStatisResult* result) {
  rtc::ScopedCriticalSection lock(&crit_);
  if (values_.empty()) return;
  // The map is sorted numerically, so across a wrap its first key is not the oldest. Keys 65535, 0
  // and 3 start at 0 and end with oldest 65535 and newest 3: span 5, loss (5 - 3) / 5 = 0.4.
  uint16_t oldest = values_.begin()->first;
  uint16_t newest = oldest;
  for (const auto& [key, unused_value] : values_) {
    if (IsNewerSequenceNumber(key, newest)) newest = key;
    if (IsNewerSequenceNumber(oldest, key)) oldest = key;
  }
  const uint16_t span = static_cast<uint16_t>(newest - oldest + 1);
  const int keys = static_cast<int>(values_.size());
  // A table holding all 65536 keys spans 0: nothing is missing.
  result->value_loss =
      span == 0 ? 0.0f : static_cast<float>(static_cast<uint16_t>(span - keys)) / span;
  result->value_count = keys;
  values_.clear();
}

int RecvPacketStatis::EvaluateWindow(RecvPacketStatisResult* result) {
  std::vector<std::pair<uint16_t, Record>> window;
  {
    rtc::ScopedCriticalSection lock(&crit_);
    const int64_t now = rtc::MonotonicMillis();
    for (auto it = records_.begin(); it != records_.end();) {
      if (last_evaluated_ != 0 && !IsNewerSequenceNumber(it->first, last_evaluated_)) {
        it = records_.erase(it);  // late record of an evaluated number
        continue;
      }
      // Numerically higher records wait too, even settled ones: once last_evaluated_ had passed
      // this number, it would be erased as late. An age of exactly 3000 ms is not yet settled.
      if (it->second.updated_ms + kSettleMs >= now) break;
      window.emplace_back(*it);
      it = records_.erase(it);
    }
    if (window.empty()) return -1;

    // Starting right after the former window counts numbers lost between the two: after 40009, a
    // window holding just 40012 expects 3. The very first window can start no earlier than a
    // number that arrived.
    uint16_t start =
        last_evaluated_ != 0 ? static_cast<uint16_t>(last_evaluated_ + 1) : window.front().first;
    uint16_t newest = window.front().first;
    for (const auto& [number, unused_record] : window) {
      if (IsNewerSequenceNumber(start, number)) start = number;
      if (IsNewerSequenceNumber(number, newest)) newest = number;
    }
    last_evaluated_ = newest;
    result->expected = static_cast<uint16_t>(newest - start + 1);
  }
  if (result->expected == 0) return -1;

  int with_kind[4] = {0, 0, 0, 0};
  int first_or_resent = 0;
  int repaired = 0;
  for (const auto& [unused_number, record] : window) {
    const auto& c = record.counts;
    // Counts numbers, not packets, so duplicates of one kind add 1.
    for (int k = 0; k < 4; ++k) with_kind[k] += c[k] > 0;
    first_or_resent += c[0] > 0 || c[1] > 0;
    repaired += c[0] > 0 || c[1] > 0 || c[3] > 0;
  }
  const float expected = static_cast<float>(result->expected);
  result->kind1_share = with_kind[0] / expected;
  result->kind2_share = with_kind[1] / expected;
  result->kind3_share = with_kind[2] / expected;
  result->kind4_share = with_kind[3] / expected;
  // With ten expected, nine first transmissions and the tenth restored by kind 4, the three losses
  // are 0.1, 0.1 and 0. Kind 3 enters none of them.
  result->loss_before_repair = (expected - with_kind[0]) / expected;
  result->loss_after_retransmission = (expected - first_or_resent) / expected;
  result->loss_after_fec = (expected - repaired) / expected;
  return 0;
}

}  // namespace rtcore_qos
