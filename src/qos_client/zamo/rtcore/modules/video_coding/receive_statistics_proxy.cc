/*
 * Gathers the statistics of one received video stream from callbacks on packets, RTCP, frame
 * completion, decoding and rendering. The callbacks write either straight into stats_ or into
 * counters, rate estimators and intervals, and crit_ guards them all; helpers ending in Locked
 * expect the caller to hold it. GetStats refreshes the rates and returns a copy, while
 * GetStatsWithDeltas also computes changes since its previous call and restarts the intervals, so
 * it should have a single regular caller. Averages over the whole lifetime are written to the log
 * on destruction.
 */
#include "qos_client/zamo/rtcore/modules/video_coding/receive_statistics_proxy.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "common/rtcore/rtc_base/checks.h"
#include "common/rtcore/rtc_base/clock.h"
#include "common/rtcore/rtc_base/rate_tracker.h"
#include "qos_client/zamo/rtcore/common_types/encoded_image.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"

namespace rtcore_qos {
namespace {

constexpr int64_t kRateWindowMs = 1000;
constexpr float kRateScale = 1000.0f;
// Ten buckets of 100 ms cover 1000 ms, the same span GetStatsLocked asks the tracker for, so
// change these together with kRateWindowMs.
constexpr int64_t kByteRateBucketMs = 100;
constexpr size_t kByteRateBuckets = 10;
constexpr int64_t kFreqOffsetProcessIntervalMs = 40000;
// Lifetime averages with fewer samples than this are left out of the log.
constexpr int kMinRequiredSamples = 200;
constexpr int64_t kMinReportBlockAgeMs = 10000;
// Serves both as the upper limit for a plausible frequency estimate and as the sample recorded
// when the estimate is not plausible.
constexpr int kFreqOffsetOutOfRange = 10000;
constexpr double kRtpClockKhz = 90.0;
constexpr int64_t kMaxDecodeLagMs = 3600000;
constexpr uint8_t kScreenContent = 1;

// Cuts a 64-bit byte counter to its low half. Differences between two such values stay right
// across a wrap as long as fewer than 2^32 bytes were added in between.
uint32_t Low32(uint64_t value) { return static_cast<uint32_t>(value); }

}  // namespace

// The byte tracker runs on the proxy's clock rather than the steady clock.
class ReceiveStatisticsProxy::ClockRateTracker : public rtc::RateTracker {
 public:
  explicit ClockRateTracker(rtcore::Clock* clock)
      : rtc::RateTracker(kByteRateBucketMs, kByteRateBuckets), clock_(clock) {}

 protected:
  // With the injected clock, simulated time drives the bitrate just as it drives the other rates.
  int64_t Time() const override { return clock_->NowMillis(); }

 private:
  rtcore::Clock* const clock_;
};

QualityThreshold::QualityThreshold(int low_threshold, int high_threshold, float fraction,
                                   int max_measurements)
    : low_threshold_(low_threshold),
      high_threshold_(high_threshold),
      fraction_(fraction),
      max_measurements_(max_measurements) {
  // A failed RTC_CHECK ends the process, so limits have to be valid when the object is built. The
  // sets used by ReceiveStatisticsProxy pass, for example 12 < 14 with fraction 0.8 and 10
  // measurements.
  RTC_CHECK(fraction > 0.5f);
  RTC_CHECK(max_measurements > 1);
  RTC_CHECK(low_threshold < high_threshold);
}

// Gives high states as a share of the certain ones, so 3 high out of 4 certain is 0.75. The
// separate zero test matters when the caller passes a minimum of 0.
std::optional<double> QualityThreshold::HighShare(int min_required_samples) const {
  // Without certain states the share would be 0 / 0.
  if (num_certain_states_ < min_required_samples || num_certain_states_ == 0) return std::nullopt;
  return static_cast<double>(num_high_states_) / num_certain_states_;
}

// Returns -1 for "not enough samples", which callers test for before logging. The mean is cut to a
// whole number: a sum of 500 over 200 samples gives 2.
int ReceiveStatisticsProxy::SampleCounter::Avg(int64_t min_required_samples) const {
  if (num_samples < min_required_samples || num_samples == 0) return -1;
  return static_cast<int>(sum / num_samples);
}

// The clock is not owned and must outlive the proxy, since the destructor still reads it through
// LogSummary.
ReceiveStatisticsProxy::ReceiveStatisticsProxy(uint32_t ssrc, uint32_t rtx_ssrc,
                                               rtcore::Clock* clock)
    : clock_(clock),
      start_ms_(clock->NowMillis()),
      decode_fps_estimator_(kRateWindowMs, kRateScale),
      renders_fps_estimator_(kRateWindowMs, kRateScale),
      total_byte_tracker_(std::make_unique<ClockRateTracker>(clock)),
      freq_offset_counter_(clock, nullptr, kFreqOffsetProcessIntervalMs),
      fps_threshold_(12, 14, 0.8f, 10),
      qp_threshold_(60, 70, 0.8f, 10),
      variance_threshold_(1, 2, 0.8f, 15) {
  stats_.ssrc = ssrc;
  // An RTX SSRC of 0 means there is no such stream. The entry has to exist from the start, because
  // DataCountersUpdated ignores any SSRC it cannot find here.
  if (rtx_ssrc != 0) rtx_stats_[rtx_ssrc] = StreamDataCounters();
}

ReceiveStatisticsProxy::~ReceiveStatisticsProxy() { LogSummary(); }

void ReceiveStatisticsProxy::LogSummary() {
  rtc::ScopedCriticalSection lock(&crit_);
  const int64_t now_ms = clock_->NowMillis();
  const int loss = LossPercentLocked();
  // The loss figure needs a first report at least 10 seconds old and at least one sequence number
  // counted between reports.
  if (first_report_block_time_ms_ != -1 &&
      now_ms - first_report_block_time_ms_ >= kMinReportBlockAgeMs && loss != -1) {
    ZAMO_LOG(kLogInfo) << "RtCore.Video.ReceivedPacketsLostInPercent " << loss;
  }
  const int width = render_width_counter_.Avg(kMinRequiredSamples);
  const int height = render_height_counter_.Avg(kMinRequiredSamples);
  // Width and height are sampled together in OnRenderedFrame, so their counts match and testing
  // the width covers both.
  if (width != -1) {
    ZAMO_LOG(kLogInfo) << "RtCore.Video.ReceivedWidthInPixels " << width;
    ZAMO_LOG(kLogInfo) << "RtCore.Video.ReceivedHeightInPixels " << height;
  }
  const int sync_offset = sync_offset_counter_.Avg(kMinRequiredSamples);
  if (sync_offset != -1) ZAMO_LOG(kLogInfo) << "RtCore.Video.AVSyncOffsetInMs " << sync_offset;
  const AggregatedStats freq_offset = freq_offset_counter_.Stats();
  if (freq_offset.num_samples > 0) {
    ZAMO_LOG(kLogInfo) << "RtCore.Video.RtpToNtpFreqOffsetInKhz, "
                       << freq_offset.ToStringWithMultiplier(1);
  }
  const int total_frames = stats_.key_frame_count + stats_.delta_frame_count;
  // The minimum also keeps the division away from zero. Adding half the divisor rounds to nearest:
  // 5 key frames out of 300 give (5000 + 150) / 300 = 17 permille.
  if (total_frames >= kMinRequiredSamples) {
    ZAMO_LOG(kLogInfo) << "RtCore.Video.KeyFramesReceivedInPermille "
                       << (stats_.key_frame_count * 1000 + total_frames / 2) / total_frames;
  }
  const struct {
    const char* text;
    const SampleCounter& counter;
  } averages[] = {
      {"RtCore.Video.Decoded.Vp8.Qp ", qp_vp8_counter_},
      {"RtCore.Video.DecodeTimeInMs ", decode_time_counter_},
      {"RtCore.Video.JitterBufferDelayInMs ", jitter_buffer_delay_counter_},
      {"RtCore.Video.TargetDelayInMs ", target_delay_counter_},
      {"RtCore.Video.CurrentDelayInMs ", current_delay_counter_},
      {"RtCore.Video.EndToEndDelayInMs ", e2e_delay_counter_},
  };
  for (const auto& average : averages) {
    const int value = average.counter.Avg(kMinRequiredSamples);
    if (value != -1) ZAMO_LOG(kLogInfo) << average.text << value;
  }
}

// Works in two steps, first a rounded fraction of 255, then a percentage cut to a whole number.
// With 5 lost of 100, (1275 + 50) / 100 = 13 and 1300 / 255 = 5; with 1 lost of 1000 the fraction
// is already 0. Returns -1 when nothing was counted, which is different from no loss.
int ReceiveStatisticsProxy::LossPercentLocked() const {
  if (report_sequence_numbers_ == 0) return -1;
  const int64_t n = report_sequence_numbers_;
  const int64_t fraction = (static_cast<int64_t>(report_lost_) * 255 + n / 2) / n;
  return static_cast<int>(fraction * 100 / 255);
}

void ReceiveStatisticsProxy::UpdateNetworkFpsLocked(int64_t now_ms) {
  // Drops entries older than the window but keeps one exactly 1000 ms old: at time 5000, keys
  // below 4000 go and 4000 stays. What remains is the number of frames in the last second.
  frame_window_.erase(frame_window_.begin(), frame_window_.lower_bound(now_ms - kRateWindowMs));
  stats_.network_fps = static_cast<int>(frame_window_.size());
}

ReceiveStats ReceiveStatisticsProxy::GetStatsLocked() {
  const int64_t now_ms = clock_->NowMillis();
  // The window is trimmed on reading too; otherwise network_fps would keep its last value once
  // frames stop coming.
  UpdateNetworkFpsLocked(now_ms);
  stats_.decode_fps = static_cast<int>(decode_fps_estimator_.Rate(now_ms).value_or(0));
  stats_.render_fps = static_cast<int>(renders_fps_estimator_.Rate(now_ms).value_or(0));
  // The tracker counts bytes per second, hence the factor 8.
  stats_.recv_bitrate_bps =
      static_cast<int>(total_byte_tracker_->RateOverInterval(kRateWindowMs) * 8);
  return stats_;
}

ReceiveStats ReceiveStatisticsProxy::GetStats() {
  rtc::ScopedCriticalSection lock(&crit_);
  return GetStatsLocked();
}

ReceiveStats ReceiveStatisticsProxy::GetStatsWithDeltas() {
  rtc::ScopedCriticalSection lock(&crit_);
  const StreamDataCounters& rtp = stats_.rtp_counters;
  // The order here must match the deltas array below, since the loop pairs current, previous_ and
  // deltas by index alone.
  const uint32_t current[10] = {
      rtp.transmitted.packets,
      Low32(rtp.transmitted.payload_bytes),
      rtp.fec.packets,
      Low32(rtp.fec.payload_bytes),
      rtp.retransmitted.packets,
      Low32(rtp.retransmitted.payload_bytes),
      stats_.rtcp_type_counts.nack_requests,
      stats_.rtcp_type_counts.nack_packets,
      static_cast<uint32_t>(frames_output_),
      static_cast<uint32_t>(frames_inserted_),
  };
  int* const deltas[10] = {
      &stats_.media_packets_delta,         &stats_.media_payload_bytes_delta,
      &stats_.fec_packets_delta,           &stats_.fec_payload_bytes_delta,
      &stats_.retransmitted_packets_delta, &stats_.retransmitted_payload_bytes_delta,
      &stats_.nack_requests_delta,         &stats_.nack_packets_delta,
      &stats_.frames_output_delta,         &stats_.frames_inserted_delta,
  };
  // The subtraction is unsigned, so a wrapped counter still gives the right step: from 4294967290
  // to 10 is 16. The results stay in stats_, so GetStats keeps returning them until the next call
  // of this method.
  for (int i = 0; i < 10; ++i) {
    *deltas[i] = static_cast<int>(current[i] - previous_[i]);
    previous_[i] = current[i];
  }

  // Takes an interval's summary and starts a new interval.
  auto take = [](SampleInterval& interval) {
    const IntervalSummary summary = interval.Summary();
    interval.Reset();
    return summary;
  };
  stats_.decode_lag_avg_ms = take(decode_lag_interval_).average;
  const IntervalSummary complete_gap = take(complete_gap_interval_);
  stats_.complete_gap_min_ms = complete_gap.min;
  stats_.complete_gap_max_ms = complete_gap.max;
  const IntervalSummary decode_gap = take(decode_gap_interval_);
  stats_.decode_gap_min_ms = decode_gap.min;
  stats_.decode_gap_max_ms = decode_gap.max;
  const IntervalSummary render_gap = take(render_gap_interval_);
  stats_.render_gap_min_ms = render_gap.min;
  stats_.render_gap_max_ms = render_gap.max;
  stats_.completion_delay_avg_ms = take(completion_delay_interval_).average;
  stats_.pull_gap_max_ms = take(pull_gap_interval_).max;

  stats_.decode_errors_recent = decode_errors_recent_;
  stats_.decode_errors_total = decode_errors_total_;
  // Only the recent count restarts; the total runs on for the life of the proxy.
  decode_errors_recent_ = 0;
  // Comes last because it returns a copy of stats_, which must already hold the deltas and
  // interval values.
  return GetStatsLocked();
}

void ReceiveStatisticsProxy::SetPayloadType(int payload_type) {
  rtc::ScopedCriticalSection lock(&crit_);
  stats_.payload_type = payload_type;
}

void ReceiveStatisticsProxy::SetDecoderName(const char* decoder_name) {
  rtc::ScopedCriticalSection lock(&crit_);
  stats_.decoder_name = decoder_name ? decoder_name : "";
}

void ReceiveStatisticsProxy::SetNoPackets(bool no_packets) {
  rtc::ScopedCriticalSection lock(&crit_);
  stats_.no_packets = no_packets;
}

// Keeps qp_sum and decoded_frames covering the same frames, so that dividing them gives a mean QP.
// If three frames came without QP and the fourth has 30, the count restarts at 1 with a sum of 30.
// A later frame without QP clears the sum, and the next one with QP starts over.
void ReceiveStatisticsProxy::OnDecoded(std::optional<uint8_t> qp, uint8_t content_type) {
  rtc::ScopedCriticalSection lock(&crit_);
  const int previous = stats_.decoded_frames++;
  if (qp) {
    if (!stats_.qp_sum) {
      if (previous != 0) {
        ZAMO_LOG(kLogWarning) << "Frames decoded was not 1 when first qp value was received.";
        stats_.decoded_frames = 1;
      }
      stats_.qp_sum = 0;
    }
    *stats_.qp_sum += *qp;
  } else if (stats_.qp_sum) {
    ZAMO_LOG(kLogWarning) << "QP sum was already set and no QP was given for a frame.";
    stats_.qp_sum.reset();
  }
  last_content_type_ = content_type;
  const int64_t now_ms = clock_->NowMillis();
  decode_fps_estimator_.Update(1, now_ms);
  // The first frame has no predecessor and so adds no gap; the pull, completion and render gaps
  // work the same way.
  if (last_decoded_ms_) decode_gap_interval_.Add(static_cast<int>(now_ms - *last_decoded_ms_));
  last_decoded_ms_ = now_ms;
}

void ReceiveStatisticsProxy::OnRenderedFrame(int width, int height, int64_t ntp_time_ms) {
  rtc::ScopedCriticalSection lock(&crit_);
  const int64_t now_ms = clock_->NowMillis();
  renders_fps_estimator_.Update(1, now_ms);
  ++stats_.rendered_frames;
  stats_.width = width;
  stats_.height = height;
  render_width_counter_.Add(width);
  render_height_counter_.Add(height);
  if (ntp_time_ms > 0) {
    const int64_t delay_ms = clock_->NowNtpMillis() - ntp_time_ms;
    // A negative delay, as from clocks that disagree, is dropped. Screen content is left out as
    // well, judged by the type given with the latest decoded frame.
    if (delay_ms >= 0 && last_content_type_ != kScreenContent) e2e_delay_counter_.Add(delay_ms);
  }
  if (last_rendered_ms_) render_gap_interval_.Add(static_cast<int>(now_ms - *last_rendered_ms_));
  last_rendered_ms_ = now_ms;
}

void ReceiveStatisticsProxy::OnSyncOffset(int64_t sync_offset_ms, int delay0, int delay1,
                                          int delay2, int delay3, double estimated_freq_khz) {
  rtc::ScopedCriticalSection lock(&crit_);
  // The average uses the size of the offset so that audio leading and lagging do not cancel: +40
  // and -40 average 40. The value in stats_ keeps its sign.
  sync_offset_counter_.Add(std::llabs(sync_offset_ms));
  stats_.av_offset_ms = static_cast<int>(sync_offset_ms);
  stats_.sync_delays[0] = delay0;
  stats_.sync_delays[1] = delay1;
  stats_.sync_delays[2] = delay2;
  stats_.sync_delays[3] = delay3;
  int offset_khz = kFreqOffsetOutOfRange;
  if (estimated_freq_khz > 0.0 && estimated_freq_khz < kFreqOffsetOutOfRange) {
    // Rounds the distance from 90 kHz to the nearest whole kHz: 90.4 gives 0 and 90.6 gives 1.
    offset_khz = static_cast<int>(std::fabs(estimated_freq_khz - kRtpClockKhz) + 0.5);
  }
  freq_offset_counter_.Add(offset_khz);
}

void ReceiveStatisticsProxy::OnBeforeDecode(const EncodedImage& image,
                                            const CodecSpecificInfo* codec_specific_info) {
  rtc::ScopedCriticalSection lock(&crit_);
  // A QP of -1 marks an unknown value and would pull the average down.
  if (codec_specific_info && codec_specific_info->codecType == kVideoCodecVP8 && image.qp_ != -1) {
    qp_vp8_counter_.Add(image.qp_);
  }
}

void ReceiveStatisticsProxy::OnDecodeLag(int64_t lag_ms) {
  rtc::ScopedCriticalSection lock(&crit_);
  const bool in_range = lag_ms >= 0 && lag_ms <= kMaxDecodeLagMs;
  // A lag below zero or above one hour is recorded as 0 rather than skipped, so it still counts as
  // a sample in the interval's average.
  decode_lag_interval_.Add(in_range ? static_cast<int>(lag_ms) : 0);
}

void ReceiveStatisticsProxy::OnDecodeError() {
  rtc::ScopedCriticalSection lock(&crit_);
  ++decode_errors_recent_;
  ++decode_errors_total_;
}

void ReceiveStatisticsProxy::OnFramePulled() {
  rtc::ScopedCriticalSection lock(&crit_);
  const int64_t now_ms = clock_->NowMillis();
  if (last_pulled_ms_) pull_gap_interval_.Add(static_cast<int>(now_ms - *last_pulled_ms_));
  last_pulled_ms_ = now_ms;
}

void ReceiveStatisticsProxy::OnFrameCompleted(bool is_key_frame, uint64_t size_bytes,
                                              int64_t received_time_ms) {
  rtc::ScopedCriticalSection lock(&crit_);
  if (is_key_frame) {
    ++stats_.key_frame_count;
  } else {
    ++stats_.delta_frame_count;
  }
  const int64_t now_ms = clock_->NowMillis();
  frame_window_.emplace(now_ms, size_bytes);
  // Trimming on each insertion keeps the window from growing when nobody reads the statistics.
  UpdateNetworkFpsLocked(now_ms);
  if (last_completed_ms_) {
    complete_gap_interval_.Add(static_cast<int>(now_ms - *last_completed_ms_));
  }
  last_completed_ms_ = now_ms;
  // A receive time later than now counts as no delay.
  completion_delay_interval_.Add(static_cast<int>(std::max<int64_t>(0, now_ms - received_time_ms)));
}

void ReceiveStatisticsProxy::OnDiscardedPackets(int discarded_packets) {
  rtc::ScopedCriticalSection lock(&crit_);
  stats_.dropped_packets = discarded_packets;
}

void ReceiveStatisticsProxy::OnFrameCounts(int key_frames, int delta_frames) {
  rtc::ScopedCriticalSection lock(&crit_);
  // Replaces the counts outright, including what OnFrameCompleted has added so far.
  stats_.key_frame_count = key_frames;
  stats_.delta_frame_count = delta_frames;
}

// Expects running totals, not increments; GetStatsWithDeltas does the subtraction.
void ReceiveStatisticsProxy::OnFrameBufferCounts(int frames_output, int frames_inserted) {
  rtc::ScopedCriticalSection lock(&crit_);
  frames_output_ = frames_output;
  frames_inserted_ = frames_inserted;
}

void ReceiveStatisticsProxy::OnTimings(int decode_ms, int max_decode_ms, int current_delay_ms,
                                       int target_delay_ms, int jitter_buffer_ms,
                                       int min_playout_delay_ms, int render_delay_ms) {
  rtc::ScopedCriticalSection lock(&crit_);
  stats_.decode_ms = decode_ms;
  stats_.max_decode_ms = max_decode_ms;
  stats_.current_delay_ms = current_delay_ms;
  stats_.target_delay_ms = target_delay_ms;
  stats_.jitter_buffer_ms = jitter_buffer_ms;
  stats_.min_playout_ms = min_playout_delay_ms;
  stats_.render_delay_ms = render_delay_ms;
  // The fields in stats_ show only the latest timings, while these counters feed the lifetime
  // averages in LogSummary.
  decode_time_counter_.Add(decode_ms);
  jitter_buffer_delay_counter_.Add(jitter_buffer_ms);
  target_delay_counter_.Add(target_delay_ms);
  current_delay_counter_.Add(current_delay_ms);
}

// Turns the cumulative values of successive reports into sums for LossPercentLocked. The first
// report only sets the baseline. If the highest sequence number then goes from 1000 to 1100 and
// the loss from 10 to 15, 100 and 5 are added.
void ReceiveStatisticsProxy::StatisticsUpdated(const RtcpStatistics& statistics, uint32_t ssrc) {
  rtc::ScopedCriticalSection lock(&crit_);
  if (ssrc != stats_.ssrc) return;
  stats_.rtcp_report = statistics;
  if (has_report_block_) {
    const int64_t sequence_numbers =
        static_cast<int64_t>(statistics.extended_highest_sequence_number) -
        last_report_block_.extended_highest_sequence_number;
    const int64_t lost =
        static_cast<int64_t>(statistics.cumulative_lost) - last_report_block_.cumulative_lost;
    // If either value went backwards, neither is added, so both sums cover the same reports. The
    // baseline still moves to the new report, and counting resumes from there.
    if (sequence_numbers >= 0 && lost >= 0) {
      report_sequence_numbers_ += static_cast<uint32_t>(sequence_numbers);
      report_lost_ += static_cast<uint32_t>(lost);
    }
  }
  last_report_block_ = statistics;
  has_report_block_ = true;
  // -1 means no report yet, so only the first one sets the time that LogSummary measures from.
  if (first_report_block_time_ms_ == -1) first_report_block_time_ms_ = clock_->NowMillis();
}

void ReceiveStatisticsProxy::CNameChanged(const char* cname, uint32_t ssrc) {
  rtc::ScopedCriticalSection lock(&crit_);
  // A null name leaves the stored one as it is.
  if (ssrc != stats_.ssrc || !cname) return;
  stats_.cname = cname;
}

void ReceiveStatisticsProxy::RtcpPacketTypesCounterUpdated(
    uint32_t ssrc, const RtcpPacketTypeCounter& packet_counter) {
  rtc::ScopedCriticalSection lock(&crit_);
  if (ssrc != stats_.ssrc) return;
  stats_.rtcp_type_counts = packet_counter;
}

// Counters arrive as totals per SSRC, so only the growth since the stored copy goes into the
// bitrate. A rise from 1500 to 2700 bytes adds 1200, and a repeated update adds nothing. Media and
// RTX streams feed the same tracker, so recv_bitrate_bps covers both, with headers and padding.
void ReceiveStatisticsProxy::DataCountersUpdated(const StreamDataCounters& counters,
                                                 uint32_t ssrc) {
  rtc::ScopedCriticalSection lock(&crit_);
  StreamDataCounters* stored = nullptr;
  if (ssrc == stats_.ssrc) {
    stored = &stats_.rtp_counters;
  } else {
    auto it = rtx_stats_.find(ssrc);
    if (it == rtx_stats_.end()) return;
    stored = &it->second;
  }
  auto total_bytes = [](const StreamDataCounters& c) {
    return static_cast<int64_t>(c.transmitted.header_bytes + c.transmitted.payload_bytes +
                                c.transmitted.padding_bytes);
  };
  const int64_t added = total_bytes(counters) - total_bytes(*stored);
  // Totals that fell add no sample, but they still replace the stored copy and become the base for
  // the next difference.
  if (added > 0) total_byte_tracker_->AddSamples(added);
  *stored = counters;
}

void ReceiveStatisticsProxy::OnRttUpdate(int64_t avg_rtt_ms, int64_t /*max_rtt_ms*/) {
  rtc::ScopedCriticalSection lock(&crit_);
  avg_rtt_ms_ = avg_rtt_ms;
}

}  // namespace rtcore_qos
