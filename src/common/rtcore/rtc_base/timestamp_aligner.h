// Maps capture timestamps of a frame source onto the local monotonic clock: the offset
// between the two clocks is averaged over up to 100 frames (reset on a jump of more than
// 0.3 s), results never run ahead of the arrival time and are at least 1 ms apart when
// possible. Not locked: one instance per source thread.
#ifndef COMMON_RTCORE_RTC_BASE_TIMESTAMP_ALIGNER_H_
#define COMMON_RTCORE_RTC_BASE_TIMESTAMP_ALIGNER_H_

#include <cstdint>
#include <limits>

namespace rtc {

class TimestampAligner {
 public:
  // Both in µs; `system_time_us` is the local monotonic time at which the frame arrived.
  int64_t Translate(int64_t capture_time_us, int64_t system_time_us);

 private:
  int64_t UpdateOffset(int64_t capture_time_us, int64_t system_time_us);
  int64_t ClipTimestamp(int64_t filtered_time_us, int64_t system_time_us);

  int32_t frames_averaged_ = 0;
  int64_t avg_offset_us_ = 0;
  int64_t lag_bias_us_ = 0;
  int64_t last_result_us_ = std::numeric_limits<int64_t>::min();
  int64_t last_offset_us_ = 0;
};

}  // namespace rtc

#endif  // COMMON_RTCORE_RTC_BASE_TIMESTAMP_ALIGNER_H_
