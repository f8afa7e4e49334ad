/*
 * Compares the rate of sent bytes with the last estimate set, and keeps a flag and a start time
 * for the current application-limited region. The constructor fixes both thresholds, from the
 * defaults or the field trial. After that only OnBytesSent changes the flag, so a new estimate
 * takes effect with the next bytes reported.
 */
#include "qos_client/zamo/rtcore/modules/pacing/alr_detector.h"

#include <cstdio>

#include "common/rtcore/rtc_base/field_trial.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"

namespace rtcore_qos {
namespace {
constexpr char kDogfoodSuffix[] = "_Dogfood";
}  // namespace

std::optional<AlrDetector::AlrExperimentSettings> AlrDetector::ParseAlrSettings(std::string value) {
  const std::string suffix = kDogfoodSuffix;
  // The size check comes first because the unsigned subtraction would wrap for a value shorter
  // than the suffix.
  if (value.size() >= suffix.size() &&
      value.compare(value.size() - suffix.size(), suffix.size(), suffix) == 0) {
    value.resize(value.size() - suffix.size());
  }
  if (value.empty()) return std::nullopt;
  AlrExperimentSettings settings;
  long long queue_length = 0;
  if (std::sscanf(value.c_str(), "%f-%lld-%d-%d", &settings.pacing_factor, &queue_length,
                  &settings.alr_start_usage_percent, &settings.alr_end_usage_percent) != 4) {
    return std::nullopt;
  }
  settings.max_paced_queue_time = queue_length;
  ZAMO_LOG(kLogInfo) << "Using screenshare ALR experiment settings: pacing factor: "
                     << settings.pacing_factor
                     << ", max pacer queue length: " << settings.max_paced_queue_time
                     << ", ALR start usage percent: " << settings.alr_start_usage_percent
                     << ", ALR end usage percent: " << settings.alr_end_usage_percent;
  return settings;
}

// The scale 8000 turns bytes per millisecond into bits per second, the unit of the estimate.
AlrDetector::AlrDetector() : rate_(kRateWindowMs, 8000) {
  const std::optional<AlrExperimentSettings> settings =
      ParseAlrSettings(rtcore::trials::Lookup(kScreenshareProbingBweExperimentName));
  if (settings) {
    alr_start_usage_percent_ = settings->alr_start_usage_percent;
    alr_end_usage_percent_ = settings->alr_end_usage_percent;
  }
}

void AlrDetector::OnBytesSent(size_t bytes_sent, int64_t now_ms) {
  rate_.Update(static_cast<int64_t>(bytes_sent), now_ms);
  const std::optional<uint32_t> rate = rate_.Rate(now_ms);
  // Without an estimate the usage has no meaning (and would divide by zero).
  if (!rate || estimated_bitrate_bps_ <= 0) return;
  const int usage_percent =
      static_cast<int>(static_cast<int64_t>(*rate) * 100 / estimated_bitrate_bps_);
  // The gap between the thresholds stops flapping: with the defaults, 65 % keeps the current
  // state. The division truncates, so 70.9 % counts as 70 and does not end a region.
  if (usage_percent < alr_start_usage_percent_ && !in_alr_) {
    in_alr_ = true;
    alr_start_time_ms_ = now_ms;
  } else if (usage_percent > alr_end_usage_percent_ && in_alr_) {
    in_alr_ = false;
  }
}

std::optional<int64_t> AlrDetector::GetApplicationLimitedRegionStartTime() const {
  if (!in_alr_) return std::nullopt;
  return alr_start_time_ms_;
}

}  // namespace rtcore_qos
