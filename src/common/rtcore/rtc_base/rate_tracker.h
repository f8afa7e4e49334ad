// Samples per second over a ring of coarse buckets, for a recent interval or since the first
// sample. Time comes from the overridable Time() (monotonic milliseconds by default). Belongs
// to one thread or to its owner's lock.
#ifndef COMMON_RTCORE_RTC_BASE_RATE_TRACKER_H_
#define COMMON_RTCORE_RTC_BASE_RATE_TRACKER_H_

#include <cstddef>
#include <cstdint>
#include <memory>

namespace rtc {

class RateTracker {
 public:
  // Both values must be positive (fatal check).
  RateTracker(int64_t bucket_milliseconds, size_t bucket_count);
  virtual ~RateTracker();

  RateTracker(const RateTracker&) = delete;
  RateTracker& operator=(const RateTracker&) = delete;

  void AddSamples(int64_t sample_count);
  // Samples per second over the last `interval_milliseconds` (at most the whole ring); 0
  // before the first sample or before one bucket length has passed since it.
  double RateOverInterval(int64_t interval_milliseconds) const;
  double RateSinceStart() const;
  int64_t TotalCount() const { return total_count_; }

 protected:
  virtual int64_t Time() const;

 private:
  size_t NextBucket(size_t bucket) const { return (bucket + 1) % (bucket_count_ + 1); }

  const int64_t bucket_milliseconds_;
  const size_t bucket_count_;
  std::unique_ptr<int64_t[]> bucket_counts_;
  int64_t total_count_ = 0;
  size_t current_bucket_ = 0;
  int64_t bucket_start_time_ms_ = -1;  // -1 until the first sample
  int64_t first_sample_time_ms_ = 0;
};

}  // namespace rtc

#endif  // COMMON_RTCORE_RTC_BASE_RATE_TRACKER_H_
