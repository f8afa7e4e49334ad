/*
 * Turns the counters gathered since the last statistics call into rates, then starts the interval
 * over. AdvanceTime supplies the played samples by which the rates are divided and drives the two
 * histogram loggers. FillNetworkStatistics reads first and clears last: it computes the rates,
 * hands them to LogSummary if that is enabled, condenses the waiting times, adds to the long-term
 * sums and ends in Reset. Those sums, the histogram loggers and the last decode remembered by
 * Stutter survive Reset and so span intervals.
 */
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/statistics_calculator.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/metrics.h"
#include "common/rtcore/rtc_base/time_utils.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/delay_manager.h"

namespace rtcore_qos {
namespace {

// Compared with >=, so a gap of exactly 200 ms does not count and 201 ms does.
constexpr int kStutterMinGapMs = 201;
constexpr int kComfortNoise = 2;
constexpr int64_t kSummaryIntervalMs = 30000;
constexpr int kUmaIntervalMs = 60000;

// Rates as whole percent.
uint64_t Percent(uint64_t q14) { return q14 * 100 / 16383; }

}  // namespace

void StatisticsCalculator::Stutter::Update(int64_t now_ms, uint16_t seq, uint32_t timestamp,
                                           int fs_hz, int speech_type) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The first decode has nothing to be measured against, and a pause that follows comfort noise is
  // expected; both only update the remembered state below.
  if (started_ && last_speech_type_ != kComfortNoise) {
    const int64_t khz = fs_hz > 0 ? fs_hz / 1000 : 16;
    const int64_t per20 = fs_hz > 0 ? khz * 20 : 320;
    int64_t gap = now_ms - last_decode_ms_;
    const uint32_t ts_diff = timestamp - last_timestamp_;
    // The cast back to 16 bits keeps the difference right across a wrap: from 65535 to 2 is 3
    // packets.
    const uint16_t seq_diff = static_cast<uint16_t>(seq - last_seq_);
    bool record = true;
    // At 16 kHz a jump of 4800 over one packet is 300 ms, 280 more than the packet explains, so a
    // gap of 500 ms counts as 220. The test on khz prevents a division by zero for rates below
    // 1000 Hz.
    if (ts_diff > seq_diff * per20 && khz > 0) {
      // A timestamp jump beyond 20 ms per packet (silence suppression) is not a stall.
      gap -= std::max<int64_t>(0, ts_diff / khz - int64_t{seq_diff} * 20);
      record = gap > 0;
    }
    if (record && gap >= kStutterMinGapMs) gaps_.push_back(gap);
  }
  started_ = true;
  last_decode_ms_ = now_ms;
  last_seq_ = seq;
  last_timestamp_ = timestamp;
  last_speech_type_ = speech_type;
}

// Leaves the gaps in place; they are dropped by Clear, which the owner's Reset calls.
void StatisticsCalculator::Stutter::Take(int32_t* count, int64_t* total_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  *count = static_cast<int32_t>(gaps_.size());
  int64_t total = 0;
  for (int64_t gap : gaps_) total += gap;
  *total_ms = total;
}

// Keeps the last decode's time and numbers, so a stall that spans two reporting intervals is still
// measured in full.
void StatisticsCalculator::Stutter::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  gaps_.clear();
}

StatisticsCalculator::PeriodicUmaLogger::PeriodicUmaLogger(const std::string& name,
                                                           int report_interval_ms, int max_value)
    : name_(name), report_interval_ms_(report_interval_ms), max_value_(max_value) {}

// Does not report, because Value is pure virtual here and the derived part is already gone. The
// final subclasses report in their own destructors.
StatisticsCalculator::PeriodicUmaLogger::~PeriodicUmaLogger() = default;

// Makes at most one report per call and carries the remainder over: at 59995 ms a step of 10
// reports and leaves 5 on the timer.
void StatisticsCalculator::PeriodicUmaLogger::AdvanceClock(int step_ms) {
  timer_ += step_ms;
  if (timer_ < report_interval_ms_) return;
  Report();
  Clear();
  timer_ -= report_interval_ms_;
}

void StatisticsCalculator::PeriodicUmaLogger::Report() {
  rtcore::histograms::Histogram* histogram =
      rtcore::histograms::GetCounts(name_, 1, max_value_, 50);
  if (histogram) rtcore::histograms::Add(histogram, Value());
}

StatisticsCalculator::StatisticsCalculator()
    : delayed_packet_outage_counter_("RtCore.Audio.DelayedPacketOutageEventsPerMinute",
                                     kUmaIntervalMs, 100),
      excess_buffer_delay_("RtCore.Audio.AverageExcessBufferDelayMs", kUmaIntervalMs, 1000) {}

StatisticsCalculator::~StatisticsCalculator() = default;

// Clears the per-interval counters but not the lost and discarded counts or the played time, which
// ResetLossCounters handles.
void StatisticsCalculator::Reset() {
  max_consecutive_expands_ = 0;
  secondary_decoded_samples_ = 0;
  preemptive_samples_ = 0;
  accelerate_samples_ = 0;
  added_zero_samples_ = 0;
  expanded_speech_samples_ = 0;
  expanded_noise_samples_ = 0;
  waiting_times_.clear();
  stutter_.Clear();
  min_ranking_level = -1;
  last_mode = -1;
  voice_activity_sum = 0;
  max_vad_value = 0;
  active_speech_decodes = 0;
  active_output_blocks = 0;
}

void StatisticsCalculator::ResetLossCounters() {
  discarded_packets_ = 0;
  lost_timestamps_ = 0;
  timestamps_since_last_report_ = 0;
}

void StatisticsCalculator::AdvanceTime(size_t num_samples, int fs_hz) {
  if (fs_hz <= 0) return;
  const uint64_t scaled = static_cast<uint64_t>(num_samples) * 1000;
  // Only whole milliseconds are accepted, so the loggers' clocks gather no rounding error: 480
  // samples at 48000 Hz are 10 ms. A refused block does not count as played time either.
  if (scaled % static_cast<uint64_t>(fs_hz) != 0) {
    ZAMO_LOG(kLogError) << num_samples * 1000 << " is not evenly divisible by " << fs_hz;
    return;
  }
  const int step_ms = static_cast<int>(scaled / static_cast<uint64_t>(fs_hz));
  delayed_packet_outage_counter_.AdvanceClock(step_ms);
  excess_buffer_delay_.AdvanceClock(step_ms);
  timestamps_since_last_report_ += static_cast<uint32_t>(num_samples);
  // Without a statistics call for more than 60 s of audio, the loss figures start afresh instead
  // of growing without bound.
  if (timestamps_since_last_report_ > static_cast<uint32_t>(fs_hz) * 60) ResetLossCounters();
}

void StatisticsCalculator::AddWaitingTime(int waiting_time_ms) {
  excess_buffer_delay_.RegisterSample(waiting_time_ms);
  // Keeps the newest 100 waits by dropping the oldest.
  if (waiting_times_.size() == kMaxWaitingTimes) waiting_times_.pop_front();
  waiting_times_.push_back(waiting_time_ms);
}

void StatisticsCalculator::LogPacketOutage(int outage_ms) {
  // Shared by all instances, so the name is looked up only until a histogram has been found; a
  // null result is tried again at the next outage.
  static std::atomic<rtcore::histograms::Histogram*> histogram{nullptr};
  rtcore::histograms::Histogram* h = histogram.load();
  if (!h) {
    rtcore::histograms::Histogram* made =
        rtcore::histograms::GetCounts("RtCore.Audio.DelayedPacketOutageEventMs", 1, 2000, 100);
    // If another thread stored its pointer first, the exchange fails and the reload picks up that
    // one.
    histogram.compare_exchange_strong(h, made);
    h = histogram.load();
  }
  if (h) rtcore::histograms::Add(h, outage_ms);
  delayed_packet_outage_counter_.RegisterSample();
}

// The order of the tests replaces a check for a zero denominator: 0 over 0 gives 0, and anything
// else over 0 falls into the second test and gives 16384, which is 1.0. In between, 160 of 48000
// samples give 54. The shift is done in 64 bits so that large counts do not overflow, and a result
// of 1 is reported as 0.
uint16_t StatisticsCalculator::CalculateQ14Ratio(size_t numerator, uint32_t denominator) {
  if (numerator == 0) return 0;
  if (numerator >= denominator) return 1 << 14;
  const uint64_t ratio = (static_cast<uint64_t>(numerator) << 14) / denominator;
  return ratio == 1 ? 0 : static_cast<uint16_t>(ratio);
}

void StatisticsCalculator::FillNetworkStatistics(int fs_hz, size_t buffered_samples,
                                                 size_t samples_per_packet, int target_arq_lag_ms,
                                                 const DelayManager& delay_manager,
                                                 size_t packet_length_samples,
                                                 NetworkStatistics* stats) {
  // Returning here leaves the interval open: no counter is cleared.
  if (fs_hz <= 0 || !stats) return;
  stats->added_zero_samples = added_zero_samples_;
  stats->current_buffer_size_ms = static_cast<uint16_t>(buffered_samples * 1000 / fs_hz);
  // Also used to turn the packet length into milliseconds: 960 samples at 48 kHz are 20 ms, and a
  // target level of 640 shifted down by 8 is 2 whole packets, so the preferred size is 40 ms.
  const size_t samples_per_ms = static_cast<size_t>(fs_hz / 1000);
  // A rate below 1 kHz would divide by zero here.
  stats->preferred_buffer_size_ms =
      samples_per_ms == 0 ? 0
                          : static_cast<uint16_t>((packet_length_samples / samples_per_ms) *
                                                  (delay_manager.TargetLevel() >> 8));
  stats->jitter_peaks_found = delay_manager.HasDelayPeak();
  // Clamped before the cast, since converting a double outside the range of int32_t is undefined.
  const double drift = delay_manager.ClockDriftPpm();
  stats->clockdrift_ppm = static_cast<int32_t>(
      std::clamp(drift, static_cast<double>(std::numeric_limits<int32_t>::min()),
                 static_cast<double>(std::numeric_limits<int32_t>::max())));

  // One denominator for all the rates, so they can be compared with each other.
  const uint32_t d = timestamps_since_last_report_;
  stats->packet_loss_rate = CalculateQ14Ratio(lost_timestamps_, d);
  stats->packet_discard_rate = CalculateQ14Ratio(samples_per_packet * discarded_packets_, d);
  stats->accelerate_rate = CalculateQ14Ratio(accelerate_samples_, d);
  stats->preemptive_rate = CalculateQ14Ratio(preemptive_samples_, d);
  stats->expand_rate = CalculateQ14Ratio(expanded_speech_samples_ + expanded_noise_samples_, d);
  stats->speech_expand_rate = CalculateQ14Ratio(expanded_speech_samples_, d);
  stats->secondary_decoded_rate = CalculateQ14Ratio(secondary_decoded_samples_, d);

  stats->max_consecutive_expands = max_consecutive_expands_;
  stats->min_ranking_level = min_ranking_level;
  stats->voice_activity_sum = voice_activity_sum;
  stats->max_vad_value = max_vad_value;
  stats->active_speech_decodes = active_speech_decodes;
  stats->active_output_blocks = active_output_blocks;
  stats->last_mode = last_mode;
  stats->auto_adjust_delay_level = delay_manager.AutoAdjustDelayLevel();
  stats->auto_adjust_target_delay_ms = delay_manager.AutoAdjustTargetDelayMs();
  stutter_.Take(&stats->stutter_count, &stats->stutter_total_ms);

  // Must come after the rates are filled in and before the verbose line below, which uses the
  // count and the expand sum updated by this call.
  if (QivGlobalConfig::qos_config.enable_audio_25k_3red_nack.load()) LogSummary(*stats);

  if (waiting_times_.empty()) {
    // -1 tells an interval without any waits apart from one whose waits were 0 ms.
    stats->mean_waiting_time_ms = stats->median_waiting_time_ms = stats->min_waiting_time_ms =
        stats->max_waiting_time_ms = -1;
  } else {
    // Sorting in place loses the arrival order that AddWaitingTime relies on to drop the oldest
    // entry; this is harmless because Reset empties the queue at the end of this call.
    std::sort(waiting_times_.begin(), waiting_times_.end());
    const size_t n = waiting_times_.size();
    // With 5 entries both indices are 2, the middle one; with 4 they are 2 and 1, whose values are
    // averaged.
    stats->median_waiting_time_ms = (waiting_times_[n / 2] + waiting_times_[(n - 1) / 2]) / 2;
    stats->min_waiting_time_ms = waiting_times_.front();
    stats->max_waiting_time_ms = waiting_times_.back();
    double sum = 0;
    for (int w : waiting_times_) sum += w;
    stats->mean_waiting_time_ms = static_cast<int32_t>(sum / static_cast<double>(n));
  }

  sum_current_ms_ += stats->current_buffer_size_ms;
  sum_preferred_ms_ += stats->preferred_buffer_size_ms;
  sum_loss_ += stats->packet_loss_rate;
  sum_arq_lag_ += target_arq_lag_ms;
  sum_max_expands_ += max_consecutive_expands_;
  // The averages are over the summarised calls; before the first one, over this call alone.
  const float count = report_count_ == 0 ? 1.0f : static_cast<float>(report_count_);
  ZAMO_LOG(kLogVerbose) << "AUDIOJBSTA: er=" << stats->expand_rate * 100 / 16384.0f
                        << ", avger=" << sum_expand_ / count * 100 / 16384.0f
                        << ", tar=" << sum_preferred_ms_ / count << ", iatms="
                        << (static_cast<float>(sum_preferred_ms_) - sum_arq_lag_) / count
                        << ", buf=" << sum_current_ms_ / count
                        << ", arqlag=" << static_cast<float>(target_arq_lag_ms)
                        << ", excum=" << sum_max_expands_ / count
                        << ", loss=" << sum_loss_ / count * 100 / 16384.0f;

  // The new interval starts only now, after the rates and the log have read the counters. These
  // three are cleared by hand because Reset leaves them alone.
  timestamps_since_last_report_ = 0;
  discarded_packets_ = 0;
  lost_timestamps_ = 0;
  Reset();
}

// Adds this call's rates to the long-term sums each time, but logs only when the interval has
// passed.
void StatisticsCalculator::LogSummary(const NetworkStatistics& stats) {
  ++report_count_;
  sum_discard_ += stats.packet_discard_rate;
  sum_accelerate_ += stats.accelerate_rate;
  sum_preemptive_ += stats.preemptive_rate;
  sum_expand_ += stats.expand_rate;
  sum_speech_expand_ += stats.speech_expand_rate;
  sum_secondary_ += stats.secondary_decoded_rate;
  const int64_t now = rtc::MonotonicMillis();
  // Zero means that no summary period has begun; the first call only starts the clock.
  if (last_summary_ms_ == 0) {
    last_summary_ms_ = now;
    return;
  }
  if (now - last_summary_ms_ < kSummaryIntervalMs) return;
  // At least 1, because the count was raised above, so the divisions are defined. Each call weighs
  // the same in these averages, however much audio it covered.
  const uint64_t n = report_count_;
  ZAMO_LOG(kLogVerbose) << "[" << stats.ssrc << "]:"
                        << " Global audiojb status discard:" << Percent(sum_discard_ / n)
                        << " accelerate:" << Percent(sum_accelerate_ / n)
                        << " preemptive:" << Percent(sum_preemptive_ / n)
                        << " expand:" << Percent(sum_expand_ / n)
                        << " expand_rate:" << Percent(sum_speech_expand_ / n)
                        << " secondary_rate:" << Percent(sum_secondary_ / n) << " ref:" << n;
  // The line above averages over all summarised calls; this one shows the current call alone.
  ZAMO_LOG(kLogVerbose) << "[" << stats.ssrc << "]:"
                        << " Local audiojb status discard:" << Percent(stats.packet_discard_rate)
                        << " accelerate:" << Percent(stats.accelerate_rate)
                        << " preemptive:" << Percent(stats.preemptive_rate)
                        << " expand:" << Percent(stats.expand_rate)
                        << " expand_rate:" << Percent(stats.speech_expand_rate)
                        << " cumu_expand:" << stats.max_consecutive_expands
                        << " secondary_rate:" << Percent(stats.secondary_decoded_rate);
  // Advancing by the interval rather than to the current time keeps a steady 30 s grid: a summary
  // logged at 31 s is followed by one due at 60 s, not 61. After a long pause, successive calls
  // log until the grid has caught up.
  last_summary_ms_ += kSummaryIntervalMs;
}

}  // namespace rtcore_qos
