/*
 * Reduces samples to one metric per interval and folds the metrics into a running aggregate. No
 * timer drives this: Add first closes the intervals that have passed, which asks the subclass for
 * the metric, aggregates it and clears the samples, and only then records the new sample. Stats
 * reads the aggregate alone, so samples of the open interval do not show until a later Add closes
 * it. SampleInterval stands apart and has no clock.
 */
#include "qos_client/zamo/rtcore/common_types/stats_counter.h"

#include <algorithm>
#include <sstream>

#include "common/rtcore/rtc_base/clock.h"

namespace rtcore_qos {

std::string AggregatedStats::ToStringWithMultiplier(int multiplier) const {
  std::ostringstream out;
  out << "periodic_samples:" << num_samples << ", {min:" << min * multiplier
      << ", avg:" << average * multiplier << ", max:" << max * multiplier << "}";
  return out.str();
}

StatsCounter::StatsCounter(rtcore::Clock* clock, int64_t process_intervals_ms,
                           bool include_empty_intervals, MetricObserver* observer)
    : include_empty_intervals_(include_empty_intervals),
      process_intervals_ms_(process_intervals_ms),
      clock_(clock),
      observer_(observer) {}

StatsCounter::~StatsCounter() = default;

void StatsCounter::Add(int sample) {
  // Runs before the sample is stored, or a late sample would count towards an interval that has
  // already ended.
  ProcessIfDue();
  StreamSamples& stream = samples_.streams[0];
  stream.sum += sample;
  ++stream.count;
  stream.max = std::max(stream.max, sample);
  ++samples_.total_count;
}

AggregatedStats StatsCounter::Stats() {
  // Adding half the count rounds a positive average to the nearest integer: a sum of 5 over 2
  // metrics gives 6 / 2 = 3. Without metrics the average stays -1.
  if (aggregated_.num_samples > 0) {
    aggregated_.average =
        static_cast<int>((aggregated_.sum + aggregated_.num_samples / 2) / aggregated_.num_samples);
  }
  AggregatedStats stats;
  stats.num_samples = aggregated_.num_samples;
  stats.min = aggregated_.min;
  stats.max = aggregated_.max;
  stats.average = aggregated_.average;
  return stats;
}

int64_t StatsCounter::DueIntervals() {
  const int64_t now = clock_->NowMillis();
  if (last_process_time_ms_ == -1) last_process_time_ms_ = now;
  const int64_t elapsed = now - last_process_time_ms_;
  if (elapsed < process_intervals_ms_) return 0;
  const int64_t intervals = elapsed / process_intervals_ms_;
  // Moves on by whole intervals and keeps the remainder: with 2000 ms intervals and 5000 ms
  // elapsed, two are due and 1000 ms count towards the next.
  last_process_time_ms_ += intervals * process_intervals_ms_;
  return intervals;
}

void StatsCounter::ProcessIfDue() {
  const int64_t intervals = DueIntervals();
  if (intervals == 0) return;
  int metric = 0;
  const bool had_samples = IntervalMetric(&metric);
  if (had_samples) Aggregate(metric, 1);
  // The stored samples belong to the oldest due interval, since Add closes what is due before
  // storing; the other due intervals were empty.
  if (include_empty_intervals_ && aggregated_.num_samples > 0) {
    Aggregate(EmptyIntervalValue(), had_samples ? intervals - 1 : intervals);
  }
  ResetSamples();
}

void StatsCounter::Aggregate(int value, int64_t times) {
  for (int64_t i = 0; i < times; ++i) {
    aggregated_.last_sample = value;
    aggregated_.sum += value;
    // The first metric replaces the -1 defaults, which would otherwise win as minimum over larger
    // metrics.
    if (aggregated_.num_samples++ == 0) {
      aggregated_.min = value;
      aggregated_.max = value;
    } else {
      aggregated_.min = std::min(aggregated_.min, value);
      aggregated_.max = std::max(aggregated_.max, value);
    }
    if (observer_) observer_->OnMetric(value);
  }
}

void StatsCounter::ResetSamples() {
  for (auto& [id, stream] : samples_.streams) {
    if (stream.count > 0) stream.last_sum = stream.sum;
    stream.count = 0;
    stream.sum = 0;
    // Starting from the lowest value lets an interval with only negative samples report its true
    // maximum.
    stream.max = INT32_MIN;
  }
  samples_.total_count = 0;
}

MaxCounter::MaxCounter(rtcore::Clock* clock, MetricObserver* observer, int64_t process_intervals_ms)
    : StatsCounter(clock, process_intervals_ms, false, observer) {}

bool MaxCounter::IntervalMetric(int* metric) {
  if (samples().total_count == 0) return false;
  int max = INT32_MIN;
  for (const auto& [id, stream] : samples().streams) {
    if (stream.count > 0) max = std::max(max, stream.max);
  }
  *metric = max;
  return true;
}

RateCounter::RateCounter(rtcore::Clock* clock, MetricObserver* observer,
                         bool include_empty_intervals)
    : StatsCounter(clock, kDefaultProcessIntervalMs, include_empty_intervals, observer) {}

// Scales before dividing and rounds: 400 in 2000 ms gives (400000 + 1000) / 2000 = 200.
bool RateCounter::IntervalMetric(int* metric) {
  if (samples().total_count == 0) return false;
  int64_t sum = 0;
  for (const auto& [id, stream] : samples().streams) sum += stream.sum;
  *metric = static_cast<int>((sum * 1000 + process_intervals_ms() / 2) / process_intervals_ms());
  return true;
}

void SampleInterval::Add(int sample) {
  max_ = max_ == -1 ? sample : std::max(max_, sample);
  if (min_ == -1 || min_ >= sample) min_ = sample;
  sum_ += sample;
  ++count_;
}

IntervalSummary SampleInterval::Summary() {
  // Truncates where Stats rounds: a sum of 17 over 3 samples gives 5.
  average_ = count_ > 0 ? static_cast<int32_t>(sum_ / count_) : 0;
  IntervalSummary summary;
  summary.count = count_;
  summary.min = min_;
  summary.max = max_;
  summary.average = average_;
  return summary;
}

void SampleInterval::Reset() { *this = SampleInterval(); }

}  // namespace rtcore_qos
