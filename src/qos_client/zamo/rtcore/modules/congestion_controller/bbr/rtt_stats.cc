/*
 * Folds each valid delay into a smoothed RTT and a mean deviation by weighted averaging, and keeps
 * the smallest delay beside them; zero stands for "no sample yet".
 */
#include "qos_client/zamo/rtcore/modules/congestion_controller/bbr/rtt_stats.h"

#include "qos_client/zamo/rtcore/common_types/zamo_log.h"

namespace rtcore_qos {
namespace {
constexpr double kAlpha = 0.125;
constexpr double kOneMinusAlpha = 1 - kAlpha;
constexpr double kBeta = 0.25;
constexpr double kOneMinusBeta = 1 - kBeta;
}  // namespace

RttStats::RttStats() { Reset(); }

void RttStats::Reset() {
  latest_rtt_ = TimeDelta::Zero();
  min_rtt_ = TimeDelta::Zero();
  smoothed_rtt_ = TimeDelta::Zero();
  previous_srtt_ = TimeDelta::Zero();
  mean_deviation_ = TimeDelta::Zero();
  initial_rtt_ = kInitialRtt;
}

void RttStats::UpdateRtt(TimeDelta send_delta, TimeDelta ack_delay, Timestamp /*now*/) {
  if (send_delta.IsInfinite() || send_delta <= TimeDelta::Zero()) {
    ZAMO_LOG(kLogWarning) << "Ignoring measured send_delta, because it's is "
                          << "either infinite, zero, or negative.  send_delta = "
                          << send_delta.us();
    return;
  }
  // Uses the delay before `ack_delay` is taken off, so a reported ack delay cannot lower the
  // minimum. Only Reset() lets it rise again.
  if (min_rtt_.IsZero() || min_rtt_ > send_delta) min_rtt_ = send_delta;
  previous_srtt_ = smoothed_rtt_;
  TimeDelta sample = send_delta;
  if (send_delta - ack_delay > TimeDelta::Zero()) sample = send_delta - ack_delay;
  latest_rtt_ = sample;
  // The first sample seeds both averages, as blending it with zero would drag them down.
  if (smoothed_rtt_.IsZero()) {
    smoothed_rtt_ = sample;
    mean_deviation_ = sample / 2;
    return;
  }
  // Must run before `smoothed_rtt_` changes. With 100 ms smoothed, 50 ms deviation and a 140 ms
  // sample, the deviation becomes 37.5 + 10 = 47.5 ms, then the average 87.5 + 17.5 = 105 ms.
  mean_deviation_ = mean_deviation_ * kOneMinusBeta + (smoothed_rtt_ - sample).Abs() * kBeta;
  smoothed_rtt_ = smoothed_rtt_ * kOneMinusAlpha + sample * kAlpha;
  ZAMO_LOG(kLogVerbose) << " smoothed_rtt ms: " << smoothed_rtt_.ms()
                        << " mean_deviation ms: " << mean_deviation_.ms()
                        << " rtt_sample ms : " << sample.ms() << " min_rtt ms " << min_rtt_.ms();
}

}  // namespace rtcore_qos
