/*
 * Turns a capture time into local time in two steps: UpdateOffset moves the averaged clock offset
 * towards the newest frame, then ClipTimestamp bounds the sum by the arrival time and the previous
 * result. The order matters, because the first frame has no offset until the first step has run.
 * Both steps keep state between calls.
 */
#include "common/rtcore/rtc_base/timestamp_aligner.h"

#include "common/rtcore/rtc_base/logging.h"

namespace rtc {
namespace {

constexpr int64_t kResetThresholdUs = 300000;
constexpr int32_t kMaxFramesAveraged = 100;
constexpr int64_t kMinFrameIntervalUs = 1000;

}  // namespace

int64_t TimestampAligner::Translate(int64_t capture_time_us, int64_t system_time_us) {
  UpdateOffset(capture_time_us, system_time_us);
  const int64_t result = ClipTimestamp(capture_time_us + avg_offset_us_, system_time_us);
  last_offset_us_ = result - capture_time_us;
  return result;
}

int64_t TimestampAligner::UpdateOffset(int64_t capture_time_us, int64_t system_time_us) {
  const int64_t diff = system_time_us - capture_time_us - avg_offset_us_;
  if (diff > kResetThresholdUs || diff < -kResetThresholdUs) {
    RTC_LOG(kLogInfo) << "Resetting timestamp translation after averaging " << frames_averaged_
                      << " frames. Old offset: " << avg_offset_us_
                      << ", new offset: " << system_time_us - capture_time_us;
    frames_averaged_ = 0;
    lag_bias_us_ = 0;
  }
  // At count 1, on the first frame or after a reset, the whole difference is added and the offset
  // becomes system_time_us - capture_time_us. The cap holds the weight of later frames at 1/100,
  // so slow drift is still followed.
  if (frames_averaged_ < kMaxFramesAveraged) ++frames_averaged_;
  avg_offset_us_ += diff / frames_averaged_;
  return avg_offset_us_;
}

int64_t TimestampAligner::ClipTimestamp(int64_t filtered_time_us, int64_t system_time_us) {
  // Between resets the bias only grows: with bias 5, filtered time 112 and arrival 100, time_us is
  // 107 and the new bias is 12, the old 5 plus the excess 7.
  const int64_t time_us = filtered_time_us - lag_bias_us_;
  int64_t result;
  if (time_us > system_time_us) {
    // Never ahead of the arrival time; the excess becomes a bias for later frames.
    lag_bias_us_ = filtered_time_us - system_time_us;
    result = system_time_us;
  } else if (time_us >= last_result_us_ + kMinFrameIntervalUs) {
    result = time_us;
  } else if (last_result_us_ + kMinFrameIntervalUs <= system_time_us) {
    result = last_result_us_ + kMinFrameIntervalUs;
  } else {
    RTC_LOG(kLogWarning) << "too short translated timestamp interval: system time (us) = "
                         << system_time_us
                         << ", interval (us) = " << system_time_us - last_result_us_;
    result = system_time_us;
  }
  last_result_us_ = result;
  return result;
}

}  // namespace rtc
