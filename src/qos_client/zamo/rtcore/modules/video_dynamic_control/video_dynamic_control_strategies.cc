// The output side of the video dynamic control: status and event strategies, adaptation
// requests, and the requests of the RTCP side. All of it runs on "zamo_vdc_queue".
#include <algorithm>
#include <climits>
#include <cstdlib>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/clock.h"
#include "common/rtcore/rtc_base/task_queue.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/common_types/nubo_subscription_list.h"
#include "qos_client/zamo/rtcore/common_types/stream_interfaces.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/video_dynamic_control/adaptive_resolution_and_framerate.h"
#include "qos_client/zamo/rtcore/modules/video_dynamic_control/media_optimization.h"
#include "qos_client/zamo/rtcore/modules/video_dynamic_control/overuse_frame_detector.h"
#include "qos_client/zamo/rtcore/modules/video_dynamic_control/quality_scaler.h"
#include "qos_client/zamo/rtcore/modules/video_dynamic_control/video_dynamic_control.h"

#define VDC_LOG(sev) ZAMO_LOG(sev) << "[CC][VDC]"

namespace rtcore_qos {
namespace {

// Configurations with more pixels than this are not adapted down.
constexpr int kLargestPixelCount = 2764800;
// Picture ids from 2^47 up may start a push in OnReceivedRPSI and are logged. Those in [2^47,
// 2^48) show as 1 in the log, but the observer gets the full id.
constexpr uint64_t kLtrFlag = 1ull << 47;
constexpr uint64_t kLtrLimit = 1ull << 48;
// After a key frame is asked of the encoder, further requests are let through only once this
// much time has passed: on a narrow link a key frame takes hundreds of ms to cross, the peer
// keeps asking until it arrives, and each extra key frame is a burst larger than the link.
constexpr int64_t kKeyFrameRequestHoldMs = 1000;

const QosConfig& Cfg() { return QivGlobalConfig::qos_config; }
bool On(const std::atomic<bool>& flag) { return flag.load(std::memory_order_relaxed); }

}  // namespace

// Opens a window in which key frames are asked for at the given interval. No timer drives this:
// the interval is checked whenever UpdateStrategy runs, so the real spacing follows the reports
// and can be longer.
void VideoDynamicControl::SetGopInfo(uint64_t duration_ms, int interval_ms) {
  queue_->PostTask([this, duration_ms, interval_ms] {
    VDC_LOG(kLogInfo) << " SetGopInfo.--ssrc = " << ssrc_ << " ,steam_label=" << stream_label_
                      << " ,duration=" << duration_ms << " ,interval=" << interval_ms;
    gop_end_ms_ = clock_->NowMillis() + static_cast<int64_t>(duration_ms);
    gop_key_interval_ms_ = interval_ms;
    // Zero makes the interval look long past, so the UpdateStrategy call below normally asks for
    // the first key frame at once.
    last_gop_key_ms_ = 0;
    UpdateStrategy(false);
  });
}

// Passes a key frame request to the encoder or holds it back. With requests at 0, 300 and 700 ms,
// the first passes and the others are held; the first UpdateStrategy at 1000 ms or later then asks
// for a single key frame.
void VideoDynamicControl::OnReceivedIntraFrameRequest(uint32_t ssrc, bool local) {
  queue_->PostTask([this, ssrc, local] {
    // A remote request may start the push, so this stands before the suspension check: it has to
    // work even while the video has no bitrate.
    if (settings_ && !local && settings_->subscription_list->StartPushByFir(stream_label_) &&
        observer_) {
      observer_->OnTriggerBWStragtegy(ssrc);
    }
    // Suspended video drops the request without holding it or starting the hold.
    if (last_status_.br == 0) return;
    const int64_t now_ms = clock_->NowMillis();
    // A clean of the pacer's video queue since the last request dropped the key frame it made,
    // and every frame after the clean needs a new one: nothing is on its way to hold for.
    const int64_t clean_ms =
        settings_ ? settings_->video_queue_clean_ms.load(std::memory_order_relaxed) : -1;
    // A negative time means no clean was recorded. An equal time counts as cleaned, so within the
    // same millisecond the code prefers an extra key frame to a missing one.
    const bool cleaned_since = clean_ms >= 0 && clean_ms >= last_key_request_ms_;
    if (last_key_request_ms_ >= 0 && now_ms - last_key_request_ms_ < kKeyFrameRequestHoldMs &&
        !cleaned_since) {
      // Held, not dropped: the peer asked because it cannot decode, and it may not ask again.
      // One key frame when the hold ends answers every request held meanwhile.
      ++held_key_requests_;
      key_request_pending_ = true;
      return;
    }
    // Noted before the event goes out, so the hold runs from this request.
    NoteKeyRequestPassed(now_ms);
    UpdateEvent({ssrc_, 0, 1, 0});
  });
}

void VideoDynamicControl::OnKeyFrameEncoded() {
  // Ends only the held request. The hold time still runs, and the count of held requests stays for
  // the next log line.
  queue_->PostTask([this] { key_request_pending_ = false; });
}

// Also called for the key frames of the GOP window, so such a key frame answers a held request and
// restarts the hold.
void VideoDynamicControl::NoteKeyRequestPassed(int64_t now_ms) {
  if (held_key_requests_ > 0) {
    VDC_LOG(kLogInfo) << "key frame requests held back since the last one: "
                      << held_key_requests_;
    held_key_requests_ = 0;
  }
  key_request_pending_ = false;
  last_key_request_ms_ = now_ms;
}

void VideoDynamicControl::OnReceivedRPSI(uint32_t ssrc, uint64_t picture_id, bool /*local*/) {
  queue_->PostTask([this, ssrc, picture_id] {
    if (picture_id >= kLtrFlag && settings_ &&
        settings_->subscription_list->StartPushByFir(stream_label_) && observer_) {
      observer_->OnTriggerBWStragtegy(ssrc);
    }
    // Dropped while suspended. An id of 0 sets nothing in the event, and UpdateEvent then sends
    // nothing.
    if (last_status_.br != 0) UpdateEvent({ssrc, 0, 0, picture_id});
  });
}

void VideoDynamicControl::OnReceivedVBCM(uint32_t ssrc, uint8_t request) {
  queue_->PostTask([this, ssrc, request] {
    ZAMO_LOG(kLogInfo) << "OnReceivedVBCM---ssrc=" << ssrc << " ,req_stand_stream"
                       << static_cast<int>(request) << " ,stream_label_=" << stream_label_;
    // Starts from the last status and changes one field. The result becomes the last status in
    // turn, and UpdateStrategy builds on that, so the request stays in force in later statuses.
    // Forcing sends it even if the value is the same.
    UpdateStatusResult status = last_status_;
    status.remove_ns = request;
    UpdateStatus(status, clock_->NowMillis(), true);
  });
}

// Shrinks the maximum size through the ratios 3/4, 1/2, 3/8, 1/4 and so on, and picks the one
// whose area is closest to the target without exceeding max_pixels. For 1280x720 and a target of
// 400000, 3/4 gives 518400 and 1/2 gives 230400; the first is closer, so the result is 960x540,
// above the target.
int VideoDynamicControl::convert_pixel(int target_pixels, int max_pixels, int max_width,
                                       int max_height, int* out_width, int* out_height) {
  // Rounds odd sizes up to even, 853 to 854. The areas compared below use the unrounded size.
  const int even_width = (max_width + 1) & ~1;
  const int even_height = (max_height + 1) & ~1;
  const int64_t area = static_cast<int64_t>(max_width) * max_height;
  int best_n = 1;
  int best_d = 1;
  // A target at or above the full area keeps the full size.
  if (target_pixels < area) {
    // The full size is the first candidate, unless it exceeds max_pixels; then any ratio that fits
    // beats it. The caller keeps the target within max_pixels, so the last step of the loop always
    // fits.
    int64_t best_distance = max_pixels < area ? INT64_MAX : std::llabs(area - target_pixels);
    int n = 1;
    int d = 1;
    bool three_quarters = true;
    int64_t scaled = area;
    while (scaled > target_pixels) {
      // The steps alternate between 3/4 and 2/3, so two of them halve the size: 1/1, 3/4, 1/2,
      // 3/8. The divisions are exact, because n is 3 and d a multiple of 4 whenever they run.
      if (three_quarters) {
        n *= 3;
        d *= 4;
      } else {
        n /= 3;
        d /= 2;
      }
      three_quarters = !three_quarters;
      scaled = area * n * n / (static_cast<int64_t>(d) * d);
      if (scaled <= max_pixels) {
        const int64_t distance = std::llabs(scaled - target_pixels);
        if (distance < best_distance) {
          best_distance = distance;
          best_n = n;
          best_d = d;
        }
      }
    }
  }
  *out_width = best_n * (even_width / best_d);
  *out_height = best_n * (even_height / best_d);
  return *out_width * *out_height;
}

uint8_t VideoDynamicControl::GetSvcLayerNum() {
  uint8_t layers = 3;
  if (IsScreen() && On(Cfg().enable_adaptive_num_temp_layer)) {
    // Uses the frame rate of the last status sent, not the one being built, so a change of frame
    // rate reaches the layer count one status later.
    layers = last_status_.fps > 9 ? 3 : 2;
  }
  VDC_LOG(kLogVerbose) << " GetSvcLayerNum::svc_layers=" << static_cast<int>(layers);
  return layers;
}

// The lock is for GetStats. Writes happen only on the queue, so code there reads last_status_
// without it.
void VideoDynamicControl::SetLastStatus(const UpdateStatusResult& status) {
  std::lock_guard<std::mutex> lock(stats_mutex_);
  last_status_ = status;
}

// Builds the status from the current bitrate, the source proxy's wants and the QP limits, then the
// event with a due key frame and the drop decision. The status goes first, so the event is judged
// against the bitrate just sent.
void VideoDynamicControl::UpdateStrategy(bool force) {
  // The ssrc is taken over at the first reconfiguration; until then there is no stream to report
  // on.
  if (ssrc_ == 0) return;
  const int64_t now_ms = clock_->NowMillis();
  const VideoSourceProxy::Wants wants = source_proxy_->GetWants();
  const int max_pixels = config_.max_pixel_count;
  int pixels = std::min(wants.target_pixel_count, max_pixels);
  // Zero would shrink the picture to nothing in convert_pixel, so it is taken as no limit.
  if (pixels == 0) pixels = max_pixels;
  int width = 0;
  int height = 0;
  convert_pixel(pixels, max_pixels, config_.max_width, config_.max_height, &width, &height);
  if (width != last_status_.w || height != last_status_.h) {
    VDC_LOG(kLogInfo) << "convert_pixel:: in_w*h:" << ((config_.max_width + 1) & ~1) << "*"
                      << ((config_.max_height + 1) & ~1) << ", out_w*h:" << width << "*" << height
                      << ", old_w*h:" << last_status_.w << "*" << last_status_.h
                      << ", old_br:" << last_status_.br << ", br:" << current_bitrate_bps_
                      << ", tar_pixl:" << pixels << ", max_pixl:" << max_pixels
                      << ", ssrc:" << ssrc_;
  }

  // Starting from the last status keeps remove_ns, which only a VBCM request sets.
  UpdateStatusResult status = last_status_;
  status.ssrc = ssrc_;
  status.br = static_cast<int32_t>(current_bitrate_bps_);
  status.fps = static_cast<uint16_t>(wants.max_framerate_fps);
  status.w = static_cast<uint16_t>(width);
  status.h = static_cast<uint16_t>(height);
  status.max_qp = static_cast<uint8_t>(qp_high_limit_);
  status.min_qp = static_cast<uint8_t>(qp_low_limit_);
  status.same_min_max_qp_svc = same_qp_;
  status.svc_layers = GetSvcLayerNum();
  if (!IsScreen() && On(Cfg().enable_video_vombra_camera_maxqp)) {
    status.fast_qp = On(Cfg().video_ex_bit18) ? 1 : 0;
  } else if (NetworkOkFlag()) {
    status.fast_qp = network_good_ ? 0 : 1;
  } else {
    status.fast_qp = 1;
  }
  UpdateStatus(status, now_ms, force);

  UpdateEventResult event{ssrc_, 0, 0, 0};
  // The GOP window takes precedence. If both a GOP key frame and a held request are due, one key
  // frame serves both, since NoteKeyRequestPassed clears the held one.
  if (now_ms <= gop_end_ms_ && now_ms - last_gop_key_ms_ > gop_key_interval_ms_) {
    last_gop_key_ms_ = now_ms;
    NoteKeyRequestPassed(now_ms);
    // No timer ends the hold, so a held request leaves with the first strategy run after it. While
    // the video is suspended it stays pending.
    event.key = 1;
  } else if (key_request_pending_ && last_status_.br != 0 &&
             now_ms - last_key_request_ms_ >= kKeyFrameRequestHoldMs) {
    NoteKeyRequestPassed(now_ms);
    event.key = 1;
  }
  event.drop = drop_decision_;
  // Each decision is sent once. Without this, a strategy run caused by an adaptation or by
  // SetGopInfo would repeat the drop.
  drop_decision_ = 0;
  UpdateEvent(event);
}

void VideoDynamicControl::UpdateStatus(UpdateStatusResult status, int64_t now_ms, bool force) {
  // Bypass replaces the adapted values with the configured maximum but still honours a suspension:
  // a bitrate below 1 stays 0.
  if (Bypass()) {
    drop_decision_ = 0;
    status.br = status.br < 1 ? 0 : config_.max_bitrate_bps;
    status.fps = static_cast<uint16_t>(config_.max_framerate);
    status.w = static_cast<uint16_t>(config_.max_width);
    status.h = static_cast<uint16_t>(config_.max_height);
    status.svc_layers = 1;
    status.remove_ns = 0;
    status.fast_qp = 0;
  }
  // Returns before last_status_ is stored, so a status nobody received is not taken as sent, and
  // an observer registered later still gets it as a change.
  if (!observer_) return;
  // Unforced, a suspended stream stays silent even if other fields change, since they do not
  // matter without a bitrate.
  if (!force && ((last_status_.br == 0 && status.br == 0) || status == last_status_)) return;
  // The old values are saved because SetLastStatus overwrites them and the log decision below
  // compares against them.
  const int32_t old_br = last_status_.br;
  const uint16_t old_w = last_status_.w;
  const uint16_t old_h = last_status_.h;
  SetLastStatus(status);
  observer_->OnVideoStatusStrategy(status.ssrc, status);
  VDC_LOG(kLogVerbose) << source_proxy_->Describe();
  const int64_t interval_ms = CallNetworkOk() ? 3000 : 1000;
  const int64_t since_ms = now_ms - last_status_log_ms_;
  // Limits the log to one line per interval, but a change of size or a resume from bitrate 0 is
  // logged at once.
  if (since_ms <= interval_ms && status.w == old_w && status.h == old_h &&
      (old_br != 0 || status.br == 0)) {
    return;
  }
  VDC_LOG(kLogInfo) << "up_status ssrc:" << status.ssrc << ", br:" << status.br
                    << ", old_br:" << old_br << ", fps:" << status.fps << ", w:" << status.w
                    << ", h:" << status.h << ", max_qp:" << static_cast<int>(status.max_qp)
                    << ", min_qp:" << static_cast<int>(status.min_qp)
                    << ", same_min_max_qp_svc:" << static_cast<int>(status.same_min_max_qp_svc)
                    << ", svc_layers:" << static_cast<int>(status.svc_layers)
                    << " ,remove_ns:" << static_cast<int>(status.remove_ns)
                    << ", fast_qp:" << static_cast<int>(status.fast_qp)
                    << ", enc_param:: max_br:" << config_.max_bitrate_bps
                    << ", min_br:" << config_.min_bitrate_bps
                    << ", max_fps:" << config_.max_framerate << ", max_w:" << config_.max_width
                    << ", max_h:" << config_.max_height << ", max_pix:" << config_.max_pixel_count
                    << ", intv_ms:" << since_ms;
  last_status_log_ms_ = now_ms;
}

void VideoDynamicControl::UpdateEvent(UpdateEventResult event) {
  // Only the drop is cleared under bypass; key frame and long-term reference requests still go
  // through.
  if (Bypass()) event.drop = 0;
  if (!observer_ || (!event.key && !event.drop && event.ltr == 0)) return;
  // Limits logging only: events with an id from 1 up to 2^47 - 1 are delivered without a log line.
  if (event.ltr == 0 || event.ltr >= kLtrFlag) {
    const int64_t now_ms = clock_->NowMillis();
    const int64_t interval_ms = CallNetworkOk() ? 1500 : 500;
    if (now_ms - last_event_log_ms_ > interval_ms) {
      const uint64_t ltr = event.ltr >= kLtrFlag && event.ltr < kLtrLimit ? 1 : event.ltr;
      VDC_LOG(kLogInfo) << "up_event ssrc:" << event.ssrc << ", key:" << static_cast<int>(event.key)
                        << ", ltr:" << ltr << ", drop:" << static_cast<int>(event.drop)
                        << ", max_br: " << config_.max_bitrate_bps
                        << ", min_br: " << config_.min_bitrate_bps
                        << ", cur_br: " << current_bitrate_bps_ << ", old_br:" << last_status_.br
                        << ", in_fps:" << media_opt_->MeasuredInputFps()
                        << ", snt_fps:" << media_opt_->MeasuredSentFps()
                        << ", snt_br:" << media_opt_->MeasuredSentBps()
                        << ", drp_cnt: " << drop_frame_count_.load()
                        << ", cont_drp_cnt:" << continue_drop_count_
                        << ", all_drp_cnt: " << total_drop_count_.load()
                        << ", br:" << last_status_.br << ", fps:" << last_status_.fps
                        << ", w:" << last_status_.w << ", h:" << last_status_.h
                        << ", intv_ms:" << (now_ms - last_event_log_ms_);
      last_event_log_ms_ = now_ms;
    }
  }
  observer_->OnVideoEventStrategy(event.ssrc, event);
}

// Lowers resolution and frame rate for the current bitrate, on a call from the scaler or when the
// bandwidth path resumes the video.
void VideoDynamicControl::AdaptDown(int32_t reason) {
  VDC_LOG(kLogVerbose) << "AdaptDown::" << reason << " ,stream_label_=" << stream_label_;
  if (reason != QualityScaler::kReasonQp && reason != QualityScaler::kReasonBandwidth) return;
  if (config_.max_pixel_count > kLargestPixelCount || !On(Cfg().adapt_resolution_framerate)) {
    return;
  }
  // One attempt per bitrate value, shared with AdaptUp, so the two cannot swing the size back and
  // forth while the bitrate stands still. It is recorded before the proxy is asked, so a refused
  // attempt counts too.
  if (current_bitrate_bps_ == last_adapted_bitrate_bps_) return;
  last_adapted_bitrate_bps_ = current_bitrate_bps_;
  const int bitrate = static_cast<int>(current_bitrate_bps_);
  if (!source_proxy_->AdaptResolutionAndFramerate(VideoSourceProxy::kModeDown, bitrate)) return;
  // Sends the new size now instead of with the next report.
  UpdateStrategy(false);
  if (!ladder_) return;
  // Local copies, so the ladder cannot change the proxy's own values through them.
  int32_t resolution = source_proxy_->last_resolution();
  int64_t change_ms = source_proxy_->change_time_ms();
  const int down =
      ladder_->DownResolution(current_bitrate_bps_, clock_->NowMillis(), resolution, change_ms);
  // No further step on the ladder: the detector keeps its frame rate, though the status above has
  // already been sent.
  if (down == -1) return;
  const uint32_t frame_bits = ladder_->ResolutionToBitratePerFrame(static_cast<uint32_t>(down));
  const int cap =
      config_.max_framerate == -1 ? source_proxy_->max_framerate() : config_.max_framerate;
  // The frame rate is what the bitrate can pay for at this size: 500000 bps at 25000 bits per
  // frame gives 20, which a cap of 15 reduces to 15. Zero bits per frame would divide by zero, so
  // the cap is used instead.
  const int framerate =
      std::min(frame_bits ? static_cast<int>(current_bitrate_bps_ / frame_bits) : cap, cap);
  overuse_detector_->SetMaxFramerate(framerate);
}

// The counterpart of AdaptDown. The reason picks the mode: a QP report asks for a quality step, a
// bandwidth report for a bandwidth step, and each uses its own ladder lookup and size limit below.
// Screen content is not adapted up.
void VideoDynamicControl::AdaptUp(int32_t reason) {
  VDC_LOG(kLogVerbose) << "AdaptUp::" << reason << " ,stream_label_=" << stream_label_;
  if (reason != QualityScaler::kReasonQp && reason != QualityScaler::kReasonBandwidth) return;
  if (IsScreen() || !On(Cfg().adapt_resolution_framerate)) return;
  if (current_bitrate_bps_ == last_adapted_bitrate_bps_) return;
  last_adapted_bitrate_bps_ = current_bitrate_bps_;
  const int bitrate = static_cast<int>(current_bitrate_bps_);
  const bool quality = reason == QualityScaler::kReasonQp;
  if (!source_proxy_->AdaptResolutionAndFramerate(
          quality ? VideoSourceProxy::kModeQualityUp : VideoSourceProxy::kModeBandwidthUp,
          bitrate)) {
    return;
  }
  UpdateStrategy(false);
  if (!ladder_) return;
  int32_t resolution = source_proxy_->last_resolution();
  int64_t change_ms = source_proxy_->change_time_ms();
  const int64_t now_ms = clock_->NowMillis();
  int framerate;
  if (quality) {
    VDC_LOG(kLogVerbose) << " adaptUp rease 4";
    const int up =
        ladder_->QualityUpResolution(current_bitrate_bps_, now_ms, resolution, change_ms);
    if (up == -1) return;
    // The size is limited to the configured pixel count before the bits per frame are looked up,
    // so the frame rate is not worked out for a picture larger than allowed.
    const uint32_t frame_bits = ladder_->QualityBitratePerFrame(
        static_cast<uint32_t>(std::min(up, config_.max_pixel_count)));
    framerate = std::min(
        frame_bits ? static_cast<int>(current_bitrate_bps_ / frame_bits) : config_.max_framerate,
        config_.max_framerate);
    VDC_LOG(kLogVerbose) << " adaptUp rease requested_framerate \t" << framerate
                         << "\t current_bitrate_bps_ \t " << current_bitrate_bps_;
  } else {
    int up = ladder_->BandwidthUpResolution(current_bitrate_bps_, now_ms, resolution, change_ms);
    if (up == -1) return;
    // This path is limited by the proxy's maximum, and by the configured one only when the switch
    // is on.
    up = std::min(up, source_proxy_->max_pixel_count());
    if (On(Cfg().enable_push_3stream_)) up = std::min(up, config_.max_pixel_count);
    const uint32_t frame_bits = ladder_->ResolutionToBitratePerFrame(static_cast<uint32_t>(up));
    framerate = std::min(
        frame_bits ? static_cast<int>(current_bitrate_bps_ / frame_bits) : config_.max_framerate,
        config_.max_framerate);
  }
  // The detector gets the frame rate worked out for the new size, at most the configured maximum.
  overuse_detector_->SetMaxFramerate(framerate);
}

}  // namespace rtcore_qos
