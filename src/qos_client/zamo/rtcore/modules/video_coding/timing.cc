/*
 * Keeps the parts of the playout delay and combines them on request. IncomingTimestamp trains the
 * extrapolator and ReportDecodeTime the decode timer; the setters supply the rest.
 * UpdateCurrentDelay then moves the current delay, which RenderTimeMs adds to the extrapolated
 * time, while MaxWaitingTime works back from a render time. Methods ending in Locked expect the
 * caller to hold crit_.
 */
#include "qos_client/zamo/rtcore/modules/video_coding/timing.h"

#include <algorithm>

#include "common/rtcore/rtc_base/clock.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/timestamp_extrapolator.h"

namespace rtcore_qos {

// ts_extrapolator_ is read from own_extrapolator_, so the latter must stay declared first in the
// class. With a master, nothing is owned here and the pointer is borrowed.
VCMTiming::VCMTiming(rtcore::Clock* clock, VCMTiming* master_timing)
    : clock_(clock),
      own_extrapolator_(
          master_timing ? nullptr : std::make_unique<TimestampExtrapolator>(clock->NowMillis())),
      ts_extrapolator_(master_timing ? master_timing->ts_extrapolator_ : own_extrapolator_.get()),
      codec_timer_(std::make_unique<DecodeTimePercentile>()) {}

VCMTiming::~VCMTiming() = default;

void VCMTiming::Reset() {
  rtc::ScopedCriticalSection lock(&crit_);
  // A shared extrapolator is reset for every timing that uses it.
  ts_extrapolator_->Reset(clock_->NowMillis());
  codec_timer_ = std::make_unique<DecodeTimePercentile>();
  render_delay_ms_ = 10;
  min_playout_delay_ms_ = 0;
  jitter_delay_ms_ = 0;
  extra_delay_ms_ = 0;
  // Zero lets the next non-zero jitter delay seed the current delay again.
  current_delay_ms_ = 0;
  prev_frame_timestamp_ = 0;
}

void VCMTiming::SetRenderDelay(int render_delay_ms) {
  rtc::ScopedCriticalSection lock(&crit_);
  render_delay_ms_ = render_delay_ms;
}

void VCMTiming::SetMinPlayoutDelay(int min_playout_delay_ms) {
  rtc::ScopedCriticalSection lock(&crit_);
  min_playout_delay_ms_ = min_playout_delay_ms;
}

void VCMTiming::SetMaxPlayoutDelay(int max_playout_delay_ms) {
  rtc::ScopedCriticalSection lock(&crit_);
  max_playout_delay_ms_ = max_playout_delay_ms;
}

void VCMTiming::SetJitterDelay(int jitter_delay_ms) {
  rtc::ScopedCriticalSection lock(&crit_);
  if (jitter_delay_ms == jitter_delay_ms_) return;
  jitter_delay_ms_ = jitter_delay_ms;
  // Only a zero current delay is seeded: after 40 and then 60, it is still 40 and has to grow
  // through UpdateCurrentDelay.
  if (current_delay_ms_ == 0) current_delay_ms_ = jitter_delay_ms_;
}

void VCMTiming::SetExtraDelay(int extra_delay_ms) {
  rtc::ScopedCriticalSection lock(&crit_);
  extra_delay_ms_ = extra_delay_ms;
}

void VCMTiming::UpdateCurrentDelay(int64_t render_time_ms, int64_t now_ms) {
  rtc::ScopedCriticalSection lock(&crit_);
  // The bracket is the latest time decoding may start. With render time 1000, decode time 20 and
  // render delay 10 that is 970, so at 985 the frame is 15 ms late.
  const int64_t delayed_ms =
      now_ms - (render_time_ms - RequiredDecodeTimeMsLocked() - render_delay_ms_);
  if (delayed_ms < 0) return;
  // The cap also pulls down a current delay that is above the target.
  current_delay_ms_ =
      static_cast<int>(std::min<int64_t>(current_delay_ms_ + delayed_ms, TargetDelayLocked()));
}

int32_t VCMTiming::ReportDecodeTime(uint32_t /*timestamp*/, int32_t decode_time_ms, int64_t now_ms,
                                    int64_t /*render_time_ms*/) {
  rtc::ScopedCriticalSection lock(&crit_);
  codec_timer_->AddTiming(decode_time_ms, now_ms);
  last_decode_ms_ = decode_time_ms;
  ++num_decoded_frames_;
  return 0;
}

void VCMTiming::IncomingTimestamp(uint32_t timestamp, int64_t now_ms) {
  rtc::ScopedCriticalSection lock(&crit_);
  ts_extrapolator_->Update(now_ms, timestamp);
}

int64_t VCMTiming::RenderTimeMs(uint32_t frame_timestamp, int64_t now_ms, int frame_count) {
  rtc::ScopedCriticalSection lock(&crit_);
  int64_t estimated_ms =
      ts_extrapolator_->ExtrapolateLocalTime(frame_timestamp, now_ms, frame_count);
  // -1 is taken as no estimate, and the delay is then added to the present time.
  if (estimated_ms == -1) estimated_ms = now_ms;
  if (min_playout_delay_ms_ == 0 && max_playout_delay_ms_ == 0) return now_ms;
  // The maximum is applied last and so wins over a larger minimum: current 40, minimum 70 and
  // maximum 50 give 50.
  const int delay_ms =
      std::min(max_playout_delay_ms_, std::max(current_delay_ms_, min_playout_delay_ms_));
  return estimated_ms + delay_ms;
}

uint32_t VCMTiming::MaxWaitingTime(int64_t render_time_ms, int64_t now_ms) {
  rtc::ScopedCriticalSection lock(&crit_);
  const int64_t wait_ms = render_time_ms - now_ms - RequiredDecodeTimeMsLocked() - render_delay_ms_;
  // Clamped before the cast, since a negative wait would become a huge unsigned one.
  return static_cast<uint32_t>(std::max<int64_t>(wait_ms, 0));
}

int VCMTiming::TargetDelay() const {
  rtc::ScopedCriticalSection lock(&crit_);
  return TargetDelayLocked();
}

// The minimum playout delay is a floor here; the maximum is applied only in RenderTimeMs.
int VCMTiming::TargetDelayLocked() const {
  return std::max(min_playout_delay_ms_,
                  jitter_delay_ms_ + RequiredDecodeTimeMsLocked() + render_delay_ms_);
}

int VCMTiming::RequiredDecodeTimeMsLocked() const {
  return static_cast<int>(codec_timer_->RequiredDecodeTimeMs());
}

// The outputs are filled in even when the result is false, so every pointer must be valid.
bool VCMTiming::GetTimings(int* decode_ms, int* max_decode_ms, int* current_delay_ms,
                           int* target_delay_ms, int* jitter_buffer_ms, int* min_playout_delay_ms,
                           int* render_delay_ms) const {
  rtc::ScopedCriticalSection lock(&crit_);
  *decode_ms = last_decode_ms_;
  *max_decode_ms = RequiredDecodeTimeMsLocked();
  *current_delay_ms = current_delay_ms_;
  *target_delay_ms = TargetDelayLocked();
  *jitter_buffer_ms = jitter_delay_ms_;
  *min_playout_delay_ms = min_playout_delay_ms_;
  *render_delay_ms = render_delay_ms_;
  return num_decoded_frames_ > 0;
}

}  // namespace rtcore_qos
