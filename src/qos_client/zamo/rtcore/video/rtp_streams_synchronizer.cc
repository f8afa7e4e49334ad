/*
 * Each run of Process takes one snapshot from the audio and one from the video stream, derives how
 * much longer video took to arrive than audio, and lets StreamSynchronization turn that and the
 * current delays into new minimum delays. The results of a completed run are kept for
 * GetStreamSyncOffsetInMs, which adds the offset of one frame. A global switch, read by AvSyncOpt,
 * lets a run go on past refused reports or an unusable estimate and takes the relative delay as
 * zero.
 */
#include "qos_client/zamo/rtcore/video/rtp_streams_synchronizer.h"

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/time_utils.h"
#include "common/rtcore/rtc_base/trace_event.h"

namespace rtcore_qos {
namespace {

constexpr int64_t kSyncIntervalMs = 1000;
constexpr int64_t kLatencyOptSyncIntervalMs = 500;
// A relative delay beyond ten seconds either way is taken as a bad estimate; exactly ten seconds
// still passes.
constexpr int kMaxRelativeDelayMs = 10000;

bool AvSyncOpt() {
  return QivGlobalConfig::qos_config.enable_avsync_opt.load(std::memory_order_relaxed);
}

}  // namespace

// Starting from the current time puts the first run one interval after construction.
RtpStreamsSynchronizer::RtpStreamsSynchronizer(Syncable* syncable_video)
    : syncable_video_(syncable_video), last_sync_time_ns_(rtc::MonotonicNanos()) {}

RtpStreamsSynchronizer::~RtpStreamsSynchronizer() = default;

void RtpStreamsSynchronizer::ConfigureSync(Syncable* syncable_audio) {
  rtc::ScopedCriticalSection lock(&crit_);
  // Configuring the same audio stream again keeps the running synchronization state.
  if (syncable_audio == syncable_audio_) return;
  syncable_audio_ = syncable_audio;
  // sync_ exists exactly while an audio stream is paired. Process checks only syncable_audio_
  // before it uses sync_, so the two must change together under the lock.
  sync_.reset();
  if (syncable_audio_) {
    sync_ = std::make_unique<StreamSynchronization>(syncable_video_->id(), syncable_audio_->id());
  }
}

int64_t RtpStreamsSynchronizer::TimeUntilNextProcess() {
  const int64_t interval_ms =
      QivGlobalConfig::qos_config.enable_audio_video_latency_opti.load(std::memory_order_relaxed)
          ? kLatencyOptSyncIntervalMs
          : kSyncIntervalMs;
  // Zero or less means a run is due: 1200 ms after the last run the default interval gives 1000 -
  // 1200 = -200.
  return interval_ms - (rtc::MonotonicNanos() - last_sync_time_ns_) / rtc::kNumNanosecsPerMillisec;
}

bool RtpStreamsSynchronizer::UpdateMeasurements(Measurements* stream, const Syncable::Info& info) {
  // The timestamp and arrival time are stored before the report is judged, so they are current
  // even when this returns false.
  stream->latest_timestamp = info.latest_received_capture_timestamp;
  stream->latest_receive_time_ms = info.latest_receive_time_ms;
  bool new_rtcp_sr = false;
  return stream->rtp_to_ntp.AddReport(info.capture_time_ntp_secs, info.capture_time_ntp_frac,
                                      info.capture_time_source_clock, &new_rtcp_sr);
}

bool RtpStreamsSynchronizer::ComputeRelativeDelay(const Measurements& audio,
                                                  const Measurements& video,
                                                  int* relative_delay_ms) {
  int64_t audio_capture_ms;
  int64_t video_capture_ms;
  if (!audio.rtp_to_ntp.Estimate(audio.latest_timestamp, &audio_capture_ms) ||
      !video.rtp_to_ntp.Estimate(video.latest_timestamp, &video_capture_ms) ||
      video_capture_ms < 0) {
    return false;
  }
  *relative_delay_ms =
      static_cast<int>(video.latest_receive_time_ms - audio.latest_receive_time_ms -
                       (video_capture_ms - audio_capture_ms));
  // The value has been written by now even if it is out of range. With the switch on, Process goes
  // on and records it.
  return *relative_delay_ms >= -kMaxRelativeDelayMs && *relative_delay_ms <= kMaxRelativeDelayMs;
}

void RtpStreamsSynchronizer::Process() {
  // Stamped before the early returns, so a run that finds nothing to do also waits a full
  // interval.
  last_sync_time_ns_ = rtc::MonotonicNanos();
  rtc::ScopedCriticalSection lock(&crit_);
  if (!syncable_audio_) return;
  const bool avsync_opt = AvSyncOpt();

  const std::optional<Syncable::Info> audio_info = syncable_audio_->GetInfo();
  if (!audio_info) return;
  if (!UpdateMeasurements(&audio_measurement_, *audio_info) && !avsync_opt) return;

  // Remembered before the update overwrites it. An unchanged arrival time afterwards means no new
  // video since the last run, and the delays stay as they are.
  const int64_t last_video_receive_ms = video_measurement_.latest_receive_time_ms;
  const std::optional<Syncable::Info> video_info = syncable_video_->GetInfo();
  if (!video_info) return;
  if (!UpdateMeasurements(&video_measurement_, *video_info) && !avsync_opt) return;
  if (last_video_receive_ms == video_measurement_.latest_receive_time_ms) return;

  int relative_delay_ms = 0;
  if (!ComputeRelativeDelay(audio_measurement_, video_measurement_, &relative_delay_ms) &&
      !avsync_opt) {
    return;
  }
  rtcore::tracing::TraceCounter("rtcore", "SyncCurrentVideoDelay", 0, video_info->current_delay_ms);
  rtcore::tracing::TraceCounter("rtcore", "SyncCurrentAudioDelay", 0, audio_info->current_delay_ms);
  rtcore::tracing::TraceCounter("rtcore", "SyncRelativeDelay", 0, relative_delay_ms);

  int target_audio_delay_ms = 0;
  int target_video_delay_ms = video_info->current_delay_ms;
  // Audio with capture time 1010 and arrival 1100 and video with 1000 and 1150 took 90 and 150 ms,
  // a relative delay of 60. With the switch on, 0 is passed instead and only the current delays
  // count.
  if (!sync_->ComputeDelays(avsync_opt ? 0 : relative_delay_ms, audio_info->current_delay_ms,
                            &target_audio_delay_ms, &target_video_delay_ms)) {
    return;
  }
  // The audio delay moves only when its own switch is on; the video delay is applied in either
  // case.
  if (QivGlobalConfig::qos_config.enable_sync_video_delay_to_audio.load(
          std::memory_order_relaxed)) {
    syncable_audio_->SetMinimumPlayoutDelay(target_audio_delay_ms);
  }
  syncable_video_->SetMinimumPlayoutDelay(target_video_delay_ms);
  target_audio_delay_ms_ = target_audio_delay_ms;
  // With a video delay of 200, a relative delay of 60 and an audio delay of 180 this stores 80:
  // video would play 80 ms after its audio.
  video_audio_diff_ms_ = video_info->current_delay_ms + (avsync_opt ? 0 : relative_delay_ms) -
                         audio_info->current_delay_ms;
  current_audio_delay_ms_ = audio_info->current_delay_ms;
  relative_delay_ms_ = relative_delay_ms;
}

bool RtpStreamsSynchronizer::GetStreamSyncOffsetInMs(uint32_t timestamp, int64_t render_time_ms,
                                                     SyncOffset* out) {
  rtc::ScopedCriticalSection lock(&crit_);
  if (!syncable_audio_) return false;
  // These are the values of the last run that reached its end, not of this frame.
  out->target_audio_delay_ms = target_audio_delay_ms_;
  out->video_audio_diff_ms = video_audio_diff_ms_;
  out->current_audio_delay_ms = current_audio_delay_ms_;
  out->relative_delay_ms = relative_delay_ms_;

  int64_t audio_ntp_ms;
  int64_t video_ntp_ms;
  if (!audio_measurement_.rtp_to_ntp.Estimate(syncable_audio_->GetPlayoutTimestamp(),
                                              &audio_ntp_ms) ||
      !video_measurement_.rtp_to_ntp.Estimate(timestamp, &video_ntp_ms)) {
    return false;
  }
  const int64_t now_ms = rtc::MonotonicMillis();
  // Only a render time still ahead shifts the frame's time; one that has passed leaves it
  // unchanged.
  if (render_time_ms > now_ms) video_ntp_ms += render_time_ms - now_ms;
  out->offset_ms = audio_ntp_ms - video_ntp_ms;
  out->estimated_freq_khz = video_measurement_.rtp_to_ntp.ticks_per_ms();
  return true;
}

}  // namespace rtcore_qos
