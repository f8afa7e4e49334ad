// Counters that turn integer samples into periodic metrics: once per process interval the
// interval's samples reduce to one metric (largest sample for MaxCounter, sum per second for
// RateCounter) that joins a running aggregate and may go to an observer. SampleInterval is a
// plain min/max/average accumulator. No locks: each counter belongs to one owner that
// serialises its use.
#ifndef QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_STATS_COUNTER_H_
#define QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_STATS_COUNTER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace rtcore {
class Clock;
}

namespace rtcore_qos {

class MetricObserver {
 public:
  virtual void OnMetric(int metric) = 0;
  virtual ~MetricObserver() = default;
};

struct AggregatedStats {
  // "periodic_samples:" count ", {min:" min ", avg:" avg ", max:" max "}", the three values
  // multiplied by `multiplier`.
  std::string ToStringWithMultiplier(int multiplier) const;

  int64_t num_samples = 0;
  int min = -1;
  int max = -1;
  int average = -1;
};

class StatsCounter {
 public:
  virtual ~StatsCounter();

  StatsCounter(const StatsCounter&) = delete;
  StatsCounter& operator=(const StatsCounter&) = delete;

  // Processes the intervals that are due, then adds the sample to the current one.
  void Add(int sample);
  // True once Add has been called.
  bool HasSample() const { return last_process_time_ms_ != -1; }
  AggregatedStats Stats();

 protected:
  StatsCounter(rtcore::Clock* clock, int64_t process_intervals_ms, bool include_empty_intervals,
               MetricObserver* observer);

  // The interval's metric; false when it had no samples.
  virtual bool IntervalMetric(int* metric) = 0;
  virtual int EmptyIntervalValue() const { return 0; }

  struct StreamSamples {
    int max = INT32_MIN;
    int64_t count = 0;
    int64_t sum = 0;
    int64_t last_sum = 0;
  };
  struct Samples {
    int64_t total_count = 0;
    std::map<uint32_t, StreamSamples> streams;
  };

  const Samples& samples() const { return samples_; }
  int64_t process_intervals_ms() const { return process_intervals_ms_; }

 private:
  // Number of whole intervals due; 0 when none.
  int64_t DueIntervals();
  void ProcessIfDue();
  void Aggregate(int value, int64_t times);
  void ResetSamples();

  const bool include_empty_intervals_;
  const int64_t process_intervals_ms_;
  struct Aggregated {
    int last_sample = 0;
    int64_t sum = 0;
    int64_t num_samples = 0;
    int min = -1;
    int max = -1;
    int average = -1;
  } aggregated_;
  Samples samples_;
  rtcore::Clock* const clock_;
  const std::unique_ptr<MetricObserver> observer_;
  int64_t last_process_time_ms_ = -1;
};

// Largest sample per interval; empty intervals are not counted.
class MaxCounter : public StatsCounter {
 public:
  // Takes ownership of `observer` (may be null).
  MaxCounter(rtcore::Clock* clock, MetricObserver* observer, int64_t process_intervals_ms);

 private:
  bool IntervalMetric(int* metric) override;
};

// Sum of the interval's samples per second, over 2000 ms intervals.
class RateCounter : public StatsCounter {
 public:
  static constexpr int64_t kDefaultProcessIntervalMs = 2000;

  // Takes ownership of `observer` (may be null).
  RateCounter(rtcore::Clock* clock, MetricObserver* observer, bool include_empty_intervals);

 private:
  bool IntervalMetric(int* metric) override;
};

struct IntervalSummary {
  int64_t count = 0;
  int32_t min = -1;
  int32_t max = -1;
  int32_t average = 0;
};

class SampleInterval {
 public:
  virtual ~SampleInterval() = default;
  void Add(int sample);
  // Stores and returns the average (0 without samples).
  IntervalSummary Summary();
  void Reset();

 private:
  int64_t count_ = 0;
  int32_t min_ = -1;
  int32_t max_ = -1;
  int32_t average_ = -1;
  int32_t sum_ = 0;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_STATS_COUNTER_H_
