// Marks application-limited regions: stretches in which the sent rate (over 500 ms) stays
// clearly below the estimated bitrate. The start and end thresholds (60 % and 70 %) can be set
// by the field trial "RtCore-ProbingScreenshareBwe". Used under the pacer's lock.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_PACING_ALR_DETECTOR_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_PACING_ALR_DETECTOR_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/rtcore/rtc_base/windowed_rate.h"

namespace rtcore_qos {

class AlrDetector {
 public:
  static constexpr int kDefaultStartUsagePercent = 60;
  static constexpr int kDefaultEndUsagePercent = 70;
  static constexpr int64_t kRateWindowMs = 500;
  static constexpr char kScreenshareProbingBweExperimentName[] = "RtCore-ProbingScreenshareBwe";

  struct AlrExperimentSettings {
    float pacing_factor = 2.5f;
    int64_t max_paced_queue_time = 2000;
    int alr_start_usage_percent = kDefaultStartUsagePercent;
    int alr_end_usage_percent = kDefaultEndUsagePercent;
  };
  // The settings of a trial value "%f-%lld-%d-%d" (a trailing "_Dogfood" is cut off); none when
  // the value is empty or does not hold all four fields.
  static std::optional<AlrExperimentSettings> ParseAlrSettings(std::string value);

  AlrDetector();

  void SetEstimatedBitrate(int bitrate_bps) { estimated_bitrate_bps_ = bitrate_bps; }
  void OnBytesSent(size_t bytes_sent, int64_t now_ms);
  std::optional<int64_t> GetApplicationLimitedRegionStartTime() const;

  int alr_start_usage_percent() const { return alr_start_usage_percent_; }
  int alr_end_usage_percent() const { return alr_end_usage_percent_; }

 private:
  int alr_start_usage_percent_ = kDefaultStartUsagePercent;
  int alr_end_usage_percent_ = kDefaultEndUsagePercent;
  rtcore::WindowedRate rate_;
  int estimated_bitrate_bps_ = 0;
  bool in_alr_ = false;
  int64_t alr_start_time_ms_ = 0;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_PACING_ALR_DETECTOR_H_
