// Round-trip-time reports from the RTP/RTCP modules, reduced once a second to the maximum
// and a smoothed average of the reports of the last 1.5 s, which go to the registered
// observers. Runs as a module of the call's process thread; reports arrive on the RTCP
// receiving threads. One lock guards everything and is held while observers are called, so an
// observer must not call back into the locked operations.
#ifndef QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_CALL_STATS_H_
#define QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_CALL_STATS_H_

#include <cstdint>
#include <list>
#include <memory>

#include "common/rtcore/rtc_base/critical_section.h"
#include "qos_client/zamo/rtcore/common_types/process_thread.h"

namespace rtcore {
class Clock;
}

namespace rtcore_qos {

// The RTT reporting interface handed to the RTP/RTCP modules.
class RtcpRttStats {
 public:
  virtual void OnRttUpdate(int64_t rtt_ms) = 0;
  // Negative (or 0 from a proxy without target) when there is none.
  virtual int64_t LastProcessedRtt() const = 0;
  virtual ~RtcpRttStats() = default;
};

class CallStatsObserver {
 public:
  virtual void OnRttUpdate(int64_t avg_rtt_ms, int64_t max_rtt_ms) = 0;

 protected:
  virtual ~CallStatsObserver() = default;
};

class CallStats;

// Forwards to its call statistics.
class RtcpObserver : public RtcpRttStats {
 public:
  explicit RtcpObserver(CallStats* owner) : owner_(owner) {}
  void OnRttUpdate(int64_t rtt_ms) override;
  int64_t LastProcessedRtt() const override;

 private:
  CallStats* const owner_;
};

class CallStats : public Module {
 public:
  static constexpr int64_t kProcessIntervalMs = 1000;
  static constexpr int64_t kRttTimeoutMs = 1500;  // a report exactly this old is kept

  explicit CallStats(rtcore::Clock* clock);
  ~CallStats() override;

  CallStats(const CallStats&) = delete;
  CallStats& operator=(const CallStats&) = delete;

  int64_t TimeUntilNextProcess() override;
  void Process() override;

  RtcpRttStats* rtcp_rtt_stats() { return rtcp_rtt_stats_.get(); }
  // Appends unless already registered.
  void RegisterStatsObserver(CallStatsObserver* observer);
  void DeregisterStatsObserver(CallStatsObserver* observer);
  void OnRttUpdate(int64_t rtt_ms);
  // The smoothed average of the last round, -1 when none.
  int64_t avg_rtt_ms() const;

 private:
  struct RttTime {
    int64_t rtt;
    int64_t time;
  };

  rtcore::Clock* const clock_;
  mutable rtc::CriticalSection crit_;
  const std::unique_ptr<RtcpObserver> rtcp_rtt_stats_;
  int64_t last_process_time_;
  int64_t max_rtt_ms_ = -1;
  int64_t avg_rtt_ms_ = -1;
  int64_t sum_avg_rtt_ms_ = 0;
  int64_t num_avg_rtt_ = 0;
  int64_t time_of_first_rtt_ms_ = -1;
  std::list<RttTime> reports_;
  std::list<CallStatsObserver*> observers_;
};

// A lock-guarded forwarder to an RTT statistics target; without a target it ignores updates
// and answers 0.
class RtcpRttStatsProxy : public RtcpRttStats {
 public:
  explicit RtcpRttStatsProxy(RtcpRttStats* target = nullptr) : target_(target) {}
  void OnRttUpdate(int64_t rtt_ms) override;
  int64_t LastProcessedRtt() const override;

 private:
  mutable rtc::CriticalSection crit_;
  RtcpRttStats* const target_;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_CALL_STATS_H_
