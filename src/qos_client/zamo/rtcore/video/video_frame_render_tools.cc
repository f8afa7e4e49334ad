/*
 * Measures, at each pull, the gap since the previous pull and the step in render time, and feeds
 * both into threshold counters. The first frame only sets the baselines; a later one may log a
 * stall and, once the report period has passed, a summary line. A summary restarts the counters,
 * while the frame total runs on and is compared with its value at the last report. The track type
 * has to be set before the pulls for the longer screen-share limit to apply.
 */
#include "qos_client/zamo/rtcore/video/video_frame_render_tools.h"

#include <algorithm>
#include <sstream>

#include "qos_client/zamo/rtcore/common_types/zamo_log.h"

namespace rtcore_qos {
namespace {

constexpr int64_t kStallMs = 300;
constexpr int64_t kScreenShareStallMs = 800;
constexpr int64_t kIntervalThresholdsMs[] = {200, 400, 1000};
constexpr int64_t kReportPeriodMs = 80000;
constexpr uint64_t kReportPeriodSeconds = 80;

std::string Counters(const HistoryIntervalLog& log) {
  std::ostringstream out;
  for (size_t i = 0; i < log.size(); ++i) out << log.count(i) << " ";
  return out.str();
}

}  // namespace

void HistoryIntervalLog::SetThresholds(const int64_t* thresholds_ms, size_t count) {
  num_thresholds_ = std::min(count, kMaxThresholds);
  std::copy(thresholds_ms, thresholds_ms + num_thresholds_, thresholds_ms_);
  ResetCounters();
}

void HistoryIntervalLog::AddSample(int64_t interval_ms) {
  if (interval_ms <= 0) interval_ms = 1;
  for (size_t i = 0; i < num_thresholds_; ++i) {
    // The counters overlap: with limits 200, 400 and 1000, a 500 ms interval raises the first two
    // and a 1200 ms interval raises all three.
    if (thresholds_ms_[i] <= interval_ms) ++counters_[i];
  }
}

void HistoryIntervalLog::ResetCounters() { std::fill(counters_, counters_ + kMaxThresholds, 0); }

void VideoFrameRenderTools::SetStreamInfo(const std::string& track_id, uint32_t ssrc,
                                          int track_type) {
  track_id_ = track_id;
  ssrc_ = ssrc;
  track_type_ = track_type;
}

void VideoFrameRenderTools::OnFramePulled(int64_t now_ms, int64_t render_time_ms,
                                          uint16_t picture_id) {
  if (!initialized_) {
    initialized_ = true;
    pull_intervals_.SetThresholds(kIntervalThresholdsMs, std::size(kIntervalThresholdsMs));
    render_intervals_.SetThresholds(kIntervalThresholdsMs, std::size(kIntervalThresholdsMs));
    last_pull_ms_ = last_report_ms_ = now_ms;
    last_render_ms_ = render_time_ms;
    frame_count_ = frames_at_last_report_ = 0;
    return;
  }
  ++frame_count_;
  const int64_t gap_ms = now_ms - last_pull_ms_;
  // Both limits are inclusive on the quiet side: 300 ms is no stall and 301 ms is one, while a
  // screen share stays quiet up to 800 ms.
  if (gap_ms > kStallMs &&
      !(track_type_ == kScreenShareTrackType && gap_ms <= kScreenShareStallMs)) {
    ZAMO_LOG(kLogVerbose) << "kadun ssrc=" << ssrc_ << ", track_id=" << track_id_
                          << ", picture_id=" << picture_id << ", elapsed=" << gap_ms;
  }
  pull_intervals_.AddSample(gap_ms);
  render_intervals_.AddSample(render_time_ms - last_render_ms_);

  // Checked only when a frame is pulled, so after a pause the summary comes with the next frame,
  // later than 80 s.
  if (now_ms - last_report_ms_ >= kReportPeriodMs) {
    ZAMO_LOG(kLogInfo) << "jerky timec ssrc=" << ssrc_ << ", out_2_4_10_h.ms[ "
                       << Counters(pull_intervals_) << "], render_2_4_10_h.ms[ "
                       << Counters(render_intervals_) << "], avg_f="
                       << (frame_count_ - frames_at_last_report_) / kReportPeriodSeconds;
    last_report_ms_ = now_ms;
    pull_intervals_.ResetCounters();
    render_intervals_.ResetCounters();
    frames_at_last_report_ = frame_count_;
  }
  last_pull_ms_ = now_ms;
  last_render_ms_ = render_time_ms;
}

}  // namespace rtcore_qos
