/*
 * Estimates the local time that belongs to a 90 kHz timestamp. Update fits a line, timestamp ticks
 * against elapsed local milliseconds, by recursive least squares; w_[0] is its slope in ticks per
 * millisecond and w_[1] its offset in ticks. ExtrapolateLocalTime solves that line for time, or,
 * in fast play, spaces frames closer together than their media time. Both feed the same wrap
 * tracking, so the order of their calls matters to it.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/timestamp_extrapolator.h"

#include <algorithm>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/checks.h"
#include "common/rtcore/rtc_base/rw_lock_wrapper.h"

namespace rtcore_qos {
namespace {

// Wraps count 2^32 - 1 ticks each, as the stream's peers do.
constexpr int64_t kWrapTicks = 4294967295LL;
constexpr int64_t kMaxUpdateGapMs = 10000;
constexpr int64_t kFastPlayStartWindowMs = 120;
constexpr int64_t kFastPlayWindowMs = 10000;
constexpr int kFastPlayStartFrames = 6;
constexpr int kFastPlayKeepFrames = 5;
constexpr float kMinRepeatedRatio = 0.87f;
// After fast play, these bound how far a result may advance, as a multiple of the media time
// between two calls.
constexpr double kMinSpacing = 0.91;
constexpr double kMaxSpacing = 1.2;

bool FastPlaySwitch() {
  return QivGlobalConfig::qos_config.enable_fix_gop_cache_fast_play_bug.load(
      std::memory_order_relaxed);
}

class WriteLock {
 public:
  explicit WriteLock(rtcore::RWLockWrapper* lock) : lock_(lock) { lock_->LockWrite(); }
  ~WriteLock() { lock_->UnlockWrite(); }

 private:
  rtcore::RWLockWrapper* const lock_;
};

class ReadLock {
 public:
  explicit ReadLock(rtcore::RWLockWrapper* lock) : lock_(lock) { lock_->LockRead(); }
  ~ReadLock() { lock_->UnlockRead(); }

 private:
  rtcore::RWLockWrapper* const lock_;
};

}  // namespace

TimestampExtrapolator::TimestampExtrapolator(int64_t start_ms)
    : lock_(rtcore::RWLockWrapper::Create()), start_ms_(start_ms), prev_ms_(start_ms) {
  RTC_CHECK(lock_);
  Reset(start_ms);
}

TimestampExtrapolator::~TimestampExtrapolator() = default;

void TimestampExtrapolator::Reset(int64_t start_ms) {
  WriteLock lock(lock_.get());
  ResetLocked(start_ms);
}

// The caller must hold the write lock already; Update does, so it cannot go through Reset, which
// would take the lock again. The fast play state is left as it is.
void TimestampExtrapolator::ResetLocked(int64_t start_ms) {
  start_ms_ = start_ms;
  prev_ms_ = start_ms;
  first_timestamp_ = 0;
  w_[0] = 90.0;
  w_[1] = 0.0;
  p_[0][0] = 1.0;
  p_[0][1] = 0.0;
  p_[1][0] = 0.0;
  p_[1][1] = p11_;
  first_after_reset_ = true;
  prev_unwrapped_timestamp_ = -1;
  prev_wrap_timestamp_ = -1;
  ts_wraps_ = 0;
  packet_count_ = 0;
  detector_accumulator_pos_ = 0.0;
  detector_accumulator_neg_ = 0.0;
}

void TimestampExtrapolator::Update(int64_t local_ms, uint32_t timestamp_90khz) {
  WriteLock lock(lock_.get());
  if (local_ms - prev_ms_ > kMaxUpdateGapMs) {
    ResetLocked(local_ms);
  } else {
    prev_ms_ = local_ms;
  }
  const double t = static_cast<double>(local_ms - start_ms_);
  CheckForWrapArounds(timestamp_90khz);
  const int64_t unwrapped = Unwrapped(timestamp_90khz);

  if (first_after_reset_) {
    // Makes the line pass through the first frame. At t = 40 the offset becomes -3600, and the
    // residual is 0 - 3600 + 3600 = 0.
    w_[1] = -w_[0] * t;
    first_timestamp_ = static_cast<uint32_t>(unwrapped);
    first_after_reset_ = false;
  }

  const double residual = static_cast<double>(unwrapped) - first_timestamp_ - t * w_[0] - w_[1];
  // The detector stands first in the condition so that its sums also advance during start-up.
  // Restoring p_[1][1] raises the uncertainty of the offset, which lets it adapt faster after a
  // delay change.
  if (DelayChangeDetection(residual) && packet_count_ >= start_up_count_) {
    p_[1][1] = p11_;
  }
  // An older frame does not move the filter.
  if (prev_unwrapped_timestamp_ >= 0 && unwrapped < prev_unwrapped_timestamp_) return;

  // The gain: the covariance times (t, 1), then divided by lambda_ plus the predicted variance. It
  // decides how much of the residual goes to slope and offset.
  double k[2] = {p_[0][0] * t + p_[0][1], p_[1][0] * t + p_[1][1]};
  const double denominator = lambda_ + k[0] * t + k[1];
  k[0] /= denominator;
  k[1] /= denominator;
  w_[0] += residual * k[0];
  w_[1] += residual * k[1];
  // Copies are needed because every new element is computed from the old matrix.
  const double p00 = p_[0][0], p01 = p_[0][1], p10 = p_[1][0], p11 = p_[1][1];
  p_[0][0] = (p00 - k[0] * (t * p00 + p10)) / lambda_;
  p_[0][1] = (p01 - k[0] * (t * p01 + p11)) / lambda_;
  p_[1][0] = (p10 - k[1] * (t * p00 + p10)) / lambda_;
  p_[1][1] = (p11 - k[1] * (t * p01 + p11)) / lambda_;

  prev_unwrapped_timestamp_ = unwrapped;
  if (packet_count_ < start_up_count_) ++packet_count_;
}

int64_t TimestampExtrapolator::ExtrapolateLocalTime(uint32_t timestamp_90khz, int64_t now_ms,
                                                    int buffered_frames) {
  ReadLock lock(lock_.get());
  const bool fast_play_switch = FastPlaySwitch();
  if (first_call_ms_ == 0) first_call_ms_ = now_ms;
  if (fast_play_switch && buffered_frames >= kFastPlayStartFrames &&
      now_ms < first_call_ms_ + kFastPlayStartWindowMs) {
    fast_play_ = true;
  }
  CheckForWrapArounds(timestamp_90khz);
  const double unwrapped = static_cast<double>(Unwrapped(timestamp_90khz));

  int64_t result;
  if (packet_count_ == 0) {
    result = -1;
  } else if (packet_count_ < start_up_count_) {
    // Too few frames for the fit yet, so the nominal 90 ticks per millisecond apply: 3600 ticks
    // past the last update at 1000 ms gives 1040 ms.
    result = static_cast<int64_t>((unwrapped - prev_unwrapped_timestamp_) / 90.0 + 0.5) + prev_ms_;
  } else if (w_[0] < 0.001) {
    // A slope this close to zero would make the division below explode.
    result = start_ms_;
  } else {
    if (w_[0] < kMaxSpacing || buffered_frames < kFastPlayKeepFrames ||
        now_ms > first_call_ms_ + kFastPlayWindowMs) {
      fast_play_ = false;
    }
    const double media_ms = (unwrapped - last_unwrapped_) / 90.0;
    if (fast_play_switch && fast_play_) {
      // From 12 frames 0.73, from 8 to 11 frames 0.8, below that 0.9. At 0.73, 40 ms of media
      // advance the result by 29 ms.
      float ratio = buffered_frames > 11 ? 0.73f : buffered_frames >= 8 ? 0.8f : 0.9f;
      // A strong compression is never used twice in a row.
      if (last_ratio_ < kMinRepeatedRatio) ratio = kMinRepeatedRatio;
      // 0.87 itself does not trigger the limit, so a steady 12 frames alternate between 0.73 and
      // 0.87.
      last_ratio_ = ratio;
      result = last_result_ms_ == 0 ? first_call_ms_
                                    : last_result_ms_ + static_cast<int64_t>(ratio * media_ms);
      fast_play_used_ = true;
    } else {
      // The fitted line solved for time, with 0.5 added for rounding. With slope 90, offset 0 and
      // start 1000, a frame 3600 ticks after the first gives 1040.
      result = static_cast<int64_t>((unwrapped - first_timestamp_ - w_[1]) / w_[0] +
                                    static_cast<double>(start_ms_) + 0.5);
      if (fast_play_switch && fast_play_used_ && now_ms < first_call_ms_ + kFastPlayWindowMs &&
          last_result_ms_ != 0) {
        // Eases the return from fast play to the fitted line: for 40 ms of media the step is held
        // between 36 and 48 ms.
        const double advance = static_cast<double>(result - last_result_ms_);
        if (kMinSpacing * media_ms > advance) {
          result = last_result_ms_ + static_cast<int64_t>(kMinSpacing * media_ms);
        } else if (advance > kMaxSpacing * media_ms) {
          result = last_result_ms_ + static_cast<int64_t>(kMaxSpacing * media_ms);
        }
      }
    }
  }
  last_unwrapped_ = static_cast<int64_t>(unwrapped);
  last_result_ms_ = result;
  return result;
}

// Has to run before Unwrapped. The signed difference tells a wrap from reordering: 0xFFFFFF00
// followed by 0x100 is 0x200 ahead and adds a wrap, and the reverse order takes it back.
void TimestampExtrapolator::CheckForWrapArounds(uint32_t timestamp) {
  if (prev_wrap_timestamp_ != -1) {
    const uint32_t prev = static_cast<uint32_t>(prev_wrap_timestamp_);
    if (timestamp<prev&& static_cast<int32_t>(timestamp - prev)> 0) {
      ++ts_wraps_;
    } else if (timestamp >= prev && static_cast<int32_t>(prev - timestamp) > 0) {
      --ts_wraps_;
    }
  }
  prev_wrap_timestamp_ = timestamp;
}

int64_t TimestampExtrapolator::Unwrapped(uint32_t timestamp) const {
  return ts_wraps_ * kWrapTicks + timestamp;
}

// Two running sums, one for late and one for early frames. Clamping limits what a single outlier
// adds, the drift lets small errors fade to zero, and an alarm clears both sums.
bool TimestampExtrapolator::DelayChangeDetection(double error) {
  error = std::clamp(error, -acc_max_error_, acc_max_error_);
  detector_accumulator_pos_ = std::max(0.0, detector_accumulator_pos_ + error - acc_drift_);
  detector_accumulator_neg_ = std::min(0.0, detector_accumulator_neg_ + error + acc_drift_);
  if (detector_accumulator_pos_ > alarm_threshold_ ||
      detector_accumulator_neg_ < -alarm_threshold_) {
    detector_accumulator_pos_ = 0.0;
    detector_accumulator_neg_ = 0.0;
    return true;
  }
  return false;
}

}  // namespace rtcore_qos
