/*
 * Holds lost numbers in two sorted sets, before and after a 16-bit wrap, and derives the figures
 * by walking them in that order on top of the historic counts. AddLost picks the set and prunes
 * when too much is kept; Prune moves whole runs from the old end into historic_. Public methods
 * take the lock, and the private helpers rely on it being held.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/lost_packet_stats.h"

namespace rtcore_qos {
namespace {

constexpr size_t kMaxKept = 100;
constexpr uint16_t kWrapDistance = 32769;
constexpr uint16_t kWrappedPruneAbove = 0x4000;

}  // namespace

void LostPacketStats::Counts::AddRun(int length) {
  if (length == 1) {
    ++single;
  } else if (length > 1) {
    ++multi_events;
    multi_packets += length;
  }
}

void LostPacketStats::AddLost(uint16_t sequence_number) {
  rtc::ScopedCriticalSection lock(&crit_);
  // Operands are promoted to int, so a larger new number gives a negative difference and stays in
  // lost_. With 65535 stored, 0 differs by 65535 and goes to wrapped_lost_.
  if (!lost_.empty() && *lost_.rbegin() - sequence_number >= kWrapDistance) {
    wrapped_lost_.insert(sequence_number);
  } else {
    lost_.insert(sequence_number);
  }
  if (lost_.size() + wrapped_lost_.size() > kMaxKept || WrappedPastQuarter()) Prune();
}

bool LostPacketStats::WrappedPastQuarter() const {
  return !wrapped_lost_.empty() && *wrapped_lost_.rbegin() > kWrappedPruneAbove;
}

void LostPacketStats::Prune() {
  do {
    if (lost_.empty()) lost_.swap(wrapped_lost_);
    if (lost_.empty()) return;
    uint16_t expected = *lost_.begin();
    int length = 0;
    while (true) {
      // A run may continue over the wrap: after 65535, expected becomes 0, which is found once the
      // sets are swapped.
      if (lost_.empty()) lost_.swap(wrapped_lost_);
      if (lost_.empty() || *lost_.begin() != expected) break;
      lost_.erase(lost_.begin());
      ++expected;
      ++length;
    }
    historic_.AddRun(length);
  } while (WrappedPastQuarter());
}

LostPacketStats::Counts LostPacketStats::ComputeCounts() const {
  Counts counts = historic_;
  int length = 0;
  uint16_t expected = 0;
  for (const std::set<uint16_t>* set : {&lost_, &wrapped_lost_}) {
    for (uint16_t n : *set) {
      if (length > 0 && n == expected) {
        ++length;
      } else {
        counts.AddRun(length);
        length = 1;
      }
      expected = static_cast<uint16_t>(n + 1);
    }
  }
  counts.AddRun(length);
  return counts;
}

int LostPacketStats::SingleLossCount() const {
  rtc::ScopedCriticalSection lock(&crit_);
  return ComputeCounts().single;
}

int LostPacketStats::MultiLossEventCount() const {
  rtc::ScopedCriticalSection lock(&crit_);
  return ComputeCounts().multi_events;
}

int LostPacketStats::MultiLossPacketCount() const {
  rtc::ScopedCriticalSection lock(&crit_);
  return ComputeCounts().multi_packets;
}

}  // namespace rtcore_qos
