/*
 * Turns encoded frame sizes and a target bitrate into keep-or-drop answers. SetTarget sizes the
 * bucket, Fill charges it, and Leak drains it and refreshes the filtered drop ratio that
 * DecideDrop reads. Leak therefore has to run before each decision, or the answer rests on an old
 * ratio. Large frames bypass the bucket in Fill and are charged in equal chunks by later Leak
 * calls. A global switch, read on every use, adds the measured output rate as a second criterion
 * and lets the bucket go negative.
 */
#include "qos_client/zamo/rtcore/modules/video_dynamic_control/frame_dropper.h"

#include <algorithm>
#include <cmath>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/clock.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"

namespace rtcore_qos {
namespace {

// Starting guess of one key frame in 300. The first key frame lifts the share to about 0.013, or
// one in 75, still rarer than the default spread of 15 frames.
constexpr float kDefaultKeyShare = 1.0f / 300.0f;
// Stands in for an unbounded run where the ratio would otherwise lead to a division by nearly 0.
constexpr int32_t kNoLimit = 99999;

bool AdaptSwitchOn() {
  return QivGlobalConfig::qos_config.adapt_resolution_framerate.load(std::memory_order_relaxed);
}

}  // namespace

// A null clock falls back to the system clock. The settings pointer is kept, not owned, so it must
// outlive the dropper.
FrameDropper::FrameDropper(rtcore::Clock* clock, EngineConfig* settings)
    : clock_(clock ? clock : rtcore::Clock::SystemClock()), settings_(settings) {
  Restart();
}

FrameDropper::~FrameDropper() = default;

// Leaves target and limit at 0, and Fill then caps the bucket at 0, so SetTarget has to follow.
// The enabled flag and the measured output rate are not reset.
void FrameDropper::Restart() {
  key_share_.Reset(0.99f);
  key_share_.Apply(1.0f, kDefaultKeyShare);
  delta_frame_size_avg_kbits_.Reset(0.9f);
  spread_frames_ = 15.0f;
  large_frame_accumulation_count_ = 0;
  large_frame_accumulation_chunk_size_ = 0.0f;
  accumulator_ = 0.0f;
  accumulator_max_ = 0.0f;
  target_bitrate_ = 0.0f;
  crossed_limit_ = false;
  drop_ratio_.Reset(0.9f);
  // The first value after a reset becomes the filter's state, so the ratio starts at a defined 0.
  drop_ratio_.Apply(1.0f, 0.0f);
  drop_count_ = 0;
  incoming_frame_rate_ = 30.0f;
  below_limit_ = true;
  input_framerate_ = 30.0f;
}

// While disabled, Fill, Leak and DecideDrop return early and the bucket keeps its level; SetTarget
// still takes effect.
void FrameDropper::SetEnabled(bool enabled) { enabled_ = enabled; }

void FrameDropper::Fill(uint64_t frame_size_bytes, bool delta_frame) {
  if (!enabled_) return;
  ZAMO_LOG(kLogVerbose) << "\t encoded bytes \t" << frame_size_bytes;
  float kbits = static_cast<float>(frame_size_bytes) * 8.0f / 1000.0f;
  // The output rate counts the whole frame now, even when the bucket is charged in chunks.
  output_rate_.Update(static_cast<int64_t>(frame_size_bytes * 8), clock_->NowMillis());
  ZAMO_LOG(kLogVerbose) << "\t accumulator FrameDropper::Fill framesize_kbits\t" << kbits;
  if (delta_frame) {
    const float average = delta_frame_size_avg_kbits_.filtered();
    // The average is undefined until one delta frame has been applied, so the first one always
    // goes to the else branch and seeds it. Only one spread can run at a time; a large frame that
    // arrives during one is charged at once.
    if (average != rtc::ExponentialFilter::kValueUndefined && kbits > 3 * average &&
        large_frame_accumulation_count_ == 0) {
      large_frame_accumulation_count_ = static_cast<int32_t>(spread_frames_ + 0.5f);
      // With an average of 10 kbits and a spread of 15, a 45 kbit frame becomes 15 chunks of 3. It
      // is kept out of the average so that it doesn't raise the threshold for the next one.
      large_frame_accumulation_chunk_size_ = kbits / large_frame_accumulation_count_;
      kbits = 0;
    } else {
      delta_frame_size_avg_kbits_.Apply(1.0f, kbits);
    }
    key_share_.Apply(1.0f, 0.0f);
  } else {
    key_share_.Apply(1.0f, 1.0f);
    if (large_frame_accumulation_count_ == 0) {
      float spread = spread_frames_;
      const float share = key_share_.filtered();
      // Spreads over no more frames than usually lie between key frames, so the chunks are used up
      // before the next one: a share of 0.1 gives 10 frames instead of 15. The share is at most 1,
      // so the count stays at least 1.
      if (share > 1e-5f && 1.0f / share < spread) spread = 1.0f / share;
      large_frame_accumulation_count_ = static_cast<int32_t>(spread + 0.5f);
      large_frame_accumulation_chunk_size_ = kbits / large_frame_accumulation_count_;
      kbits = 0;
    }
  }
  accumulator_ += kbits;
  ZAMO_LOG(kLogVerbose) << "\t accumulator FrameDropper::Fill framesize_kbits \t" << kbits
                        << "\t accumulator_ \t" << accumulator_
                        << "\t large_frame_accumulation_count_ \t "
                        << large_frame_accumulation_count_
                        << " \t large_frame_accumulation_chunk_size_ \t"
                        << large_frame_accumulation_chunk_size_
                        << " \t delta_frame_size_avg_kbits \t "
                        << delta_frame_size_avg_kbits_.filtered();
  // Caps the backlog at three seconds of target, which is six times the drop limit.
  accumulator_ = std::min(accumulator_, 3 * target_bitrate_);
}

void FrameDropper::Leak(uint32_t input_framerate) {
  // A rate of 0 would divide by zero below; bucket and drop ratio then stay as they were.
  if (input_framerate == 0 || !enabled_ || target_bitrate_ < 0.0f) return;
  input_framerate_ = static_cast<float>(input_framerate);
  // Half a second of frames, but at least 5: 30 fps gives 15, 8 fps gives 5.
  spread_frames_ = std::max(5.0f, input_framerate_ * 0.5f);
  float expected = target_bitrate_ / input_framerate_;
  ZAMO_LOG(kLogVerbose) << "\t accumulator FrameDropper::Leak expected_bits_per_frame \t"
                        << expected << " \t target_bitrate_ \t " << target_bitrate_
                        << " \t input_framerate \t" << input_framerate_
                        << "\t large_frame_accumulation_count_ \t"
                        << large_frame_accumulation_count_;
  if (large_frame_accumulation_count_ > 0) {
    // The result may be negative, and the bucket then rises: 300 kbps at 30 fps drains 10 kbits, a
    // chunk of 20 makes that -10, so the level grows by 10.
    expected -= large_frame_accumulation_chunk_size_;
    --large_frame_accumulation_count_;
  }
  accumulator_ -= expected;
  ZAMO_LOG(kLogVerbose) << "\t accumulator FrameDropper::Leak expected_bits_per_frame \t"
                        << expected << "\t accumulator_ \t" << accumulator_
                        << "\t large_frame_accumulation_count_ \t "
                        << large_frame_accumulation_count_
                        << " \t large_frame_accumulation_chunk_size_ \t"
                        << large_frame_accumulation_chunk_size_;
  // With the switch on, unused budget is saved as credit down to minus the limit; otherwise an
  // idle stream earns none.
  accumulator_ = std::max(accumulator_, AdaptSwitchOn() ? -accumulator_max_ : 0.0f);
  UpdateDropRatio();
}

void FrameDropper::UpdateDropRatio() {
  // Far above the limit the filter reacts faster: one update lifts a ratio of 0 to 0.2 instead of
  // 0.1.
  drop_ratio_.SetAlpha(accumulator_ > 1.3f * accumulator_max_ ? 0.8f : 0.9f);
  bool over = accumulator_ > accumulator_max_;
  if (!over && AdaptSwitchOn()) {
    const std::optional<uint32_t> output = output_rate_.Rate(clock_->NowMillis());
    // With the switch on, a bucket only half full also counts as over, provided the measured
    // output exceeds the target.
    over = output && accumulator_ > 0.5f * accumulator_max_ &&
           static_cast<int64_t>(*output) > static_cast<int64_t>(target_bitrate_);
  }
  if (over) {
    // If the previous update ended below the limit, DecideDrop is told to start a new run.
    if (below_limit_) crossed_limit_ = true;
    drop_ratio_.Apply(1.0f, 1.0f);
    drop_ratio_.SetAlpha(0.9f);
    ZAMO_LOG(kLogVerbose) << "\t drop_ratio accumulator_ > accumulator_max_\t "
                          << drop_ratio_.filtered() << "\t accumulator_ \t" << accumulator_
                          << "\taccumulator_max_ \t" << accumulator_max_;
  } else {
    drop_ratio_.Apply(1.0f, 0.0f);
    ZAMO_LOG(kLogVerbose) << "\t drop_ratio else accumulator_ > accumulator_max_\t "
                          << drop_ratio_.filtered() << "\t accumulator_ \t" << accumulator_
                          << "\taccumulator_max_ \t" << accumulator_max_;
  }
  ZAMO_LOG(kLogVerbose) << "\t accumulator  all drop_ratio \t " << drop_ratio_.filtered()
                        << "\t accumulator_ \t" << accumulator_ << "\taccumulator_max_ \t"
                        << accumulator_max_;
  below_limit_ = accumulator_max_ > accumulator_;
}

// Turns the ratio into runs with one signed counter: positive counts drops in the current run,
// negative counts frames since the last drop. From 0.5 up, several drops precede each kept frame;
// below that, several kept frames follow each drop.
bool FrameDropper::DecideDrop() {
  if (!enabled_) return false;
  if (crossed_limit_) {
    crossed_limit_ = false;
    drop_count_ = 0;
  }
  const bool adapt = AdaptSwitchOn();
  if (adapt) {
    const std::optional<uint32_t> output = output_rate_.Rate(clock_->NowMillis());
    // Output within the target keeps the frame whatever the ratio says, and leaves the run counter
    // untouched.
    if (output && static_cast<int64_t>(*output) <= static_cast<int64_t>(target_bitrate_)) {
      return false;
    }
  }
  const float r = drop_ratio_.filtered();
  if (r >= 0.5f) {
    int32_t limit =
        1.0f - r < 1e-5f ? kNoLimit : static_cast<int32_t>(1.0f / (1.0f - r) - 1.0f + 0.5f);
    // Bounds a freeze by time rather than frames: 4 s at 5 fps allows 20 drops.
    const int32_t max_limit = static_cast<int32_t>(incoming_frame_rate_ * max_drop_duration_secs_);
    limit = std::min(limit, max_limit);
    const float expected = target_bitrate_ / input_framerate_;
    // A target of 0 leaves no per-frame share to divide the bucket by.
    if (accumulator_ > 0 && expected > 0) {
      // Frames needed to drain the bucket: 50 kbits at 10 per frame gives 5. The float is capped
      // first so that the cast stays in range.
      const int32_t max_drop_frames =
          static_cast<int32_t>(std::min(accumulator_ / expected, static_cast<float>(kNoLimit)));
      ZAMO_LOG(kLogVerbose) << "all drop_ratio max_drop_frames \t" << max_drop_frames
                            << " \t limit \t" << limit << "\t accumulator_\t" << accumulator_
                            << " \t expected_bits_per_frame \t" << expected;
      if (adapt) limit = std::min(limit, max_drop_frames);
    }
    ZAMO_LOG(kLogVerbose) << "all drop_ratio limit \t" << limit;
    ZAMO_LOG(kLogVerbose) << "\t all drop_ratio more 5 drop_ratio \t " << r << " \t limit \t "
                          << limit << " \t max_limit \t " << max_limit << "\tincoming_frame_rate_\t"
                          << incoming_frame_rate_ << "\tmax_drop_duration_secs_"
                          << max_drop_duration_secs_;
    // A count left negative by the keep mode carries over by magnitude.
    drop_count_ = std::abs(drop_count_);
    if (drop_count_ < limit) {
      ++drop_count_;
      return true;
    }
    drop_count_ = 0;
    return false;
  }
  if (r > 0.0f) {
    int32_t limit = r < 1e-5f ? kNoLimit : static_cast<int32_t>(1.0f / r - 1.0f + 0.5f);
    if (drop_count_ > 0) drop_count_ = -drop_count_;
    limit = -limit;
    ZAMO_LOG(kLogVerbose) << "\t all drop_ratio less 5 drop_ratio \t " << r << "\tlimit\t" << limit
                          << "\tdrop_count_\t" << drop_count_;
    // For 0.25 the limit is -3: count 0 drops and goes to -1, two kept frames take it to -3, a
    // third resets it to 0, giving the pattern drop, keep, keep, keep.
    if (drop_count_ > limit) {
      if (drop_count_ == 0) {
        drop_count_ = -1;
        return true;
      }
      --drop_count_;
      return false;
    }
    drop_count_ = 0;
    return false;
  }
  drop_count_ = 0;
  return false;
}

// May be called at any time; bucket level and drop ratio survive it, apart from the scaling and
// cap below.
void FrameDropper::SetTarget(float target_kbps, float incoming_framerate) {
  float bitrate = target_kbps;
  if (settings_ && settings_->g_is_network_ok().load() &&
      QivGlobalConfig::qos_config.enable_dropframebpsx2_when_net_ok.load(
          std::memory_order_relaxed)) {
    bitrate *= 2;
  }
  // The limit is half a second of target: 300 kbps gives 150 kbits.
  accumulator_max_ = bitrate * 0.5f;
  if (target_bitrate_ > 0 && bitrate < target_bitrate_ && accumulator_ > accumulator_max_) {
    // Keeps the backlog the same length in time when the target falls: 120 kbits at 300 kbps
    // becomes 60 at 150.
    accumulator_ = accumulator_ * bitrate / target_bitrate_;
  }
  target_bitrate_ = bitrate;
  accumulator_ = std::min(accumulator_, 3 * bitrate);
  // Used only for the time cap on drop runs; the per-frame share uses the rate given to Leak.
  incoming_frame_rate_ = incoming_framerate;
}

}  // namespace rtcore_qos
