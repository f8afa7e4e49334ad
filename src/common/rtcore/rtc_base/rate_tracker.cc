/*
 * Counts samples into a ring of time buckets and derives rates from it. AddSamples alone turns the
 * ring; the rate methods are const and allow for the time since the last sample by skipping old
 * buckets. The rate since the start ignores the ring and uses the running total and the time of
 * the first sample.
 */
#include "common/rtcore/rtc_base/rate_tracker.h"

#include <chrono>

#include "common/rtcore/rtc_base/checks.h"

namespace rtc {

RateTracker::RateTracker(int64_t bucket_milliseconds, size_t bucket_count)
    : bucket_milliseconds_(bucket_milliseconds), bucket_count_(bucket_count) {
  RTC_CHECK(bucket_milliseconds > 0);
  RTC_CHECK(bucket_count > 0);
  // One bucket more than asked for, so that bucket_count full buckets remain beside the one being
  // filled. The parentheses zero them.
  bucket_counts_.reset(new int64_t[bucket_count + 1]());
}

RateTracker::~RateTracker() = default;

int64_t RateTracker::Time() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void RateTracker::AddSamples(int64_t sample_count) {
  if (bucket_start_time_ms_ == -1) {
    const int64_t start = Time();
    first_sample_time_ms_ = bucket_start_time_ms_ = start;
    current_bucket_ = 0;
    bucket_counts_[0] = 0;
  }
  const int64_t now = Time();
  // At most one full turn: after it every bucket is cleared.
  for (size_t i = 0; i <= bucket_count_ && now >= bucket_start_time_ms_ + bucket_milliseconds_;
       ++i) {
    bucket_start_time_ms_ += bucket_milliseconds_;
    current_bucket_ = NextBucket(current_bucket_);
    // Each bucket is cleared on entry, or counts from the previous turn would return. With 100 ms
    // buckets, a start of 1000 and a time of 1250, two buckets are entered.
    bucket_counts_[current_bucket_] = 0;
  }
  // After a long pause the loop stops before reaching the present. This moves the start to the
  // current bucket boundary: 10 buckets begun at 1000 leave the loop at 2100, and at time 6050 the
  // start becomes 6000.
  bucket_start_time_ms_ = now - (now - bucket_start_time_ms_) % bucket_milliseconds_;
  bucket_counts_[current_bucket_] += sample_count;
  total_count_ += sample_count;
}

double RateTracker::RateOverInterval(int64_t interval_milliseconds) const {
  if (bucket_start_time_ms_ == -1) return 0.0;
  const int64_t now = Time();
  const int64_t ring_ms = bucket_milliseconds_ * static_cast<int64_t>(bucket_count_);
  int64_t available = interval_milliseconds < ring_ms ? interval_milliseconds : ring_ms;
  int64_t buckets_to_skip;
  int64_t ms_to_skip;
  if (now > first_sample_time_ms_ + available) {
    // Distance from the start of the oldest bucket to the start of the interval. With ten 100 ms
    // buckets, a current one begun at 3000, a time of 3150 and an interval of 500, it is 650: six
    // buckets are skipped and the seventh counts half.
    const int64_t skip = now - bucket_start_time_ms_ + ring_ms - available;
    buckets_to_skip = skip / bucket_milliseconds_;
    ms_to_skip = skip % bucket_milliseconds_;
  } else {
    // History is shorter than the interval, so the divisor is the time since the first sample. The
    // ring has not wrapped yet, and this skip makes the start index below come out as 0, the
    // bucket of the first sample.
    available = now - first_sample_time_ms_;
    if (available < bucket_milliseconds_) return 0.0;
    buckets_to_skip = static_cast<int64_t>(bucket_count_ - current_bucket_);
    ms_to_skip = 0;
  }
  // Skipping more than bucket_count buckets means that even the newest one ended before the
  // interval began.
  if (available <= 0 || buckets_to_skip > static_cast<int64_t>(bucket_count_)) return 0.0;

  const size_t start =
      (current_bucket_ + 1 + static_cast<size_t>(buckets_to_skip)) % (bucket_count_ + 1);
  // The first bucket counts pro rata, rounded.
  int64_t total =
      ((bucket_milliseconds_ - ms_to_skip) * bucket_counts_[start] + bucket_milliseconds_ / 2) /
      bucket_milliseconds_;
  // Adds the buckets after the first up to and including the current one; nothing is added when
  // the first is the current one.
  for (size_t i = start; i != current_bucket_;) {
    i = NextBucket(i);
    total += bucket_counts_[i];
  }
  return static_cast<double>(total) * 1000.0 / static_cast<double>(available);
}

double RateTracker::RateSinceStart() const {
  if (bucket_start_time_ms_ == -1) return 0.0;
  const int64_t now = Time();
  // Within the millisecond of the first sample the divisor would be 0.
  if (now <= first_sample_time_ms_) return 0.0;
  return static_cast<double>(total_count_) * 1000.0 /
         static_cast<double>(now - first_sample_time_ms_);
}

}  // namespace rtc
