/*
 * Turns reports about encoded and dropped frames into requests for a better or worse picture. The
 * reports only fill averages and store values; CheckQP and CheckBandwidth decide, each called
 * periodically by a task that posts itself again. Both wait for enough frames in the drop window,
 * and an adaptation by either empties it, which also holds back the other. An adaptation down
 * lengthens the QP check's period for the rest of the scaler's life. The samples have no lock, so
 * everything must run on the constructing queue.
 */
#include "qos_client/zamo/rtcore/modules/video_dynamic_control/quality_scaler.h"

#include <algorithm>
#include <memory>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/clock.h"
#include "common/rtcore/rtc_base/task_queue.h"
#include "common/rtcore/rtc_base/thread_checker.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/video_dynamic_control/adaptation_observer_interface.h"

#define VDC_LOG(sev) ZAMO_LOG(sev) << "[CC][VDC]"

namespace rtcore_qos {
namespace {

constexpr int64_t kDefaultCheckPeriodMs = 2000;

bool AdaptSwitchOn() {
  return QivGlobalConfig::qos_config.adapt_resolution_framerate.load(std::memory_order_relaxed);
}

int LowQpFor(int codec_type) {
  switch (codec_type) {
    case 0:
      return 29;
    case 1:
      return 96;
    case 2:
    case 3:
      return 24;
    default:
      return -1;
  }
}

// An unknown codec gets -1 for both limits, so a QP average of 0 or more counts as too high and
// CheckQP asks for a worse picture.
int HighQpFor(int codec_type) {
  switch (codec_type) {
    case 0:
      return 95;
    case 1:
      return 185;
    case 2:
    case 3:
      return 37;
    default:
      return -1;
  }
}

}  // namespace

// Each slot holds the running total after one sample, in a ring with one slot more than the
// window, so an average takes one subtraction. With a window of 3, samples 1, 2, 6, 10 leave
// totals 1, 3, 9, 19, and the average is (19 - 1) / 3 = 6.
void MovingAverage::AddSample(int sample) {
  ++count_;
  sum_ += sample;
  sums_[count_ % sums_.size()] = sum_;
}

size_t MovingAverage::size() const {
  return static_cast<size_t>(std::min<uint64_t>(count_, sums_.size() - 1));
}

std::optional<int> MovingAverage::GetAverage() const {
  const size_t n = size();
  if (n == 0) return std::nullopt;
  // Until the window is full the subtracted total is slot 0, which is still 0; Reset must
  // therefore clear it. The cast keeps the division signed for negative totals, and the result
  // truncates towards zero.
  return (sum_ - sums_[(count_ - n) % sums_.size()]) / static_cast<int32_t>(n);
}

void MovingAverage::Reset() {
  count_ = 0;
  sum_ = 0;
  std::fill(sums_.begin(), sums_.end(), 0);
}

// Runs one check per period on the queue that created it, until stopped; a stopped task only
// deletes itself.
class QualityScaler::CheckQPTask : public rtc::QueuedTask {
 public:
  explicit CheckQPTask(QualityScaler* scaler) : scaler_(scaler) {
    VDC_LOG(kLogInfo) << "CheckQPTask. " << this;
    rtc::TaskQueue::Current()->PostDelayedTask(
        std::unique_ptr<rtc::QueuedTask>(this),
        static_cast<uint32_t>(scaler_->CurrentCheckPeriodMs()));
  }
  // Cancels nothing: the pending post still runs once, sees the flag and is deleted. The flag
  // needs no lock because Stop and Run share one queue.
  void Stop() {
    VDC_LOG(kLogInfo) << "Stopping QPTask. " << this;
    stop_ = true;
  }

 private:
  bool Run() override {
    // Tested before scaler_ is touched, since the scaler may already be destroyed. Returning true
    // lets the queue delete the task.
    if (stop_) return true;
    scaler_->CheckQP();
    // Posting after the check applies a period that the check has just changed. The new post owns
    // the task, so false must be returned or it would be deleted twice.
    rtc::TaskQueue::Current()->PostDelayedTask(
        std::unique_ptr<rtc::QueuedTask>(this),
        static_cast<uint32_t>(scaler_->CurrentCheckPeriodMs()));
    return false;
  }

  QualityScaler* const scaler_;
  bool stop_ = false;
};

// Lives like CheckQPTask, but its period stays at check_period_ms_ even after an adaptation down.
class QualityScaler::CheckBandwidthTask : public rtc::QueuedTask {
 public:
  explicit CheckBandwidthTask(QualityScaler* scaler) : scaler_(scaler) {
    VDC_LOG(kLogInfo) << "CheckBandwidthTask. " << this;
    rtc::TaskQueue::Current()->PostDelayedTask(std::unique_ptr<rtc::QueuedTask>(this),
                                               static_cast<uint32_t>(scaler_->check_period_ms_));
  }
  void Stop() {
    VDC_LOG(kLogInfo) << "Stopping BandwidthTask. " << this;
    stop_ = true;
  }

 private:
  bool Run() override {
    if (stop_) return true;
    scaler_->CheckBandwidth();
    rtc::TaskQueue::Current()->PostDelayedTask(std::unique_ptr<rtc::QueuedTask>(this),
                                               static_cast<uint32_t>(scaler_->check_period_ms_));
    return false;
  }

  QualityScaler* const scaler_;
  bool stop_ = false;
};

QualityScaler::QualityScaler(AdaptationObserverInterface* observer, int codec_type,
                             rtcore::Clock* clock)
    : QualityScaler(observer, LowQpFor(codec_type), HighQpFor(codec_type), kDefaultCheckPeriodMs,
                    clock) {}

QualityScaler::QualityScaler(AdaptationObserverInterface* observer, int low_qp, int high_qp,
                             int64_t check_period_ms, rtcore::Clock* clock)
    : queue_(rtc::TaskQueue::Current()),
      observer_(observer),
      check_period_ms_(check_period_ms),
      low_qp_(low_qp),
      high_qp_(high_qp),
      clock_(clock ? clock : rtcore::Clock::SystemClock()) {
  RTC_DCHECK(queue_) << "a quality scaler is made on the task queue that runs its checks";
  // The tasks post themselves, so the queue owns them from here on.
  check_qp_task_ = new CheckQPTask(this);
  // Decided once: a scaler made with the switch off gets no bandwidth task later, while switching
  // off afterwards only makes CheckBandwidth return early.
  if (AdaptSwitchOn()) check_bandwidth_task_ = new CheckBandwidthTask(this);
  VDC_LOG(kLogInfo) << "QP low: " << low_qp_ << ", high: " << high_qp_ << " object " << this;
}

QualityScaler::~QualityScaler() {
  RTC_DCHECK_RUN_ON(queue_);
  // The raw pointer is still valid, since a task that has not been stopped keeps posting itself.
  check_qp_task_->Stop();
  if (check_bandwidth_task_) check_bandwidth_task_->Stop();
  VDC_LOG(kLogInfo) << "~QualityScaler"
                    << " object " << this;
}

void QualityScaler::ReportQP(int qp) {
  RTC_DCHECK_RUN_ON(queue_);
  VDC_LOG(kLogVerbose) << "  ReportQP:: qp= " << qp;
  // An encoded frame counts 0 and a dropped one 100, so the average is the drop share in percent:
  // 8 encoded and 2 dropped give 20.
  frame_drop_rate_.AddSample(0);
  avg_qp_.AddSample(qp);
  current_qp_short_.AddSample(qp);
  current_qp_long_.AddSample(qp);
}

// A drop has no QP, so avg_qp_ gets nothing. The fixed 60 and 35 lift the short average above the
// long one, which adapting down for bandwidth requires: at a steady 30, one drop gives 36 against
// 30.
void QualityScaler::ReportFrameDropped() {
  RTC_DCHECK_RUN_ON(queue_);
  frame_drop_rate_.AddSample(100);
  current_qp_short_.AddSample(60);
  current_qp_long_.AddSample(35);
}

// The time must come from the same base as clock_, with which CheckBandwidth reads the rate.
void QualityScaler::ReportEncodedBitrate(uint32_t bits, int64_t now_ms) {
  RTC_DCHECK_RUN_ON(queue_);
  VDC_LOG(kLogVerbose) << "  ReportEncodedBitrate:: count= " << bits;
  encoded_rate_.Update(bits, now_ms);
}

void QualityScaler::ReportTargetBitrate(uint32_t bitrate_bps) {
  RTC_DCHECK_RUN_ON(queue_);
  VDC_LOG(kLogVerbose) << "  current_bitrate_bps_ =" << bitrate_bps;
  current_bitrate_bps_ = bitrate_bps;
}

void QualityScaler::ReportFPS(int fps) {
  RTC_DCHECK_RUN_ON(queue_);
  VDC_LOG(kLogVerbose) << "  ReportFPS:: cur_fps_= " << fps;
  cur_fps_ = fps;
}

// Three seconds of frames, held between 5 and 30: 0 fps gives 5, 8 fps gives 24, 10 fps or more
// gives 30.
int QualityScaler::MinFramesToScale() const { return std::max(5, std::min(30, 3 * cur_fps_)); }

int64_t QualityScaler::CurrentCheckPeriodMs() const {
  if (fast_checking_) return check_period_ms_;
  return static_cast<int64_t>(static_cast<float>(check_period_ms_) * 2.5f);
}

void QualityScaler::CheckQP() {
  RTC_DCHECK_RUN_ON(queue_);
  const int min_frames = MinFramesToScale();
  if (static_cast<int>(frame_drop_rate_.size()) < min_frames) {
    VDC_LOG(kLogVerbose) << "  CheckQP:: cur_fps_= " << cur_fps_ << " min_frames_to_scale "
                         << min_frames;
    return;
  }
  const std::optional<int> drop_rate = frame_drop_rate_.GetAverage();
  // Drops are judged first, because dropped frames leave no QP and the average of the others may
  // still look good.
  if (drop_rate && *drop_rate >= 20) {
    VDC_LOG(kLogVerbose) << "Frame drop rate is too high " << *drop_rate;
    ReportQPHigh();
    return;
  }
  const std::optional<int> avg = avg_qp_.GetAverage();
  if (!avg) return;
  VDC_LOG(kLogVerbose) << "CheckQP::  avg_qp=" << *avg << " ,high=" << high_qp_
                       << " ,low=" << low_qp_;
  // Averages are truncated, so with a limit of 37 a true 37.9 is not high. Between the limits
  // nothing is asked and the windows keep filling.
  if (*avg > high_qp_) {
    VDC_LOG(kLogVerbose) << "Checking average QP ReportQPHigh \t" << *avg
                         << "\t threshold high qp \t " << high_qp_;
    ReportQPHigh();
  } else if (*avg <= low_qp_) {
    VDC_LOG(kLogVerbose) << "Checking average QP ReportQPLow \t" << *avg
                         << "\t threshold low qp \t " << low_qp_;
    ReportQPLow();
  }
}

void QualityScaler::CheckBandwidth() {
  RTC_DCHECK_RUN_ON(queue_);
  if (!AdaptSwitchOn()) return;
  const int min_frames = MinFramesToScale();
  if (static_cast<int>(frame_drop_rate_.size()) < min_frames) {
    VDC_LOG(kLogVerbose) << "  CheckBandwidth:: cur_fps_= " << cur_fps_ << " min_frames_to_scale "
                         << min_frames;
    return;
  }
  const std::optional<uint32_t> encoded = encoded_rate_.Rate(clock_->NowMillis());
  const uint32_t encoded_bps = encoded ? *encoded * 1000u : 0;
  const std::optional<int> qp_short = current_qp_short_.GetAverage();
  const std::optional<int> qp_long = current_qp_long_.GetAverage();

  const bool up_by_target = last_bitrate_bps_ != 0 && current_bitrate_bps_ >= last_bitrate_bps_;
  const bool up_by_output =
      encoded && encoded_bps <= current_bitrate_bps_ && qp_long && *qp_long <= 26;
  // Up is tried first and returns, and an unchanged target is enough for it. Adapting down thus
  // needs a target below the remembered one, or none remembered (0).
  if (up_by_target || up_by_output) {
    if (encoded && qp_long) {
      VDC_LOG(kLogVerbose) << " adaptup current encoded bw " << encoded_bps << "  current bw  "
                           << current_bitrate_bps_ << "  current_qp_long  " << *qp_long
                           << " current_bitrate_bps_ " << current_bitrate_bps_
                           << " last_bitrate_bps_ " << last_bitrate_bps_;
    }
    AdaptUpForBandwidth();
    last_bitrate_bps_ = current_bitrate_bps_;
    bandwidth_adapted_ = true;
    return;
  }

  const std::optional<int> avg = avg_qp_.GetAverage();
  if (encoded && qp_short && qp_long && avg) {
    const bool far_above =
        current_bitrate_bps_ == 0 || static_cast<float>(encoded_bps) / current_bitrate_bps_ > 4.0f;
    // With a target of 100000 the output must reach 120000 and the short QP exceed the long one;
    // beyond that it takes either more than 400000 or an average QP of at least 32.
    if (encoded_bps >= current_bitrate_bps_ * 1.2 && *qp_short > *qp_long &&
        (far_above || *avg >= 32)) {
      VDC_LOG(kLogVerbose) << " adaptdown current encoded bw " << encoded_bps << "  current bw  "
                           << current_bitrate_bps_ << "   current_qp_short " << *qp_short
                           << "current_qp_long  " << *qp_long << " current_bitrate_bps_ "
                           << current_bitrate_bps_ << " last_bitrate_bps_ " << last_bitrate_bps_
                           << " avg_qp " << *avg;
      AdaptDownForBandwidth();
      last_bitrate_bps_ = current_bitrate_bps_;
      bandwidth_adapted_ = true;
    }
  }
  // Before the first bandwidth adaptation the remembered target follows each check that gets this
  // far; afterwards it stays at the target of the last adaptation, against which later ones are
  // compared.
  if (!bandwidth_adapted_) last_bitrate_bps_ = current_bitrate_bps_;
}

void QualityScaler::ReportQPHigh() {
  ResetSamples();
  observer_->AdaptDown(kReasonQp);
  fast_checking_ = false;
}

void QualityScaler::ReportQPLow() {
  ResetSamples();
  observer_->AdaptUp(kReasonQp);
}

void QualityScaler::AdaptUpForBandwidth() {
  if (!AdaptSwitchOn()) return;
  ResetSamples();
  observer_->AdaptUp(kReasonBandwidth);
}

void QualityScaler::AdaptDownForBandwidth() {
  if (!AdaptSwitchOn()) return;
  ResetSamples();
  observer_->AdaptDown(kReasonBandwidth);
  fast_checking_ = false;
}

// The short and long QP windows keep their samples. Callers clear before they notify the observer,
// so the next decision rests on frames reported after this one.
void QualityScaler::ResetSamples() {
  frame_drop_rate_.Reset();
  avg_qp_.Reset();
}

}  // namespace rtcore_qos
