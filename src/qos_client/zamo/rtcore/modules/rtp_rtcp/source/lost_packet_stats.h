// Which sequence numbers were reported lost, counted as isolated losses and as bursts (runs of
// consecutive numbers, across the 16-bit wrap). At most 100 numbers are kept; the oldest runs
// are folded into historic counters, which never changes the three figures. Any thread.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_LOST_PACKET_STATS_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_LOST_PACKET_STATS_H_

#include <cstdint>
#include <set>

#include "common/rtcore/rtc_base/critical_section.h"

namespace rtcore_qos {

class LostPacketStats {
 public:
  void AddLost(uint16_t sequence_number);
  int SingleLossCount() const;
  int MultiLossEventCount() const;
  int MultiLossPacketCount() const;

 private:
  struct Counts {
    int single = 0;
    int multi_events = 0;
    int multi_packets = 0;
    void AddRun(int length);
  };

  Counts ComputeCounts() const;
  void Prune();
  bool WrappedPastQuarter() const;

  mutable rtc::CriticalSection crit_;
  std::set<uint16_t> lost_;
  std::set<uint16_t> wrapped_lost_;  // numbers seen after a wrap
  Counts historic_;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_LOST_PACKET_STATS_H_
