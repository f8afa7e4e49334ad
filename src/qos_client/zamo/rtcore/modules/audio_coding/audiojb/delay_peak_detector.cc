/*
 * Spots recurring spikes in packet inter-arrival time and remembers their heights and the time
 * between them, so that the buffer can stay deep enough for the next one. Update classifies each
 * arrival, records peaks in a bounded history and ends in CheckPeakConditions, which decides
 * whether the peak state holds. The simpler mode needs two peaks, while peak mode accepts one,
 * merges close ones and chooses the hold time by height. Time between peaks comes from the tick
 * timer, but merging and the ageing of large peaks use the monotonic clock, so both must advance.
 */
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/delay_peak_detector.h"

#include <algorithm>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/time_utils.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"

namespace rtcore_qos {
namespace {

constexpr int kPeriodUnitMs = 5000;
constexpr uint64_t kMaxPeakIntervalMs = 10000;
constexpr uint64_t kResetIntervalMs = 20000;
constexpr uint64_t kPeakModeResetIntervalMs = 26000;
constexpr int64_t kMergeIntervalMs = 1000;
constexpr int kLargePeakMs = 600;
constexpr int kSmallPeakMs = 400;
constexpr int kThresholdMs = 78;

}  // namespace

// Both modes are read once here, so a later change of the switches does not affect an existing
// detector.
DelayPeakDetector::DelayPeakDetector(const TickTimer* tick_timer)
    : peak_mode_(QivGlobalConfig::qos_config.enable_audio_delay_peak_opt.load() != 0),
      max_height_mode_(QivGlobalConfig::qos_config.enable_audio_delay_peak_max_height_opt.load() !=
                       0),
      tick_timer_(tick_timer) {
  // The periods are configured in steps of 5 seconds, so 2 means 10000 ms. They are adopted
  // together, and only when active <= effective <= more holds; otherwise all three keep their
  // initial values.
  const QosConfig& config = QivGlobalConfig::qos_config;
  const int64_t effective =
      static_cast<int64_t>(config.audio_jitter_peak_effective_period.load()) * kPeriodUnitMs;
  const int64_t more =
      static_cast<int64_t>(config.audio_jitter_peak_more_effective_period.load()) * kPeriodUnitMs;
  const int64_t active =
      static_cast<int64_t>(config.audio_delay_peak_large_height_active_period.load()) *
      kPeriodUnitMs;
  // 64-bit products: a huge configured period must not wrap into a plausible one.
  if (effective >= active && more >= effective && effective > 0 && more > 0 && more <= INT32_MAX &&
      active >= 0) {
    peak_detection_effective_period_ = static_cast<int>(effective);
    peak_detection_more_effective_period_ = static_cast<int>(more);
    peak_detection_large_height_active_period_ = static_cast<int>(active);
  }
  ZAMO_LOG(kLogVerbose) << "DelayPeakDetector"
                        << ": "
                        << " Audio Delay Peak enable_audio_delay_peak_opt_=" << peak_mode_
                        << " enable_audio_delay_peak_max_height_=" << max_height_mode_
                        << " peak_detection_effective_period_=" << peak_detection_effective_period_
                        << " peak_detection_more_effective_period_="
                        << peak_detection_more_effective_period_
                        << " peak_detection_large_height_active_period_="
                        << peak_detection_large_height_active_period_
                        << " self=" << static_cast<const void*>(this);
}

DelayPeakDetector::~DelayPeakDetector() = default;

// Dropping the stopwatch makes the next peak count as a first one. The largest height and the last
// known period are not cleared.
void DelayPeakDetector::Reset() {
  peak_period_stopwatch_.reset();
  peak_found_ = false;
  peak_history_.clear();
  last_trace_time_ms_ = 0;
  last_peak_height_ = 0;
  ZAMO_LOG(kLogVerbose) << "Reset"
                        << ": "
                        << "Audio Delay trace Reset";
}

void DelayPeakDetector::SetPacketAudioLength(int length_ms) {
  if (length_ms <= 0) return;
  packet_audio_length_ms_ = length_ms;
  // Rounds down to whole packets: 78 / 20 = 3, and 78 / 30 = 2.
  peak_detection_threshold_ =
      static_cast<int>(static_cast<unsigned>(kThresholdMs) / static_cast<unsigned>(length_ms));
}

// Gives the height in packets that the buffer should cover, or -1 with an empty history. With
// max-height mode on, heights above 600 ms of audio lose their full effect after a while and are
// cut to that limit.
int DelayPeakDetector::MaxPeakHeight() const {
  int height = -1;
  for (const Peak& peak : peak_history_) height = std::max(height, peak.peak_height_packets);
  if (!max_height_mode_ || packet_audio_length_ms_ == 0) return height;

  // For 20 ms packets the limit is 30. A recorded height of 40 is returned in full until twice the
  // longest period has passed since the last peak, and as 30 from then on.
  const int limit = kLargePeakMs / packet_audio_length_ms_;
  const int64_t now = rtc::MonotonicMillis();
  const int64_t period_end = last_peak_time_ms_ + 2 * static_cast<int64_t>(max_period_ms_);
  const int64_t active_end = last_large_peak_time_ms_ + peak_detection_large_height_active_period_;
  if (height > limit) {
    if (now < period_end) return height;
    ZAMO_LOG(kLogVerbose) << "Audio Delay ~~~~~~~ cur=" << now << "  limit_height=" << limit
                          << "  max_height=" << height << "  period_end_ms=" << period_end
                          << "  active_end_ms=" << active_end << "  es=" << ElapsedMs();
    return limit;
  }
  // The history is within the limit here, but an older peak may not be: it still counts, as the
  // limit, until its active time ends.
  if (max_peak_height_ <= limit) return std::max(height, max_peak_height_);
  if (now > active_end) return height;
  ZAMO_LOG(kLogVerbose) << "Audio Delay ~~~~~~~ cur=" << now << "  limit_height=" << limit
                        << "  max_peak_height_=" << max_peak_height_
                        << "  period_end_ms=" << period_end << "  active_end_ms=" << active_end
                        << "  es=" << ElapsedMs();
  return limit;
}

// Returns 0 for an empty history and also when it holds just a first peak, whose period is unknown
// and stored as 0.
uint64_t DelayPeakDetector::MaxPeakPeriod() const {
  uint64_t period = 0;
  for (const Peak& peak : peak_history_) period = std::max(period, peak.period_ms);
  return period;
}

// Unlike MaxPeakHeight, this applies neither the limit nor any expiry, so the hold time is chosen
// from the true height.
int DelayPeakDetector::RawMaxPeakHeight() const {
  int height = -1;
  for (const Peak& peak : peak_history_) height = std::max(height, peak.peak_height_packets);
  if (max_height_mode_) height = std::max(height, max_peak_height_);
  return height;
}

// Works out how long after the last peak the state may last in peak mode: at least twice the
// longest period, stretched by a minimum that depends on height. A height of 15 at 20 ms is 300 ms
// and uses the longer minimum, 25 is 500 ms and uses the shorter one. It also stores
// target_delay_ms_.
uint64_t DelayPeakDetector::MaxEffectivePeriod() {
  uint64_t max_period = MaxPeakPeriod();
  if (max_period == 0) max_period = max_period_ms_;
  const int height = RawMaxPeakHeight();
  target_delay_ms_ = packet_audio_length_ms_ * height;
  // With no peaks the height can be -1, which makes the product negative; a missing packet length
  // makes it 0.
  if (target_delay_ms_ <= 0) return 0;

  const int64_t now = rtc::MonotonicMillis();
  uint64_t period = 2 * max_period;
  if (target_delay_ms_ <= kSmallPeakMs) {
    period = std::max<uint64_t>(period, peak_detection_more_effective_period_);
  } else if (target_delay_ms_ <= kLargePeakMs) {
    period = std::max<uint64_t>(period, peak_detection_effective_period_);
  } else if (max_height_mode_) {
    // What remains of the active time, counted from the last peak, and held at 0 because a
    // negative value would become huge as unsigned.
    const int64_t active =
        std::max<int64_t>(0, last_large_peak_time_ms_ + peak_detection_large_height_active_period_ -
                                 last_peak_time_ms_);
    period = std::max<uint64_t>(period, static_cast<uint64_t>(active));
    ZAMO_LOG(kLogVerbose) << "Audio Delay max_peak_period=" << 2 * max_period
                          << "  large_height_active_time_ms=" << active << "  cur=" << now
                          << "   large_peak_end_time_ms="
                          << last_large_peak_time_ms_ + peak_detection_large_height_active_period_
                          << "  es=" << ElapsedMs();
  }
  if (!peak_history_.empty()) {
    ZAMO_LOG(kLogVerbose)
        << "Audio Delay trace iat_packets MaxEffectivePeriod   max_peak_period=" << period
        << "    elapsems=" << ElapsedMs() << "    target_delay=" << target_delay_ms_
        << "  peak_detection_effective_period=" << peak_detection_effective_period_
        << "   peak_detection_more_effective_period=" << peak_detection_more_effective_period_
        << "   num=" << peak_history_.size() << "  max_peak_height=" << height
        << "  last_peak_height_=" << last_peak_height_ << "    max_period_ms_=" << max_period_ms_
        << "  in=" << now - last_large_peak_time_ms_;
  }
  return period;
}

void DelayPeakDetector::AppendPeak(const Peak& peak) {
  peak_history_.push_back(peak);
  while (peak_history_.size() > kMaxNumPeaks) peak_history_.pop_front();
}

// Both arguments are in packets. With 20 ms packets the threshold is 3: at a target of 2 the
// doubling rule fires first, from 5 on, and at a target of 8 the threshold does, from 12 on.
bool DelayPeakDetector::Update(int inter_arrival_time, int target_level) {
  const int64_t now = rtc::MonotonicMillis();
  const bool is_peak = inter_arrival_time > 2 * target_level ||
                       inter_arrival_time > target_level + peak_detection_threshold_;
  // Ordinary packets must be checked too, since the peak state ends by time passing and not by
  // another peak.
  if (!is_peak) return CheckPeakConditions();

  ZAMO_LOG(kLogVerbose) << "Audio Delay trace Timer ElapsedMs=" << ElapsedMs()
                        << "   num=" << peak_history_.size()
                        << "  inter_arrival_time=" << inter_arrival_time
                        << "  target_level=" << target_level
                        << "  MaxEffectivePeriod=" << MaxEffectivePeriod()
                        << "  max_peak_height_=" << max_peak_height_
                        << "   delay=" << packet_audio_length_ms_ * inter_arrival_time
                        << "   last_height=" << last_peak_height_
                        << "   interval=" << now - last_trace_time_ms_
                        << "   last_trace_time_ms_=" << last_trace_time_ms_
                        << "   max_period_ms_=" << max_period_ms_;

  const int delay_ms = packet_audio_length_ms_ * inter_arrival_time;
  // A first peak has nothing to be timed against, so outside peak mode it just starts the
  // stopwatch.
  if (!peak_period_stopwatch_) {
    // First peak: peak mode records it at once unless it is a large one.
    if (peak_mode_ && delay_ms <= kLargePeakMs) {
      AppendPeak({0, inter_arrival_time});
      last_peak_height_ = inter_arrival_time;
      last_trace_time_ms_ = now;
      last_peak_time_ms_ = now;
      max_peak_height_ = std::max(max_peak_height_, inter_arrival_time);
    }
    peak_period_stopwatch_ = tick_timer_->GetNewStopwatch();
    return CheckPeakConditions();
  }

  const uint64_t elapsed = peak_period_stopwatch_->ElapsedMs();
  // Another peak within the same tick has no measurable period and is dropped.
  if (elapsed == 0) return CheckPeakConditions();
  if (elapsed <= kMaxPeakIntervalMs) {
    if (!peak_mode_) {
      AppendPeak({elapsed, inter_arrival_time});
      peak_period_stopwatch_ = tick_timer_->GetNewStopwatch();
      return CheckPeakConditions();
    }
    Peak peak{elapsed, inter_arrival_time};
    if (now - last_trace_time_ms_ > kMergeIntervalMs) {
      last_trace_time_ms_ = now;
    } else if (last_peak_height_ >= inter_arrival_time || peak_history_.empty()) {
      return CheckPeakConditions();
    } else {
      // A taller peak within a second replaces the previous one.
      peak.period_ms += peak_history_.back().period_ms;
      peak_history_.pop_back();
    }
    AppendPeak(peak);
    if (delay_ms > kLargePeakMs) last_large_peak_time_ms_ = now;
    last_peak_time_ms_ = now;
    last_peak_height_ = inter_arrival_time;
    max_peak_height_ = std::max(max_peak_height_, inter_arrival_time);
    peak_period_stopwatch_ = tick_timer_->GetNewStopwatch();
    return CheckPeakConditions();
  }
  // After more than 10 seconds the peak is not recorded. Up to 20 seconds, or 26 in peak mode, the
  // history stays and timing restarts from this peak; beyond that the pattern is considered over.
  if (elapsed > (peak_mode_ ? kPeakModeResetIntervalMs : kResetIntervalMs)) {
    Reset();
  } else {
    last_peak_time_ms_ = now;
    peak_period_stopwatch_ = tick_timer_->GetNewStopwatch();
  }
  return CheckPeakConditions();
}

// Outside peak mode, peaks with periods of 4000 and 5000 ms keep the state alive until 10000 ms
// after the stopwatch last restarted.
bool DelayPeakDetector::CheckPeakConditions() {
  const size_t count = peak_history_.size();
  const uint64_t max_period = MaxPeakPeriod();
  // Must come before MaxEffectivePeriod, which falls back on this last non-zero value when the
  // history has no period of its own.
  if (max_period > 0) max_period_ms_ = max_period;
  if (peak_mode_) {
    peak_found_ = count >= 1 && ElapsedMs() <= MaxEffectivePeriod();
  } else {
    peak_found_ = count >= 2 && ElapsedMs() <= 2 * max_period;
  }
  return peak_found_;
}

}  // namespace rtcore_qos
