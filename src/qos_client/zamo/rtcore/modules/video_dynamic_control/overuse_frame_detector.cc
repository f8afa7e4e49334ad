/*
 * Estimates what percentage of the time between captured frames is spent on processing them.
 * RecordCapture feeds the frame gap and queues the frame; RecordSend marks it as sent and, once a
 * queued frame is a second old, feeds its processing time to the usage estimator and reports the
 * new percentage. Both inputs run through slow filters whose quotient is the usage. A field trial
 * can replace the estimator with one that periodically simulates overuse and underuse.
 */
#include "qos_client/zamo/rtcore/modules/video_dynamic_control/overuse_frame_detector.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "common/rtcore/rtc_base/clock.h"
#include "common/rtcore/rtc_base/field_trial.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"

namespace rtcore_qos {
namespace {

constexpr float kFrameGapAlpha = 0.998f;
constexpr float kProcessingAlpha = 0.995f;
constexpr float kInitialFrameGapMs = 40.0f;
constexpr float kMaxFrameGapAfterRestartMs = 45.0f;
// Filter steps are measured in units of this gap, so a sample weighs in proportion to the time it
// covers: a 66.7 ms gap counts as two steps.
constexpr float kNominalFrameGapMs = 33.333332f;
// Limits one sample's weight; every gap from about 233 ms up counts the same.
constexpr float kMaxExponent = 7.0f;
// Age in microseconds a frame must reach before it is measured.
constexpr int64_t kMeasureDelayUs = 1000000;
constexpr int32_t kOveruseUsage = 250;
constexpr int32_t kUnderuseUsage = 5;
constexpr char kSimulatedOveruseTrial[] = "RtCore-ForceSimulatedOveruseIntervalMs";

}  // namespace

OveruseFrameDetector::SendProcessingUsage::SendProcessingUsage(const UsageOptions& options)
    : options_(options), frame_gap_filter_(kFrameGapAlpha), processing_filter_(kProcessingAlpha) {
  Restart();
}

OveruseFrameDetector::SendProcessingUsage::~SendProcessingUsage() = default;

// Seeds both filters so that their quotient is midway between the two thresholds. With 40 and 80
// percent that is 24 ms of processing per 40 ms gap, or 60 percent, so a fresh start signals
// neither overuse nor underuse.
void OveruseFrameDetector::SendProcessingUsage::Restart() {
  count_ = 0;
  // A provisional cap; the detector's Restart sets the one for its frame rate afterwards.
  max_frame_gap_ms_ = kMaxFrameGapAfterRestartMs;
  frame_gap_filter_.Reset(kFrameGapAlpha);
  frame_gap_filter_.Apply(1.0f, kInitialFrameGapMs);
  processing_filter_.Reset(kProcessingAlpha);
  processing_filter_.Apply(1.0f, (options_.usage_low_percent + options_.usage_high_percent) * 0.5f *
                                     kInitialFrameGapMs / 100.0f);
}

void OveruseFrameDetector::SendProcessingUsage::AddCaptureGap(float gap_ms) {
  frame_gap_filter_.Apply(std::min(kMaxExponent, gap_ms / kNominalFrameGapMs), gap_ms);
}

void OveruseFrameDetector::SendProcessingUsage::AddProcessingSample(float processing_ms,
                                                                    float gap_ms) {
  ++count_;
  processing_filter_.Apply(std::min(kMaxExponent, gap_ms / kNominalFrameGapMs), processing_ms);
}

int32_t OveruseFrameDetector::SendProcessingUsage::UsagePercent() {
  // Too few samples to trust: answers the midpoint of the thresholds, rounded.
  if (count_ < static_cast<uint64_t>(options_.min_usage_samples)) {
    return static_cast<int32_t>((options_.usage_low_percent + options_.usage_high_percent) * 0.5 +
                                0.5);
  }
  // The lower bound avoids dividing by almost nothing. The upper one keeps sparse capture from
  // hiding load: 20 ms of processing at a 100 ms gap reads as 44 percent with a cap of 45, not 20.
  const float gap = std::min(max_frame_gap_ms_, std::max(1.0f, frame_gap_filter_.filtered()));
  return static_cast<int32_t>(processing_filter_.filtered() * 100.0f / gap + 0.5f);
}

OveruseFrameDetector::OverdoseInjector::OverdoseInjector(const UsageOptions& options,
                                                         int64_t normal_period_ms,
                                                         int64_t overuse_period_ms,
                                                         int64_t underuse_period_ms,
                                                         rtcore::Clock* clock)
    : SendProcessingUsage(options),
      normal_period_ms_(normal_period_ms),
      overuse_period_ms_(overuse_period_ms),
      underuse_period_ms_(underuse_period_ms),
      clock_(clock) {
  ZAMO_LOG(kLogInfo) << "Simulating overuse with intervals " << normal_period_ms
                     << "ms normal mode, " << overuse_period_ms << "ms overuse mode.";
}

// The simulated state advances only when this is called, by at most one step per call: normal,
// overuse, underuse, then normal again. Rare calls therefore stretch the periods.
int32_t OveruseFrameDetector::OverdoseInjector::UsagePercent() {
  const int64_t now_ms = clock_->NowMillis();
  // The first call only starts the timer, so the normal period counts from here and not from
  // construction.
  if (last_toggle_time_ms_ == -1) {
    last_toggle_time_ms_ = now_ms;
  } else if (state_ == State::kNormal && now_ms > last_toggle_time_ms_ + normal_period_ms_) {
    state_ = State::kOveruse;
    last_toggle_time_ms_ = now_ms;
    ZAMO_LOG(kLogInfo) << "Simulating CPU overuse.";
  } else if (state_ == State::kOveruse && now_ms > last_toggle_time_ms_ + overuse_period_ms_) {
    state_ = State::kUnderuse;
    last_toggle_time_ms_ = now_ms;
    ZAMO_LOG(kLogInfo) << "Simulating CPU underuse.";
  } else if (state_ == State::kUnderuse && now_ms > last_toggle_time_ms_ + underuse_period_ms_) {
    state_ = State::kNormal;
    last_toggle_time_ms_ = now_ms;
    ZAMO_LOG(kLogInfo) << "Actual CPU overuse measurements in effect.";
  }
  switch (state_) {
    case State::kOveruse:
      return kOveruseUsage;
    case State::kUnderuse:
      return kUnderuseUsage;
    case State::kNormal:
      break;
  }
  // In the normal state the real estimate is returned.
  return SendProcessingUsage::UsagePercent();
}

OveruseFrameDetector::OveruseFrameDetector(const UsageOptions& options,
                                           CpuOveruseMetricsObserver* metrics_observer,
                                           rtcore::Clock* clock)
    : options_(options),
      metrics_observer_(metrics_observer),
      usage_(MakeUsageEstimator(clock ? clock : rtcore::Clock::SystemClock())) {}

OveruseFrameDetector::~OveruseFrameDetector() = default;

// Expects three periods in milliseconds, normal-overuse-underuse, such as 2000-1000-500. A trial
// that is absent, malformed or not positive falls back to the real estimator, so the result is
// never null.
std::unique_ptr<OveruseFrameDetector::SendProcessingUsage> OveruseFrameDetector::MakeUsageEstimator(
    rtcore::Clock* clock) const {
  const std::string trial = rtcore::trials::Lookup(kSimulatedOveruseTrial);
  if (trial.empty()) return std::make_unique<SendProcessingUsage>(options_);
  int normal = 0;
  int overuse = 0;
  int underuse = 0;
  if (std::sscanf(trial.c_str(), "%d-%d-%d", &normal, &overuse, &underuse) != 3) {
    ZAMO_LOG(kLogWarning) << "Malformed toggling interval: " << trial;
    return std::make_unique<SendProcessingUsage>(options_);
  }
  if (normal <= 0 || overuse <= 0 || underuse <= 0) {
    ZAMO_LOG(kLogWarning) << "Invalid (non-positive) normal/overuse/underuse periods: " << normal
                          << " / " << overuse << " / " << underuse;
    return std::make_unique<SendProcessingUsage>(options_);
  }
  return std::make_unique<OverdoseInjector>(options_, normal, overuse, underuse, clock);
}

void OveruseFrameDetector::SetMaxFramerate(int fps) {
  max_framerate_ = std::min(fps, 30);
  // Allows a gap 1.35 times the nominal one, in whole milliseconds first: 30 fps gives 33 x 1.35 =
  // 44.55. Rates below 7, including 0, are treated as 7, which also avoids dividing by zero.
  usage_->SetMaxFrameGap(static_cast<float>(1000 / std::max(7, max_framerate_)) * 1.35f);
}

bool OveruseFrameDetector::CaptureTimedOut(int64_t now_us) const {
  // Without a capture since the last restart there is nothing to time out.
  if (last_capture_time_us_ == -1) return false;
  return now_us - last_capture_time_us_ > static_cast<int64_t>(options_.frame_timeout_ms) * 1000;
}

// Forgets all history, including frames still waiting, so measurements made at one size don't mix
// with those at another.
void OveruseFrameDetector::Restart(int32_t pixels) {
  num_pixels_ = pixels;
  usage_->Restart();
  frame_timings_.clear();
  last_capture_time_us_ = -1;
  last_processed_capture_time_us_ = -1;
  metrics_.reset();
  // Has to follow the estimator's restart, which put the gap cap back to its provisional value.
  SetMaxFramerate(max_framerate_);
}

void OveruseFrameDetector::RecordCapture(const CapturedFrameInfo& frame, int64_t now_us) {
  const int32_t pixels = frame.width * frame.height;
  // After a restart the last capture time is -1, so the long pause itself is never fed in as a
  // frame gap.
  if (pixels != num_pixels_ || CaptureTimedOut(now_us)) Restart(pixels);
  if (last_capture_time_us_ != -1) {
    usage_->AddCaptureGap(static_cast<float>(now_us - last_capture_time_us_) * 0.001f);
  }
  last_capture_time_us_ = now_us;
  // A send time of -1 means not sent yet.
  frame_timings_.push_back({frame.timestamp_key, now_us, -1});
}

void OveruseFrameDetector::RecordSend(uint32_t timestamp_key, int64_t send_time_us,
                                      int32_t encode_duration_us) {
  for (FrameTiming& timing : frame_timings_) {
    if (timing.key == timestamp_key) {
      // While the frame is still queued, a later call with the same key overwrites the time, so
      // the last send counts.
      timing.send_us = send_time_us;
      break;
    }
  }
  // Frames are queued in capture order, so the loop stops at the first one younger than a second.
  // Only a call to RecordSend drains the queue.
  while (!frame_timings_.empty() &&
         send_time_us - frame_timings_.front().capture_us >= kMeasureDelayUs) {
    // Copied because pop_front destroys the element.
    const FrameTiming timing = frame_timings_.front();
    frame_timings_.pop_front();
    if (timing.send_us == -1) continue;  // never sent: no measurement
    int32_t duration_us = static_cast<int32_t>(timing.send_us - timing.capture_us);
    if (encode_duration_us >= 0) duration_us = encode_duration_us;
    // The first measured frame has no predecessor to give a gap; it is reported but not fed to the
    // filter.
    if (last_processed_capture_time_us_ != -1) {
      const int64_t gap_ms = (timing.capture_us - last_processed_capture_time_us_) / 1000;
      usage_->AddProcessingSample(duration_us * 0.001f, static_cast<float>(gap_ms));
    }
    last_processed_capture_time_us_ = timing.capture_us;
    ReportEncodeTime(duration_us / 1000);
  }
}

void OveruseFrameDetector::ReportEncodeTime(int32_t encode_ms) {
  // Stored even without an observer, which may be null.
  metrics_ = CpuOveruseMetrics{usage_->UsagePercent()};
  if (metrics_observer_) metrics_observer_->OnEncodeMeasured(encode_ms, *metrics_);
}

}  // namespace rtcore_qos
