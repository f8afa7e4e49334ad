// Measures how long a piece of work takes and logs one summary line at info severity every
// 10 seconds: "<name> du:<window ms> cnt:<n> sum:<ms> avg:<ms> max:<ms> min:<ms>".
// Not locked: an instance belongs to one thread or to its owner's lock.
//
//   { rtc::ScopedTimeCost cost(&encode_cost_); Encode(...); }
#ifndef COMMON_RTCORE_RTC_BASE_TIME_COST_COUNTER_H_
#define COMMON_RTCORE_RTC_BASE_TIME_COST_COUNTER_H_

#include <cstdint>
#include <string>

namespace rtc {

class TimeCostCounter {
 public:
  static constexpr int64_t kReportIntervalMs = 10000;

  void SetName(const std::string& name) { name_ = name; }
  // Records one duration end - start (ms); reports and opens a new window once the current
  // one has lasted kReportIntervalMs.
  void Add(int64_t start_ms, int64_t end_ms);

 private:
  int64_t window_start_ms_ = 0;
  int64_t sum_ms_ = 0;
  int64_t max_ms_ = 0;
  int64_t min_ms_ = 0;
  int64_t count_ = 0;
  bool started_ = false;
  std::string name_;
};

// Times its own scope on the wall clock (ms) into a counter.
class ScopedTimeCost {
 public:
  explicit ScopedTimeCost(TimeCostCounter* counter);
  ~ScopedTimeCost();

  ScopedTimeCost(const ScopedTimeCost&) = delete;
  ScopedTimeCost& operator=(const ScopedTimeCost&) = delete;

 private:
  TimeCostCounter* const counter_;
  const int64_t start_ms_;
};

}  // namespace rtc

#endif  // COMMON_RTCORE_RTC_BASE_TIME_COST_COUNTER_H_
