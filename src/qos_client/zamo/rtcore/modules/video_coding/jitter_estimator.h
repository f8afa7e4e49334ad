// Estimates how much network jitter the playout of one received video stream must absorb: a
// two-state Kalman filter models the frame delay as a linear function of the frame-size change,
// a noise estimate covers the rest, both scaled by the frame rate when the low-rate scaling is
// on. No lock: the frame buffer calls it under its own lock.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_CODING_JITTER_ESTIMATOR_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_CODING_JITTER_ESTIMATOR_H_

#include <cstdint>
#include <functional>

#include "qos_client/zamo/rtcore/common_types/windowed_filter.h"

namespace rtcore {
class Clock;
}

namespace rtcore_qos {

class VCMJitterEstimator {
 public:
  VCMJitterEstimator(rtcore::Clock* clock, int32_t vcm_id = 0, int32_t receiver_id = 0);
  virtual ~VCMJitterEstimator() = default;

  void Reset();
  // One frame: its inter-frame delay variation (ms) and size (bytes).
  void UpdateEstimate(int64_t frame_delay_ms, uint32_t frame_size_bytes,
                      bool incomplete_frame = false);
  // The jitter to plan for, in ms, extra delay included. The multiplier has no effect.
  virtual int32_t GetJitterEstimate(double rtt_multiplier);
  virtual bool LowRateExperimentEnabled();

  // Accepted only for 0 < delay_ms <= 9999.
  void SetExtraDelay(int64_t delay_ms);
  int64_t ExtraDelay() const { return extra_delay_ms_; }

 private:
  // Mean of the last 30 frame intervals.
  class IntervalWindow {
   public:
    void Reset();
    void Add(int64_t interval_us);
    int count() const { return count_; }
    double Mean() const { return count_ ? sum_ / count_ : 0.0; }

   private:
    static constexpr int kLength = 30;
    int64_t samples_[kLength] = {};
    int count_ = 0;
    int next_ = 0;
    double sum_ = 0;
    double sum_squares_ = 0;
  };

  void EstimateRandomJitter(double d_dT, bool incomplete_frame);
  void KalmanEstimateChannel(int64_t frame_delay_ms, int32_t delta_frame_size_bytes);
  double DeviationFromExpectedDelay(int64_t frame_delay_ms, int32_t delta_frame_size_bytes) const;
  double NoiseThreshold() const;
  double CalculateEstimate();
  // Frames per second from the interval window; 0 without samples.
  double GetFrameRate() const;

  double theta_[2];
  double var_noise_;
  [[maybe_unused]] const int32_t vcm_id_;  // identifiers kept for the owner, not read
  [[maybe_unused]] const int32_t receiver_id_;
  double phi_;
  double psi_;
  double theta_low_;
  int32_t num_std_dev_delay_outlier_;
  int32_t num_std_dev_frame_size_outlier_;
  double noise_std_devs_;
  double noise_std_dev_offset_;
  double theta_cov_[2][2];
  double q_cov_[2][2];
  double avg_frame_size_;
  double var_frame_size_;
  double max_frame_size_;
  uint32_t startup_frame_size_sum_;
  uint32_t startup_frame_size_count_;
  uint32_t alpha_count_max_;
  int64_t last_update_time_us_;
  double prev_estimate_;
  uint32_t prev_frame_size_;
  double avg_noise_;
  uint32_t alpha_count_;
  double filter_jitter_estimate_;
  uint32_t startup_count_;
  IntervalWindow fps_counter_;
  int trial_state_ = 0;  // 0 unknown, 1 low-rate scaling on, 2 off
  rtcore::Clock* const clock_;
  int64_t extra_delay_ms_ = 0;
  WindowedFilter<uint32_t, std::greater<uint32_t>, int64_t> max_frame_size_filter_;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_CODING_JITTER_ESTIMATOR_H_
