/*
 * Two timers started at construction drive Process: one ticks the statistics callback, the other
 * sends a key-frame request that an earlier decode result scheduled. The external decoder's report
 * goes in through SetDecodeResultInfo, HandleDecodeResult reads it to decide whether to set the
 * schedule flag, and a successful RequestKeyFrame clears that flag. The report must therefore be
 * stored before the result it belongs to is handled. Playout settings bypass this state and go
 * straight to the timing object.
 */
#include "qos_client/zamo/rtcore/modules/video_coding/video_receiver.h"

#include <algorithm>

#include "common/rtcore/rtc_base/clock.h"
#include "common/rtcore/rtc_base/trace_event.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/video_coding/frame_object.h"
#include "qos_client/zamo/rtcore/modules/video_coding/timing.h"

namespace rtcore_qos {
namespace vcm {
namespace {

constexpr int64_t kReceiveStatsPeriodMs = 1000;
constexpr int64_t kKeyRequestPeriodMs = 500;
// RPSI words with a bit at 47 or above carry an LTR recovery in progress.
constexpr uint64_t kLtrRecoveryMask = ~((uint64_t{1} << 47) - 1);

}  // namespace

VCMProcessTimer::VCMProcessTimer(int64_t period_ms, rtcore::Clock* clock)
    : period_ms_(period_ms), clock_(clock), latest_ms_(clock->NowMillis()) {}

// Clamped at 0, so an overdue timer reads as due now: with a period of 500, last processed at 1000
// and the clock at 1700, the sum is -200 and the result 0.
int64_t VCMProcessTimer::TimeUntilProcess() const {
  return std::max<int64_t>(latest_ms_ + period_ms_ - clock_->NowMillis(), 0);
}

// The next period counts from now and not from the missed due time, so a late call shifts later
// ticks and periods that were skipped are not made up.
void VCMProcessTimer::Processed() { latest_ms_ = clock_->NowMillis(); }

VideoReceiver::VideoReceiver(rtcore::Clock* clock, VCMTiming* timing,
                             EncodedImageCallback* pre_decode_image_callback,
                             const std::string& name, NackSender* /*nack_sender*/,
                             KeyFrameRequestSender* /*keyframe_request_sender*/)
    : clock_(clock),
      timing_(timing),
      pre_decode_image_callback_(pre_decode_image_callback),
      name_(name),
      receive_stats_timer_(kReceiveStatsPeriodMs, clock),
      key_request_timer_(kKeyRequestPeriodMs, clock) {}

VideoReceiver::~VideoReceiver() = default;

int64_t VideoReceiver::TimeUntilNextProcess() {
  return std::min(receive_stats_timer_.TimeUntilProcess(), key_request_timer_.TimeUntilProcess());
}

void VideoReceiver::Process() {
  if (receive_stats_timer_.TimeUntilProcess() == 0) {
    receive_stats_timer_.Processed();
    rtc::ScopedCriticalSection lock(&receive_crit_);
    // The callback runs under the receive lock, so unregistering from another thread waits for a
    // running tick to end. The tick carries zeros for bitrate and frame rate.
    if (receive_stats_callback_) receive_stats_callback_->OnStatsTick(0, 0);
  }
  if (key_request_timer_.TimeUntilProcess() == 0) {
    key_request_timer_.Processed();
    bool request = false;
    {
      // The lock covers just this check. RequestKeyFrame takes it again and tests the callback
      // anew, since it may be unregistered in between.
      rtc::ScopedCriticalSection lock(&receive_crit_);
      request = schedule_key_request_ && frame_type_callback_ != nullptr;
    }
    if (request) RequestKeyFrame();
  }
}

int32_t VideoReceiver::RegisterReceiveStatisticsCallback(VCMReceiveStatisticsCallback* callback) {
  rtc::ScopedCriticalSection lock(&receive_crit_);
  receive_stats_callback_ = callback;
  return 0;
}

int32_t VideoReceiver::RegisterFrameTypeCallback(VCMFrameTypeCallback* callback) {
  rtc::ScopedCriticalSection lock(&receive_crit_);
  frame_type_callback_ = callback;
  return 0;
}

int32_t VideoReceiver::RegisterPacketRequestCallback(VCMPacketRequestCallback* callback) {
  rtc::ScopedCriticalSection lock(&receive_crit_);
  packet_request_callback_ = callback;
  return 0;
}

int32_t VideoReceiver::RequestKeyFrame() {
  RTC_TRACE_EVENT0("rtcore", "RequestKeyFrame");
  rtc::ScopedCriticalSection lock(&receive_crit_);
  if (!frame_type_callback_) return 1;
  const int32_t ret = frame_type_callback_->RequestKeyFrame();
  ZAMO_LOG(kLogInfo) << "[v][vrec]:: request keyframe ret:" << ret;
  // A negative result leaves the schedule flag set, so Process tries again at the next 500 ms
  // tick.
  if (ret < 0) return ret;
  schedule_key_request_ = false;
  return 0;
}

void VideoReceiver::DecodeUnlocked(const VCMEncodedFrame& frame) {
  if (!pre_decode_image_callback_) return;
  // The image is a local passed by reference, so the callback can rely on it just for the duration
  // of the call.
  const EncodedImage image = frame.GetEncodedImage();
  pre_decode_image_callback_->OnEncodedImage(image, frame.CodecSpecific(), nullptr);
}

// A complete frame with a code of 0 or more and no `keep` returns early and schedules nothing.
// Other cases reach the LTR check, even when the returned code is 0: (-1, complete, keep) returns
// 0 yet can schedule a request.
int32_t VideoReceiver::HandleDecodeResult(int32_t error_code, bool complete, bool keep) {
  int32_t result = 0;
  if (complete) {
    result = keep ? 0 : error_code;
    if (error_code >= 0 && !keep) return error_code;
  }
  rtc::ScopedCriticalSection lock(&receive_crit_);
  // Both conditions are needed: a high bit in the RPSI word counts only while the decoder also
  // reports need_rpsi.
  const bool ltr_recovery =
      decode_result_.need_rpsi && (decode_result_.rpsi & kLtrRecoveryMask) != 0;
  if (!ltr_recovery) {
    schedule_key_request_ = true;
    ZAMO_LOG(kLogInfo) << "[v][vrec]:: decode error code " << result << " idr "
                       << decode_result_.idr_num << " need " << decode_result_.need_rpsi
                       << " complete " << complete << " rpsi " << decode_result_.rpsi
                       << " set scheduleKeyRequest = true";
  }
  return result;
}

void VideoReceiver::SetDecodeResultInfo(const DecodeResultInfo& info) {
  rtc::ScopedCriticalSection lock(&receive_crit_);
  decode_result_ = info;
}

DecodeResultInfo VideoReceiver::GetDecodeResultInfo() const {
  rtc::ScopedCriticalSection lock(&receive_crit_);
  return decode_result_;
}

void VideoReceiver::SetMinimumPlayoutDelay(int min_playout_delay_ms) {
  timing_->SetMinPlayoutDelay(min_playout_delay_ms);
}

int32_t VideoReceiver::SetRenderDelay(int render_delay_ms) {
  timing_->SetRenderDelay(render_delay_ms);
  return 0;
}

int VideoReceiver::Delay() const { return timing_->TargetDelay(); }

}  // namespace vcm
}  // namespace rtcore_qos
