/*
 * Estimates how many milliseconds of delay a video receiver should hold to absorb jitter. For each
 * frame, UpdateEstimate updates the frame size statistics, compares the measured delay with a
 * linear model of delay against size change, and passes the deviation to the noise statistics and,
 * if the sample qualifies, to the Kalman filter that fits the model. CalculateEstimate combines
 * the model's delay for a large frame with a noise margin, and GetJitterEstimate adjusts that for
 * frame rate and extra delay. The first frame after Reset only supplies a size to compare with.
 */
#include "qos_client/zamo/rtcore/modules/video_coding/jitter_estimator.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/clock.h"
#include "common/rtcore/rtc_base/field_trial.h"

namespace rtcore_qos {
namespace {

constexpr uint32_t kStartupDelaySamples = 30;
constexpr uint32_t kStartupFrameSizeSamples = 5;
constexpr double kMaxFramerateEstimate = 200.0;
constexpr int64_t kMaxFrameSizeWindowMs = 5000;
constexpr double kMaxEstimateMs = 10000.0;
constexpr char kReducedJitterDelayTrial[] = "RtCore-ReducedJitterDelay";

bool LatencyOptimisation() {
  return QivGlobalConfig::qos_config.enable_audio_video_latency_opti.load(
      std::memory_order_relaxed);
}

}  // namespace

void VCMJitterEstimator::IntervalWindow::Reset() {
  count_ = 0;
  next_ = 0;
  sum_ = 0;
  sum_squares_ = 0;
}

void VCMJitterEstimator::IntervalWindow::Add(int64_t interval_us) {
  // Once the window is full, next_ is the oldest sample, which must leave both sums before it is
  // overwritten.
  if (count_ == kLength) {
    sum_ -= samples_[next_];
    sum_squares_ -= static_cast<double>(samples_[next_]) * samples_[next_];
  } else {
    ++count_;
  }
  samples_[next_] = interval_us;
  sum_ += interval_us;
  sum_squares_ += static_cast<double>(interval_us) * interval_us;
  next_ = (next_ + 1) % kLength;
}

VCMJitterEstimator::VCMJitterEstimator(rtcore::Clock* clock, int32_t vcm_id, int32_t receiver_id)
    : vcm_id_(vcm_id),
      receiver_id_(receiver_id),
      clock_(clock),
      max_frame_size_filter_(kMaxFrameSizeWindowMs, 0, 0) {
  Reset();
}

// Leaves extra_delay_ms_ and the cached trial_state_ alone, so both survive a restart of the
// estimate.
void VCMJitterEstimator::Reset() {
  theta_[0] = 1 / (512e3 / 8);
  theta_[1] = 0;
  var_noise_ = 4.0;
  phi_ = 0.97;
  psi_ = 0.9999;
  theta_low_ = 0.000001;
  num_std_dev_delay_outlier_ = 15;
  num_std_dev_frame_size_outlier_ = 3;
  noise_std_devs_ = 2.33;
  noise_std_dev_offset_ = 30.0;
  theta_cov_[0][0] = 1e-4;
  theta_cov_[1][1] = 1e2;
  theta_cov_[0][1] = theta_cov_[1][0] = 0;
  q_cov_[0][0] = 2.5e-10;
  q_cov_[1][1] = 1e-10;
  q_cov_[0][1] = q_cov_[1][0] = 0;
  avg_frame_size_ = 500;
  var_frame_size_ = 100;
  max_frame_size_ = 500;
  startup_frame_size_sum_ = 0;
  startup_frame_size_count_ = 0;
  // Caps the noise filter's memory: alpha tops out at 49/50 = 0.98 or 399/400 = 0.9975. The option
  // is read here only at Reset, whereas UpdateEstimate reads it for each frame.
  alpha_count_max_ = LatencyOptimisation() ? 50 : 400;
  last_update_time_us_ = -1;
  prev_estimate_ = -1.0;
  prev_frame_size_ = 0;
  avg_noise_ = 0.0;
  alpha_count_ = 1;
  filter_jitter_estimate_ = 0.0;
  startup_count_ = 0;
  fps_counter_.Reset();
}

void VCMJitterEstimator::UpdateEstimate(int64_t frame_delay_ms, uint32_t frame_size_bytes,
                                        bool incomplete_frame) {
  if (frame_size_bytes == 0) return;
  // The first five sizes are summed, and the sixth frame replaces the average with their mean. The
  // counter then stands at 6, so neither branch runs again until Reset.
  if (startup_frame_size_count_ < kStartupFrameSizeSamples) {
    startup_frame_size_sum_ += frame_size_bytes;
    ++startup_frame_size_count_;
  } else if (startup_frame_size_count_ == kStartupFrameSizeSamples) {
    avg_frame_size_ = static_cast<double>(startup_frame_size_sum_) / kStartupFrameSizeSamples;
    ++startup_frame_size_count_;
  }

  // An incomplete frame below the average says little about its full size, so it is left out.
  if (!incomplete_frame || frame_size_bytes > avg_frame_size_) {
    const double avg_frame_size = phi_ * avg_frame_size_ + (1 - phi_) * frame_size_bytes;
    if (frame_size_bytes < avg_frame_size_ + 2 * std::sqrt(var_frame_size_)) {
      // Only normal frames (not key frames) move the average.
      avg_frame_size_ = avg_frame_size;
    }
    // Measured from the candidate average even when that was not adopted, so a large frame still
    // widens the variance. With average 500 and variance 100, a 3000-byte frame is over the limit
    // of 520: the average stays, but the deviation is 3000 - 575 = 2425.
    const double deviation = frame_size_bytes - avg_frame_size;
    var_frame_size_ = std::max(phi_ * var_frame_size_ + (1 - phi_) * deviation * deviation, 1.0);
  }

  if (LatencyOptimisation()) {
    max_frame_size_filter_.Update(frame_size_bytes, clock_->NowMillis());
    max_frame_size_ = max_frame_size_filter_.GetBest();
  } else {
    // Without new large frames the maximum decays slowly, from 10000 to 9999 in one frame.
    max_frame_size_ = std::max(psi_ * max_frame_size_, static_cast<double>(frame_size_bytes));
  }

  const uint32_t prev_frame_size = prev_frame_size_;
  prev_frame_size_ = frame_size_bytes;
  if (prev_frame_size == 0) return;

  // Signed operands keep a shrinking frame negative: 1000 after 3000 gives -2000 instead of
  // wrapping.
  const int32_t delta_frame_size =
      static_cast<int32_t>(frame_size_bytes) - static_cast<int32_t>(prev_frame_size);
  const double deviation = DeviationFromExpectedDelay(frame_delay_ms, delta_frame_size);
  const double outlier_bound = num_std_dev_delay_outlier_ * std::sqrt(var_noise_);
  // With noise variance 4 the bound is 15 * 2 = 30 ms. An unusually large frame is accepted beyond
  // it.
  if (std::fabs(deviation) < outlier_bound ||
      frame_size_bytes >
          avg_frame_size_ + num_std_dev_frame_size_outlier_ * std::sqrt(var_frame_size_)) {
    EstimateRandomJitter(deviation, incomplete_frame);
    // Sharp size drops do not train the channel model: with a maximum of 10000, a change of -2500
    // or lower is skipped.
    if ((!incomplete_frame || deviation >= 0.0) && delta_frame_size > -0.25 * max_frame_size_) {
      KalmanEstimateChannel(frame_delay_ms, delta_frame_size);
    }
  } else {
    // An outlier is clamped to the bound, so a 100 ms deviation counts as 30 ms when the variance
    // is 4.
    EstimateRandomJitter(deviation >= 0 ? outlier_bound : -outlier_bound, incomplete_frame);
  }

  // The first 30 samples only count up, leaving filter_jitter_estimate_ at 0 until the next one.
  if (startup_count_ >= kStartupDelaySamples) {
    filter_jitter_estimate_ = CalculateEstimate();
  } else {
    ++startup_count_;
  }
}

double VCMJitterEstimator::DeviationFromExpectedDelay(int64_t frame_delay_ms,
                                                      int32_t delta_frame_size_bytes) const {
  return frame_delay_ms - (theta_[0] * delta_frame_size_bytes + theta_[1]);
}

void VCMJitterEstimator::KalmanEstimateChannel(int64_t frame_delay_ms,
                                               int32_t delta_frame_size_bytes) {
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 2; ++j) theta_cov_[i][j] += q_cov_[i][j];
  }
  if (max_frame_size_ < 1.0) return;

  const double ds = delta_frame_size_bytes;
  // Measurement noise shrinks as the size change grows, so big changes steer the model more: the
  // factor is 301 for no change and about 111 for a change equal to the maximum size.
  const double sigma = std::max(
      (300.0 * std::exp(-std::fabs(ds) / max_frame_size_) + 1) * std::sqrt(var_noise_), 1.0);
  const double Mh[2] = {theta_cov_[0][0] * ds + theta_cov_[0][1],
                        theta_cov_[1][0] * ds + theta_cov_[1][1]};
  const double hMh_sigma = ds * Mh[0] + Mh[1] + sigma;
  if (std::fabs(hMh_sigma) < 1e-9) return;

  const double kalman_gain[2] = {Mh[0] / hMh_sigma, Mh[1] / hMh_sigma};
  const double residual = frame_delay_ms - (ds * theta_[0] + theta_[1]);
  theta_[0] += kalman_gain[0] * residual;
  theta_[1] += kalman_gain[1] * residual;
  // Keeps the slope positive, so a larger frame never predicts a shorter delay.
  if (theta_[0] < theta_low_) theta_[0] = theta_low_;

  // The first row is overwritten before the second row is computed, which still needs the old
  // values.
  const double t00 = theta_cov_[0][0];
  const double t01 = theta_cov_[0][1];
  theta_cov_[0][0] = (1 - kalman_gain[0] * ds) * t00 - kalman_gain[0] * theta_cov_[1][0];
  theta_cov_[0][1] = (1 - kalman_gain[0] * ds) * t01 - kalman_gain[0] * theta_cov_[1][1];
  theta_cov_[1][0] = theta_cov_[1][0] * (1 - kalman_gain[1]) - kalman_gain[1] * ds * t00;
  theta_cov_[1][1] = theta_cov_[1][1] * (1 - kalman_gain[1]) - kalman_gain[1] * ds * t01;
}

void VCMJitterEstimator::EstimateRandomJitter(double d_dT, bool incomplete_frame) {
  const int64_t now_us = clock_->NowMicros();
  if (last_update_time_us_ != -1) fps_counter_.Add(now_us - last_update_time_us_);
  last_update_time_us_ = now_us;

  if (alpha_count_ == 0) return;
  // The count starts at 1, so the first alpha is 0 and that sample replaces the initial average
  // outright; later ones weigh 1/2, 1/3 and so on down to the cap.
  double alpha = static_cast<double>(alpha_count_ - 1) / static_cast<double>(alpha_count_);
  alpha_count_ = std::min(alpha_count_ + 1, alpha_count_max_);

  if (LowRateExperimentEnabled()) {
    const double fps = GetFrameRate();
    if (fps > 0.0) {
      // Makes the filter forget at a similar pace per second at any frame rate: at 15 fps the
      // scale is 2 and 0.98 becomes 0.9604. Early on it is blended with 1, so count 15 gives (15 *
      // 2 + 15) / 30 = 1.5.
      double rate_scale = 30.0 / fps;
      if (alpha_count_ < kStartupDelaySamples) {
        rate_scale = (alpha_count_ * rate_scale + (kStartupDelaySamples - alpha_count_)) /
                     kStartupDelaySamples;
      }
      alpha = std::pow(alpha, rate_scale);
    }
  }

  const double avg_noise = alpha * avg_noise_ + (1 - alpha) * d_dT;
  const double var_noise =
      alpha * var_noise_ + (1 - alpha) * (d_dT - avg_noise_) * (d_dT - avg_noise_);
  // An incomplete frame may raise the noise variance but not lower it.
  if (!incomplete_frame || var_noise > var_noise_) {
    avg_noise_ = avg_noise;
    var_noise_ = var_noise;
  }
  if (var_noise_ < 1.0) var_noise_ = 1.0;
}

double VCMJitterEstimator::NoiseThreshold() const {
  // Variance 400 gives 2.33 * 20 - 30 = 16.6 ms; variance 4 gives a negative value, which becomes
  // 1.
  const double threshold = noise_std_devs_ * std::sqrt(var_noise_) - noise_std_dev_offset_;
  return std::max(threshold, 1.0);
}

double VCMJitterEstimator::CalculateEstimate() {
  double ret = theta_[0] * (max_frame_size_ - avg_frame_size_) + NoiseThreshold();
  // Falls below 1 only when the average size exceeds the maximum. The previous result is then
  // reused, or 1 if there is none since Reset.
  if (ret < 1.0) ret = prev_estimate_ <= 0.01 ? 1.0 : prev_estimate_;
  if (ret > kMaxEstimateMs) ret = kMaxEstimateMs;
  prev_estimate_ = ret;
  return ret;
}

double VCMJitterEstimator::GetFrameRate() const {
  if (fps_counter_.count() == 0) return 0;
  const double mean = fps_counter_.Mean();
  if (mean == 0.0) return 0;
  return std::min(1e6 / mean, kMaxFramerateEstimate);
}

int32_t VCMJitterEstimator::GetJitterEstimate(double /*rtt_multiplier*/) {
  // Recomputes the estimate, which also updates prev_estimate_, so this getter changes state.
  double jitter_ms = std::max(CalculateEstimate() + 10.0, filter_jitter_estimate_);
  if (LowRateExperimentEnabled()) {
    const double fps = GetFrameRate();
    // Zero means no usable interval yet, not a slow stream, so the jitter is kept in full.
    if (fps == 0.0) return static_cast<int32_t>(jitter_ms + extra_delay_ms_);
    if (fps > 0.0 && fps < 5.0) return static_cast<int32_t>(extra_delay_ms_);
    // Fades the jitter part in between 5 and 10 fps: at 7.5 fps, 40 ms becomes 20 ms. The extra
    // delay is not scaled.
    if (fps >= 5.0 && fps < 10.0) jitter_ms *= (fps - 5.0) * 0.2;
  }
  return static_cast<int32_t>(extra_delay_ms_ + jitter_ms + 0.5);
}

// The trial is looked up once and cached as 1 for on or 2 for off; anything but "Disabled" means
// on.
bool VCMJitterEstimator::LowRateExperimentEnabled() {
  if (trial_state_ == 0) {
    trial_state_ = rtcore::trials::Lookup(kReducedJitterDelayTrial) == "Disabled" ? 2 : 1;
  }
  return trial_state_ == 1;
}

void VCMJitterEstimator::SetExtraDelay(int64_t delay_ms) {
  // Values outside 1 to 9999 are ignored and the earlier delay stays, so passing 0 does not clear
  // it.
  if (delay_ms > 0 && delay_ms <= 9999) extra_delay_ms_ = delay_ms;
}

}  // namespace rtcore_qos
