/*
 * Keeps the frame dropper supplied with what it needs. OnEncodedFrame records each encoded size
 * and fills the bucket; ShouldDropFrame records an input time, derives the input rate, leaks the
 * bucket at that rate and returns the decision. Target changes pass through here in bps and reach
 * the dropper in kbps. Sent figures come from a queue of recent samples that is purged before each
 * use.
 */
#include "qos_client/zamo/rtcore/modules/video_dynamic_control/media_optimization.h"

#include "common/rtcore/rtc_base/clock.h"
#include "qos_client/zamo/rtcore/common_types/encoded_image.h"
#include "qos_client/zamo/rtcore/modules/video_dynamic_control/frame_dropper.h"

namespace rtcore_qos {
namespace {

constexpr int64_t kFrameRateWindowMs = 2000;
constexpr int64_t kSampleWindowMs = 1000;

}  // namespace

MediaOptimization::MediaOptimization(rtcore::Clock* clock, EngineConfig* settings)
    : clock_(clock ? clock : rtcore::Clock::SystemClock()),
      frame_dropper_(std::make_unique<FrameDropper>(clock_, settings)) {
  // -1 marks a slot without a frame time; the rate measurement stops at the first such slot.
  for (int64_t& t : incoming_frame_times_) t = -1;
}

MediaOptimization::~MediaOptimization() = default;

void MediaOptimization::ConfigureEncoding(int32_t max_bitrate_bps, int32_t target_bitrate_bps,
                                          int32_t /*width*/, int32_t /*height*/, int32_t frame_rate,
                                          int32_t /*num_layers*/, int32_t /*max_payload_size*/) {
  rtc::ScopedCriticalSection lock(&lock_);
  max_bitrate_bps_ = max_bitrate_bps;
  target_bitrate_bps_ = target_bitrate_bps;
  // Has to come before SetTarget, because a restart sets the dropper's target and limit to 0.
  frame_dropper_->Restart();
  frame_dropper_->SetTarget(static_cast<float>(target_bitrate_bps) / 1000.0f,
                            static_cast<float>(frame_rate));
  user_frame_rate_ = static_cast<float>(frame_rate);
}

int32_t MediaOptimization::UpdateTargetBitrate(int32_t target_bitrate_bps) {
  rtc::ScopedCriticalSection lock(&lock_);
  // A maximum of 0 or less means no cap.
  target_bitrate_bps_ = max_bitrate_bps_ > 0 && target_bitrate_bps > max_bitrate_bps_
                            ? max_bitrate_bps_
                            : target_bitrate_bps;
  // A measured rate of 0 means none is known yet, so the configured one stands in.
  const float frame_rate = incoming_frame_rate_ == 0.0f ? user_frame_rate_ : incoming_frame_rate_;
  frame_dropper_->SetTarget(static_cast<float>(target_bitrate_bps_) / 1000.0f, frame_rate);
  return target_bitrate_bps_;
}

int32_t MediaOptimization::OnEncodedFrame(const EncodedImage& image) {
  rtc::ScopedCriticalSection lock(&lock_);
  const int64_t now_ms = clock_->NowMillis();
  PurgeOldSamples(now_ms);
  // Parts of one frame share a timestamp and are merged into one sample. Only the newest sample is
  // compared, so the parts must arrive back to back.
  if (!encoded_samples_.empty() && encoded_samples_.back().timestamp == image._timeStamp) {
    encoded_samples_.back().size_bytes += image._length;
    encoded_samples_.back().time_complete_ms = now_ms;
  } else {
    encoded_samples_.push_back({image._length, image._timeStamp, now_ms});
  }
  UpdateSentFigures(now_ms);
  // An empty image still counts as a sample but never reaches the dropper.
  if (image._length != 0) {
    frame_dropper_->Fill(image._length, image._frameType != kVideoFrameKey);
  }
  return 0;
}

// Call once per input frame: every call records a time, so extra calls would inflate the measured
// rate.
bool MediaOptimization::ShouldDropFrame() {
  rtc::ScopedCriticalSection lock(&lock_);
  const int64_t now_ms = clock_->NowMillis();
  if (incoming_frame_times_[0] != 0) {
    // Newest first: moves the times one slot back, from the end so none is overwritten, and lets
    // the oldest fall out.
    for (int i = kFrameTimeSlots - 1; i > 0; --i) {
      incoming_frame_times_[i] = incoming_frame_times_[i - 1];
    }
  }
  incoming_frame_times_[0] = now_ms;
  // Must precede Leak, which needs the current rate. On the first frame the rate is still 0 and
  // Leak does nothing.
  UpdateIncomingFrameRate(now_ms);
  frame_dropper_->Leak(static_cast<uint32_t>(incoming_frame_rate_ + 0.5f));
  return frame_dropper_->DecideDrop();
}

void MediaOptimization::EnableDropping(bool enable) {
  rtc::ScopedCriticalSection lock(&lock_);
  frame_dropper_->SetEnabled(enable);
}

uint32_t MediaOptimization::MeasuredInputFps() {
  rtc::ScopedCriticalSection lock(&lock_);
  // Recomputes from the recorded times without adding one.
  UpdateIncomingFrameRate(clock_->NowMillis());
  return static_cast<uint32_t>(incoming_frame_rate_ + 0.5f);
}

uint32_t MediaOptimization::MeasuredSentFps() {
  rtc::ScopedCriticalSection lock(&lock_);
  const int64_t now_ms = clock_->NowMillis();
  PurgeOldSamples(now_ms);
  UpdateSentFigures(now_ms);
  return sent_frame_rate_;
}

uint32_t MediaOptimization::MeasuredSentBps() {
  rtc::ScopedCriticalSection lock(&lock_);
  const int64_t now_ms = clock_->NowMillis();
  PurgeOldSamples(now_ms);
  UpdateSentFigures(now_ms);
  return sent_bitrate_bps_;
}

// Counts the earlier frames inside the window, which equals the number of gaps up to the newest
// frame: 5 earlier frames over 200 ms give 25 fps. With none in the window the last rate stays in
// force.
void MediaOptimization::UpdateIncomingFrameRate(int64_t now_ms) {
  int n = 0;
  for (int i = 1; i < kFrameTimeSlots - 1; ++i) {
    const int64_t t = incoming_frame_times_[i];
    // Times run from new to old, so the first stale or unused slot ends the search.
    if (t <= 0 || now_ms - t > kFrameRateWindowMs) break;
    ++n;
  }
  if (n == 0) return;
  const int64_t span = incoming_frame_times_[0] - incoming_frame_times_[n];
  incoming_frame_rate_ = span > 0 ? static_cast<float>(n) * 1000.0f / span : 0.0f;
}

void MediaOptimization::PurgeOldSamples(int64_t now_ms) {
  // Samples are queued in order of completion, so checking the front is enough.
  while (!encoded_samples_.empty() &&
         now_ms - encoded_samples_.front().time_complete_ms > kSampleWindowMs) {
    encoded_samples_.pop_front();
  }
}

void MediaOptimization::UpdateSentFigures(int64_t now_ms) {
  if (encoded_samples_.empty()) {
    sent_bitrate_bps_ = 0;
    sent_frame_rate_ = 0;
    return;
  }
  uint64_t bytes = 0;
  for (const EncodedSample& sample : encoded_samples_) bytes += sample.size_bytes;
  const int64_t age_ms = now_ms - encoded_samples_.front().time_complete_ms;
  // Averaged over the age of the oldest sample: 25000 bytes in 800 ms give 250000 bps. At age 0
  // the bits are taken as one second's worth.
  sent_bitrate_bps_ = age_ms > 0 ? static_cast<uint32_t>(bytes * 8.0 * 1000.0 / age_ms + 0.5)
                                 : static_cast<uint32_t>(bytes * 8);
  const uint32_t count = static_cast<uint32_t>(encoded_samples_.size());
  if (count <= 1) {
    sent_frame_rate_ = count;
    return;
  }
  const int32_t span =
      static_cast<int32_t>(encoded_samples_.back().timestamp - encoded_samples_.front().timestamp);
  // Timestamps count as milliseconds: 20 frames spanning 760 give 26. Without a positive span the
  // plain count is used.
  sent_frame_rate_ = span > 0 ? static_cast<uint32_t>(count * 1000 / span) : count;
}

}  // namespace rtcore_qos
