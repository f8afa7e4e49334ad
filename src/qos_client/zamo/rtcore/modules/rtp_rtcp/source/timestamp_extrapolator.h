// Maps the 90 kHz RTP timestamps of a received stream to local milliseconds. A two-state
// Kalman filter tracks the line timestamp = slope x local time + offset; a two-sided detector
// re-opens the offset's uncertainty on sudden delay changes; wraps are counted both ways.
// With the fast-play switch on, a burst of buffered frames right after playback starts is
// played out faster, and for the first 10 s results stay 0.91 to 1.2 times the media time apart.
//
// Update and Reset take the lock exclusively; ExtrapolateLocalTime takes it shared but updates
// the wrap and fast-play state, so an owner calls it from one thread at a time.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_TIMESTAMP_EXTRAPOLATOR_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_TIMESTAMP_EXTRAPOLATOR_H_

#include <cstdint>
#include <memory>

namespace rtcore {
class RWLockWrapper;
}

namespace rtcore_qos {

class TimestampExtrapolator {
 public:
  explicit TimestampExtrapolator(int64_t start_ms);
  ~TimestampExtrapolator();
  TimestampExtrapolator(const TimestampExtrapolator&) = delete;
  TimestampExtrapolator& operator=(const TimestampExtrapolator&) = delete;

  // Back to the initial line; the fast-play state is kept.
  void Reset(int64_t start_ms);
  // Feeds one received frame.
  void Update(int64_t local_ms, uint32_t timestamp_90khz);
  // Local ms of `timestamp_90khz`, or -1 before any update.
  int64_t ExtrapolateLocalTime(uint32_t timestamp_90khz, int64_t now_ms, int buffered_frames);

 private:
  void ResetLocked(int64_t start_ms);
  void CheckForWrapArounds(uint32_t timestamp);
  int64_t Unwrapped(uint32_t timestamp) const;
  bool DelayChangeDetection(double error);

  const std::unique_ptr<rtcore::RWLockWrapper> lock_;
  double w_[2] = {90.0, 0.0};
  double p_[2][2] = {{1.0, 0.0}, {0.0, 1e10}};
  int64_t start_ms_;
  int64_t prev_ms_;
  uint32_t first_timestamp_ = 0;
  int64_t first_call_ms_ = 0;
  bool fast_play_ = false;
  int64_t last_result_ms_ = 0;
  float last_ratio_ = 0.0f;
  int64_t last_unwrapped_ = 0;
  bool fast_play_used_ = false;
  int32_t ts_wraps_ = 0;
  int64_t prev_unwrapped_timestamp_ = -1;
  int64_t prev_wrap_timestamp_ = -1;
  const double lambda_ = 1.0;
  bool first_after_reset_ = true;
  uint32_t packet_count_ = 0;
  const uint32_t start_up_count_ = 2;
  double detector_accumulator_pos_ = 0.0;
  double detector_accumulator_neg_ = 0.0;
  const double alarm_threshold_ = 60000.0;
  const double acc_drift_ = 6600.0;
  const double acc_max_error_ = 7000.0;
  const double p11_ = 1e10;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_TIMESTAMP_EXTRAPOLATOR_H_
