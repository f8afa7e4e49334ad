/*
 * Turns the measured lag between video and audio into new delay targets for both streams. Each
 * call feeds a running average, and once that is large enough a limited step is applied to the
 * extra delay of one side. At most one side holds extra delay above the base at a time, because
 * the other is set back to the base with each step. The last targets are remembered and reused for
 * a side without extra delay.
 */
#include "qos_client/zamo/rtcore/video/stream_synchronization.h"

#include <algorithm>
#include <cstdlib>

#include "common/rtc_records/qiv_global_config.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"

namespace rtcore_qos {

StreamSynchronization::StreamSynchronization(int video_stream_id, int audio_stream_id)
    : video_stream_id_(video_stream_id), audio_stream_id_(audio_stream_id) {}

bool StreamSynchronization::ComputeDelays(int relative_delay_ms, int current_audio_delay_ms,
                                          int* total_audio_delay_target_ms,
                                          int* total_video_delay_target_ms) {
  ZAMO_LOG(kLogVerbose) << "Audio delay: " << current_audio_delay_ms
                        << " current diff: " << relative_delay_ms << " for stream "
                        << audio_stream_id_;
  // Positive means video is behind. A video delay of 200 with audio delay and relative delay 0
  // gives 200.
  const int current_diff_ms =
      *total_video_delay_target_ms - current_audio_delay_ms + relative_delay_ms;
  // The old average weighs three parts and the new value one. From an average of 0, a difference
  // of 119 gives 29 and changes nothing, while 120 gives 30 and is acted on.
  const int sum = avg_diff_ms_ * 3 + current_diff_ms;
  avg_diff_ms_ = sum / 4;
  if (std::abs(avg_diff_ms_) < kMinDeltaMs) return false;

  const bool latency_opt =
      QivGlobalConfig::qos_config.enable_audio_video_latency_opti.load(std::memory_order_relaxed);
  // Dividing the sum by 8 takes half the average: 400 gives an average of 100 and a step of 50.
  // With the switch the full 100 is taken, which the clamp cuts to 80.
  int diff_ms = latency_opt ? avg_diff_ms_ : sum / 8;
  diff_ms = std::clamp(diff_ms, -kMaxChangeMs, kMaxChangeMs);
  // The average described the delays before this step, so it starts afresh.
  avg_diff_ms_ = 0;

  if (diff_ms > 0) {
    // Video lags: take away extra video delay first, else add audio delay.
    if (extra_video_delay_ms_ > base_target_delay_ms_) {
      extra_video_delay_ms_ -= diff_ms;
      extra_audio_delay_ms_ = base_target_delay_ms_;
    } else {
      extra_audio_delay_ms_ += diff_ms;
      extra_video_delay_ms_ = base_target_delay_ms_;
    }
  } else {
    // Audio lags: take away extra audio delay first, else add video delay.
    if (extra_audio_delay_ms_ > base_target_delay_ms_) {
      extra_audio_delay_ms_ += diff_ms;
      extra_video_delay_ms_ = base_target_delay_ms_;
    } else {
      extra_video_delay_ms_ -= diff_ms;
      extra_audio_delay_ms_ = base_target_delay_ms_;
    }
  }

  int new_video_delay_ms =
      extra_video_delay_ms_ > base_target_delay_ms_ ? extra_video_delay_ms_ : last_video_delay_ms_;
  // A step can overshoot the base: 30 less 80 leaves -50, which is raised to 0 here.
  extra_video_delay_ms_ = std::max(extra_video_delay_ms_, base_target_delay_ms_);
  new_video_delay_ms = std::max(new_video_delay_ms, extra_video_delay_ms_);
  new_video_delay_ms = std::min(new_video_delay_ms, base_target_delay_ms_ + kMaxDelayMs);

  int new_audio_delay_ms =
      extra_audio_delay_ms_ > base_target_delay_ms_ ? extra_audio_delay_ms_ : last_audio_delay_ms_;
  new_audio_delay_ms = std::max(new_audio_delay_ms, extra_audio_delay_ms_);
  new_audio_delay_ms = std::min(new_audio_delay_ms, base_target_delay_ms_ + kMaxDelayMs);

  if (QivGlobalConfig::qos_config.enable_avsync_opt.load(std::memory_order_relaxed)) {
    // The stored extra is capped along with the target, so later reductions start from 500 and not
    // from a larger sum.
    extra_audio_delay_ms_ =
        std::min(extra_audio_delay_ms_, base_target_delay_ms_ + kMaxAudioDelayOptMs);
    new_audio_delay_ms = std::min(new_audio_delay_ms, base_target_delay_ms_ + kMaxAudioDelayOptMs);
  }

  last_video_delay_ms_ = new_video_delay_ms;
  last_audio_delay_ms_ = new_audio_delay_ms;
  ZAMO_LOG(kLogVerbose) << "Sync video delay " << new_video_delay_ms << " for video stream "
                        << video_stream_id_ << " and audio delay " << extra_audio_delay_ms_
                        << " for audio stream " << audio_stream_id_;
  *total_video_delay_target_ms = new_video_delay_ms;
  *total_audio_delay_target_ms = new_audio_delay_ms;
  return true;
}

}  // namespace rtcore_qos
