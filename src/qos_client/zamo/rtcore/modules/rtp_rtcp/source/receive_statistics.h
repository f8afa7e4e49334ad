// Per received SSRC: the counters RTCP report blocks are made from (highest sequence number with
// wraps, cumulative and fractional loss, interarrival jitter), byte and packet counters, the
// received bitrate and the reordering test NACK handling uses. With the real-sequence-number
// switch on, report blocks carry the window of the sender's own numbers instead.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RECEIVE_STATISTICS_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RECEIVE_STATISTICS_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "qos_client/zamo/rtcore/common_types/common_types.h"
#include "qos_client/zamo/rtcore/common_types/stream_interfaces.h"

namespace rtcore {
class Clock;
}

namespace rtcore_qos {

// One report block's values.
struct RtcpStatistics {
  uint8_t fraction_lost = 0;  // 0..255 for 0..100 %
  uint32_t cumulative_lost = 0;
  uint32_t extended_highest_sequence_number = 0;
  uint32_t jitter = 0;  // RTP timestamp units
};

class RtcpStatisticsCallback {
 public:
  virtual ~RtcpStatisticsCallback() = default;
  virtual void StatisticsUpdated(const RtcpStatistics& statistics, uint32_t ssrc) = 0;
  virtual void CNameChanged(const char* cname, uint32_t ssrc) = 0;
};

class StreamStatistician {
 public:
  virtual ~StreamStatistician() = default;
  // False when nothing was received, when no report was made yet (without reset), or when the
  // real-sequence-number window has no result.
  virtual bool GetStatistics(RtcpStatistics* statistics, bool reset) = 0;
  // Either output may be null.
  virtual void GetDataCounters(size_t* bytes_received, uint32_t* packets_received) const = 0;
  virtual void GetReceiveStreamDataCounters(StreamDataCounters* data_counters) const = 0;
  // Bits per second; 0 when no rate is available.
  virtual uint32_t BitrateReceived() const = 0;
  virtual bool IsRetransmitOfOldPacket(const RTPHeader& header, int64_t min_rtt_ms) const = 0;
  virtual bool IsPacketInOrder(uint16_t sequence_number) const = 0;
  virtual void LastReceiveTimeNtp(uint32_t* secs, uint32_t* frac) const = 0;
};

using StatisticianMap = std::map<uint32_t, StreamStatistician*>;

class ReceiveStatistics {
 public:
  static std::unique_ptr<ReceiveStatistics> Create(rtcore::Clock* clock);
  virtual ~ReceiveStatistics() = default;

  virtual void RRIncomingPacket(uint16_t real_sequence_number, uint32_t ssrc,
                                uint8_t stream_id) = 0;
  virtual void IncomingPacket(const RTPHeader& header, size_t packet_length,
                              bool retransmitted) = 0;
  virtual void FecPacketReceived(const RTPHeader& header, size_t packet_length) = 0;
  // Statisticians that received something in the last 8 s.
  virtual StatisticianMap GetActiveStatisticians() const = 0;
  virtual StreamStatistician* GetStatistician(uint32_t ssrc) const = 0;
  virtual void SetMaxReorderingThreshold(int max_reordering_threshold) = 0;
  virtual void RegisterRtcpStatisticsCallback(RtcpStatisticsCallback* callback) = 0;
  virtual void RegisterRtpStatisticsCallback(StreamDataCountersCallback* callback) = 0;
};

// For modules that receive nothing.
class NullReceiveStatistics : public ReceiveStatistics {
 public:
  void RRIncomingPacket(uint16_t, uint32_t, uint8_t) override {}
  void IncomingPacket(const RTPHeader&, size_t, bool) override {}
  void FecPacketReceived(const RTPHeader&, size_t) override {}
  StatisticianMap GetActiveStatisticians() const override { return {}; }
  StreamStatistician* GetStatistician(uint32_t) const override { return nullptr; }
  void SetMaxReorderingThreshold(int) override {}
  void RegisterRtcpStatisticsCallback(RtcpStatisticsCallback*) override {}
  void RegisterRtpStatisticsCallback(StreamDataCountersCallback*) override {}
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RECEIVE_STATISTICS_H_
